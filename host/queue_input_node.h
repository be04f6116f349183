// The built-in input node: takes messages of the input queue under syncpoint, hands each to the
// nodes behind its "out" terminal (or "failure", for a body its domain's parser refuses), and
// commits the unit of work when the flow has returned for up to commitCount messages, or sooner
// once the bodies the unit got and put reach commitBytes (so what a unit holds until its commit
// stays bounded: committing early loses and doubles nothing, the rest go in the next unit). A
// broker exception anywhere backs the unit out, which returns its messages to their queue with
// their backout counts raised; a message whose backout count has reached the queue's backout
// threshold is moved to the queue's backout queue, or the queue manager's dead-letter queue when it
// names none, so a message that always fails is neither lost nor retried for ever. A queue without
// a threshold is given kDefaultBackoutThreshold.
//
// A unit of several messages that fails is backed out whole; the host then runs as many
// messages as that unit held one unit each, so the failing message is retried alone, and the
// others' raised counts are not held against them (host/bystander_backouts.h).
//
// A unit that a full output queue refused is backed out too, none of its messages' raised counts
// held against them, and retried once the instance has waited (host/full_queue_wait.h), in
// units no larger than the part that fitted.
#ifndef TAMRISK_HOST_QUEUE_INPUT_NODE_H
#define TAMRISK_HOST_QUEUE_INPUT_NODE_H

#include <atomic>
#include <functional>
#include <string>

#include "host/bystander_backouts.h"
#include "host/flow_file.h"
#include "host/flow_stats.h"
#include "host/full_queue_wait.h"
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
  // Where process() counts what happens to each message (none: not counted).
  void setStats(FlowStats* stats) { stats_ = stats; }

  const std::string& label() const { return label_; }
  const QueueInputSettings& settings() const { return settings_; }

  // Warns once per node (log entry 7) when the session's input queue sets no backout threshold.
  void warnIfNoThreshold(const QueueSession& session);

  // What became of one message within the unit of work.
  enum class Outcome {
    kPassed,  // it went through the flow (or its failure terminal): its work is in the unit
    kMoved,   // it had reached its threshold: its move to the backout queue is in the unit
    kFailed,  // it failed (logged): the unit must be backed out
  };

  // Runs one message within the session's open unit of work, which it leaves open. Throws
  // QueueError when the queue manager fails, and DeployError (after backing the unit out) when a
  // message at its threshold can be moved nowhere.
  Outcome process(QueueSession& session, QueueMessage& message);

  // Runs units of work on the session until `stopping`, finishing the unit in hand. Adds the
  // messages that went through the flow to `committed` as their units commit. Calls `moving`
  // once, when the first message is got (the queue manager is then known to serve messages, not
  // only to accept a connection). Throws as process.
  void run(QueueSession& session, const std::atomic<bool>& stopping, std::atomic<long>& committed,
           const std::function<void()>& moving = {});

 private:
  // How a unit of work ended.
  struct UnitEnd {
    enum How { kCommitted, kFailed, kFull } how;
    int messages;           // kFailed, kFull: how many the backed-out unit held
    std::string fullQueue;  // kFull: the queue that refused
  };
  // Runs `first` and up to `limit` - 1 more messages in one unit of work and ends it: committed,
  // or backed out because one of them failed, or because a full output queue refused a put or
  // the commit (then no message's backout counts against it).
  UnitEnd runUnit(QueueSession& session, QueueMessage first, int limit,
                  const std::atomic<bool>& stopping, std::atomic<long>& committed);
  // Logs entry 14 the first time a unit commits early for reaching commitBytes.
  void noteCommitBytesReached(std::size_t bytes, std::size_t messages);
  // Puts the message to the backout (else dead-letter) queue within the unit: true when moved,
  // false when a full queue refused it (session.fullQueue() says which); otherwise backs the
  // unit out and throws DeployError.
  bool moveToBackoutQueue(QueueSession& session, const QueueMessage& message, int backouts,
                          int threshold);

  std::string label_;
  QueueInputSettings settings_;
  broker::Node* node_ = nullptr;
  bool failureWired_ = false;
  FlowStats* stats_ = nullptr;
  std::atomic<bool> thresholdWarned_{false};
  std::atomic<bool> commitBytesNoted_{false};
  BystanderBackouts bystanders_;
  FullQueueWait fullQueue_;
};

}  // namespace tamrisk::host

#endif
