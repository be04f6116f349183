// A mutex and scoped locks that clang's thread-safety analysis understands (the standard
// library's carry no annotations): members a Mutex guards are declared GUARDED_BY it, and the
// analysis checks every access holds it. They cost what std::mutex and its locks cost.
#ifndef TAMRISK_QUEUE_MUTEX_H
#define TAMRISK_QUEUE_MUTEX_H

#include <mutex>

#include "queue/thread_annotations.h"

namespace tamrisk::queue {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

// Holds a Mutex from construction to destruction; `unlock` lets it go early and `lock` takes
// it again (the destructor releases it only when held).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) m_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  Mutex& m_;
  bool held_ = true;
};

}  // namespace tamrisk::queue

#endif
