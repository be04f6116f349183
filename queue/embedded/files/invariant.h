// Checks of the file layer's and lock table's cross-process invariants (written at the top of
// vfs.h and lock_table.h): on in debug and sanitizer builds, where a broken one stops the process
// at once with what broke; compiled out of release builds, where they stand on the hot path.
#ifndef TAMRISK_QUEUE_INVARIANT_H
#define TAMRISK_QUEUE_INVARIANT_H

#include <cstdio>
#include <cstdlib>

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMRISK_STORE_CHECKS 1
#define TAMRISK_STORE_INVARIANT(condition, what)                                             \
  ((condition) ? void(0)                                                                     \
               : (std::fprintf(stderr, "%s:%d: store invariant broken: %s\n", __FILE__,      \
                               __LINE__, what),                                              \
                  std::abort()))
#else
#define TAMRISK_STORE_CHECKS 0
#define TAMRISK_STORE_INVARIANT(condition, what) ((void)0)
#endif

#endif
