#include "host/host_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "queue/private_files.h"
#include "runtime/runtime.h"
#include "tamrisk/plugin_api.h"

namespace tamrisk::host {
namespace {

const CciChar* hostCatalogue() {
  static const std::u16string catalogue = u"TAMRISK_HOST";
  return reinterpret_cast<const CciChar*>(catalogue.c_str());
}

// A device, pipe or socket named as the log (/dev/null; /dev/stderr on a terminal, a pipe or the
// journal) is no file another user could plant in our place: it is opened as named, links
// followed. Answers -1 when `path` is anything else (a regular file, a link to one, nothing).
int openLogDevice(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return -1;
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  // The path may have been swapped for a link to a file between the look and the open.
  if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void hostLog(int type, const char* function, int number, const std::string& text,
             std::initializer_list<std::string> inserts, std::source_location where) {
  const char* in[5] = {};
  std::size_t i = 0;
  for (const auto& insert : inserts)
    if (i < 4) in[i++] = insert.c_str();
  int rc = 0;
  const char* file = where.file_name();
  if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
  cciLog(&rc, type, file, static_cast<int>(where.line()), function, hostCatalogue(), number,
         text.c_str(), in[0], in[1], in[2], in[3], nullptr);
}

namespace {

// Opens the log file at `path` for appending, by the rules useHostLogFile states.
std::FILE* openHostLogFile(const std::string& path) {
  namespace q = tamrisk::queue;
  int fd = openLogDevice(path);
  if (fd < 0) {
    bool missing = false;  // (a directory on the way is)
    if (q::Status s =
            q::openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT, q::Readers::anyone, fd, &missing);
        !s.ok())
      throw std::runtime_error(s.text());
    if (missing) throw std::runtime_error("cannot open " + path);
  }
  std::FILE* file = fdopen(fd, "a");
  if (file == nullptr) {
    const std::string reason = std::strerror(errno);
    close(fd);
    throw std::runtime_error("cannot open " + path + ": " + reason);
  }
  return file;
}

}  // namespace

void useHostLogFile(const std::string& path) { broker::adoptLogFile(openHostLogFile(path)); }

bool reopenLogFile(const std::string& path) {
  try {
    broker::adoptLogFile(openHostLogFile(path));
  } catch (const std::exception& e) {
    hostLog(CCI_LOG_ERROR, "reopenLogFile", 15,
            "Log file " + path + " not reopened, logging on to the file open before: " + e.what(),
            {path, e.what()});
    return false;
  }
  hostLog(CCI_LOG_INFORMATION, "reopenLogFile", 15, "Log file " + path + " reopened on SIGHUP",
          {path});
  return true;
}

}  // namespace tamrisk::host
