// The flow probe: a reader never waits for a depth read in progress, a depth gets old and is then
// withheld, a failed read withholds it at once, and progress is noticed.
#include "host/flow_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace tamrisk::host {
namespace {

using namespace std::chrono_literals;

// Waits for `condition` with a generous deadline; false when it never held.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A queue manager whose depth reads can be made to hang, or to fail, until let go.
struct FakeQueueManager {
  std::mutex mutex;
  std::condition_variable changed;
  bool stalled = false;
  bool failing = false;
  long depth = 7;
  int inStall = 0;  // reads waiting in the stall now

  std::optional<long> read() {
    std::unique_lock lock(mutex);
    ++inStall;
    changed.notify_all();
    changed.wait(lock, [&] { return !stalled; });
    --inStall;
    if (failing) return std::nullopt;
    return depth;
  }
  void stall(bool on) {
    std::lock_guard lock(mutex);
    stalled = on;
    changed.notify_all();
  }
  bool readerWaiting() {
    std::lock_guard lock(mutex);
    return inStall > 0 && stalled;
  }
};

const FlowProbe::Settings kFast{10ms, 100ms};

TEST(FlowProbe, AnswersAtOnceWhileAReadHangsAndWithholdsTheDepthOnceItIsStale) {
  FakeQueueManager qm;
  FlowProbe probe([&] { return qm.read(); }, [] { return 0u; }, kFast);
  ASSERT_TRUE(eventually([&] { return probe.snapshot().depth == 7; }));

  qm.stall(true);
  ASSERT_TRUE(eventually([&] { return qm.readerWaiting(); }));
  // Read on another thread, so that a snapshot that waited for the read would fail the test
  // rather than hang it: it must come back while the read is still held.
  auto snapshot = std::async(std::launch::async, [&] { return probe.snapshot(); });
  ASSERT_EQ(snapshot.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(qm.readerWaiting());
  ASSERT_TRUE(eventually([&] { return !probe.snapshot().depth; }));
  const FlowProbe::Snapshot stale = probe.snapshot();
  EXPECT_TRUE(qm.readerWaiting());  // still stalled: the depth went because it got old
  ASSERT_TRUE(stale.depthAge.has_value());
  EXPECT_GT(*stale.depthAge, kFast.staleAfter);
  EXPECT_GT(stale.unanswered, kFast.staleAfter);
  EXPECT_FALSE(stale.lastReadFailed);

  qm.stall(false);
  ASSERT_TRUE(eventually([&] { return probe.snapshot().depth == 7; }));
  EXPECT_EQ(probe.snapshot().unanswered, FlowProbe::Seconds(0));
}

TEST(FlowProbe, AFailedReadWithholdsTheDepthAtOnceNeverShowingZero) {
  FakeQueueManager qm;
  FlowProbe probe([&] { return qm.read(); }, [] { return 0u; }, FlowProbe::Settings{10ms, 1h});
  ASSERT_TRUE(eventually([&] { return probe.snapshot().depth == 7; }));
  {
    std::lock_guard lock(qm.mutex);
    qm.failing = true;
  }
  ASSERT_TRUE(eventually([&] { return probe.snapshot().lastReadFailed; }));
  const FlowProbe::Snapshot s = probe.snapshot();
  EXPECT_FALSE(s.depth.has_value());
  EXPECT_TRUE(s.depthAge.has_value());  // the age of the last depth it did give
}

TEST(FlowProbe, NoticesProgress) {
  std::atomic<std::uint64_t> progress{0};
  FlowProbe probe([] { return std::optional<long>(1); }, [&] { return progress.load(); }, kFast);
  ASSERT_TRUE(eventually([&] { return probe.snapshot().sinceProgress > 200ms; }));
  progress = 5;
  EXPECT_TRUE(eventually([&] { return probe.snapshot().sinceProgress < 200ms; }));
}

}  // namespace
}  // namespace tamrisk::host
