/*
 * Runs one body on several threads and lets the main thread wait for a stop signal or for the
 * pool's end. Each thread reports its end under one mutex, where a failure also sets the flag that
 * stops the others. Signals are taken with sigtimedwait() instead of handlers, which needs them
 * blocked in every thread beforehand.
 */
#include "host/instances.h"

#include <csignal>
#include <ctime>
#include <exception>

namespace tamrisk::host {

InstancePool::InstancePool(int count, Body body) : body_(std::move(body)) {
  // Set before the first thread starts, because run() counts it down and waitForEnd() takes 0 as
  // the end of the pool.
  running_ = count;
  threads_.reserve(count);
  for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { run(i); });
}

InstancePool::~InstancePool() {
  requestStop();
  join();
}

void InstancePool::run(int instance) {
  std::optional<std::string> error;
  try {
    body_(instance, stopping_);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "instance " + std::to_string(instance) + " ended with an unknown exception";
  }
  std::lock_guard lock(mutex_);
  if (error) {
    // The first failure is kept; later ones are often just its consequences.
    if (!failure_) failure_ = "instance " + std::to_string(instance) + ": " + *error;
    // One instance failing stops the flow: the others would otherwise go on while the log says
    // the host has failed.
    stopping_ = true;
  }
  --running_;
  ended_.notify_all();
}

void InstancePool::requestStop() { stopping_ = true; }

std::optional<std::string> InstancePool::join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  std::lock_guard lock(mutex_);
  return failure_;
}

bool InstancePool::failed() const {
  std::lock_guard lock(mutex_);
  return failure_.has_value();
}

bool InstancePool::waitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, timeout, [this] { return failure_.has_value() || running_ == 0; });
}

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool stopSignalPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  // SIGHUP is left out, as it does not stop the flow.
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

int waitForStopSignal(InstancePool& pool, const std::function<void()>& onHangup) {
  sigset_t set = stopSignals();
  const timespec slice{0, 100 * 1000 * 1000};
  for (;;) {
    // Gives -1 when 100 ms pass without a signal; the pool is then checked, so its end is noticed
    // within about one slice.
    int signal = sigtimedwait(&set, nullptr, &slice);
    if (signal == SIGHUP) {
      if (onHangup) onHangup();
      continue;
    }
    if (signal > 0) return signal;
    if (pool.waitForEnd(std::chrono::milliseconds(0))) return 0;
  }
}

}  // namespace tamrisk::host
