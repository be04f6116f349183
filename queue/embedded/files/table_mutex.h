// The lock table's mutex: a robust pthread mutex shared between processes, lying in the mapped
// table file. This wrapper only names it as a lock for clang's thread-safety analysis, so that
// what it guards in the table can say so; it is the bare pthread_mutex_t in memory (other
// processes, of this release or an earlier one, map the same bytes).
#ifndef TAMRISK_QUEUE_TABLE_MUTEX_H
#define TAMRISK_QUEUE_TABLE_MUTEX_H

#include <pthread.h>

#include <ctime>
#include <type_traits>

#include "queue/thread_annotations.h"

namespace tamrisk::queue {

class CAPABILITY("mutex") TableMutex {
 public:
  // Sets the mutex up, robust and shared between processes, over whatever the bytes held; only
  // while no other process can use it. False when the system refuses.
  bool initialise();

  // Takes the mutex, or gives up at `until` on the monotonic clock: 0 when held (a holder that
  // died inside is taken over: a holder left at most its own place half-changed, and a place is
  // read only whole), ETIMEDOUT when it stayed held, another error when the mutex is not usable
  // (then it is not to be used again, nor let go).
  int lockUntil(const timespec& until) TRY_ACQUIRE(0);
  void unlock() RELEASE();

  // The mutex itself, for tests that hold it from another process.
  pthread_mutex_t* native() { return &m_; }

 private:
  pthread_mutex_t m_;
};

// Stored tables and running processes of earlier releases rely on these.
static_assert(sizeof(TableMutex) == sizeof(pthread_mutex_t));
static_assert(alignof(TableMutex) == alignof(pthread_mutex_t));
static_assert(std::is_standard_layout_v<TableMutex> && std::is_trivial_v<TableMutex>);

}  // namespace tamrisk::queue

#endif
