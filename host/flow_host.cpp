/*
 * Turns a flow definition into a running broker flow and drives it from instance threads.
 * Construction builds the input node, loads the plug-ins, creates and connects the nodes, then
 * attaches the shared statistics. checkQueues can be called before the threads start, or be
 * deferred to the first instance that gets there. Each runInstance call then owns one queue
 * session at a time and replaces it after a transient queue error, while the nodes, counters and
 * readiness count are shared by the instances.
 */
#include "host/flow_host.h"

#include "host/attribute_refusal.h"
#include "host/flow_cycles.h"
#include "host/queue_session.h"
#include "host/store_backoff.h"

namespace tamrisk::host {

// The order matters: deploy places input_ in the flow and fills outputs_, so the input node must
// exist before it and the statistics can only be sized after it. Label i and output i share an
// index, which is how each output finds its own counters.
FlowHost::FlowHost(FlowDefinition definition, const std::string& pluginSearchPath)
    : definition_(std::move(definition)) {
  const NodeSpec& input = definition_.nodes[definition_.inputNode];
  input_ = std::make_unique<QueueInputNode>(input.label, queueInputSettings(input));
  deploy(pluginSearchPath);
  std::vector<std::string> outputLabels;
  for (const auto& output : outputs_) outputLabels.push_back(output->label());
  stats_ = std::make_unique<FlowStats>(std::move(outputLabels));
  input_->setStats(stats_.get());
  for (std::size_t i = 0; i < outputs_.size(); ++i) outputs_[i]->setStats(stats_.get(), i);
}

FlowHost::~FlowHost() = default;

// Every refusal becomes a DeployError that starts with the file and the key at fault, except that
// resolvePluginPath's own error passes through.
void FlowHost::deploy(const std::string& pluginSearchPath) {
  const std::string file = definition_.file.empty() ? "flow" : definition_.file.string();
  auto fail = [&](const std::string& key, const std::string& problem) {
    throw DeployError(file + ": " + key + ": " + problem);
  };

  // Checked before any plug-in is loaded, so a looping flow is refused without running plug-in
  // code.
  if (auto cycle = findCycle(definition_))
    fail("connections[" + std::to_string(cycle->firstConnection) + "]",
         "the connections form a loop (" + cycle->path +
             "): a message would go round it until the host ran out of stack");

  for (std::size_t i = 0; i < definition_.plugins.size(); ++i) {
    auto path = resolvePluginPath(definition_, i, pluginSearchPath);
    try {
      broker::loadPlugin(path.string());
    } catch (const broker::Error& e) {
      fail("plugins[" + std::to_string(i) + "]", "cannot load " + path.string() + ": " + e.what());
    }
  }

  broker::Identity identity{definition_.broker, definition_.executionGroup, definition_.flow,
                            definition_.queueManager};
  flow_ = std::make_unique<broker::Flow>(identity);
  for (std::size_t i = 0; i < definition_.nodes.size(); ++i) {
    const NodeSpec& spec = definition_.nodes[i];
    const std::string key = "nodes[" + std::to_string(i) + "]";
    // Built-in nodes are deployed by their own objects and skip the generic path below. Outputs
    // are appended as they are met, so their index differs from the node index: with IN, STAMP,
    // OUT and FAIL, nodes 2 and 3 become outputs 0 and 1.
    if (spec.isQueueInput()) {
      input_->deploy(*flow_);
      continue;
    }
    if (spec.isQueueOutput()) {
      outputs_.push_back(
          std::make_unique<QueueOutputNode>(spec.label, queueOutputSettings(spec).queueName));
      outputs_.back()->deploy(*flow_);
      continue;
    }
    broker::Node* node = nullptr;
    try {
      node = &flow_->addNode(spec.className, spec.label);
    } catch (const broker::Error& e) {
      fail(key + ".class", spec.className + " '" + spec.label + "' cannot be created: " + e.what());
    }
    // Holds the attributes this node has taken so far, in file order, for the wording of a
    // refusal.
    std::vector<std::string> accepted;
    for (const auto& [name, value] : spec.attributes) {
      try {
        node->setAttribute(name, value);
      } catch (const broker::Error& e) {
        fail(key + ".attributes." + name, attributeRefusal(*node, name, value, e, accepted));
      }
      accepted.push_back(name);
    }
  }

  for (std::size_t i = 0; i < definition_.connections.size(); ++i) {
    const Connection& c = definition_.connections[i];
    try {
      // Both labels must belong to nodes added above, because the results of find are dereferenced
      // directly.
      flow_->connect(*flow_->find(c.from.node), c.from.terminal, *flow_->find(c.to.node),
                     c.to.terminal);
    } catch (const broker::Error& e) {
      fail("connections[" + std::to_string(i) + "]", c.from.node + "." + c.from.terminal + " to " +
                                                         c.to.node + "." + c.to.terminal + ": " +
                                                         e.what());
    }
    if (c.from.node == input_->label() && c.from.terminal == "failure")
      input_->setFailureWired(true);
  }
}

void FlowHost::checkQueues() {
  const std::string file = definition_.file.empty() ? "flow" : definition_.file.string();
  std::unique_ptr<QueueSession> session;
  try {
    session = std::make_unique<QueueSession>(definition_.queueManager);
  } catch (const QueueError& e) {
    if (StoreBackoff::transient(e.reason())) throw;
    throw DeployError(file + ": queueManager: " + e.what());
  }
  // Runs one open on behalf of a node. A lasting error is reported against that node's queueName,
  // while a transient one passes through unchanged so that the caller can retry.
  auto check = [&](std::size_t node, auto&& open) {
    try {
      open();
    } catch (const QueueError& e) {
      if (StoreBackoff::transient(e.reason())) throw;
      throw DeployError(file + ": nodes[" + std::to_string(node) +
                        "].attributes.queueName: " + e.what());
    }
  };
  check(definition_.inputNode, [&] { session->openInput(input_->settings().queueName); });
  for (std::size_t i = 0; i < definition_.nodes.size(); ++i)
    if (definition_.nodes[i].isQueueOutput())
      check(i, [&] { session->openOutput(queueOutputSettings(definition_.nodes[i]).queueName); });
  const BackoutSettings& backout = session->backoutSettings();
  bool haveTarget = false;
  // One usable target is enough. If the backout queue cannot be opened but the dead-letter queue
  // can, the result is a warning and the check passes.
  for (const std::string& queue : {backout.backoutQueue, backout.deadLetterQueue}) {
    if (queue.empty()) continue;
    try {
      session->openOutput(queue);
      haveTarget = true;
    } catch (const QueueError& e) {
      if (StoreBackoff::transient(e.reason())) throw;
      hostLog(CCI_LOG_WARNING, "checkQueues", 8,
              std::string("Backout target unusable: ") + e.what(), {queue});
    }
  }
  if (!haveTarget)
    throw DeployError(file + ": nodes[" + std::to_string(definition_.inputNode) +
                      "].attributes.queueName: queue '" + input_->settings().queueName +
                      "' has no usable backout queue and queue manager '" +
                      definition_.queueManager +
                      "' no usable dead-letter queue: a message that keeps failing would have "
                      "nowhere to go");
}

// The flag is read again under the lock because another instance may have finished the check while
// this one waited. If checkQueues throws, the flag stays false and the next attempt checks again.
void FlowHost::checkQueuesOnce() {
  if (queuesChecked_) return;
  std::lock_guard lock(checkMutex_);
  if (queuesChecked_) return;
  checkQueues();
  queuesChecked_ = true;
}

void FlowHost::runInstance(int instance, const std::atomic<bool>& stopping) {
  stats_->bindThread(instance);
  // A queue manager that is busy or unavailable for a while, at the start or later, only pauses
  // the instance: the broken connection goes (backing out its unit of work) and a new one follows.
  bool started = false;
  StoreBackoff backoff;
  while (!stopping) {
    try {
      checkQueuesOnce();
      // Local to the try block, so unwinding destroys the session before the handler reaches the
      // backoff.
      QueueSession session(definition_.queueManager);
      session.openInput(input_->settings().queueName);
      for (const auto& output : outputs_) session.openOutput(output->queue());
      // An instance counts as ready once, however often it reconnects. Otherwise one instance that
      // reconnected would count as two and satisfy waitUntilReady(2) alone.
      if (!started) {
        input_->warnIfNoThreshold(session);
        {
          std::lock_guard lock(readyMutex_);
          ++ready_;
        }
        readyChanged_.notify_all();
        started = true;
      }
      // Connected and open is not yet working: the episode ends when a message moves.
      input_->run(session, stopping, committed_, [&] { backoff.recovered(); });
      return;
    } catch (const QueueError& e) {
      if (!StoreBackoff::transient(e.reason())) throw;
      backoff.failed(e, stopping);
    }
  }
}

}  // namespace tamrisk::host
