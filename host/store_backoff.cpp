/*
 * Keeps a failure count and a growing pause between calls: failed() logs the first failure and
 * waits, recovered() logs the end and resets both, and neither takes a lock, so calls on one
 * object must not overlap.
 */
#include "host/store_backoff.h"

#include <algorithm>
#include <string>
#include <thread>

#include "host/host_log.h"
#include "tamrisk/plugin_api.h"

namespace tamrisk::host {

bool StoreBackoff::transient(MQLONG reason) {
  switch (reason) {
    case MQRC_CONNECTION_BROKEN:
    case MQRC_MAX_CONNS_LIMIT_REACHED:
    case MQRC_Q_MGR_NOT_AVAILABLE:
    case MQRC_RESOURCE_PROBLEM:
    case MQRC_STORAGE_MEDIUM_FULL:
    case MQRC_STORAGE_NOT_AVAILABLE:
    case MQRC_BACKED_OUT:
      return true;
    default:
      return false;
  }
}

void StoreBackoff::failed(const QueueError& error, const std::atomic<bool>& stopping) {
  if (failures_++ == 0) {
    hostLog(CCI_LOG_WARNING, "runInstance", 9,
            std::string("Queue manager busy or unavailable, retrying until it answers: ") +
                error.what(),
            {std::to_string(error.reason())});
  }
  const auto until = std::chrono::steady_clock::now() + pause_;
  // Sleeps in 20 ms slices so that a raised stopping flag is noticed soon, even in a 5 s pause.
  while (!stopping && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Successive pauses are 100, 200, 400, 800, 1600 and 3200 ms, then 5000 ms from there on.
  pause_ = std::min(pause_ * 2, std::chrono::milliseconds(5000));
}

void StoreBackoff::recovered() {
  if (failures_ == 0) return;
  hostLog(CCI_LOG_INFORMATION, "runInstance", 10,
          "Queue manager available again, messages moving, after " + std::to_string(failures_) +
              " attempt(s)",
          {std::to_string(failures_)});
  failures_ = 0;
  pause_ = std::chrono::milliseconds(100);
}

}  // namespace tamrisk::host
