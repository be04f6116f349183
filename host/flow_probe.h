// Watches the flow off the request path, for the metrics and health endpoints: every `interval`
// a thread of its own asks the queue manager for the input queue's depth (a call that may block
// for as long as the queue manager does) and notes whether the flow has moved since its last
// look. A reader gets the last result at once, whatever the queue manager is doing; a depth older
// than `staleAfter` is not given out, so no endpoint ever shows a number nobody knows now.
#ifndef TAMRISK_HOST_FLOW_PROBE_H
#define TAMRISK_HOST_FLOW_PROBE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tamrisk::host {

struct FlowProbeSettings {
  std::chrono::milliseconds interval{1000};    // between the end of a read and the next
  std::chrono::milliseconds staleAfter{5000};  // a depth older than this is not given out
};

class FlowProbe {
 public:
  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::duration<double>;
  using Settings = FlowProbeSettings;

  struct Snapshot {
    // The depth, when a read succeeded less than staleAfter ago and no read failed since.
    std::optional<long> depth;
    // Time since the last successful read ended; none before the first.
    std::optional<Seconds> depthAge;
    // Time since the queue manager last answered a read (or since the probe started, when it
    // never has); zero while the depth is fresh.
    Seconds unanswered{0};
    // The last read that ended failed (the queue manager answered that it cannot tell).
    bool lastReadFailed = false;
    // Time since the probe first saw the flow's progress count change (or since it started).
    Seconds sinceProgress{0};
  };

  // `readDepth`: the input queue's depth, nullopt when the queue manager cannot tell; called on
  // the probe's thread only. `progress`: a count that grows whenever the flow takes a message or
  // ends a unit of work; must not block. Starts the thread, whose first read begins at once.
  FlowProbe(std::function<std::optional<long>()> readDepth, std::function<std::uint64_t()> progress,
            Settings settings = {});
  // Stops the thread; waits for a read in progress to return.
  ~FlowProbe();
  FlowProbe(const FlowProbe&) = delete;
  FlowProbe& operator=(const FlowProbe&) = delete;

  // Never blocks on the queue manager (takes a mutex the thread holds only to store a result).
  Snapshot snapshot() const;
  const Settings& settings() const { return settings_; }

 private:
  void run();

  const std::function<std::optional<long>()> readDepth_;
  const std::function<std::uint64_t()> progress_;
  const Settings settings_;
  const Clock::time_point started_ = Clock::now();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                        // guarded by mutex_
  std::optional<long> depth_;                    // guarded by mutex_
  std::optional<Clock::time_point> lastAnswer_;  // guarded by mutex_: a successful read ended
  bool lastReadFailed_ = false;                  // guarded by mutex_
  std::uint64_t progressSeen_ = 0;               // guarded by mutex_
  Clock::time_point lastProgress_ = started_;    // guarded by mutex_

  std::thread thread_;  // last: starts once everything above is set
};

}  // namespace tamrisk::host

#endif
