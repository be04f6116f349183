#include "host/flow_host.h"

#include <cstdio>
#include <cstring>

#include "host/descriptor.h"
#include "host/queue_session.h"

namespace tamrisk::host {
namespace {

const CciChar* hostCatalogue() {
  static const std::u16string catalogue = u"TAMRISK_HOST";
  return reinterpret_cast<const CciChar*>(catalogue.c_str());
}

// The session of the instance running on this thread; output nodes put through it so their
// puts join the unit of work of the message being processed.
thread_local QueueSession* currentSession = nullptr;

struct SessionScope {
  explicit SessionScope(QueueSession& session) { currentSession = &session; }
  ~SessionScope() { currentSession = nullptr; }
};

}  // namespace

void hostLog(int type, const char* function, int number, const std::string& text,
             std::initializer_list<std::string> inserts, std::source_location where) {
  const char* in[5] = {};
  std::size_t i = 0;
  for (const auto& insert : inserts)
    if (i < 4) in[i++] = insert.c_str();
  int rc = 0;
  const char* file = where.file_name();
  if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
  cciLog(&rc, type, file, static_cast<int>(where.line()), function, hostCatalogue(), number,
         text.c_str(), in[0], in[1], in[2], in[3], nullptr);
}

FlowHost::FlowHost(FlowDefinition definition, const std::string& pluginSearchPath)
    : definition_(std::move(definition)) {
  input_ = queueInputSettings(definition_.nodes[definition_.inputNode]);
  deploy(pluginSearchPath);
}

FlowHost::~FlowHost() = default;

void FlowHost::deploy(const std::string& pluginSearchPath) {
  const std::string file = definition_.file.empty() ? "flow" : definition_.file.string();
  auto fail = [&](const std::string& key, const std::string& problem) {
    throw DeployError(file + ": " + key + ": " + problem);
  };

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
    if (spec.isQueueInput()) {
      // The instances deliver straight to "out"; evaluate is there for anyone who calls it.
      inputNode_ =
          &flow_->addBuiltinNode(spec.label, {}, {"out", "failure"},
                                 [](const broker::Invocation& call) { call.propagate("out"); });
      continue;
    }
    if (spec.isQueueOutput()) {
      std::string queue = queueOutputSettings(spec).queueName;
      std::string label = spec.label;
      flow_->addBuiltinNode(spec.label, {"in"}, {}, [queue, label](const broker::Invocation& call) {
        QueueSession* session = currentSession;
        if (!session)
          throw broker::Error(CCI_FAILURE,
                              "output node '" + label + "' evaluated outside a flow instance");
        broker::Mqmd md;
        try {
          md = descriptorForPut(call.message);
        } catch (const broker::Error& e) {
          hostLog(CCI_LOG_ERROR, "QueueOutputNode", 6,
                  "Output node '" + label + "' cannot write the message descriptor for queue " +
                      queue + ": " + e.what(),
                  {label, queue, e.what()});
          throw;
        }
        std::vector<uint8_t> body = broker::writeBody(call.message);
        session->put(queue, toQueueDescriptor(md), body);
      });
      continue;
    }
    broker::Node* node = nullptr;
    try {
      node = &flow_->addNode(spec.className, spec.label);
    } catch (const broker::Error& e) {
      fail(key + ".class", spec.className + " '" + spec.label + "' cannot be created: " + e.what());
    }
    for (const auto& [name, value] : spec.attributes) {
      try {
        node->setAttribute(name, value);
      } catch (const broker::Error& e) {
        fail(key + ".attributes." + name,
             spec.className + " '" + spec.label + "' refused '" + value + "': " + e.what());
      }
    }
  }

  for (std::size_t i = 0; i < definition_.connections.size(); ++i) {
    const Connection& c = definition_.connections[i];
    try {
      flow_->connect(*flow_->find(c.from.node), c.from.terminal, *flow_->find(c.to.node),
                     c.to.terminal);
    } catch (const broker::Error& e) {
      fail("connections[" + std::to_string(i) + "]", c.from.node + "." + c.from.terminal + " to " +
                                                         c.to.node + "." + c.to.terminal + ": " +
                                                         e.what());
    }
    if (c.from.node == inputNode_->label() && c.from.terminal == "failure") failureWired_ = true;
  }
}

void FlowHost::checkQueues() {
  const std::string file = definition_.file.empty() ? "flow" : definition_.file.string();
  std::unique_ptr<QueueSession> session;
  try {
    session = std::make_unique<QueueSession>(definition_.queueManager);
  } catch (const QueueError& e) {
    throw DeployError(file + ": queueManager: " + e.what());
  }
  auto check = [&](std::size_t node, auto&& open) {
    try {
      open();
    } catch (const QueueError& e) {
      throw DeployError(file + ": nodes[" + std::to_string(node) +
                        "].attributes.queueName: " + e.what());
    }
  };
  check(definition_.inputNode, [&] { session->openInput(input_.queueName); });
  for (std::size_t i = 0; i < definition_.nodes.size(); ++i)
    if (definition_.nodes[i].isQueueOutput())
      check(i, [&] { session->openOutput(queueOutputSettings(definition_.nodes[i]).queueName); });
  const BackoutSettings& backout = session->backoutSettings();
  bool haveTarget = false;
  for (const std::string& queue : {backout.backoutQueue, backout.deadLetterQueue}) {
    if (queue.empty()) continue;
    try {
      session->openOutput(queue);
      haveTarget = true;
    } catch (const QueueError& e) {
      hostLog(CCI_LOG_WARNING, "checkQueues", 8,
              std::string("Backout target unusable: ") + e.what(), {queue});
    }
  }
  if (!haveTarget)
    throw DeployError(file + ": nodes[" + std::to_string(definition_.inputNode) +
                      "].attributes.queueName: queue '" + input_.queueName +
                      "' has no usable backout queue and queue manager '" +
                      definition_.queueManager +
                      "' no usable dead-letter queue: a message that keeps failing would have "
                      "nowhere to go");
}

void FlowHost::runInstance(int, const std::atomic<bool>& stopping) {
  QueueSession session(definition_.queueManager);
  session.openInput(input_.queueName);
  for (const NodeSpec& node : definition_.nodes)
    if (node.isQueueOutput()) session.openOutput(queueOutputSettings(node).queueName);
  if (session.backoutSettings().threshold <= 0 && !thresholdWarned_.exchange(true))
    hostLog(CCI_LOG_WARNING, "runInstance", 7,
            "Queue " + input_.queueName +
                " sets no backout threshold; a message is moved to "
                "the backout queue after " +
                std::to_string(kDefaultBackoutThreshold) + " backouts",
            {input_.queueName, std::to_string(kDefaultBackoutThreshold)});
  SessionScope scope(session);
  {
    std::lock_guard lock(readyMutex_);
    ++ready_;
  }
  readyChanged_.notify_all();
  while (!stopping) {
    auto message = session.get(input_.waitIntervalMs);
    if (message) process(session, *message);
  }
}

void FlowHost::process(QueueSession& session, QueueMessage& message) {
  const MQLONG queueThreshold = session.backoutSettings().threshold;
  const MQLONG threshold = queueThreshold > 0 ? queueThreshold : kDefaultBackoutThreshold;
  if (message.md.BackoutCount >= threshold) {
    moveToBackoutQueue(session, message, threshold);
    return;
  }
  const std::string domain = input_.domain == MessageDomain::kXml ? "XML" : "BLOB";
  const broker::Mqmd mqmd = fromQueueDescriptor(message.md);
  const broker::Properties properties = {{"MessageDomain", broker::Value::ofChar(domain)},
                                         {"InputQueue", broker::Value::ofChar(input_.queueName)}};
  const std::string msgId = hexText(message.md.MsgId, sizeof message.md.MsgId);

  // The body as its domain's parser reads it; nullopt (after a log entry) when it refuses.
  auto parse = [&]() -> std::optional<broker::Message> {
    try {
      return broker::Message::parse(domain, message.body, mqmd, properties);
    } catch (const broker::BrokerException&) {
      throw;
    } catch (const broker::Error& e) {
      hostLog(CCI_LOG_ERROR, "QueueInputNode", 5,
              "Message " + msgId + " from " + input_.queueName + " has a body the " + domain +
                  " parser refuses (" + e.what() + "); " +
                  (failureWired_ ? "sent to the failure terminal" : "backed out"),
              {input_.queueName, msgId, e.what()});
      return std::nullopt;
    }
  };

  try {
    if (auto parsed = parse()) {
      inputNode_->propagate("out", parsed->handle());
    } else if (failureWired_) {
      // Whatever takes the failure terminal gets the body as the bytes that came.
      auto bytes = broker::Message::parse("BLOB", message.body, mqmd, properties);
      inputNode_->propagate("failure", bytes.handle());
    } else {
      // Backed out like any other failure, so it ends on the backout queue, not nowhere.
      session.backout();
      return;
    }
    session.commit();
    ++committed_;
  } catch (const broker::Error& e) {
    hostLog(CCI_LOG_WARNING, "QueueInputNode", 3,
            "Message " + msgId + " from " + input_.queueName + " backed out (backout count " +
                std::to_string(message.md.BackoutCount + 1) + " of " + std::to_string(threshold) +
                "): " + e.what(),
            {input_.queueName, msgId, std::to_string(message.md.BackoutCount + 1), e.what()});
    session.backout();
  }
}

void FlowHost::moveToBackoutQueue(QueueSession& session, const QueueMessage& message,
                                  int threshold) {
  const BackoutSettings& backout = session.backoutSettings();
  const std::string msgId = hexText(message.md.MsgId, sizeof message.md.MsgId);
  std::string problems;
  for (const std::string& queue : {backout.backoutQueue, backout.deadLetterQueue}) {
    if (queue.empty()) continue;
    try {
      session.put(queue, message.md, message.body);
      session.commit();
      hostLog(CCI_LOG_WARNING, "QueueInputNode", 4,
              "Message " + msgId + " from " + input_.queueName + " moved to " + queue + " after " +
                  std::to_string(message.md.BackoutCount) + " backouts (threshold " +
                  std::to_string(threshold) + ")",
              {input_.queueName, msgId, queue, std::to_string(message.md.BackoutCount)});
      return;
    } catch (const QueueError& e) {
      problems += std::string(problems.empty() ? "" : "; ") + e.what();
    }
  }
  // Nowhere to put it: keep it on the input queue and stop, rather than drop it or spin on it.
  hostLog(CCI_LOG_ERROR, "QueueInputNode", 8,
          "Message " + msgId + " from " + input_.queueName +
              " reached its backout threshold but cannot be moved: " +
              (problems.empty() ? "no backout or dead-letter queue" : problems),
          {input_.queueName, msgId});
  session.backout();
  throw DeployError("message " + msgId + " on " + input_.queueName +
                    " cannot be moved to a backout or dead-letter queue");
}

}  // namespace tamrisk::host
