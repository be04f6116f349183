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

std::string errnoText(const char* what, const std::string& path) {
  return std::string("cannot ") + what + " " + path + ": " + std::strerror(errno);
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The reason `dir` (already resolved, no links) fails the rule, or "". `own` is the directory
// itself, which must be ours; the ones above may be root's.
std::string directoryProblem(const std::string& dir, bool own) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return errnoText("inspect", dir);
  if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
  const uid_t me = geteuid();
  if (own ? st.st_uid != me : st.st_uid != me && st.st_uid != 0) {
    return dir + " belongs to user id " + std::to_string(st.st_uid) +
           ", who could replace what it holds: use a directory of your own (TAMRISK_DATA_DIR)";
  }
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool stickyRoot = !own && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if (othersWrite && !stickyRoot) {
    return dir + " is writable by other users (mode " + modeText(st.st_mode) +
           "), who could rename it or what it holds and put their own in its place: run chmod "
           "go-w on it or use another directory (TAMRISK_DATA_DIR)";
  }
  return {};
}

// The reason `path`, resolved, or a directory above it fails the rule for the directories above a
// private one, or "".
std::string ancestorsProblem(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return errnoText("resolve", path);
  std::string at = resolved;
  for (;;) {
    if (std::string e = directoryProblem(at, false); !e.empty()) return e;
    if (at == "/") return {};
    const std::size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

int openFlags(int flags) { return flags | O_NOFOLLOW | O_CLOEXEC; }

}  // namespace

std::string checkPrivateDirectory(const std::string& dir) {
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) return errnoText("resolve", dir);
  const std::string path = resolved;
  if (std::string e = directoryProblem(path, true); !e.empty()) return e;
  if (path == "/") return {};
  const std::size_t slash = path.rfind('/');
  return ancestorsProblem(slash == 0 ? "/" : path.substr(0, slash));
}

std::string makePrivateDirectory(const std::string& dir) {
  if (dir.empty()) return "no directory given";
  // The nearest directory that exists is checked first: nothing is made in a place another user
  // could swap.
  std::string existing = dir;
  struct stat st {};
  while (stat(existing.c_str(), &st) != 0) {
    const std::size_t slash = existing.find_last_of('/', existing.size() - 1);
    if (slash == std::string::npos) {
      existing = ".";
      break;
    }
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
  if (existing != dir) {
    if (std::string e = ancestorsProblem(existing); !e.empty()) return e;
  }
  std::string partial;
  std::size_t at = 0;
  while (at != std::string::npos) {
    const std::size_t next = dir.find('/', at + 1);
    partial = dir.substr(0, next);
    at = next;
    if (partial.empty() || partial.back() == '/') continue;
    if (mkdir(partial.c_str(), kPrivateDirMode) == 0) {
      // The umask may have taken bits away; nothing may be added, so set it outright. A
      // directory another user swapped in meanwhile is caught by the check below.
      if (chmod(partial.c_str(), kPrivateDirMode) != 0)
        return errnoText("set the mode of", partial);
    } else if (errno != EEXIST) {
      return errnoText("create directory", partial);
    }
  }
  return checkPrivateDirectory(dir);
}

int createPrivateFile(const std::string& path, std::string* why, mode_t mode) {
  const int fd = open(path.c_str(), openFlags(O_RDWR | O_CREAT | O_EXCL), mode);
  if (fd < 0) {
    *why = errnoText("create", path);
    return -1;
  }
  if (fchmod(fd, mode) != 0) {  // (the umask may have taken bits away)
    *why = errnoText("set the mode of", path);
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

std::string replacePrivateFile(const std::string& path, const std::string& text, mode_t mode) {
  const std::string temporary = path + ".new";
  // Left by a process that stopped half-way; in a private directory only we can have made it.
  unlink(temporary.c_str());
  std::string why;
  const int fd = createPrivateFile(temporary, &why, mode);
  if (fd < 0) return why;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  if (!ok) why = errnoText("write", temporary);
  close(fd);
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    why = errnoText("replace", path);
    ok = false;
  }
  if (!ok) unlink(temporary.c_str());
  return why;
}

int openOwnFile(const std::string& path, int flags, Readers readers, std::string* why,
                mode_t mode) {
  why->clear();
  int fd = -1;
  bool made = false;
  if ((flags & O_CREAT) != 0) {
    fd = open(path.c_str(), openFlags(flags | O_EXCL), mode);
    made = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), openFlags(flags & ~O_CREAT));
  } else {
    fd = open(path.c_str(), openFlags(flags));
  }
  if (fd < 0) {
    if (errno == ELOOP) {
      *why = path + " is a symbolic link; refusing to follow it";
    } else if (errno != ENOENT) {
      *why = errnoText("open", path);
    }
    return -1;
  }
  struct stat st {};
  if (made && fchmod(fd, mode) != 0) {
    *why = errnoText("set the mode of", path);
  } else if (fstat(fd, &st) != 0) {
    *why = errnoText("inspect", path);
  } else if (!S_ISREG(st.st_mode)) {
    *why = path + " is not a regular file";
  } else if (st.st_uid != geteuid()) {
    *why = path + " belongs to user id " + std::to_string(st.st_uid) + ", not to this user";
  } else if (readers == Readers::ownerOnly && (st.st_mode & 077) != 0) {
    *why = path + " may be read or written by others than its owner (mode " + modeText(st.st_mode) +
           "); run chmod 600 on it";
  }
  if (!why->empty()) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string readOwnFile(const std::string& path, Readers readers, std::string* text, bool* missing,
                        std::size_t limit) {
  text->clear();
  if (missing != nullptr) *missing = false;
  std::string why;
  const int fd = openOwnFile(path, O_RDONLY, readers, &why);
  if (fd < 0) {
    if (why.empty()) {
      if (missing != nullptr) *missing = true;
      return missing != nullptr ? "" : path + " does not exist";
    }
    return why;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = errnoText("read", path);
      break;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
    if (text->size() > limit) {
      why = path + " is larger than " + std::to_string(limit) + " bytes";
      break;
    }
  }
  // The text may be a password: leave no copy in the stack buffer.
  explicit_bzero(buffer, sizeof buffer);
  close(fd);
  if (!why.empty()) text->clear();
  return why;
}

}  // namespace tamrisk::queue
