/*
 * Turns the broker addresses a user gives into private files in the data directory, and those
 * files back into endpoints and a password. Writing parses each URL, splits the password off and
 * stores one normalized URL per line in the .amqp file; reading runs the same parser over those
 * lines, so what endpointText prints must parse back to the same endpoint. The .amqp file alone
 * marks a manager as bound, which decides the order in which files are written and removed.
 * Parsing touches no file, and failures travel up as Status sentences that callers prefix with the
 * address's position or the file's name.
 */
#include "queue/amqp/amqp_binding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "queue/names.h"
#include "queue/private_files.h"

namespace tamrisk::queue {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns false on an escape that is cut short or not hexadecimal: "%2Fa" gives "/a", while "%2"
// at the end fails because the missing digit counts as -1. A plus sign stays a plus sign.
bool percentDecode(const std::string& in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    int hi = i + 1 < in.size() ? hexValue(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    // Moves to the second digit; the loop's own step then passes it.
    i += 2;
  }
  return true;
}

// The bytes are taken as unsigned because isalnum is undefined for negative values and the shift
// must give an index of 0 to 15. A slash, 0x2F, picks kHex[2] and kHex[15] and becomes "%2F".
std::string percentEncode(const std::string& in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link counts as existing even when its target is
  // gone.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string errnoText(const std::string& what, const std::string& path) {
  return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

// Writes `text` to a new private file; fails when the file (or a link by its name) exists.
Status writeNewFile(const std::string& path, const std::string& text) {
  int fd = -1;
  if (Status s = createPrivateFile(path, fd); !s.ok()) return s;
  bool ok = true;
  std::size_t done = 0;
  // One write may take only part of the text, so the loop goes on from what is done. An
  // interrupted call is repeated, and a result of 0 ends the loop as a failure rather than
  // spinning.
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  // The text is built before close and unlink, which may overwrite errno.
  Status result = ok ? Status() : Status::failed(errnoText("write", path));
  ::close(fd);
  // A partial file left behind would make the next attempt fail because the name exists.
  if (!ok) ::unlink(path.c_str());
  return result;
}

}  // namespace

std::string amqpBindingBase(const std::string& manager) {
  return managerBasePath(dataDirectory(), manager);
}

bool isAmqpBound(const std::string& manager) {
  // The name is checked before it becomes part of a path.
  return !dataDirectory().empty() && validName(manager) &&
         fileExists(amqpBindingBase(manager) + ".amqp");
}

Status parseAmqpUrl(const std::string& url, AmqpEndpoint& out, std::string& password) {
  out = AmqpEndpoint{};
  password.clear();
  std::string rest;
  if (url.compare(0, 7, "amqp://") == 0) {
    rest = url.substr(7);
  } else if (url.compare(0, 8, "amqps://") == 0) {
    rest = url.substr(8);
    out.tls = true;
    out.port = 5671;
  } else {
    return Status::failed("a broker address must start with amqp:// or amqps://");
  }
  // The query goes first, so that slashes in the certificate's path are not taken for the start of
  // the virtual host.
  if (std::size_t question = rest.find('?'); question != std::string::npos) {
    std::string query = rest.substr(question + 1);
    rest.erase(question);
    std::size_t eq = query.find('=');
    if (query.empty() || eq == std::string::npos || query.substr(0, eq) != "cacertfile" ||
        query.find('&') != std::string::npos)
      return Status::failed("the only option of a broker address is ?cacertfile=FILE");
    if (!out.tls) return Status::failed("cacertfile applies to amqps:// addresses only");
    if (!percentDecode(query.substr(eq + 1), out.caFile) || out.caFile.empty())
      return Status::failed("bad cacertfile in a broker address");
  }
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) {
    std::string path = rest.substr(slash + 1);
    // Tested before decoding, so a raw slash is refused while %2F passes and becomes part of the
    // name.
    if (path.find_first_of("/#") != std::string::npos)
      return Status::failed(
          "the virtual host in a broker address must be one path segment (write / as %2F)");
    if (!percentDecode(path, out.vhost)) return Status::failed("bad %-escape in the virtual host");
    if (out.vhost.empty()) out.vhost = "/";
  }
  // The last @ ends the user info, so a raw @ in a password survives: in u:a@b@host the host is
  // "host". The first colon then ends the user, so a password may also hold colons.
  if (std::size_t at = authority.rfind('@'); at != std::string::npos) {
    std::string userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = userInfo.find(':');
    if (!percentDecode(userInfo.substr(0, colon), out.user))
      return Status::failed("bad %-escape in the user");
    if (colon != std::string::npos && !percentDecode(userInfo.substr(colon + 1), password))
      return Status::failed("bad %-escape in the password");
    if (out.user.empty()) return Status::failed("the user in a broker address is empty");
  }
  std::string portText;
  // An IPv6 address needs brackets, as its own colons would otherwise read as the start of the
  // port.
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return Status::failed("unclosed [ in the broker's host");
    out.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':')
      return Status::failed("unexpected text after the broker's host");
    if (!after.empty()) portText = after.substr(1);
  } else {
    std::size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Status::failed("a broker address needs a host");
  // An empty port, as in "host:", keeps the scheme's default. The test of *end refuses trailing
  // text such as 5672x, and strtol's clamped result for a huge number falls outside the range.
  if (!portText.empty()) {
    char* end = nullptr;
    long port = std::strtol(portText.c_str(), &end, 10);
    if (*end != '\0' || port < 1 || port > 65535)
      return Status::failed("the broker's port must be 1 to 65535");
    out.port = static_cast<int>(port);
  }
  return {};
}

std::string endpointText(const AmqpEndpoint& e) {
  std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
  std::string ca;
  // A literal percent sign is encoded as %25, so each %2F found here stands for a real slash.
  if (!e.caFile.empty()) {
    ca = "?cacertfile=" + percentEncode(e.caFile);
    // A path reads better with its slashes, which a query may hold as they are.
    for (std::size_t at = ca.find("%2F"); at != std::string::npos; at = ca.find("%2F", at + 1))
      ca.replace(at, 3, "/");
  }
  return (e.tls ? "amqps://" : "amqp://") + (e.user.empty() ? "" : percentEncode(e.user) + "@") +
         host + ":" + std::to_string(e.port) + "/" + percentEncode(e.vhost) + ca;
}

// All addresses are parsed and compared before the disk is touched, so a bad one leaves no file
// behind.
Status writeAmqpBinding(const std::string& manager, const std::vector<std::string>& urls) {
  if (!validName(manager)) return Status::failed("invalid queue manager name '" + manager + "'");
  std::string dir = dataDirectory();
  if (dir.empty()) return Status::failed("no data directory: set TAMRISK_DATA_DIR");
  if (urls.empty()) return Status::failed("give at least one broker address");
  std::string text;
  std::string password;
  std::string user;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    AmqpEndpoint e;
    std::string p;
    if (Status s = parseAmqpUrl(urls[i], e, p); !s.ok())
      return Status::failed("broker address " + std::to_string(i + 1) + ": " + s.text());
    if (!e.caFile.empty()) {
      // The flow host and other programs read the binding from other working directories.
      std::error_code ec;
      std::filesystem::path absolute = std::filesystem::absolute(e.caFile, ec);
      if (ec)
        return Status::failed("broker address " + std::to_string(i + 1) + ": " + ec.message());
      e.caFile = absolute.lexically_normal().string();
    }
    // One password file serves every address, so users must match and given passwords must agree.
    // An address may omit the password: u:x@h1 followed by u@h2 uses x for both.
    if (i > 0 && (e.user != user || (!p.empty() && !password.empty() && p != password)))
      return Status::failed("every broker address must name the same user and password");
    user = e.user;
    if (!p.empty()) password = p;
    text += endpointText(e) + "\n";
    ::explicit_bzero(p.data(), p.size());
  }
  if (Status s = makePrivateDirectory(dir); !s.ok()) {
    return Status::failed("data directory: " + s.text());
  }
  std::string base = managerBasePath(dir, manager);
  if (fileExists(base + ".db") || fileExists(base + ".amqp"))
    return Status::failed("queue manager '" + manager + "' already exists");
  // Private like the password: whoever may change it chooses where the password is sent.
  Status written = writeNewFile(base + ".amqp", text);
  if (written.ok() && !password.empty()) {
    ::unlink((base + ".amqp-password").c_str());  // a stale one of an earlier binding
    written = writeNewFile(base + ".amqp-password", password);
    // Takes the binding back when its password could not be stored; otherwise the manager would
    // look bound, and another attempt would be refused as already existing.
    if (!written.ok()) ::unlink((base + ".amqp").c_str());
  }
  ::explicit_bzero(password.data(), password.size());
  return written;
}

Status readAmqpBinding(const std::string& manager, AmqpBinding& out) {
  out = AmqpBinding{};
  std::string base = amqpBindingBase(manager);
  // The binding says where the password goes: only one of ours, in a directory nobody else can
  // swap, is followed.
  if (Status s = checkPrivateDirectory(dataDirectory()); !s.ok())
    return Status::failed("queue manager '" + manager + "' is refused: " + s.text());
  std::string contents;
  bool missing = false;
  if (Status s = readOwnFile(base + ".amqp", Readers::anyone, contents, &missing); !s.ok())
    return s;
  if (missing) return Status::failed("queue manager '" + manager + "' is not bound to a broker");
  std::istringstream in(contents);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    AmqpEndpoint e;
    std::string ignored;
    if (Status s = parseAmqpUrl(line, e, ignored); !s.ok())
      return Status::failed(base + ".amqp: " + s.text());
    out.endpoints.push_back(std::move(e));
  }
  if (out.endpoints.empty()) return Status::failed(base + ".amqp names no broker");
  // A non-empty variable wins, and the password file is then not even opened.
  if (const char* p = std::getenv(kAmqpPasswordVariable); p != nullptr && *p != '\0') {
    out.password = p;
    return {};
  }
  // Refused unless it is ours and nobody else may read it, as ssh does with its keys.
  if (Status s = readOwnFile(base + ".amqp-password", Readers::ownerOnly, out.password, &missing);
      !s.ok())
    return s;
  // An address without a user means the broker's default account, guest. Looking at the first
  // endpoint is enough because writing requires the same user in all of them.
  if (out.password.empty() && out.endpoints.front().user.empty()) out.password = "guest";
  if (out.password.empty())
    return Status::failed("no password for queue manager '" + manager + "': set " +
                          kAmqpPasswordVariable +
                          " or create it again with the password in its address");
  return {};
}

Status removeAmqpBinding(const std::string& manager) {
  std::string base = amqpBindingBase(manager);
  // The .amqp file goes last: if an earlier removal fails, the manager still counts as bound and
  // the removal can be repeated. Files already gone are no error.
  for (const char* suffix : {".amqp-queues", ".amqp-password", ".amqp"}) {
    if (::unlink((base + suffix).c_str()) != 0 && errno != ENOENT)
      return Status::failed(errnoText("remove", base + suffix));
  }
  return {};
}

}  // namespace tamrisk::queue
