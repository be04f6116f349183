#include "queue/group_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace tamrisk::queue::embedded
