#include "queue/embedded/group_writer.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "queue/embedded/files/vfs.h"

namespace tamrisk::queue::embedded {
namespace {

// Whether thread `tid` of this process sleeps in a futex wait, as the system records the call
// it is in. Only the writes' callers here ever sleep so, and only once queued behind a leader.
bool sleepsInFutex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  return static_cast<bool>(in >> call) && call == SYS_futex;
}

// Waits until the threads all sleep, for a minute at most; false if they never did.
bool allQueued(const std::vector<const std::atomic<pid_t>*>& threads) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    bool all = true;
    for (const auto* tid : threads) all = all && *tid != 0 && sleepsInFutex(*tid);
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A follower's write runs on the leader's thread; when it fails, the cause the file layer gave
// there must reach the follower's thread, where the caller turns it into a reason code.
TEST(GroupWriter, AFollowersFailureCauseReachesItsOwnThread) {
  Writer writer;  // single-statement writes that touch no statement
  std::atomic<bool> leading{false};
  std::atomic<pid_t> follower{0};
  std::thread leader([&] {
    writer.run(
        [&](WriteStmts&) {
          leading = true;
          EXPECT_TRUE(allQueued({&follower})) << "the follower never queued";
          return SQLITE_DONE;
        },
        true);
  });
  while (!leading) std::this_thread::yield();
  follower = gettid();
  std::thread::id ranOn;
  int rc = writer.run(
      [&](WriteStmts&) {
        ranOn = std::this_thread::get_id();
        restoreStoreFault(StoreFault::damaged, "the write lock");  // as the file layer would
        return SQLITE_IOERR;
      },
      true);
  leader.join();
  EXPECT_NE(ranOn, std::this_thread::get_id()) << "the follower led its own write";
  EXPECT_EQ(rc, SQLITE_IOERR);
  EXPECT_EQ(takeStoreFault(), StoreFault::damaged);
  EXPECT_STREQ(lockWaitedFor(), "the write lock");
}

// A writer on a database in memory with a table `done(k)`; `handle` its connection.
std::unique_ptr<Writer> writerOnMemory(sqlite3*& handle) {
  auto db = std::make_unique<Db>();
  if (sqlite3_open(":memory:", &db->db) != SQLITE_OK || db->exec(kSchema) != SQLITE_OK ||
      db->exec("CREATE TABLE done(k TEXT PRIMARY KEY)") != SQLITE_OK) {
    return nullptr;
  }
  handle = db->db;
  auto writer = std::make_unique<Writer>(std::move(db), nullptr);
  if (writer->statements().prepare(handle, false) != SQLITE_OK) return nullptr;
  return writer;
}

std::set<std::string> storedKeys(sqlite3* handle) {
  std::set<std::string> stored;
  Stmt rows;
  if (rows.prepare(handle, "SELECT k FROM done") != SQLITE_OK) return {"(no table)"};
  while (rows.step() == SQLITE_ROW) stored.insert(rows.colText(0));
  return stored;
}

// Many threads writing at once, some writes failing: each caller gets its own write's result,
// and the database holds exactly the rows of the writes that succeeded, once each.
TEST(GroupWriter, ConcurrentWritesCommitOnceOrFailAlone) {
  sqlite3* handle = nullptr;
  auto made = writerOnMemory(handle);
  ASSERT_NE(made, nullptr);
  Writer& writer = *made;

  constexpr int kThreads = 8;
  constexpr int kWrites = 300;
  std::vector<std::set<std::string>> expected(kThreads);
  std::vector<int> wrongResults(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        const bool fails = i % 37 == 5;
        int rc = writer.run(
            [&](WriteStmts& w) {
              const std::string sql = "INSERT INTO done VALUES('" + key + "')";
              int r = sqlite3_exec(w.db, sql.c_str(), nullptr, nullptr, nullptr);
              if (r != SQLITE_OK) return r;
              return fails ? SQLITE_CONSTRAINT : SQLITE_DONE;  // after its row went in
            },
            false);
        if (rc != (fails ? SQLITE_CONSTRAINT : SQLITE_DONE)) ++wrongResults[t];
        if (!fails) expected[t].insert(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(wrongResults[t], 0) << "thread " << t;
    all.insert(expected[t].begin(), expected[t].end());
  }
  EXPECT_EQ(storedKeys(handle), all);
}

// Writes queued while a transaction runs join it before it commits; one of them failing undoes
// only itself: the transaction runs again without it and commits the others, once.
TEST(GroupWriter, WritesQueuedWhileATransactionRunsJoinItAndFailAlone) {
  sqlite3* handle = nullptr;
  auto made = writerOnMemory(handle);
  ASSERT_NE(made, nullptr);
  Writer& writer = *made;
  int commits = 0;
  sqlite3_commit_hook(
      handle,
      [](void* n) {
        ++*static_cast<int*>(n);
        return 0;
      },
      &commits);
  // "a" leads, and its write lasts until "b" and "c" both wait queued behind it.
  std::atomic<bool> leading{false};
  std::atomic<pid_t> second{0}, third{0};
  auto insert = [&](const char* key, bool fails, bool leads) {
    return writer.run(
        [=, &leading, &second, &third](WriteStmts& w) {
          const std::string sql = std::string("INSERT INTO done VALUES('") + key + "')";
          int r = sqlite3_exec(w.db, sql.c_str(), nullptr, nullptr, nullptr);
          if (r != SQLITE_OK) return r;
          if (leads && !leading) {
            leading = true;
            EXPECT_TRUE(allQueued({&second, &third})) << "the others never queued";
          }
          return fails ? SQLITE_CONSTRAINT : SQLITE_DONE;
        },
        false);
  };
  int first = -1, followed = -1, failing = -1;
  std::thread leader([&] { first = insert("a", false, true); });
  while (!leading) std::this_thread::yield();
  std::thread follower([&] {
    second = gettid();
    followed = insert("b", false, false);
  });
  // One after the other: two callers that met at the writer's mutex could both look asleep.
  EXPECT_TRUE(allQueued({&second})) << "the follower never queued";
  third = gettid();
  failing = insert("c", true, false);
  leader.join();
  follower.join();
  EXPECT_EQ(first, SQLITE_DONE);
  EXPECT_EQ(followed, SQLITE_DONE);
  EXPECT_EQ(failing, SQLITE_CONSTRAINT);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(storedKeys(handle), (std::set<std::string>{"a", "b"}));
}

// A log whose syncs are only recorded: which commits each covered (those the database had
// logged when it began), whether two ever ran at once, and on which threads they ran.
struct RecordedLog : sqlite3_file {
  const std::atomic<std::int64_t>* commits = nullptr;
  int failEvery = 0;  // every so many syncs fail (0: none)
  std::atomic<std::int64_t> syncedThrough{0};  // the last commit covered by a sync that succeeded
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  int syncs = 0;
  std::set<std::thread::id> threads;

  static int sync(sqlite3_file* file, int) {
    auto& log = *static_cast<RecordedLog*>(file);
    if (log.running.fetch_add(1) != 0) log.overlapped = true;
    const std::int64_t covers = log.commits->load();
    std::this_thread::yield();  // (more commits land while it runs)
    bool fails = false;
    {
      std::lock_guard lock(log.mu);
      ++log.syncs;
      log.threads.insert(std::this_thread::get_id());
      fails = log.failEvery != 0 && log.syncs % log.failEvery == 0;
    }
    if (!fails) {
      std::int64_t was = log.syncedThrough.load();
      while (was < covers && !log.syncedThrough.compare_exchange_weak(was, covers)) {
      }
    }
    log.running.fetch_sub(1);
    return fails ? SQLITE_IOERR_FSYNC : SQLITE_OK;
  }
};

// A full-durability writer over a logged database, its syncs going to a RecordedLog.
struct SyncedWriter {
  std::filesystem::path dir;
  sqlite3* handle = nullptr;
  std::atomic<std::int64_t> commits{0};  // as the log has them: counted once written there
  sqlite3_io_methods methods{};
  RecordedLog log;
  std::unique_ptr<Writer> writer;

  explicit SyncedWriter(int failEvery) {
    char name[] = "/tmp/group-writer-XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    dir = name;
    auto db = std::make_unique<Db>();
    if (sqlite3_open((dir / "q.db").c_str(), &db->db) != SQLITE_OK ||
        db->exec("PRAGMA journal_mode=WAL") != SQLITE_OK ||
        db->exec("PRAGMA synchronous=OFF") != SQLITE_OK || db->exec(kSchema) != SQLITE_OK ||
        db->exec("CREATE TABLE done(k TEXT PRIMARY KEY)") != SQLITE_OK) {
      return;
    }
    handle = db->db;
    sqlite3_wal_hook(
        handle,
        [](void* n, sqlite3*, const char*, int) {
          ++*static_cast<std::atomic<std::int64_t>*>(n);
          return SQLITE_OK;
        },
        &commits);
    methods.iVersion = 1;
    methods.xSync = &RecordedLog::sync;
    log.pMethods = &methods;
    log.commits = &commits;
    log.failEvery = failEvery;
    writer = std::make_unique<Writer>(std::move(db), nullptr, nullptr, &log);
    if (writer->statements().prepare(handle, true) != SQLITE_OK) writer.reset();
  }
  ~SyncedWriter() {
    writer.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// With full durability a durable write's caller goes only once a sync that began after its
// transaction was in the log has ended and succeeded; a failed sync fails the writes it
// covered. Syncs never overlap, whichever thread runs them. A lone committer syncs on its own
// thread (no hand-off to the syncer and back); several share the syncer's syncs.
TEST(GroupWriter, FullDurabilityReleasesACallerOnlyAfterASyncBegunAfterItsCommit) {
  struct Case {
    const char* name;
    int threads;
    int failEvery;
    int nonDurableEvery;  // every so many writes need no sync (0: none)
  };
  const Case cases[] = {{"lone committer", 1, 0, 0},
                        {"lone committer, failing syncs", 1, 5, 0},
                        {"lone committer among non-durable writes", 1, 0, 3},
                        {"four threads", 4, 0, 0},
                        {"four threads, failing syncs", 4, 7, 0},
                        {"four threads, some writes not durable", 4, 0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncedWriter fixture(c.failEvery);
    ASSERT_NE(fixture.writer, nullptr);
    constexpr int kWrites = 200;
    std::vector<int> uncovered(c.threads, 0), wrong(c.threads, 0), failed(c.threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          const bool durable = c.nonDurableEvery == 0 || i % c.nonDurableEvery != 0;
          const std::string sql =
              "INSERT INTO done VALUES('" + std::to_string(t) + "-" + std::to_string(i) + "')";
          std::int64_t commit = 0;
          int rc = fixture.writer->run(
              [&](WriteStmts& w) {
                commit = fixture.commits.load() + 1;  // (its transaction's, when it commits)
                int r = sqlite3_exec(w.db, sql.c_str(), nullptr, nullptr, nullptr);
                return r == SQLITE_OK ? SQLITE_DONE : r;
              },
              false, durable);
          if (rc == SQLITE_IOERR_FSYNC && durable && c.failEvery != 0) {
            ++failed[t];
          } else if (rc != SQLITE_DONE) {
            ++wrong[t];
          } else if (durable && fixture.log.syncedThrough.load() < commit) {
            ++uncovered[t];
          }
        }
      });
    }
    const std::thread::id committer = threads[0].get_id();
    for (auto& th : threads) th.join();
    int allFailed = 0;
    for (int t = 0; t < c.threads; ++t) {
      EXPECT_EQ(uncovered[t], 0) << "thread " << t << ": let go before its sync";
      EXPECT_EQ(wrong[t], 0) << "thread " << t;
      allFailed += failed[t];
    }
    EXPECT_FALSE(fixture.log.overlapped) << "two syncs of the log ran at once";
    if (c.failEvery != 0) {
      EXPECT_GT(allFailed, 0) << "no failed sync reached its writes";
    }
    if (c.threads == 1) {
      std::lock_guard lock(fixture.log.mu);
      EXPECT_EQ(fixture.log.threads, std::set<std::thread::id>{committer})
          << "the lone committer's syncs were handed over";
    }
  }
}

}  // namespace
}  // namespace tamrisk::queue::embedded
