// How the flow host treats an output queue that is full: as back-pressure, not as a fault of the
// messages. The unit of work whose put (or commit) was refused is backed out with its messages'
// backouts not held against them (host/bystander_backouts.h), the instance waits a growing pause
// (10 ms, doubling up to 1 s) and tries again, and the log gets one entry when such an episode
// starts and one when it ends, for the whole host rather than per message or per instance.
//
// An episode ends once a second has passed with no refusal while an instance goes on (after a
// commit, or an empty get): a queue drained slowly keeps refusing now and then, and stays one
// episode rather than a pair of entries per refusal.
#ifndef TAMRISK_HOST_FULL_QUEUE_WAIT_H
#define TAMRISK_HOST_FULL_QUEUE_WAIT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace tamrisk::host {

class FullQueueWait {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstPause{10};
  static constexpr std::chrono::milliseconds kLongestPause{1000};
  // Quiet time after the last refusal that ends an episode.
  static constexpr std::chrono::milliseconds kQuiet{1000};

  // One instance's pause, growing while its units keep being refused.
  struct Pause {
    std::chrono::milliseconds next = kFirstPause;
    // After a unit that committed.
    void reset() { next = kFirstPause; }
  };

  // A unit was backed out because `queue` was full: logs the episode's start (entry 12) when
  // none is under way, then sleeps `pause` (returning early when `stopping` is raised) and
  // lengthens it.
  void wait(const std::string& queue, Pause& pause, const std::atomic<bool>& stopping);
  // Called by an instance that goes on (cheap when no episode is under way): logs the episode's
  // end (entry 13) once kQuiet has passed since its last refusal.
  void settle();

  // Refusals (waits) since the start, over every instance.
  std::uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> active_{false};
  std::atomic<Clock::rep> lastRefusal_{0};  // Clock ticks since its epoch
  std::atomic<std::uint64_t> waits_{0};
  std::mutex mutex_;
  // Guarded by mutex_:
  Clock::time_point started_;
  std::uint64_t waitsAtStart_ = 0;
  std::string queues_;  // the queues that refused in this episode, comma-separated
};

}  // namespace tamrisk::host

#endif
