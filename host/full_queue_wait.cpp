/*
 * Turns single refusals into episodes with one log entry at each end. wait() notes the refusal,
 * opens an episode if none is active and sleeps after releasing the mutex; settle() closes it. The
 * active flag changes only under the mutex, so two threads cannot both log the same start or end.
 */
#include "host/full_queue_wait.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "host/host_log.h"
#include "tamrisk/plugin_api.h"

namespace tamrisk::host {

void FullQueueWait::wait(const std::string& queue, Pause& pause,
                         const std::atomic<bool>& stopping) {
  waits_.fetch_add(1, std::memory_order_relaxed);
  lastRefusal_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    // The added commas make only whole names match: "OUT.A" is not found in a list holding
    // "OUT.A2".
    const bool known = ("," + queues_ + ",").find("," + queue + ",") != std::string::npos;
    if (!known) queues_ += (queues_.empty() ? "" : ",") + queue;
    if (!active_.load(std::memory_order_relaxed)) {
      active_.store(true, std::memory_order_relaxed);
      started_ = Clock::now();
      // Less one, so that the refusal that opens the episode is counted in it.
      waitsAtStart_ = waits_.load(std::memory_order_relaxed) - 1;
      hostLog(CCI_LOG_WARNING, "runInstance", 12,
              "Output queue " + queue +
                  " is full: units of work are backed out without counting against their "
                  "messages and retried as it drains",
              {queue});
    }
  }
  const auto until = Clock::now() + pause.next;
  // Sleeps in slices of at most 20 ms so that a stop is noticed soon.
  while (!stopping && Clock::now() < until)
    std::this_thread::sleep_for(
        std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
  pause.next = std::min(pause.next * 2, kLongestPause);
}

void FullQueueWait::settle() {
  if (!active_.load(std::memory_order_relaxed)) return;
  const Clock::time_point last{Clock::duration{lastRefusal_.load(std::memory_order_relaxed)}};
  const auto now = Clock::now();
  if (now - last < kQuiet) return;
  std::lock_guard lock(mutex_);
  // Looks again under the mutex, as another instance may have ended the episode meanwhile.
  if (!active_.load(std::memory_order_relaxed)) return;
  active_.store(false, std::memory_order_relaxed);
  const std::uint64_t waits = waits_.load(std::memory_order_relaxed) - waitsAtStart_;
  // Measured up to the last refusal, so the quiet time that followed is left out.
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f",
                std::chrono::duration<double>(last - started_).count());
  hostLog(CCI_LOG_INFORMATION, "runInstance", 13,
          "Output queue " + queues_ + " takes messages again after " + std::to_string(waits) +
              " full-queue wait(s) over " + seconds + " s",
          {queues_, std::to_string(waits), seconds});
  queues_.clear();
}

}  // namespace tamrisk::host
