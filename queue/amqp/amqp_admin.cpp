#include "queue/amqp/amqp_admin.h"

#include "queue/amqp/amqp_binding.h"
#include "queue/amqp/amqp_link.h"
#include "queue/amqp/amqp_queue_settings.h"
#include "queue/backend.h"
#include "queue/names.h"

namespace tamrisk::queue {
namespace {

std::string openLink(const std::string& manager, std::unique_ptr<AmqpLink>& link) {
  AmqpBinding binding;
  if (std::string e = readAmqpBinding(manager, binding); !e.empty()) return e;
  MQLONG reason = MQRC_NONE;
  std::string detail;
  link = AmqpLink::connect(binding, reason, detail);
  if (link == nullptr)
    return "cannot reach the broker of queue manager '" + manager + "': " + detail;
  return "";
}

std::string brokerError(AmqpLink& link, MQLONG reason, const std::string& what) {
  if (reason == MQRC_UNKNOWN_OBJECT_NAME) return what + ": the broker has no such queue";
  return what + ": " + link.lastError();
}

std::string checkDefinition(const QueueInfo& q) {
  if (!validName(q.name))
    return "invalid queue name '" + q.name + "': use 1 to 48 letters, digits, '.', '/', '_' or '%'";
  if (!q.backoutQueue.empty() && !validName(q.backoutQueue))
    return "invalid backout queue name '" + q.backoutQueue + "'";
  if (q.maxDepth < 1 || q.maxDepth > 999999999) return "max depth must be between 1 and 999999999";
  if (q.maxLength < 0 || q.maxLength > kManagerMaxLength)
    return "max length must be between 0 and " + std::to_string(kManagerMaxLength);
  if (q.backoutThreshold < 0 || q.backoutThreshold > 999999999)
    return "backout threshold must be between 0 and 999999999";
  return "";
}

std::string declareAndRecord(AmqpLink& link, const std::string& manager, const QueueInfo& q) {
  if (MQLONG r = link.declare(q.name, q.maxDepth); r != MQRC_NONE)
    return brokerError(link, r, "cannot declare queue '" + q.name + "'") +
           (r == MQRC_RESOURCE_PROBLEM ? " (a queue of that name with other settings exists)" : "");
  return addQueueSettings(manager, q);
}

}  // namespace

std::string createAmqpManager(const std::string& name, const std::vector<std::string>& urls) {
  if (std::string e = writeAmqpBinding(name, urls); !e.empty()) return e;
  std::unique_ptr<AmqpLink> link;
  std::string e = openLink(name, link);
  if (e.empty()) {
    QueueInfo dlq;
    dlq.name = kDeadLetterQueue;
    dlq.maxDepth = kDefaultMaxDepth;
    dlq.maxLength = kDefaultMaxLength;
    e = declareAndRecord(*link, name, dlq);
  }
  if (!e.empty()) removeAmqpBinding(name);
  return e;
}

std::string deleteAmqpManager(const std::string& name) {
  std::vector<QueueInfo> queues;
  if (std::string e = loadQueueSettings(name, queues); !e.empty()) return e;
  std::unique_ptr<AmqpLink> link;
  if (std::string e = openLink(name, link); !e.empty()) return e;
  for (const QueueInfo& q : queues) {
    std::int64_t ready = 0;
    std::uint32_t consumers = 0;
    if (link->inspect(q.name, ready, consumers) == MQRC_NONE && consumers > 0)
      return "queue manager '" + name + "' is in use: queue '" + q.name + "' has " +
             std::to_string(consumers) + " consumer(s)";
  }
  for (const QueueInfo& q : queues) {
    if (MQLONG r = link->remove(q.name); r != MQRC_NONE && r != MQRC_UNKNOWN_OBJECT_NAME)
      return brokerError(*link, r, "cannot delete queue '" + q.name + "'");
  }
  return removeAmqpBinding(name);
}

std::string defineAmqpQueue(const std::string& manager, const QueueInfo& queue) {
  if (std::string e = checkDefinition(queue); !e.empty()) return e;
  QueueInfo existing;
  bool found = false;
  if (std::string e = findQueueSettings(manager, queue.name, existing, found); !e.empty()) return e;
  if (found) return "queue '" + queue.name + "' already exists";
  std::unique_ptr<AmqpLink> link;
  if (std::string e = openLink(manager, link); !e.empty()) return e;
  return declareAndRecord(*link, manager, queue);
}

namespace {

// The queues' depths as their leaders count them, through `link`; a queue whose depth the node
// cannot tell is asked of the other nodes in turn (a node cut off from the leader cannot, one
// beside it can), each once.
std::string knownDepths(const std::string& manager, std::unique_ptr<AmqpLink>& link,
                        std::vector<QueueInfo*> queues) {
  AmqpBinding binding;
  if (std::string e = readAmqpBinding(manager, binding); !e.empty()) return e;
  std::size_t nodesAsked = 1;
  std::string why;
  for (QueueInfo* q : queues) {
    for (;;) {
      MQLONG r = link->knownDepth(q->name, q->depth);
      if (r == MQRC_NONE) break;
      if (r == MQRC_UNKNOWN_OBJECT_NAME) {
        q->depth = -1;
        break;
      }
      why += (why.empty() ? "" : "; ") + link->lastError();
      if (nodesAsked >= binding.endpoints.size())
        return "cannot tell the depth of queue '" + q->name + "': " + why;
      // A link that broke has already moved this process's first choice to the next node.
      if (!link->broken()) link->preferNextNode();
      MQLONG reason = MQRC_NONE;
      std::string detail;
      link.reset();
      link = AmqpLink::connect(binding, reason, detail);
      ++nodesAsked;
      if (link == nullptr)
        return "cannot tell the depth of queue '" + q->name + "': " + why + "; " + detail;
    }
  }
  return "";
}

}  // namespace

std::string listAmqpQueues(const std::string& manager, std::vector<QueueInfo>& out) {
  if (std::string e = loadQueueSettings(manager, out); !e.empty()) return e;
  std::unique_ptr<AmqpLink> link;
  if (std::string e = openLink(manager, link); !e.empty()) return e;
  std::vector<QueueInfo*> queues;
  for (QueueInfo& q : out) queues.push_back(&q);
  return knownDepths(manager, link, queues);
}

std::string amqpQueueDepth(const std::string& manager, const std::string& queue,
                           std::int64_t& depth) {
  QueueInfo q;
  bool found = false;
  if (std::string e = findQueueSettings(manager, queue, q, found); !e.empty()) return e;
  if (!found) return "queue '" + queue + "' does not exist";
  std::unique_ptr<AmqpLink> link;
  if (std::string e = openLink(manager, link); !e.empty()) return e;
  if (std::string e = knownDepths(manager, link, {&q}); !e.empty()) return e;
  if (q.depth < 0) return "queue '" + queue + "' does not exist on the broker";
  depth = q.depth;
  return "";
}

std::string purgeAmqpQueue(const std::string& manager, const std::string& queue,
                           std::int64_t* removed) {
  QueueInfo q;
  bool found = false;
  if (std::string e = findQueueSettings(manager, queue, q, found); !e.empty()) return e;
  if (!found) return "queue '" + queue + "' does not exist";
  std::unique_ptr<AmqpLink> link;
  if (std::string e = openLink(manager, link); !e.empty()) return e;
  std::int64_t n = 0;
  if (MQLONG r = link->purge(queue, n); r != MQRC_NONE)
    return brokerError(*link, r, "cannot purge queue '" + queue + "'");
  if (removed != nullptr) *removed = n;
  return "";
}

}  // namespace tamrisk::queue
