#include "queue/embedded/files/table_mutex.h"

#include <cerrno>

namespace tamrisk::queue {

namespace {

#if defined(__SANITIZE_THREAD__)
#define TAMRISK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAMRISK_THREAD_SANITIZER 1
#endif
#endif

// Locks `m` or gives up at `until` on the monotonic clock. The thread sanitizer does not know
// pthread_mutex_clocklock (it would take the lock as never taken): its builds poll trylock
// against the same deadline instead.
int lockBefore(pthread_mutex_t* m, const timespec& until) {
#ifdef TAMRISK_THREAD_SANITIZER
  for (;;) {
    const int rc = pthread_mutex_trylock(m);
    if (rc != EBUSY) return rc;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec))
      return ETIMEDOUT;
    const timespec pause{0, 200000};
    nanosleep(&pause, nullptr);
  }
#else
  return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
#endif
}

}  // namespace

bool TableMutex::initialise() {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  const bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                  pthread_mutex_init(&m_, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

int TableMutex::lockUntil(const timespec& until) {
  const int rc = lockBefore(&m_, until);
  return rc == EOWNERDEAD ? pthread_mutex_consistent(&m_) : rc;
}

void TableMutex::unlock() { pthread_mutex_unlock(&m_); }

}  // namespace tamrisk::queue
