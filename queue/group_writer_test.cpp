#include "queue/group_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "queue/vfs.h"

namespace tamrisk::queue::embedded {
namespace {

// A follower's write runs on the leader's thread; when it fails, the cause the file layer gave
// there must reach the follower's thread, where the caller turns it into a reason code.
TEST(GroupWriter, AFollowersFailureCauseReachesItsOwnThread) {
  Writer writer;  // single-statement writes that touch no statement
  std::atomic<bool> followerComing{false};
  std::thread leader([&] {
    writer.run(
        [&](WriteStmts&) {
          while (!followerComing) std::this_thread::yield();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the follower queues
          return SQLITE_DONE;
        },
        true);
  });
  while (!followerComing) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the leader is in its write
    followerComing = true;
  }
  std::thread::id ranOn;
  int rc = writer.run(
      [&](WriteStmts&) {
        ranOn = std::this_thread::get_id();
        restoreStoreFault(StoreFault::damaged, "the write lock");  // as the file layer would
        return SQLITE_IOERR;
      },
      true);
  leader.join();
  if (ranOn == std::this_thread::get_id()) GTEST_SKIP() << "the follower led its own write";
  EXPECT_EQ(rc, SQLITE_IOERR);
  EXPECT_EQ(takeStoreFault(), StoreFault::damaged);
  EXPECT_STREQ(lockWaitedFor(), "the write lock");
}

// Many threads writing at once, some writes failing: each caller gets its own write's result,
// and the database holds exactly the rows of the writes that succeeded, once each.
TEST(GroupWriter, ConcurrentWritesCommitOnceOrFailAlone) {
  auto db = std::make_unique<Db>();
  ASSERT_EQ(sqlite3_open(":memory:", &db->db), SQLITE_OK);
  ASSERT_EQ(db->exec(kSchema), SQLITE_OK);
  ASSERT_EQ(db->exec("CREATE TABLE done(k TEXT PRIMARY KEY)"), SQLITE_OK);
  sqlite3* handle = db->db;
  Writer writer(std::move(db), nullptr);
  ASSERT_EQ(writer.statements().prepare(handle, false), SQLITE_OK);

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
  std::set<std::string> stored;
  Stmt rows;
  ASSERT_EQ(rows.prepare(handle, "SELECT k FROM done"), SQLITE_OK);
  while (rows.step() == SQLITE_ROW) stored.insert(rows.colText(0));
  EXPECT_EQ(stored, all);
}

}  // namespace
}  // namespace tamrisk::queue::embedded
