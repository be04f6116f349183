/*
 * Turns each message reaching the "in" terminal into one put on a fixed queue, within the unit of
 * work of the session found in the message's context; ending that unit is left to whoever runs the
 * session.
 */
#include "host/queue_output_node.h"

#include <vector>

#include "host/descriptor.h"
#include "host/host_log.h"
#include "host/queue_session.h"

namespace tamrisk::host {
QueueOutputNode::QueueOutputNode(std::string label, std::string queue)
    : label_(std::move(label)), queue_(std::move(queue)) {}

broker::Node& QueueOutputNode::deploy(broker::Flow& flow) const {
  // The callback keeps this object's address, so the node must not move once deployed, as it would
  // in a vector that grows.
  return flow.addBuiltinNode(label_, {"in"}, {},
                             [this](const broker::Invocation& call) { evaluate(call); });
}

void QueueOutputNode::evaluate(const broker::Invocation& call) const {
  auto* session = static_cast<QueueSession*>(broker::hostData(call.message));
  if (!session)
    throw broker::Error(CCI_FAILURE,
                        "output node '" + label_ + "' evaluated outside a flow instance");
  broker::Mqmd md;
  try {
    md = descriptorForPut(call.message);
  } catch (const broker::Error& e) {
    hostLog(CCI_LOG_ERROR, "QueueOutputNode", 6,
            "Output node '" + label_ + "' cannot write the message descriptor for queue " + queue_ +
                ": " + e.what(),
            {label_, queue_, e.what()});
    throw;
  }
  std::vector<uint8_t> body = broker::writeBody(call.message);
  session->put(queue_, toQueueDescriptor(md), body);
  // Reached only if the put did not throw, but before the unit commits.
  if (stats_) stats_->addOut(statsIndex_);
}

}  // namespace tamrisk::host
