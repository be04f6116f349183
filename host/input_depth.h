// Reads the depth of the flow's input queue for the metrics endpoint, over a connection of its
// own that only inquires (it takes no message and holds no input handle).
#ifndef TAMRISK_HOST_INPUT_DEPTH_H
#define TAMRISK_HOST_INPUT_DEPTH_H

#include <mutex>
#include <optional>
#include <string>

#include "tamrisk/queue_api.h"

namespace tamrisk::host {

class InputDepth {
 public:
  InputDepth(std::string queueManager, std::string queue);
  ~InputDepth();
  InputDepth(const InputDepth&) = delete;
  InputDepth& operator=(const InputDepth&) = delete;

  // The current depth; nullopt when the queue manager cannot tell now (tried again next time).
  std::optional<long> read();

 private:
  void close();

  std::string queueManager_;
  std::string queue_;
  std::mutex mutex_;
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  MQHOBJ hobj_ = MQHO_UNUSABLE_HOBJ;
};

}  // namespace tamrisk::host

#endif
