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

// A Mutex that the thread holding it may take again (each lock with its own unlock), for a
// function that may run both with and without it held. The analysis sees each scope alone: it
// does not follow such a re-entry across calls.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

// Holds a mutex from construction to destruction; `unlock` lets it go early and `lock` takes
// it again (the destructor releases it only when held).
template <class M>
class SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~BasicMutexLock() RELEASE() {
    if (held_) m_.unlock();
  }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

  void unlock() RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  M& m_;
  bool held_ = true;
};
using MutexLock = BasicMutexLock<Mutex>;
using RecursiveMutexLock = BasicMutexLock<RecursiveMutex>;

}  // namespace tamrisk::queue

#endif
