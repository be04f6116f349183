// How a flow instance rides out a queue manager that is busy or unavailable for a while (a
// stopped process holding its lock, a full disk, a damaged lock file being replaced): it backs
// off, connects again, and carries on by itself, logging once when such an episode starts and
// once when it ends. It never stops the flow for it.
#ifndef TAMRISK_HOST_STORE_BACKOFF_H
#define TAMRISK_HOST_STORE_BACKOFF_H

#include <atomic>
#include <chrono>

#include "host/queue_session.h"

namespace tamrisk::host {

class StoreBackoff {
 public:
  // Whether a failed call's reason says "try again later" rather than a fault of the flow.
  static bool transient(MQLONG reason);

  // Logs the episode's start (first failure only), then sleeps for the next pause (0.1 s,
  // doubling up to 5 s), returning early when `stopping` is raised.
  void failed(const QueueError& error, const std::atomic<bool>& stopping);
  // Logs the episode's end, if one was under way. Called once messages move again (got or
  // committed), not when a connection opens: a queue manager may accept connections and queue
  // opens well before it serves a message.
  void recovered();

 private:
  int failures_ = 0;
  std::chrono::milliseconds pause_{100};
};

}  // namespace tamrisk::host

#endif
