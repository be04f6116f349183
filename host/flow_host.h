// The flow host: deploys a flow definition in the broker runtime and runs it on instance threads,
// in units of work of up to the input node's commitCount messages.
//
// Each instance connects to the queue manager, opens the flow's queues and hands each message of
// the input queue to the input node (host/queue_input_node.h), whose output nodes
// (host/queue_output_node.h) put under the instance's unit of work.
#ifndef TAMRISK_HOST_FLOW_HOST_H
#define TAMRISK_HOST_FLOW_HOST_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/flow_file.h"
#include "host/flow_stats.h"
#include "host/host_log.h"
#include "host/queue_input_node.h"
#include "host/queue_output_node.h"
#include "runtime/runtime.h"

namespace tamrisk::host {

class FlowHost {
 public:
  // Loads the plug-ins (looked up with `pluginSearchPath`, see resolvePluginPath), creates every
  // node, sets its attributes in file order and connects the terminals. Throws FlowFileError for
  // a plug-in that is not found, DeployError for anything the broker or a node refuses.
  FlowHost(FlowDefinition definition, const std::string& pluginSearchPath);
  ~FlowHost();

  // Opens every queue the flow uses once, so a missing queue manager or queue is reported before
  // the flow starts. Throws DeployError; a queue manager that is only busy or unavailable for a
  // while (StoreBackoff::transient) throws its QueueError instead, and a host that starts anyway
  // has its first instance check again once the store answers.
  void checkQueues();
  // After a check that met a transient failure: the instances check before they start.
  void checkQueuesLater() { queuesChecked_ = false; }

  // The body of one instance thread: runs until `stopping`, finishing the unit of work in hand.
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
  // What the instances have counted so far.
  const FlowStats& stats() const { return *stats_; }

 private:
  void deploy(const std::string& pluginSearchPath);

  // Runs the deferred check once, on whichever instance gets there first.
  void checkQueuesOnce();

  FlowDefinition definition_;
  std::mutex checkMutex_;
  std::atomic<bool> queuesChecked_{true};
  // Declared before the flow, which holds built-in nodes that call into them.
  std::unique_ptr<QueueInputNode> input_;
  std::vector<std::unique_ptr<QueueOutputNode>> outputs_;
  std::unique_ptr<broker::Flow> flow_;
  std::unique_ptr<FlowStats> stats_;
  std::atomic<long> committed_{0};
  std::mutex readyMutex_;
  std::condition_variable readyChanged_;
  int ready_ = 0;
};

}  // namespace tamrisk::host

#endif
