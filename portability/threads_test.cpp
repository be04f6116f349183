/*
 * Runs the thread and process layer against real threads, forked children and a shell script,
 * checking its 0 / 1 / 2 results as well as the effects behind them. Where an outcome depends on
 * timing, a lock or a sleep forces the order, and upper time limits are generous so that a loaded
 * machine does not fail them. The layer offers no call to destroy a private mutex, a condition or
 * a storage key, so the tests release these through pthread functions and free.
 */
#include "portability/threads.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as "", so missing output shows up as a failed comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process id keeps test runs going on at the same time from sharing files.
std::string tempPath(const char* leaf) {
  return std::string(testing::TempDir()) + "threads_test_" + std::to_string(getpid()) + "_" + leaf;
}

TEST(ThreadMutex, LockOnCreateReturnsHeldByTheCaller) {
  threadMutex_t mutex = nullptr;
  ASSERT_EQ(threadCreateMutex(1, &mutex), 0);
  int otherTry = -1;
  // The attempt comes from another thread because the question is whether others are kept out;
  // trylock reports EBUSY instead of blocking.
  std::thread([&] { otherTry = pthread_mutex_trylock(mutex); }).join();
  EXPECT_EQ(otherTry, EBUSY);
  EXPECT_EQ(threadMutexUnlock(mutex), 0);
  // One unlock was enough, so creation had locked the mutex exactly once. This trylock takes it
  // again, hence the second unlock.
  EXPECT_EQ(pthread_mutex_trylock(mutex), 0);
  EXPECT_EQ(threadMutexUnlock(mutex), 0);

  threadMutex_t unlocked = nullptr;
  ASSERT_EQ(threadCreateMutex(0, &unlocked), 0);
  EXPECT_EQ(threadMutexLock(unlocked), 0);
  EXPECT_EQ(threadMutexUnlock(unlocked), 0);
  EXPECT_EQ(threadMutexLock(nullptr), 1);
  EXPECT_EQ(threadCreateMutex(0, nullptr), 1);
  pthread_mutex_destroy(mutex);
  pthread_mutex_destroy(unlocked);
  // threadCreateMutex takes the memory from aligned_alloc, which free accepts; the mutex is
  // destroyed first.
  free(mutex);
  free(unlocked);
}

std::atomic<int> onceRuns{0};
std::atomic<bool> onceFinished{false};
// The sleep gives the other callers time to arrive while the function is still running. The flag
// is set last, so a caller that returned too early would find it false.
void slowOnce() {
  ++onceRuns;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  onceFinished = true;
}

TEST(ThreadOnce, ConcurrentCallersRunItOnceAndWaitForIt) {
  static threadOnce_t once = THREAD_ONCE_INIT;
  std::atomic<int> sawFinished{0};
  auto caller = [&] {
    EXPECT_EQ(threadOnceBlock(&once, slowOnce), 0);
    if (onceFinished) ++sawFinished;
  };
  std::thread a(caller), b(caller), c(caller);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(onceRuns.load(), 1);
  EXPECT_EQ(sawFinished.load(), 3);
  EXPECT_EQ(threadOnceBlock(&once, slowOnce), 0);
  EXPECT_EQ(onceRuns.load(), 1);
}

TEST(ThreadSpecificStorage, EachThreadSeesOnlyItsOwnValue) {
  threadKey_t key;
  ASSERT_EQ(threadGetSlotKey(&key), 0);
  int mine = 1, theirs = 2;
  ASSERT_EQ(threadSetSpecificStorage(key, &mine), 0);
  // Starts non-null, so the null expected later proves that the call wrote it.
  void* seenBefore = &mine;
  void* seenAfter = nullptr;
  std::thread([&] {
    threadGetSpecificStorage(key, &seenBefore);
    threadSetSpecificStorage(key, &theirs);
    threadGetSpecificStorage(key, &seenAfter);
  }).join();
  EXPECT_EQ(seenBefore, nullptr);  // never set in that thread
  EXPECT_EQ(seenAfter, &theirs);
  void* value = nullptr;
  EXPECT_EQ(threadGetSpecificStorage(key, &value), 0);
  EXPECT_EQ(value, &mine);
  pthread_key_delete(key);
}

TEST(ThreadCreate, StartsAndJoinsAThread) {
  threadId_t id;
  std::atomic<int> ran{0};
  // Captures nothing, so it converts to the plain function pointer threadCreateThread expects; the
  // counter travels through the void argument.
  auto body = [](void* arg) -> void* {
    ++*static_cast<std::atomic<int>*>(arg);
    return nullptr;
  };
  ASSERT_EQ(threadCreateThread(body, &ran, &id), 0);
  EXPECT_EQ(threadJoin(id), 0);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(threadYield(), 0);
  EXPECT_GT(threadGetCurrentThreadId(), 0);
  EXPECT_EQ(threadGetThreadId(pthread_self()), threadGetCurrentThreadId());
  int other = 0;
  std::thread([&] { other = threadGetCurrentThreadId(); }).join();
  EXPECT_NE(other, threadGetCurrentThreadId());
}

// Pairs a condition with the mutex its waits release. The constructor uses EXPECT because ASSERT
// returns from the function, which a constructor does not allow. The destructor frees the inner
// condition before the record that points to it.
struct CondFixture {
  threadMutex_t mutex = nullptr;
  threadCondVar_t* cond = nullptr;
  CondFixture() {
    EXPECT_EQ(threadCreateMutex(0, &mutex), 0);
    EXPECT_EQ(threadCreateCondVar(mutex, &cond), 0);
  }
  ~CondFixture() {
    pthread_cond_destroy(cond->cond);
    free(cond->cond);
    free(cond);
    pthread_mutex_destroy(mutex);
    free(mutex);
  }
};

TEST(ThreadCondition, TimedWaitExpiresFromTheStartOfTheSecond) {
  CondFixture f;
  ASSERT_EQ(threadMutexLock(f.mutex), 0);
  auto start = Clock::now();
  int rc = threadCondTimedWait(f.cond, 1500);
  auto waited = Clock::now() - start;
  threadMutexUnlock(f.mutex);
  EXPECT_EQ(rc, 2);
  // The deadline is the current whole second plus 1.5 s. A start at 10.0 waits 1500 ms, but a
  // start at 10.999 has its deadline at 11.5 and waits only about 501 ms; 450 leaves a margin
  // below that.
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  // Bounded, not punctual: a busy machine may wake the waiter late.
  EXPECT_LE(waited, std::chrono::seconds(60));
}

TEST(ThreadCondition, SignalWakesAWaiter) {
  CondFixture f;
  bool ready = false;
  // Locked before the signaller starts: it cannot set ready or signal until the wait releases the
  // mutex, so the signal is not lost. Testing ready in a loop covers wakeups without a signal.
  threadMutexLock(f.mutex);
  std::thread signaller([&] {
    threadMutexLock(f.mutex);
    ready = true;
    threadCondSignal(f.cond);
    threadMutexUnlock(f.mutex);
  });
  int rc = 0;
  while (!ready && rc == 0) rc = threadCondTimedWait(f.cond, 10000);
  threadMutexUnlock(f.mutex);
  signaller.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(ready);
  EXPECT_EQ(threadCondBroadcast(f.cond), 0);
  EXPECT_EQ(threadCondWait(nullptr), 1);
}

TEST(ProcessLock, SharedMutexGuardsAcrossProcesses) {
  // A shared anonymous mapping stays common to parent and child after fork; it holds the mutex
  // with the counter directly behind it.
  void* shared = mmap(nullptr, sizeof(pthread_mutex_t) + sizeof(int), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* storage = static_cast<pthread_mutex_t*>(shared);
  auto* counter = reinterpret_cast<int*>(storage + 1);
  processLock_t lock = nullptr;
  ASSERT_EQ(processCreateLock(1, storage, &lock), 0);  // held until the child is running
  EXPECT_EQ(lock, storage);
  pid_t child = fork();
  if (child == 0) {
    processLockLock(lock);
    *counter += 1;
    processLockUnlock(lock);
    // Leaves at once, so the child does not go on to run the rest of the test program.
    _exit(0);
  }
  *counter = 41;
  // The child can pass its lock call only from here on, after 41 has been stored, so its increment
  // must give 42.
  EXPECT_EQ(processLockUnlock(lock), 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(*counter, 42);
  EXPECT_EQ(processDestroyLock(lock), 0);
  munmap(shared, sizeof(pthread_mutex_t) + sizeof(int));
}

TEST(Process, ProgramNameIsArgumentZero) {
  std::string out = tempPath("argv0");
  // A script file run by name sees its own name as $0 and the single argument as $1.
  std::string script = tempPath("show.sh");
  {
    std::ofstream s(script);
    s << "#!/bin/sh\nprintf '%s|%s|%s' \"$0\" \"$1\" \"$#\" > " << out << "\n";
  }
  // Without the execute bit the exec would fail and the child would end with 127.
  chmod(script.c_str(), 0755);
  pid_t pid = 0;
  ASSERT_EQ(processCreateProcess(&pid, script.c_str(), "arg1", nullptr), 0);
  EXPECT_EQ(processJoin(pid), 0);
  // processJoin reaped the child: it is gone, not left a zombie.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(readFile(out), script + "|arg1|1");
  unlink(out.c_str());
  unlink(script.c_str());
}

TEST(Process, FailedExecEndsTheChildWithoutRunningTheCaller) {
  pid_t pid = 0;
  // Success means only that the fork worked; the failed exec is visible solely in the exit status.
  // The test therefore calls waitpid itself, as processJoin discards the status.
  ASSERT_EQ(processCreateProcess(&pid, "/nonexistent/tamrisk-no-such-program", nullptr), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(Process, JoinReturnsAtOnceForAbsentOrGroupIds) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Once reaped, the id belongs to no process, so processJoin ends on its first probe. For 0 and
  // -1 it returns before probing at all.
  waitpid(pid, nullptr, 0);  // now no such process
  auto start = Clock::now();
  EXPECT_EQ(processJoin(pid), 0);
  EXPECT_EQ(processJoin(0), 0);
  EXPECT_EQ(processJoin(-1), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60)) << "it waited for something";
}

}  // namespace
