#include "host/queue_input_node.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "host/descriptor.h"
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

QueueInputNode::Outcome QueueInputNode::process(QueueSession& session, QueueMessage& message) {
  const std::string& queueName = settings_.queueName;
  const MQLONG queueThreshold = session.backoutSettings().threshold;
  const MQLONG threshold = queueThreshold > 0 ? queueThreshold : kDefaultBackoutThreshold;
  // Backouts of units in which another message failed do not count against this one.
  const MQLONG backouts = message.md.BackoutCount - bystanders_.charged(message.md.MsgId);
  if (stats_) stats_->add(FlowEvent::kIn);
  if (backouts >= threshold) {
    // A backout queue that is full holds the unit back like any full output queue.
    return moveToBackoutQueue(session, message, backouts, threshold) ? Outcome::kMoved
                                                                     : Outcome::kFailed;
  }
  static const std::string kXml = "XML", kBlob = "BLOB";
  const std::string& domain = settings_.domain == MessageDomain::kXml ? kXml : kBlob;
  const broker::Mqmd mqmd = fromQueueDescriptor(message.md);
  const broker::Properties properties = {{"MessageDomain", broker::Value::ofChar(domain)},
                                         {"InputQueue", broker::Value::ofChar(queueName)}};
  auto msgId = [&] { return hexText(message.md.MsgId, sizeof message.md.MsgId); };

  // The body as its domain's parser reads it; nullopt (after a log entry) when it refuses.
  auto parse = [&]() -> std::optional<broker::Message> {
    try {
      return broker::Message::parse(domain, message.body, mqmd, properties);
    } catch (const broker::BrokerException&) {
      throw;
    } catch (const broker::Error& e) {
      hostLog(CCI_LOG_ERROR, "QueueInputNode", 5,
              "Message " + msgId() + " from " + queueName + " has a body the " + domain +
                  " parser refuses (" + e.what() + "); " +
                  (failureWired_ ? "sent to the failure terminal" : "backed out"),
              {queueName, msgId(), e.what()});
      return std::nullopt;
    }
  };

  const auto started = std::chrono::steady_clock::now();
  auto evaluated = [&](Outcome outcome) {
    if (stats_) stats_->observeEvaluation(std::chrono::steady_clock::now() - started);
    return outcome;
  };
  try {
    if (auto parsed = parse()) {
      parsed->setHostData(&session);
      node_->propagate("out", parsed->handle());
    } else if (failureWired_) {
      // Whatever takes the failure terminal gets the body as the bytes that came.
      auto bytes = broker::Message::parse("BLOB", message.body, mqmd, properties);
      bytes.setHostData(&session);
      if (stats_) stats_->add(FlowEvent::kFailure);
      node_->propagate("failure", bytes.handle());
    } else {
      // Backed out like any other failure, so it ends on the backout queue, not nowhere.
      return evaluated(Outcome::kFailed);
    }
    return evaluated(Outcome::kPassed);
  } catch (const broker::Error& e) {
    evaluated(Outcome::kFailed);
    // A full output queue is the flow waiting, not the message failing (the episode is logged
    // once by FullQueueWait).
    if (!session.fullQueue().empty()) return Outcome::kFailed;
    hostLog(CCI_LOG_WARNING, "QueueInputNode", 3,
            "Message " + msgId() + " from " + queueName + " backed out (backout count " +
                std::to_string(backouts + 1) + " of " + std::to_string(threshold) +
                "): " + e.what(),
            {queueName, msgId(), std::to_string(backouts + 1), e.what()});
    return Outcome::kFailed;
  }
}

void QueueInputNode::run(QueueSession& session, const std::atomic<bool>& stopping,
                         std::atomic<long>& committed, const std::function<void()>& moving) {
  bool moved = !moving;
  // After a unit of several messages failed: how many messages still run one unit each.
  int alone = 0;
  // After a unit a full queue refused: at most how many messages a unit holds (0: commitCount),
  // so that a unit larger than the queue's room still gets through.
  int fitting = 0;
  FullQueueWait::Pause pause;
  while (!stopping) {
    fullQueue_.settle();
    auto first = session.get(settings_.waitIntervalMs);
    if (!first) continue;
    if (!moved) {
      moved = true;
      moving();
    }
    const int limit = alone > 0 ? 1 : fitting > 0 ? fitting : settings_.commitCount;
    const UnitEnd end = runUnit(session, std::move(*first), limit, stopping, committed);
    switch (end.how) {
      case UnitEnd::kCommitted:
        if (alone > 0) --alone;
        fitting = 0;
        pause.reset();
        break;
      case UnitEnd::kFailed:
        if (end.messages > 1) {
          alone = end.messages;  // the failing message among them is thus retried alone
        } else if (alone > 0) {
          --alone;
        }
        break;
      case UnitEnd::kFull:
        fitting = std::max(1, end.messages - 1);
        if (stats_) stats_->add(FlowEvent::kFullQueueWaits);
        fullQueue_.wait(end.fullQueue, pause, stopping);
        break;
    }
  }
}

QueueInputNode::UnitEnd QueueInputNode::runUnit(QueueSession& session, QueueMessage first,
                                                int limit, const std::atomic<bool>& stopping,
                                                std::atomic<long>& committed) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(settings_.commitIntervalMs);
  QueueMessage message = std::move(first);
  std::vector<std::array<MQBYTE, sizeof(MQBYTE24)>> done;  // MsgIds of the unit's earlier ones
  long passed = 0;
  long moved = 0;
  bool messageInDone = false;
  // Backs the unit out. The backout is charged to no message when a full queue caused it, else
  // to the one in hand only.
  auto backOut = [&](bool full) {
    const int messages = static_cast<int>(done.size()) + (messageInDone ? 0 : 1);
    UnitEnd end{full ? UnitEnd::kFull : UnitEnd::kFailed, messages, session.fullQueue()};
    for (const auto& id : done) bystanders_.charge(id.data());
    if (full && !messageInDone) bystanders_.charge(message.md.MsgId);
    session.backout();
    if (stats_) stats_->unitBackedOut(static_cast<std::uint64_t>(messages));
    return end;
  };
  for (;;) {
    const Outcome outcome = process(session, message);
    if (outcome == Outcome::kFailed) {
      // The whole unit goes back; the others come back through no fault of their own.
      return backOut(!session.fullQueue().empty());
    }
    if (outcome == Outcome::kPassed) ++passed;
    if (outcome == Outcome::kMoved) ++moved;
    if (limit == 1 || stopping) break;
    std::memcpy(done.emplace_back().data(), message.md.MsgId, sizeof message.md.MsgId);
    messageInDone = true;
    if (static_cast<int>(done.size()) >= limit) break;
    if (session.unitBytes() >= static_cast<std::size_t>(settings_.commitBytes)) {
      noteCommitBytesReached(session.unitBytes(), done.size());
      break;
    }
    // The next message: whatever waits now, or what comes before the commit interval ends.
    std::optional<QueueMessage> next;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      next =
          session.get(static_cast<int>(std::clamp<long long>(left, 0, settings_.waitIntervalMs)));
      if (next || left <= 0 || stopping) break;
    }
    if (!next) break;
    message = std::move(*next);
    messageInDone = false;
  }
  try {
    session.commit();
  } catch (const QueueError& e) {
    if (e.reason() != MQRC_Q_FULL) throw;
    return backOut(true);
  }
  if (stats_) stats_->unitCommitted(passed, moved);
  committed += passed;
  if (!messageInDone) bystanders_.settle(message.md.MsgId);
  for (const auto& id : done) bystanders_.settle(id.data());
  return {UnitEnd::kCommitted, 0, {}};
}

void QueueInputNode::noteCommitBytesReached(std::size_t bytes, std::size_t messages) {
  if (commitBytesNoted_.exchange(true)) return;
  hostLog(CCI_LOG_INFORMATION, "QueueInputNode", 14,
          "A unit of work of " + settings_.queueName + " reached " + std::to_string(bytes) +
              " bytes after " + std::to_string(messages) + " message(s), past commitBytes " +
              std::to_string(settings_.commitBytes) +
              ": committed before its commitCount; units that reach it are committed so from now "
              "on (logged once)",
          {settings_.queueName, std::to_string(bytes), std::to_string(messages)});
}

bool QueueInputNode::moveToBackoutQueue(QueueSession& session, const QueueMessage& message,
                                        int backouts, int threshold) {
  const std::string& queueName = settings_.queueName;
  const BackoutSettings& backout = session.backoutSettings();
  const std::string msgId = hexText(message.md.MsgId, sizeof message.md.MsgId);
  std::string problems;
  for (const std::string& queue : {backout.backoutQueue, backout.deadLetterQueue}) {
    if (queue.empty()) continue;
    try {
      // Within the unit: the move commits with it.
      session.put(queue, message.md, message.body);
      session.forgetFullQueue();  // (a backout queue that was full, the dead-letter queue not)
      hostLog(CCI_LOG_WARNING, "QueueInputNode", 4,
              "Message " + msgId + " from " + queueName + " moved to " + queue + " after " +
                  std::to_string(backouts) + " backouts (threshold " + std::to_string(threshold) +
                  ")",
              {queueName, msgId, queue, std::to_string(backouts)});
      return true;
    } catch (const QueueError& e) {
      problems += std::string(problems.empty() ? "" : "; ") + e.what();
    }
  }
  if (!session.fullQueue().empty()) return false;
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
