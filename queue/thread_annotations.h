// Annotations that tell clang's thread-safety analysis which mutex guards which data and which
// functions take, release or need one; built with -Wthread-safety, a member touched without
// its mutex is a compile error. Other compilers see nothing.
#ifndef TAMRISK_QUEUE_THREAD_ANNOTATIONS_H
#define TAMRISK_QUEUE_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define TAMRISK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAMRISK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex), named `x` in the analysis' messages.
#define CAPABILITY(x) TAMRISK_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime (a scoped lock).
#define SCOPED_CAPABILITY TAMRISK_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only with mutex `x` held.
#define GUARDED_BY(x) TAMRISK_THREAD_ANNOTATION(guarded_by(x))
// Data pointed to read or written only with mutex `x` held.
#define PT_GUARDED_BY(x) TAMRISK_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called only with the mutexes named held (and left held).
#define REQUIRES(...) TAMRISK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called only without the mutexes named (it takes them itself).
#define EXCLUDES(...) TAMRISK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes, or releases, the mutexes named (none named: the object itself).
#define ACQUIRE(...) TAMRISK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAMRISK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the mutex when it returns `ok`.
#define TRY_ACQUIRE(...) TAMRISK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that returns (a reference to) mutex `x`.
#define RETURN_CAPABILITY(x) TAMRISK_THREAD_ANNOTATION(lock_returned(x))
// A function the analysis skips: its locking is beyond what it can follow (say why there).
#define NO_THREAD_SAFETY_ANALYSIS TAMRISK_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
