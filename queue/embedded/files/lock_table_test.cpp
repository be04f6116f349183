// The shared lock table: which requests conflict, and what happens to the locks and places of a
// process that dies or forks, or stops holding the mutex.
#include "queue/embedded/files/lock_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tamrisk::queue {
namespace {

class LockTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamrisk-locks-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/table";
    database_ = dir_ + "/database";
    close(open(database_.c_str(), O_RDWR | O_CREAT, 0600));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs `body` in a forked child; its exit status (0 when body returns true).
  static int inChild(const std::function<bool()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Retries for a while: a place in the way is checked for a dead process once a millisecond.
  static bool lockWithin(LockTable& t, int place, int first, int count, bool exclusive) {
    for (int i = 0; i < 200; ++i) {
      if ((t.lock(place, first, count, exclusive) == 0)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::string dir_;
  std::string path_;
  std::string database_;
};

TEST_F(LockTableTest, SharedLocksConflictOnlyWithExclusiveOnes) {
  auto t = LockTable::attach(path_, database_);
  ASSERT_NE(t, nullptr);
  int a = t->join();
  int b = t->join();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_NE(a, b);

  struct Case {
    const char* what;
    bool heldExclusive;  // b holds lock 3 this way
    int first, count;    // a asks for these
    bool askExclusive;
    bool granted;
  } cases[] = {
      {"shared beside shared", false, 3, 1, false, true},
      {"exclusive over shared", false, 3, 1, true, false},
      {"exclusive over a range containing shared", false, 1, 4, true, false},
      {"shared beside exclusive", true, 3, 1, false, false},
      {"exclusive over exclusive", true, 3, 1, true, false},
      {"exclusive next to exclusive", true, 4, 4, true, true},
      {"shared on another lock", true, 0, 1, false, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE((t->lock(b, 3, 1, c.heldExclusive) == 0)) << c.what;
    EXPECT_EQ((t->lock(a, c.first, c.count, c.askExclusive) == 0), c.granted) << c.what;
    if (c.granted) t->unlock(a, c.first, c.count, c.askExclusive);
    t->unlock(b, 3, 1, c.heldExclusive);
    EXPECT_TRUE((t->lock(a, c.first, c.count, c.askExclusive) == 0)) << c.what << ", once released";
    t->unlock(a, c.first, c.count, c.askExclusive);
  }

  // A holder's own locks never stand in its way; leaving releases them.
  ASSERT_TRUE((t->lock(a, 2, 1, false) == 0));
  EXPECT_TRUE((t->lock(a, 2, 1, true) == 0));
  EXPECT_FALSE((t->lock(b, 2, 1, false) == 0));
  t->leave(a);
  EXPECT_TRUE((t->lock(b, 2, 1, true) == 0));
}

TEST_F(LockTableTest, ProcessesShareOneTable) {
  auto t = LockTable::attach(path_, database_);
  int mine = t->join();
  ASSERT_TRUE((t->lock(mine, 0, 1, true) == 0));
  EXPECT_EQ(inChild([&] {
              auto c = LockTable::attach(path_, database_);
              if (c == nullptr || c == t) return false;  // a child attaches afresh
              int p = c->join();
              return p >= 0 && p != mine && !(c->lock(p, 0, 1, false) == 0) &&
                     (c->lock(p, 1, 1, true) == 0);
            }),
            0);
  t->unlock(mine, 0, 1, true);
  EXPECT_EQ(inChild([&] {
              auto c = LockTable::attach(path_, database_);
              int p = c->join();
              return (c->lock(p, 0, 1, true) == 0);
            }),
            0);
}

TEST_F(LockTableTest, LocksOfADeadProcessAreFreed) {
  auto t =
      LockTable::attach(path_, database_);  // keeps the table in use: no fresh start for the others
  int mine = t->join();
  ASSERT_EQ(inChild([&] {
              auto c = LockTable::attach(path_, database_);
              int p = c->join();
              if (!(c->lock(p, 0, 1, true) == 0) || !(c->lock(p, 4, 1, false) == 0)) return false;
              _exit(0);  // dies holding both
            }),
            0);
  EXPECT_TRUE(lockWithin(*t, mine, 0, 8, true));
}

TEST_F(LockTableTest, ALiveHolderKeepsItsLocks) {
  auto t = LockTable::attach(path_, database_);
  int mine = t->join();
  ASSERT_TRUE((t->lock(mine, 0, 1, true) == 0));
  EXPECT_EQ(inChild([&] {
              auto c = LockTable::attach(path_, database_);
              int p = c->join();
              std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past a check
              return !(c->lock(p, 0, 1, false) == 0) && !lockWithin(*c, p, 0, 1, true) &&
                     (c->lock(p, 1, 1, true) == 0);
            }),
            0);
}

TEST_F(LockTableTest, AStoppedHolderOfTheMutexStallsOthersForABoundedTimeOnly) {
  auto t = LockTable::attach(path_, database_);
  int mine = t->join();
  ASSERT_GE(mine, 0);
  pid_t child = fork();
  if (child == 0) {
    // Holds the table's mutex where it lies in the file, and stops there until continued.
    int fd = open(path_.c_str(), O_RDWR);
    void* p = mmap(nullptr, LockTable::kMutexOffset + sizeof(pthread_mutex_t),
                   PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    auto* m = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(p) + LockTable::kMutexOffset);
    if (pthread_mutex_lock(m) != 0) _exit(1);
    raise(SIGSTOP);
    pthread_mutex_unlock(m);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));

  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(t->lock(mine, 0, 1, true), LockTable::kStalled);
  EXPECT_GE(std::chrono::steady_clock::now() - before,
            std::chrono::milliseconds(LockTable::kMutexWaitMs));
  EXPECT_GE(LockTable::stalledMs(), LockTable::kMutexWaitMs);
  // Taken for stopped: further tries only look briefly, and the stall's age goes on counting.
  // Each full wait would last kMutexWaitMs at least, so these tries together stay below one
  // full wait apiece unless they waited in full.
  constexpr int kTries = 5;
  before = std::chrono::steady_clock::now();
  for (int i = 0; i < kTries; ++i) EXPECT_EQ(t->lock(mine, 0, 1, true), LockTable::kStalled);
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            kTries * std::chrono::milliseconds(LockTable::kMutexWaitMs));
  EXPECT_GE(LockTable::stalledMs(), LockTable::kMutexWaitMs);

  kill(child, SIGCONT);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(t->lock(mine, 0, 1, true), 0);
  EXPECT_EQ(LockTable::stalledMs(), 0);
}

TEST_F(LockTableTest, AForkedChildCannotReleaseItsParentsLocks) {
  auto t = LockTable::attach(path_, database_);
  int mine = t->join();
  ASSERT_TRUE((t->lock(mine, 0, 1, true) == 0));
  ASSERT_EQ(inChild([&] {
              t->unlock(mine, 0, 1, true);  // the parent's table, used in the child: no effect
              t->leave(mine);
              t.reset();
              return true;
            }),
            0);
  int other = t->join();
  EXPECT_FALSE((t->lock(other, 0, 1, false) == 0));
}

TEST_F(LockTableTest, StartsEmptyWhenAllUsersAreGone) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(inChild([&] {
                auto c = LockTable::attach(path_, database_);
                int p = c->join();
                // The first place is free again: the dead holder of the last round is forgotten.
                return p == 0 && (c->lock(p, 0, 8, true) == 0);
              }),
              0)
        << "round " << round;
  }
}

// Short-lived processes attaching and leaving at once: the last to leave goes while others
// arrive, and those arriving together each saw another's look at the table and took it for
// neither alone nor joinable; a few tries in a row failed ("stale"), and with them the open of
// a manager. None may fail.
TEST_F(LockTableTest, ManyProcessesAttachingAndLeavingAtOnceNeverFail) {
  constexpr int kProcesses = 32;
  constexpr int kRounds = 300;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      int failed = 0;
      for (int round = 0; round < kRounds; ++round) {
        auto t = LockTable::attach(path_, database_);
        const int place = t == nullptr ? -1 : t->join();
        if (place < 0) {
          ++failed;
          continue;
        }
        t->leave(place);
      }
      _exit(failed > 100 ? 100 : failed);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  int failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    failed += WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
  }
  EXPECT_EQ(failed, 0) << "of " << kProcesses * kRounds << " attaches";
}

TEST_F(LockTableTest, FullTableRefusesANewHolderUntilOneLeaves) {
  auto t = LockTable::attach(path_, database_);
  for (int i = 0; i < LockTable::kPlaces; ++i) ASSERT_GE(t->join(), 0) << i;
  EXPECT_EQ(t->join(), -1);
  t->leave(7);
  EXPECT_EQ(t->join(), 7);
}

TEST_F(LockTableTest, ThreadsOfOneProcessShareTheTable) {
  auto t = LockTable::attach(path_, database_);
  EXPECT_EQ(LockTable::attach(path_, database_), t);
  int counter = 0;
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      int p = t->join();
      for (int i = 0; i < 2000; ++i) {
        while (!(t->lock(p, 1, 1, true) == 0)) std::this_thread::yield();
        ++counter;  // guarded by exclusive lock 1
        t->unlock(p, 1, 1, true);
      }
      t->leave(p);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
}  // namespace tamrisk::queue
