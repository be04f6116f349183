// The flow's instance threads: N threads run the same body (one message at a time each) until
// asked to stop. A body that throws stops the whole pool; its text is kept for the caller.
#ifndef TAMRISK_HOST_INSTANCES_H
#define TAMRISK_HOST_INSTANCES_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamrisk::host {

class InstancePool {
 public:
  // Called once per thread with its number (0..count-1) and the stop flag, which the body polls
  // between messages so that a message in flight is always finished.
  using Body = std::function<void(int instance, const std::atomic<bool>& stopping)>;

  // Starts `count` threads (count >= 1) running `body`.
  InstancePool(int count, Body body);
  // Stops and joins the threads if the caller has not.
  ~InstancePool();
  InstancePool(const InstancePool&) = delete;
  InstancePool& operator=(const InstancePool&) = delete;

  void requestStop();
  // Blocks until every thread has returned; the text of the first body that threw, if any.
  std::optional<std::string> join();
  // True once a body has thrown (the pool is then stopping).
  bool failed() const;
  // Waits up to `timeout` for a failure or for every thread to end; true if one happened.
  bool waitForEnd(std::chrono::milliseconds timeout);

 private:
  void run(int instance);

  Body body_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;
  std::optional<std::string> failure_;
  std::vector<std::thread> threads_;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread it starts afterwards,
// so that only waitForStopSignal() sees them (a SIGHUP that comes before it, or after, stays
// pending and ends nothing). Call before the pool starts.
void blockStopSignals();
// Waits until SIGINT or SIGTERM arrives (returns its number) or `pool` fails or ends (returns 0).
// Each SIGHUP meanwhile calls `onHangup` on the calling thread (taken synchronously, so it may do
// anything a normal thread does, such as reopen a file) and the wait goes on.
int waitForStopSignal(InstancePool& pool, const std::function<void()>& onHangup = {});
// Whether a stop signal waits for waitForStopSignal() (it stays pending).
bool stopSignalPending();

}  // namespace tamrisk::host

#endif
