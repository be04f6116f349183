// The built-in input node: takes one message of the input queue at a time under syncpoint, hands
// it to the nodes behind its "out" terminal (or "failure", for a body its domain's parser
// refuses) and commits the unit of work when the flow returns. A broker exception anywhere backs
// the unit out, which returns the message to its queue with its backout count raised; a message
// whose backout count has reached the queue's backout threshold is moved to the queue's backout
// queue, or the queue manager's dead-letter queue when it names none, so a message that always
// fails is neither lost nor retried for ever. A queue without a threshold is given
// kDefaultBackoutThreshold.
#ifndef TAMRISK_HOST_QUEUE_INPUT_NODE_H
#define TAMRISK_HOST_QUEUE_INPUT_NODE_H

#include <atomic>
#include <string>

#include "host/flow_file.h"
#include "runtime/runtime.h"

namespace tamrisk::host {

class QueueSession;
struct QueueMessage;

inline constexpr int kDefaultBackoutThreshold = 3;

class QueueInputNode {
 public:
  QueueInputNode(std::string label, QueueInputSettings settings);

  // Adds the node to the flow as a built-in node with the output terminals "out" and "failure".
  // The node must outlive the flow.
  broker::Node& deploy(broker::Flow& flow);
  // Whether something takes the failure terminal; set once the connections are made.
  void setFailureWired(bool wired) { failureWired_ = wired; }

  const std::string& label() const { return label_; }
  const QueueInputSettings& settings() const { return settings_; }

  // Warns once per node (log entry 7) when the session's input queue sets no backout threshold.
  void warnIfNoThreshold(const QueueSession& session);

  // Runs one message through the flow as one unit of work. True when the unit committed. Throws
  // QueueError when the queue manager fails, and DeployError when a message at its threshold
  // can be moved nowhere.
  bool process(QueueSession& session, QueueMessage& message);

 private:
  void moveToBackoutQueue(QueueSession& session, const QueueMessage& message, int threshold);

  std::string label_;
  QueueInputSettings settings_;
  broker::Node* node_ = nullptr;
  bool failureWired_ = false;
  std::atomic<bool> thresholdWarned_{false};
};

}  // namespace tamrisk::host

#endif
