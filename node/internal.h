// Helpers shared by the node's source units; not part of the plug-in's interface.
#ifndef TAMRISK_NODE_INTERNAL_H
#define TAMRISK_NODE_INTERNAL_H

#include "portability/threads.h"
#include "tamrisk/plugin_api.h"

namespace tamrisk_node {

// Holds a mutex for one scope. Only for scopes that raise no broker exception: a path that raises
// releases the mutex itself first, so nothing depends on unwinding order.
class MutexHold {
 public:
  explicit MutexHold(threadMutex_t mutex) : mutex_(mutex) { threadMutexLock(mutex_); }
  ~MutexHold() { threadMutexUnlock(mutex_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  threadMutex_t mutex_;
};

// Takes a mutex whose holders keep it only for a moment (one UUID and a short copy): a waiter
// retries for a few microseconds before it sleeps in the kernel, leaving short pauses between
// attempts so that it does not keep the holder's cache line busy. Under a plain blocking lock,
// eight evaluating threads spend most of their time in futex waits and wake-ups.
inline void lockBriefly(threadMutex_t mutex) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (pthread_mutex_trylock(mutex) == 0) return;
    for (int pause = 0; pause < (2 << (attempt < 3 ? attempt : 3)); ++pause) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#else
      __asm__ __volatile__("" ::: "memory");
#endif
    }
  }
  threadMutexLock(mutex);
}

// Copies at most maxUnits units of src (null reads as empty) into dst, which holds maxUnits + 1,
// and terminates it. Returns the units copied.
inline int copyUnitsBounded(CciChar* dst, const CciChar* src, int maxUnits) {
  int n = 0;
  if (src != nullptr) {
    while (n < maxUnits && src[n] != 0) {
      dst[n] = src[n];
      ++n;
    }
  }
  dst[n] = 0;
  return n;
}

// Longest text value an attribute entry holds (its 256-byte storage, terminator included).
constexpr int kAttributeTextUnits = 127;

}  // namespace tamrisk_node

#endif
