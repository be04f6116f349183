// The built-in output node: writes the message it is given (descriptor from the tree's MQMD, body
// from its parser) to one queue, under the unit of work of the instance that delivered it: the
// input node attaches that instance's QueueSession to the message's context (broker::hostData).
#ifndef TAMRISK_HOST_QUEUE_OUTPUT_NODE_H
#define TAMRISK_HOST_QUEUE_OUTPUT_NODE_H

#include <string>

#include "host/flow_stats.h"
#include "runtime/runtime.h"

namespace tamrisk::host {

class QueueOutputNode {
 public:
  QueueOutputNode(std::string label, std::string queue);

  // Adds the node to the flow as a built-in node with the input terminal "in". The node must
  // outlive the flow.
  broker::Node& deploy(broker::Flow& flow) const;

  const std::string& label() const { return label_; }
  const std::string& queue() const { return queue_; }
  // Counts each put as output `index` of `stats`.
  void setStats(FlowStats* stats, std::size_t index) {
    stats_ = stats;
    statsIndex_ = index;
  }

  // Puts the message. Throws broker::Error for a message no instance delivered, when the tree's
  // descriptor cannot be written (after log entry 6), and QueueError when the put fails.
  void evaluate(const broker::Invocation& call) const;

 private:
  std::string label_;
  std::string queue_;
  FlowStats* stats_ = nullptr;
  std::size_t statsIndex_ = 0;
};

}  // namespace tamrisk::host

#endif
