#include "host/queue_input_node.h"

#include <optional>

#include "host/descriptor.h"
#include "host/flow_host.h"
#include "host/host_log.h"
#include "host/queue_session.h"

namespace tamrisk::host {

QueueInputNode::QueueInputNode(std::string label, QueueInputSettings settings)
    : label_(std::move(label)), settings_(std::move(settings)) {}

broker::Node& QueueInputNode::deploy(broker::Flow& flow) {
  // The instances deliver straight to "out"; evaluate is there for anyone who calls it.
  node_ = &flow.addBuiltinNode(label_, {}, {"out", "failure"},
                               [](const broker::Invocation& call) { call.propagate("out"); });
  return *node_;
}

void QueueInputNode::warnIfNoThreshold(const QueueSession& session) {
  if (session.backoutSettings().threshold <= 0 && !thresholdWarned_.exchange(true))
    hostLog(CCI_LOG_WARNING, "runInstance", 7,
            "Queue " + settings_.queueName +
                " sets no backout threshold; a message is moved to "
                "the backout queue after " +
                std::to_string(kDefaultBackoutThreshold) + " backouts",
            {settings_.queueName, std::to_string(kDefaultBackoutThreshold)});
}

bool QueueInputNode::process(QueueSession& session, QueueMessage& message) {
  const std::string& queueName = settings_.queueName;
  const MQLONG queueThreshold = session.backoutSettings().threshold;
  const MQLONG threshold = queueThreshold > 0 ? queueThreshold : kDefaultBackoutThreshold;
  if (message.md.BackoutCount >= threshold) {
    moveToBackoutQueue(session, message, threshold);
    return false;
  }
  const std::string domain = settings_.domain == MessageDomain::kXml ? "XML" : "BLOB";
  const broker::Mqmd mqmd = fromQueueDescriptor(message.md);
  const broker::Properties properties = {{"MessageDomain", broker::Value::ofChar(domain)},
                                         {"InputQueue", broker::Value::ofChar(queueName)}};
  const std::string msgId = hexText(message.md.MsgId, sizeof message.md.MsgId);

  // The body as its domain's parser reads it; nullopt (after a log entry) when it refuses.
  auto parse = [&]() -> std::optional<broker::Message> {
    try {
      return broker::Message::parse(domain, message.body, mqmd, properties);
    } catch (const broker::BrokerException&) {
      throw;
    } catch (const broker::Error& e) {
      hostLog(CCI_LOG_ERROR, "QueueInputNode", 5,
              "Message " + msgId + " from " + queueName + " has a body the " + domain +
                  " parser refuses (" + e.what() + "); " +
                  (failureWired_ ? "sent to the failure terminal" : "backed out"),
              {queueName, msgId, e.what()});
      return std::nullopt;
    }
  };

  try {
    if (auto parsed = parse()) {
      parsed->setHostData(&session);
      node_->propagate("out", parsed->handle());
    } else if (failureWired_) {
      // Whatever takes the failure terminal gets the body as the bytes that came.
      auto bytes = broker::Message::parse("BLOB", message.body, mqmd, properties);
      bytes.setHostData(&session);
      node_->propagate("failure", bytes.handle());
    } else {
      // Backed out like any other failure, so it ends on the backout queue, not nowhere.
      session.backout();
      return false;
    }
    session.commit();
    return true;
  } catch (const broker::Error& e) {
    hostLog(CCI_LOG_WARNING, "QueueInputNode", 3,
            "Message " + msgId + " from " + queueName + " backed out (backout count " +
                std::to_string(message.md.BackoutCount + 1) + " of " + std::to_string(threshold) +
                "): " + e.what(),
            {queueName, msgId, std::to_string(message.md.BackoutCount + 1), e.what()});
    session.backout();
    return false;
  }
}

void QueueInputNode::moveToBackoutQueue(QueueSession& session, const QueueMessage& message,
                                        int threshold) {
  const std::string& queueName = settings_.queueName;
  const BackoutSettings& backout = session.backoutSettings();
  const std::string msgId = hexText(message.md.MsgId, sizeof message.md.MsgId);
  std::string problems;
  for (const std::string& queue : {backout.backoutQueue, backout.deadLetterQueue}) {
    if (queue.empty()) continue;
    try {
      session.put(queue, message.md, message.body);
      session.commit();
      hostLog(CCI_LOG_WARNING, "QueueInputNode", 4,
              "Message " + msgId + " from " + queueName + " moved to " + queue + " after " +
                  std::to_string(message.md.BackoutCount) + " backouts (threshold " +
                  std::to_string(threshold) + ")",
              {queueName, msgId, queue, std::to_string(message.md.BackoutCount)});
      return;
    } catch (const QueueError& e) {
      problems += std::string(problems.empty() ? "" : "; ") + e.what();
    }
  }
  // Nowhere to put it: keep it on the input queue and stop, rather than drop it or spin on it.
  hostLog(CCI_LOG_ERROR, "QueueInputNode", 8,
          "Message " + msgId + " from " + queueName +
              " reached its backout threshold but cannot be moved: " +
              (problems.empty() ? "no backout or dead-letter queue" : problems),
          {queueName, msgId});
  session.backout();
  throw DeployError("message " + msgId + " on " + queueName +
                    " cannot be moved to a backout or dead-letter queue");
}

}  // namespace tamrisk::host
