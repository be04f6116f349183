// The queuing calls' backend on a RabbitMQ broker: quorum queues, publisher confirms, consumers
// with a small prefetch. A unit of work keeps its puts in memory until MQCMIT publishes them and
// waits for the broker's confirms, and only then acknowledges its gets: a crash in between leaves
// the outputs published and the inputs to be delivered again (a repeat, never a loss). MQBACK
// publishes each of the unit's gets again with its backout count one higher and then acknowledges
// the one delivered, so the count goes up for a unit the caller backed out and for nothing else
// (a lost connection returns messages to their queue with their count unchanged).
#include <algorithm>
#include <string>
#include <vector>

#include "queue/amqp/amqp_admin.h"
#include "queue/amqp/amqp_binding.h"
#include "queue/amqp/amqp_descriptor.h"
#include "queue/amqp/amqp_link.h"
#include "queue/amqp/amqp_queue_settings.h"
#include "queue/backend.h"

namespace tamrisk::queue {
namespace {

class AmqpConnection final : public Connection {
 public:
  AmqpConnection(std::string manager, std::unique_ptr<AmqpLink> link)
      : manager_(std::move(manager)), link_(std::move(link)) {}

  const std::string& managerName() const override { return manager_; }
  std::string deadLetterQueue() override { return kDeadLetterQueue; }

  MQLONG lookupQueue(const std::string& name, QueueInfo& out) override {
    bool found = false;
    if (!findQueueSettings(manager_, name, out, found).ok()) return MQRC_RESOURCE_PROBLEM;
    if (!found) return MQRC_UNKNOWN_OBJECT_NAME;
    std::uint32_t consumers = 0;
    return link_->inspect(name, out.depth, consumers);
  }

  MQLONG refreshDepth(QueueInfo& out) override { return link_->knownDepth(out.name, out.depth); }

  MQLONG put(const QueueInfo& queue, const MQMD& md, std::span<const MQBYTE> body,
             bool syncpoint) override {
    if (link_->broken()) return MQRC_CONNECTION_BROKEN;
    // A quorum queue delivers in arrival order only: a message of another priority than the
    // queue's own would come out of order.
    if (md.Priority != queue.defPriority) return MQRC_FUNCTION_NOT_SUPPORTED;
    if (syncpoint) {
      puts_.push_back({queue.name, md, {body.begin(), body.end()}});
      return MQRC_NONE;
    }
    AmqpDescriptor properties(md);
    if (MQLONG r = link_->publish(queue.name, properties.properties(), body); r != MQRC_NONE)
      return r;
    return awaitConfirms();
  }

  MQLONG get(const GetRequest& request, MQMD& md, std::span<MQBYTE> buffer,
             MQLONG& dataLength) override {
    // The broker hands out a queue's messages in order only: no selection, no browsing.
    if (request.browse != nullptr || request.msgId != nullptr || request.correlId != nullptr)
      return MQRC_FUNCTION_NOT_SUPPORTED;
    AmqpDelivery d;
    bool got = false;
    if (MQLONG r = link_->fetch(*request.queue, request.waitMs, d, got); r != MQRC_NONE) return r;
    if (!got) return MQRC_NO_MSG_AVAILABLE;
    md = d.md;
    dataLength = static_cast<MQLONG>(d.body.size());
    const bool truncated = d.body.size() > buffer.size();
    std::copy_n(d.body.begin(), std::min(d.body.size(), buffer.size()), buffer.begin());
    if (truncated && !request.acceptTruncated) {
      link_->holdBack(*request.queue, std::move(d));
      return MQRC_TRUNCATED_MSG_FAILED;
    }
    if (request.syncpoint) {
      gets_.push_back({request.queue == nullptr ? std::string() : *request.queue, d.receipt, md,
                       std::move(d.body)});
    } else if (MQLONG r = link_->ack(d.receipt); r != MQRC_NONE) {
      return r;
    }
    return truncated ? MQRC_TRUNCATED_MSG_ACCEPTED : MQRC_NONE;
  }

  MQLONG commit() override {
    MQLONG r = MQRC_NONE;
    for (const PendingPut& p : puts_) {
      AmqpDescriptor properties(p.md);
      r = link_->publish(p.queue, properties.properties(), p.body);
      if (r != MQRC_NONE) break;
    }
    if (r == MQRC_NONE && !puts_.empty()) r = awaitConfirms();
    puts_.clear();
    if (r != MQRC_NONE) {
      // What was published stays; the gets return to their queues, to be processed again.
      returnGets();
      return r;
    }
    r = link_->ackAll(receipts());
    gets_.clear();
    return r;
  }

  // The gets come back as new messages at the end of their queues, each with its backout count
  // one higher, confirmed before the deliveries are acknowledged: a failure in between leaves
  // the delivery to come back (its count unchanged) and perhaps the copy too (a repeat with the
  // same MsgId). A copy the broker refuses (the queue full) or cannot take leaves the delivery
  // returned as it is instead.
  MQLONG backout() override {
    puts_.clear();
    if (gets_.empty()) return MQRC_NONE;
    MQLONG r = MQRC_NONE;
    for (const HeldGet& g : gets_) {
      AmqpDescriptor properties(g.md, g.md.BackoutCount + 1);
      r = link_->publish(g.queue, properties.properties(), g.body);
      if (r != MQRC_NONE) break;
    }
    if (r == MQRC_NONE) r = link_->awaitConfirms();
    if (r == MQRC_NONE) {
      r = link_->ackAll(receipts());
      gets_.clear();
      return r;
    }
    if (link_->broken()) {
      gets_.clear();  // the broker returns them with the connection
      return MQRC_CONNECTION_BROKEN;
    }
    return returnGets();
  }

 private:
  // A refused publish means a full queue only when the queue is at its limit: a quorum queue
  // also refuses publishes while it has no leader (its node lost, the next not yet elected),
  // which passes: that refusal answers a reason the caller may retry on a new connection.
  MQLONG awaitConfirms() {
    MQLONG r = link_->awaitConfirms();
    if (r != MQRC_Q_FULL) return r;
    for (const std::string& name : link_->refusedQueues()) {
      QueueInfo settings;
      bool found = false;
      std::int64_t ready = 0;
      std::uint32_t consumers = 0;
      if (!findQueueSettings(manager_, name, settings, found).ok() || !found) return MQRC_Q_FULL;
      if (MQLONG i = link_->inspect(name, ready, consumers); i == MQRC_CONNECTION_BROKEN) return i;
      // The broker's limit is one less than the depth (see AmqpLink::declare).
      if (ready >= settings.maxDepth - 1) return MQRC_Q_FULL;
    }
    return MQRC_RESOURCE_PROBLEM;
  }

  MQLONG returnGets() {
    MQLONG r = MQRC_NONE;
    for (const HeldGet& g : gets_) {
      if (MQLONG q = link_->requeue(g.receipt); q != MQRC_NONE) r = q;
    }
    gets_.clear();
    return r;
  }

  std::vector<AmqpReceipt> receipts() const {
    std::vector<AmqpReceipt> out;
    out.reserve(gets_.size());
    for (const HeldGet& g : gets_) out.push_back(g.receipt);
    return out;
  }

  struct PendingPut {
    std::string queue;
    MQMD md;
    std::vector<MQBYTE> body;
  };

  // A get under syncpoint, kept whole until the unit ends: a backout publishes it again.
  struct HeldGet {
    std::string queue;
    AmqpReceipt receipt;
    MQMD md;
    std::vector<MQBYTE> body;
  };

  std::string manager_;
  std::unique_ptr<AmqpLink> link_;
  std::vector<PendingPut> puts_;
  std::vector<HeldGet> gets_;
};

}  // namespace

Status connectAmqp(const std::string& managerName, std::unique_ptr<Connection>& out) {
  AmqpBinding binding;
  if (Status s = readAmqpBinding(managerName, binding); !s.ok()) {
    return Status::failed(MQRC_Q_MGR_NOT_AVAILABLE, s.text());
  }
  std::unique_ptr<AmqpLink> link;
  if (Status s = AmqpLink::connect(binding, link); !s.ok()) return s;
  out = std::make_unique<AmqpConnection>(managerName, std::move(link));
  return {};
}

}  // namespace tamrisk::queue
