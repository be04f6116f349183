/*
 * Creates, checks, opens and replaces files and directories, refusing those that break the
 * ownership and mode rules. A directory check resolves the path, judges that directory strictly,
 * then walks up to the root with the looser rule for ancestors. Opening a file comes before
 * examining it, so the checks and later reads concern the same file even if the path changes
 * meanwhile. Replacement builds on exclusive creation, and reading builds on opening. Nothing is
 * kept between calls except errno, which holds the cause of a failure until a message is made from
 * it.
 */
#include "queue/private_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tamrisk::queue {
namespace {

// Takes the reason from errno as it stands, so callers build the message before close or unlink
// can overwrite it.
std::string errnoText(const char* what, const std::string& path) {
  return std::string("cannot ") + what + " " + path + ": " + std::strerror(errno);
}

// The mask drops the file-type bits: 0100644 gives 0644. Four octal digits and the NUL fit the
// buffer.
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whether `dir` (already resolved, no links) passes the rule. `own` is the directory itself,
// which must be ours; the ones above may be root's.
Status directoryProblem(const std::string& dir, bool own) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return Status::failed(errnoText("inspect", dir));
  if (!S_ISDIR(st.st_mode)) return Status::failed(dir + " is not a directory");
  const uid_t me = geteuid();
  if (own ? st.st_uid != me : st.st_uid != me && st.st_uid != 0) {
    return Status::failed(
        dir + " belongs to user id " + std::to_string(st.st_uid) +
        ", who could replace what it holds: use a directory of your own (TAMRISK_DATA_DIR)");
  }
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // As an ancestor, /tmp owned by root with mode 1777 passes; the private directory itself gets no
  // such exception.
  const bool stickyRoot = !own && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if (othersWrite && !stickyRoot) {
    return Status::failed(
        dir + " is writable by other users (mode " + modeText(st.st_mode) +
        "), who could rename it or what it holds and put their own in its place: run chmod "
        "go-w on it or use another directory (TAMRISK_DATA_DIR)");
  }
  return {};
}

// Whether `path`, resolved, and every directory above it pass the rule for the directories above
// a private one.
Status ancestorsProblem(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr)
    return Status::failed(errnoText("resolve", path));
  std::string at = resolved;
  // Goes from the path itself to the root, which is checked too: /home/a, /home, /. The slash of
  // /home is at 0, where substr would give an empty string, hence the explicit root.
  for (;;) {
    if (Status s = directoryProblem(at, false); !s.ok()) return s;
    if (at == "/") return {};
    const std::size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

int openFlags(int flags) { return flags | O_NOFOLLOW | O_CLOEXEC; }

std::string missingText(const std::string& path) { return path + " does not exist"; }

}  // namespace

Status checkPrivateDirectory(const std::string& dir) {
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) return Status::failed(errnoText("resolve", dir));
  const std::string path = resolved;
  if (Status s = directoryProblem(path, true); !s.ok()) return s;
  if (path == "/") return {};
  const std::size_t slash = path.rfind('/');
  return ancestorsProblem(slash == 0 ? "/" : path.substr(0, slash));
}

Status makePrivateDirectory(const std::string& dir) {
  if (dir.empty()) return Status::failed("no directory given");
  // The nearest directory that exists is checked first: nothing is made in a place another user
  // could swap.
  std::string existing = dir;
  struct stat st {};
  // Any failing stat moves one level up, so for /a/b/c with only /a present the search ends at /a.
  // A relative name with no slash left is judged from the working directory.
  while (stat(existing.c_str(), &st) != 0) {
    const std::size_t slash = existing.find_last_of('/', existing.size() - 1);
    if (slash == std::string::npos) {
      existing = ".";
      break;
    }
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
  if (existing != dir) {
    if (Status s = ancestorsProblem(existing); !s.ok()) return s;
  }
  std::string partial;
  std::size_t at = 0;
  while (at != std::string::npos) {
    // Searching from at + 1 steps over a leading slash: /a/b yields /a, then the whole of /a/b
    // once find returns npos.
    const std::size_t next = dir.find('/', at + 1);
    partial = dir.substr(0, next);
    at = next;
    if (partial.empty() || partial.back() == '/') continue;
    if (mkdir(partial.c_str(), kPrivateDirMode) == 0) {
      // The umask may have taken bits away; nothing may be added, so set it outright. A
      // directory another user swapped in meanwhile is caught by the check below.
      if (chmod(partial.c_str(), kPrivateDirMode) != 0)
        return Status::failed(errnoText("set the mode of", partial));
    } else if (errno != EEXIST) {
      return Status::failed(errnoText("create directory", partial));
    }
  }
  // An existing name is let through above whatever it is; a plain file in the last position is
  // refused here.
  return checkPrivateDirectory(dir);
}

Status createPrivateFile(const std::string& path, int& fd, mode_t mode) {
  fd = open(path.c_str(), openFlags(O_RDWR | O_CREAT | O_EXCL), mode);
  if (fd < 0) {
    const int failure = errno;
    Status s = Status::failed(errnoText("create", path));
    errno = failure;  // promised to the caller, who may tell a taken name from other failures
    return s;
  }
  if (fchmod(fd, mode) != 0) {  // (the umask may have taken bits away)
    // close and unlink may set errno, so the value is kept across them. The unlink removes only
    // what this call made, since O_EXCL ruled out an existing file.
    const int failure = errno;
    Status s = Status::failed(errnoText("set the mode of", path));
    close(fd);
    unlink(path.c_str());
    fd = -1;
    errno = failure;
    return s;
  }
  return {};
}

Status replacePrivateFile(const std::string& path, const std::string& text, mode_t mode) {
  const std::string temporary = path + ".new";
  // Left by a process that stopped half-way; in a private directory only we can have made it.
  unlink(temporary.c_str());
  int fd = -1;
  if (Status s = createPrivateFile(temporary, fd, mode); !s.ok()) return s;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write goes round again for the rest; a write of 0 bytes ends the loop as a failure
    // instead of spinning.
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Syncing before the rename keeps a crash from leaving the final name on a file whose contents
  // never reached the disk.
  ok = ok && fsync(fd) == 0;
  Status result = ok ? Status() : Status::failed(errnoText("write", temporary));
  close(fd);
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    result = Status::failed(errnoText("replace", path));
    ok = false;
  }
  if (!ok) unlink(temporary.c_str());
  return result;
}

Status openOwnFile(const std::string& path, int flags, Readers readers, int& fd, bool* missing,
                   mode_t mode) {
  if (missing != nullptr) *missing = false;
  bool made = false;
  if ((flags & O_CREAT) != 0) {
    // O_EXCL shows whether this call made the file, which decides if its mode may be set. A taken
    // name is opened again without O_CREAT; a file removed between the two opens then counts as
    // missing.
    fd = open(path.c_str(), openFlags(flags | O_EXCL), mode);
    made = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), openFlags(flags & ~O_CREAT));
  } else {
    fd = open(path.c_str(), openFlags(flags));
  }
  if (fd < 0) {
    if (errno == ELOOP) return Status::failed(path + " is a symbolic link; refusing to follow it");
    if (errno != ENOENT) return Status::failed(errnoText("open", path));
    if (missing == nullptr) return Status::failed(missingText(path));
    *missing = true;
    // The result is ok but fd is -1, so a caller that passes missing must test one of the two
    // before using the descriptor.
    return {};
  }
  Status result;
  struct stat st {};
  if (made && fchmod(fd, mode) != 0) {
    result = Status::failed(errnoText("set the mode of", path));
  } else if (fstat(fd, &st) != 0) {
    result = Status::failed(errnoText("inspect", path));
  } else if (!S_ISREG(st.st_mode)) {
    result = Status::failed(path + " is not a regular file");
  } else if (st.st_uid != geteuid()) {
    result = Status::failed(path + " belongs to user id " + std::to_string(st.st_uid) +
                            ", not to this user");
  } else if (readers == Readers::ownerOnly && (st.st_mode & 077) != 0) {
    // For example, 0640 & 077 leaves 040, the group's read bit, and is refused; 0600 leaves 0.
    result = Status::failed(path + " may be read or written by others than its owner (mode " +
                            modeText(st.st_mode) + "); run chmod 600 on it");
  }
  if (!result.ok()) {
    close(fd);
    fd = -1;
  }
  return result;
}

Status readOwnFile(const std::string& path, Readers readers, std::string& text, bool* missing,
                   std::size_t limit) {
  text.clear();
  int fd = -1;
  if (Status s = openOwnFile(path, O_RDONLY, readers, fd, missing); !s.ok() || fd < 0) return s;
  Status result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Status::failed(errnoText("read", path));
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after the append, so text may briefly pass the limit by up to one buffer; a file of
    // exactly limit bytes is accepted.
    if (text.size() > limit) {
      result = Status::failed(path + " is larger than " + std::to_string(limit) + " bytes");
      break;
    }
  }
  // The text may be a password: leave no copy in the stack buffer.
  explicit_bzero(buffer, sizeof buffer);
  close(fd);
  if (!result.ok()) text.clear();
  return result;
}

}  // namespace tamrisk::queue
