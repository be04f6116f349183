// The flow host: deploys a flow definition in the broker runtime and runs it on instance threads,
// one unit of work per input message.
//
// Each instance connects to the queue manager, reads the input node's queue under syncpoint and
// delivers each message to the nodes behind the input node's "out" terminal. When the flow
// returns, the unit of work (the get and every put of the output nodes) is committed; a broker
// exception anywhere backs it out, which returns the message to its queue with its backout count
// raised. A message whose backout count has reached the input queue's backout threshold is moved
// to the queue's backout queue, or the queue manager's dead-letter queue when it names none, so a
// message that always fails is neither lost nor retried for ever. A queue without a threshold is
// given kDefaultBackoutThreshold.
//
// The host writes its own log entries through the runtime's log, catalogue "TAMRISK_HOST":
//   1 flow started, 2 flow stopped, 3 message backed out, 4 message moved to the backout queue,
//   5 body refused by the parser of the input node's domain, 6 descriptor field refused by an
//   output node, 7 input queue without backout threshold, 8 message could not be moved.
#ifndef TAMRISK_HOST_FLOW_HOST_H
#define TAMRISK_HOST_FLOW_HOST_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>

#include "host/flow_file.h"
#include "runtime/runtime.h"

namespace tamrisk::host {

class QueueSession;
struct QueueMessage;

inline constexpr int kDefaultBackoutThreshold = 3;

// Writes one entry of the catalogue "TAMRISK_HOST" (numbers above) to the runtime's log, where
// the plug-ins' entries go too. At most four inserts are kept.
void hostLog(int type, const char* function, int number, const std::string& text,
             std::initializer_list<std::string> inserts = {},
             std::source_location where = std::source_location::current());

// The flow could not be deployed: a plug-in, node, attribute or connection was refused, or a
// queue is missing. what() names the flow file's key and carries the broker's text.
class DeployError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FlowHost {
 public:
  // Loads the plug-ins (looked up with `pluginSearchPath`, see resolvePluginPath), creates every
  // node, sets its attributes in file order and connects the terminals. Throws FlowFileError for
  // a plug-in that is not found, DeployError for anything the broker or a node refuses.
  FlowHost(FlowDefinition definition, const std::string& pluginSearchPath);
  ~FlowHost();

  // Opens every queue the flow uses once, so a missing queue manager or queue is reported before
  // the flow starts. Throws DeployError.
  void checkQueues();

  // The body of one instance thread: runs until `stopping`, finishing the message in hand.
  // Throws when the queue manager fails (the unit of work in hand is then backed out by it).
  void runInstance(int instance, const std::atomic<bool>& stopping);

  // Blocks until `count` instances have opened their queues, or `failed()` says one never will.
  template <typename Failed>
  bool waitUntilReady(int count, Failed failed) {
    std::unique_lock lock(readyMutex_);
    while (ready_ < count) {
      if (failed()) return false;
      readyChanged_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
  }

  const FlowDefinition& definition() const { return definition_; }
  // Messages committed since the start, over every instance.
  long committed() const { return committed_.load(); }

 private:
  void deploy(const std::string& pluginSearchPath);
  void process(QueueSession& session, QueueMessage& message);
  void moveToBackoutQueue(QueueSession& session, const QueueMessage& message, int threshold);

  FlowDefinition definition_;
  QueueInputSettings input_;
  std::unique_ptr<broker::Flow> flow_;
  broker::Node* inputNode_ = nullptr;
  bool failureWired_ = false;
  std::atomic<long> committed_{0};
  std::atomic<bool> thresholdWarned_{false};
  std::mutex readyMutex_;
  std::condition_variable readyChanged_;
  int ready_ = 0;
};

}  // namespace tamrisk::host

#endif
