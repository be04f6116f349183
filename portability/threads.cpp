// POSIX threads behind the layer's 0 / 1 / 2 convention. The system's error codes stop here.
#include "portability/threads.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kMaxProcessArguments = 100;  // argument vector entries, the terminating null included

int ok(int systemResult) { return systemResult == 0 ? 0 : 1; }

}  // namespace

extern "C" {

int threadCreateMutex(int lockOnCreate, threadMutex_t* out) {
  if (out == nullptr) return 1;
  // A cache line of its own: a contended lock must not share its line with data that other
  // threads only read (a node context allocated next to it would bounce with every lock).
  constexpr size_t kLine = 64;
  constexpr size_t kSize = (sizeof(pthread_mutex_t) + kLine - 1) / kLine * kLine;
  auto* mutex = static_cast<pthread_mutex_t*>(aligned_alloc(kLine, kSize));
  if (mutex == nullptr) return 1;
  if (pthread_mutex_init(mutex, nullptr) != 0) {
    free(mutex);
    return 1;
  }
  *out = mutex;
  return lockOnCreate ? threadMutexLock(mutex) : 0;
}

int threadMutexLock(threadMutex_t mutex) { return mutex ? ok(pthread_mutex_lock(mutex)) : 1; }

int threadMutexUnlock(threadMutex_t mutex) { return mutex ? ok(pthread_mutex_unlock(mutex)) : 1; }

int threadGetSlotKey(threadKey_t* keyOut) {
  return keyOut ? ok(pthread_key_create(keyOut, nullptr)) : 1;
}

int threadGetSpecificStorage(threadKey_t key, void** valueOut) {
  if (valueOut == nullptr) return 1;
  *valueOut = pthread_getspecific(key);
  return 0;
}

int threadSetSpecificStorage(threadKey_t key, void* value) {
  return ok(pthread_setspecific(key, value));
}

int threadOnceBlock(threadOnce_t* onceBlock, void (*fn)(void)) {
  pthread_mutex_lock(&onceBlock->mutex);
  if (onceBlock->done == 0) {
    // Set before the call: a function that fails is not run again.
    onceBlock->done = 1;
    if (fn) fn();
  }
  pthread_mutex_unlock(&onceBlock->mutex);
  return 0;
}

// The kernel's thread id: a small positive int, unique among the live threads of the system, which
// names per-thread trace files well. A pthread_t is an address and does not fit an int.
int threadGetCurrentThreadId(void) { return static_cast<int>(gettid()); }

int threadGetThreadId(threadId_t id) {
  if (pthread_equal(id, pthread_self())) return threadGetCurrentThreadId();
  return static_cast<int>(static_cast<unsigned long>(id));
}

int threadYield(void) {
  sched_yield();
  return 0;
}

int threadCreateThread(void* (*start)(void*), void* argument, threadId_t* idOut) {
  if (start == nullptr || idOut == nullptr) return 1;
  return ok(pthread_create(idOut, nullptr, start, argument));
}

int threadJoin(threadId_t id) { return ok(pthread_join(id, nullptr)); }

int threadCreateCondVar(threadMutex_t mutex, threadCondVar_t** out) {
  if (out == nullptr) return 1;
  auto* record = static_cast<threadCondVar_t*>(malloc(sizeof(threadCondVar_t)));
  auto* cond = static_cast<pthread_cond_t*>(malloc(sizeof(pthread_cond_t)));
  if (record == nullptr || cond == nullptr || pthread_cond_init(cond, nullptr) != 0) {
    free(cond);
    free(record);
    return 1;
  }
  record->mutex = mutex;
  record->cond = cond;
  *out = record;
  return 0;
}

int threadCondWait(threadCondVar_t* condVar) {
  if (condVar == nullptr) return 1;
  return ok(pthread_cond_wait(condVar->cond, condVar->mutex));
}

int threadCondTimedWait(threadCondVar_t* condVar, int timeoutMilliseconds) {
  if (condVar == nullptr) return 1;
  // The deadline counts from the start of the current second, as the layer always has.
  timespec deadline{};
  deadline.tv_sec = time(nullptr) + timeoutMilliseconds / 1000;
  deadline.tv_nsec = static_cast<long>(timeoutMilliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec < 0) {  // a negative timeout: already past
    deadline.tv_sec -= 1;
    deadline.tv_nsec += 1000000000L;
  }
  int rc = pthread_cond_timedwait(condVar->cond, condVar->mutex, &deadline);
  if (rc == 0) return 0;
  return rc == ETIMEDOUT ? 2 : 1;
}

int threadCondSignal(threadCondVar_t* condVar) {
  return condVar ? ok(pthread_cond_signal(condVar->cond)) : 1;
}

int threadCondBroadcast(threadCondVar_t* condVar) {
  return condVar ? ok(pthread_cond_broadcast(condVar->cond)) : 1;
}

int processCreateLock(int lockOnCreate, pthread_mutex_t* storage, processLock_t* out) {
  if (storage == nullptr || out == nullptr) return 1;
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return 1;
  int rc = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutex_init(storage, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (rc != 0) return 1;
  *out = storage;
  return lockOnCreate ? processLockLock(storage) : 0;
}

int processDestroyLock(processLock_t lock) { return lock ? ok(pthread_mutex_destroy(lock)) : 1; }

int processLockLock(processLock_t lock) { return lock ? ok(pthread_mutex_lock(lock)) : 1; }

int processLockUnlock(processLock_t lock) { return lock ? ok(pthread_mutex_unlock(lock)) : 1; }

int processCreateProcess(pid_t* pidOut, const char* program, ...) {
  if (pidOut == nullptr || program == nullptr) return 1;
  // The vector is built before the fork: the child only calls exec or _exit.
  char* argv[kMaxProcessArguments];
  int count = 0;
  argv[count++] = const_cast<char*>(program);
  va_list args;
  va_start(args, program);
  while (count < kMaxProcessArguments - 1) {
    char* argument = va_arg(args, char*);
    if (argument == nullptr) break;
    argv[count++] = argument;
  }
  va_end(args);
  argv[count] = nullptr;

  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execvp(program, argv);
    // The parent has been told success; the caller's code must not run twice.
    _exit(127);
  }
  *pidOut = pid;
  return 0;
}

int processJoin(pid_t pid) {
  // 0 and negative ids name process groups: probing or reaping them would touch other processes.
  if (pid <= 0) return 0;
  for (;;) {
    // An ended child still answers the probe until it is reaped, so a child is reaped here.
    pid_t reaped = waitpid(pid, nullptr, WNOHANG);
    if (reaped == pid) return 0;
    if (kill(pid, 0) != 0 && errno == ESRCH) return 0;
    usleep(10);
  }
}

}  // extern "C"
