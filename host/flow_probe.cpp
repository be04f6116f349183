/*
 * Polls a queue depth and a progress counter on its own thread and keeps the latest results under
 * a mutex. snapshot only reads those results, so it still answers while a depth read hangs, and
 * the growing age shows the hang. The destructor stops the thread and waits for any read in
 * progress.
 */
#include "host/flow_probe.h"

namespace tamrisk::host {

// The thread starts inside the initialiser list, so the class must declare thread_ after every
// member that run uses.
FlowProbe::FlowProbe(std::function<std::optional<long>()> readDepth,
                     std::function<std::uint64_t()> progress, Settings settings)
    : readDepth_(std::move(readDepth)),
      progress_(std::move(progress)),
      settings_(settings),
      progressSeen_(progress_()),
      thread_([this] { run(); }) {}

FlowProbe::~FlowProbe() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void FlowProbe::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    // Outside the mutex: this is the call that may hang.
    const std::optional<long> depth = readDepth_();
    const std::uint64_t progress = progress_();
    const Clock::time_point now = Clock::now();
    lock.lock();
    depth_ = depth;
    lastReadFailed_ = !depth;
    if (depth) lastAnswer_ = now;
    if (progress != progressSeen_) {
      progressSeen_ = progress;
      lastProgress_ = now;
    }
    wake_.wait_for(lock, settings_.interval, [this] { return stopping_; });
  }
}

FlowProbe::Snapshot FlowProbe::snapshot() const {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  Snapshot s;
  s.lastReadFailed = lastReadFailed_;
  s.sinceProgress = now - lastProgress_;
  if (lastAnswer_) s.depthAge = now - *lastAnswer_;
  // depth_ is only set together with lastAnswer_, so depthAge has a value whenever it is
  // dereferenced here.
  const bool fresh = depth_ && !lastReadFailed_ && *s.depthAge <= settings_.staleAfter;
  if (fresh) s.depth = depth_;
  if (!fresh) s.unanswered = now - lastAnswer_.value_or(started_);
  return s;
}

}  // namespace tamrisk::host
