#include "queue/embedded/files/ofd_lock.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "queue/mutex.h"

namespace tamrisk::queue {

namespace {

struct flock range(short type, off_t start, off_t length) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = length;
  l.l_pid = 0;  // (required of OFD requests)
  return l;
}

// Descriptors to detach in a forked child. The mutex is held across fork (prepare to parent and
// child), so that the child finds the list whole.
Mutex registryMutex;
std::vector<int>& registered() REQUIRES(registryMutex) {
  static auto* all = new std::vector<int>;
  return *all;
}

void prepare() ACQUIRE(registryMutex) { registryMutex.lock(); }
void parent() RELEASE(registryMutex) { registryMutex.unlock(); }
void child() RELEASE(registryMutex) {
  // Only async-signal-safe calls here: open, dup2, close.
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (int fd : registered()) {
    if (null >= 0) {
      dup3(null, fd, O_CLOEXEC);
    } else {
      close(fd);  // (the number may be reused; still better than keeping the parent's locks)
    }
  }
  if (null >= 0) close(null);
  registered().clear();
  registryMutex.unlock();
}

void installOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(prepare, parent, child); });
}

}  // namespace

bool ofdLock(int fd, short type, off_t start, off_t length, bool wait) {
  struct flock l = range(type, start, length);
  int rc;
  do {
    rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EACCES) errno = EAGAIN;
  return rc == 0;
}

bool ofdHeldByOthers(int fd, short type, off_t start, off_t length) {
  struct flock l = range(type, start, length);
  return fcntl(fd, F_OFD_GETLK, &l) != 0 || l.l_type != F_UNLCK;
}

void keepFromChildren(int fd) {
  installOnce();
  MutexLock hold(registryMutex);
  registered().push_back(fd);
}

void forgetDescriptor(int fd) {
  MutexLock hold(registryMutex);
  auto& all = registered();
  all.erase(std::remove(all.begin(), all.end(), fd), all.end());
}

}  // namespace tamrisk::queue
