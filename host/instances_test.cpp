/*
 * Runs pools whose bodies wait for the stop flag, throw or return at once, and checks what the
 * waits and join() report. The signal tests send real signals to their own process and so block
 * them first, before any pool thread starts; unblocked, the default action would end the test
 * program.
 */
#include "host/instances.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <set>
#include <stdexcept>

namespace tamrisk::host {
namespace {

TEST(InstancePool, RunsEachInstanceUntilStopped) {
  std::mutex mutex;
  std::set<int> seen;
  std::atomic<int> finished{0};
  InstancePool pool(4, [&](int instance, const std::atomic<bool>& stopping) {
    {
      std::lock_guard lock(mutex);
      seen.insert(instance);
    }
    while (!stopping) std::this_thread::yield();
    ++finished;
  });
  // No body can have ended yet, so the wait runs out its 50 ms and gives false.
  EXPECT_FALSE(pool.waitForEnd(std::chrono::milliseconds(50)));
  pool.requestStop();
  EXPECT_EQ(pool.join(), std::nullopt);
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3}));
}

TEST(InstancePool, OneFailingInstanceStopsTheOthersAndIsReported) {
  std::atomic<int> stoppedCleanly{0};
  InstancePool pool(3, [&](int instance, const std::atomic<bool>& stopping) {
    if (instance == 1) throw std::runtime_error("queue manager gone");
    while (!stopping) std::this_thread::yield();
    ++stoppedCleanly;
  });
  // Returns as soon as instance 1 has thrown; the five minutes only bound a hang.
  EXPECT_TRUE(pool.waitForEnd(std::chrono::minutes(5)));
  EXPECT_TRUE(pool.failed());
  auto failure = pool.join();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, "instance 1: queue manager gone");
  // Instances 0 and 2 left their loops because the failure set the flag, without a requestStop()
  // from here.
  EXPECT_EQ(stoppedCleanly, 2);
}

TEST(InstancePool, AStopSignalEndsTheWaitAndAnEndedPoolDoesToo) {
  blockStopSignals();
  {
    InstancePool pool(2, [](int, const std::atomic<bool>& stopping) {
      while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ::kill(::getpid(), SIGTERM);
    EXPECT_EQ(waitForStopSignal(pool), SIGTERM);
    pool.requestStop();
    EXPECT_EQ(pool.join(), std::nullopt);
  }
  // The body returns at once, so the running count falls to 0 and the wait gives 0, not a signal
  // number.
  InstancePool done(1, [](int, const std::atomic<bool>&) {});
  EXPECT_EQ(waitForStopSignal(done), 0);
}

TEST(InstancePool, AHangupCallsItsHandlerAndTheWaitGoesOn) {
  blockStopSignals();
  InstancePool pool(1, [](int, const std::atomic<bool>& stopping) {
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // A plain int will do, since the handler runs on this thread inside waitForStopSignal().
  int hangups = 0;
  ::kill(::getpid(), SIGHUP);
  const int signal = waitForStopSignal(pool, [&] {
    // Only after the hangup was handled does the stop come.
    if (++hangups == 1) ::kill(::getpid(), SIGTERM);
  });
  EXPECT_EQ(signal, SIGTERM);
  EXPECT_EQ(hangups, 1);
  pool.requestStop();
  EXPECT_EQ(pool.join(), std::nullopt);
}

}  // namespace
}  // namespace tamrisk::host
