/*
 * Threads, locks, condition variables, thread-specific storage and processes behind one
 * convention: 0 success, 1 failure, 2 a timed-out wait. The system's own error code is not
 * passed on. None of these functions traces itself.
 */
#ifndef TAMRISK_PORTABILITY_THREADS_H
#define TAMRISK_PORTABILITY_THREADS_H

#include <pthread.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_mutex_t* threadMutex_t; /* process-private mutex from threadCreateMutex */
typedef pthread_mutex_t* processLock_t; /* mutex in caller storage, shared between processes */
typedef pthread_key_t threadKey_t;      /* thread-specific storage key */
typedef pthread_t threadId_t;

/* Condition handle: the mutex it is used with, then the condition itself. */
typedef struct threadCondVar {
  threadMutex_t mutex;
  pthread_cond_t* cond;
} threadCondVar_t;

/* Once-control record: a done flag and a mutex, both statically initialisable with
 * THREAD_ONCE_INIT. */
typedef struct threadOnce {
  int done;
  pthread_mutex_t mutex;
} threadOnce_t;
#define THREAD_ONCE_INIT \
  { 0, PTHREAD_MUTEX_INITIALIZER }

/* Allocates a private mutex into *out; locks it when lockOnCreate is non-zero (returning the
 * lock's result). 1 when it cannot be initialised. */
int threadCreateMutex(int lockOnCreate, threadMutex_t* out);
int threadMutexLock(threadMutex_t mutex);
int threadMutexUnlock(threadMutex_t mutex);

int threadGetSlotKey(threadKey_t* keyOut);
/* Stores the calling thread's value (null when never set) in *valueOut. */
int threadGetSpecificStorage(threadKey_t key, void** valueOut);
int threadSetSpecificStorage(threadKey_t key, void* value);

/* Runs fn once per record: the flag is set before the call, under the record's mutex, so
 * concurrent callers return only after fn has finished, and a failing fn is not retried.
 * Always 0. */
int threadOnceBlock(threadOnce_t* onceBlock, void (*fn)(void));

int threadGetCurrentThreadId(void);
int threadGetThreadId(threadId_t id);
int threadYield(void);
int threadCreateThread(void* (*start)(void*), void* argument, threadId_t* idOut);
int threadJoin(threadId_t id);

int threadCreateCondVar(threadMutex_t mutex, threadCondVar_t** out);
int threadCondWait(threadCondVar_t* condVar);
/* Deadline: the current whole second plus the timeout; 0 woken, 2 deadline passed, 1 failure. */
int threadCondTimedWait(threadCondVar_t* condVar, int timeoutMilliseconds);
int threadCondSignal(threadCondVar_t* condVar);
int threadCondBroadcast(threadCondVar_t* condVar);

/* Initialises `storage` as a mutex shared between processes and stores its address in *out. */
int processCreateLock(int lockOnCreate, pthread_mutex_t* storage, processLock_t* out);
int processDestroyLock(processLock_t lock);
int processLockLock(processLock_t lock);
int processLockUnlock(processLock_t lock);

/* Starts `program` (looked up along PATH) with the string arguments that follow, ended by a null
 * pointer; at most 100 entries including the program name. 0 with the child's id, 1 when no
 * process could be made. */
int processCreateProcess(pid_t* pidOut, const char* program, ...);
/* Returns once the process no longer exists (a child of the caller is reaped). Always 0. */
int processJoin(pid_t pid);

#ifdef __cplusplus
}
#endif

#endif
