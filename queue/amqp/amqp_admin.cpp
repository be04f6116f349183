/*
 * Administers queue managers that are bound to RabbitMQ brokers, keeping the recorded binding and
 * queue settings in step with the queues on the broker. Except when creating a manager, an
 * operation consults the records first and connects only then, so a request they rule out fails
 * without a connection. A queue is declared on the broker before its settings are recorded, and a
 * manager's queues are deleted before its binding. Depths are asked through one shared routine,
 * which may replace the link with one to another node.
 */
#include "queue/amqp/amqp_admin.h"

#include <utility>

#include "queue/amqp/amqp_binding.h"
#include "queue/amqp/amqp_link.h"
#include "queue/amqp/amqp_queue_settings.h"
#include "queue/backend.h"
#include "queue/names.h"

namespace tamrisk::queue {
namespace {

// A binding that cannot be read is reported as the manager not being available, while a failed
// connection keeps its own reason code. Use `link` only when the status is ok.
Status openLink(const std::string& manager, std::unique_ptr<AmqpLink>& link) {
  AmqpBinding binding;
  if (Status s = readAmqpBinding(manager, binding); !s.ok()) {
    return Status::failed(MQRC_Q_MGR_NOT_AVAILABLE, s.text());
  }
  if (Status s = AmqpLink::connect(binding, link); !s.ok()) {
    return Status::failed(
        s.reason(), "cannot reach the broker of queue manager '" + manager + "': " + s.text());
  }
  return {};
}

// Keeps the reason code in both branches so callers can still act on it. The text comes from the
// link's last error, so call this straight after the operation that failed.
Status brokerError(AmqpLink& link, MQLONG reason, const std::string& what,
                   const std::string& more = "") {
  if (reason == MQRC_UNKNOWN_OBJECT_NAME) {
    return Status::failed(reason, what + ": the broker has no such queue" + more);
  }
  return Status::failed(reason, what + ": " + link.lastError() + more);
}

// Runs before anything is looked up or sent, and reports the first rule broken. An empty backout
// queue name is accepted; for a given one only the form is checked, not whether that queue exists.
// A max length or backout threshold of 0 is allowed, but a max depth of 0 is not.
Status checkDefinition(const QueueInfo& q) {
  if (!validName(q.name)) {
    return Status::failed("invalid queue name '" + q.name +
                          "': use 1 to 48 letters, digits, '.', '/', '_' or '%'");
  }
  if (!q.backoutQueue.empty() && !validName(q.backoutQueue)) {
    return Status::failed("invalid backout queue name '" + q.backoutQueue + "'");
  }
  if (q.maxDepth < 1 || q.maxDepth > 999999999) {
    return Status::failed("max depth must be between 1 and 999999999");
  }
  if (q.maxLength < 0 || q.maxLength > kManagerMaxLength) {
    return Status::failed("max length must be between 0 and " + std::to_string(kManagerMaxLength));
  }
  if (q.backoutThreshold < 0 || q.backoutThreshold > 999999999) {
    return Status::failed("backout threshold must be between 0 and 999999999");
  }
  return {};
}

Status declareAndRecord(AmqpLink& link, const std::string& manager, const QueueInfo& q) {
  // Only the name and max depth go to the broker; max length and the backout settings exist in the
  // recorded settings alone. Recording comes second, so a refused declaration leaves no settings
  // behind.
  if (MQLONG r = link.declare(q.name, q.maxDepth); r != MQRC_NONE) {
    return brokerError(
        link, r, "cannot declare queue '" + q.name + "'",
        r == MQRC_RESOURCE_PROBLEM ? " (a queue of that name with other settings exists)" : "");
  }
  return addQueueSettings(manager, q);
}

}  // namespace

Status createAmqpManager(const std::string& name, const std::vector<std::string>& urls) {
  // The binding has to be written first because openLink reads it back to find the brokers.
  if (Status s = writeAmqpBinding(name, urls); !s.ok()) return s;
  std::unique_ptr<AmqpLink> link;
  Status result = openLink(name, link);
  if (result.ok()) {
    QueueInfo dlq;
    dlq.name = kDeadLetterQueue;
    dlq.maxDepth = kDefaultMaxDepth;
    dlq.maxLength = kDefaultMaxLength;
    result = declareAndRecord(*link, name, dlq);
  }
  if (result.ok()) return result;
  // Takes the binding back when the connection or the dead-letter queue failed, so that no
  // half-made manager keeps the name. If that fails as well, both texts are joined under the first
  // failure's reason code.
  if (Status removed = removeAmqpBinding(name); !removed.ok()) {
    return Status::failed(result.reason(), result.text() + "; " + removed.text());
  }
  return result;
}

Status deleteAmqpManager(const std::string& name) {
  std::vector<QueueInfo> queues;
  if (Status s = loadQueueSettings(name, queues); !s.ok()) return s;
  std::unique_ptr<AmqpLink> link;
  if (Status s = openLink(name, link); !s.ok()) return s;
  // A separate pass ahead of the deletions: consumers found on the last queue still stop the
  // operation while every queue is intact.
  for (const QueueInfo& q : queues) {
    std::int64_t ready = 0;
    std::uint32_t consumers = 0;
    if (link->inspect(q.name, ready, consumers) == MQRC_NONE && consumers > 0) {
      return Status::failed("queue manager '" + name + "' is in use: queue '" + q.name + "' has " +
                            std::to_string(consumers) + " consumer(s)");
    }
  }
  for (const QueueInfo& q : queues) {
    // A queue already gone from the broker counts as deleted. As the binding is removed last, a
    // deletion that stopped halfway can be run again and passes over the queues it had removed.
    if (MQLONG r = link->remove(q.name); r != MQRC_NONE && r != MQRC_UNKNOWN_OBJECT_NAME)
      return brokerError(*link, r, "cannot delete queue '" + q.name + "'");
  }
  return removeAmqpBinding(name);
}

Status defineAmqpQueue(const std::string& manager, const QueueInfo& queue) {
  if (Status s = checkDefinition(queue); !s.ok()) return s;
  // Only `found` matters here; the settings read into `existing` are not used. A duplicate name is
  // refused before any connection is made.
  QueueInfo existing;
  bool found = false;
  if (Status s = findQueueSettings(manager, queue.name, existing, found); !s.ok()) {
    return s;
  }
  if (found) return Status::failed("queue '" + queue.name + "' already exists");
  std::unique_ptr<AmqpLink> link;
  if (Status s = openLink(manager, link); !s.ok()) return s;
  return declareAndRecord(*link, manager, queue);
}

namespace {

// The queues' depths as their leaders count them, through `link`; a queue whose depth the node
// cannot tell is asked of the other nodes in turn (a node cut off from the leader cannot, one
// beside it can), each once.
Status knownDepths(const std::string& manager, std::unique_ptr<AmqpLink>& link,
                   std::vector<QueueInfo*> queues) {
  // Read again although the link is already open: the endpoints give the number of nodes to try
  // and serve for reconnecting.
  AmqpBinding binding;
  if (Status s = readAmqpBinding(manager, binding); !s.ok()) return s;
  // Starts at 1 because the caller's link has already reached one node. The count covers the whole
  // list, not each queue: with three endpoints there are at most two reconnections, however many
  // queues are asked about.
  std::size_t nodesAsked = 1;
  std::string why;
  for (QueueInfo* q : queues) {
    // Repeats the same queue on each new link until a node answers; depths already found for
    // earlier queues are kept.
    for (;;) {
      MQLONG r = link->knownDepth(q->name, q->depth);
      if (r == MQRC_NONE) break;
      if (r == MQRC_UNKNOWN_OBJECT_NAME) {
        // A missing queue is an answer, not a failure: -1 marks it and the remaining queues are
        // still asked about.
        q->depth = -1;
        break;
      }
      // Must be read before the link is reset below. The reasons pile up as "first; second", so
      // the final message tells what each node answered.
      why += (why.empty() ? "" : "; ") + link->lastError();
      if (nodesAsked >= binding.endpoints.size()) {
        return Status::failed(r, "cannot tell the depth of queue '" + q->name + "': " + why);
      }
      // A link that broke has already moved this process's first choice to the next node.
      if (!link->broken()) link->preferNextNode();
      // The old link is closed before the next one opens. As `link` is a reference, the caller's
      // pointer changes too, so no plain pointer or reference to the old link may be kept across
      // this call.
      link.reset();
      Status s = AmqpLink::connect(binding, link);
      ++nodesAsked;
      if (!s.ok()) {
        return Status::failed(s.reason(), "cannot tell the depth of queue '" + q->name +
                                              "': " + why + "; " + s.text());
      }
    }
  }
  return {};
}

// The settings recorded for `queue`, which must be defined.
Status definedQueue(const std::string& manager, const std::string& queue, QueueInfo& q) {
  // Keeps a failed lookup apart from a queue that is not there: the first returns the lookup's own
  // status, the second gets the unknown-object reason code.
  bool found = false;
  if (Status s = findQueueSettings(manager, queue, q, found); !s.ok()) return s;
  if (!found)
    return Status::failed(MQRC_UNKNOWN_OBJECT_NAME, "queue '" + queue + "' does not exist");
  return {};
}

}  // namespace

Status listAmqpQueues(const std::string& manager, std::vector<QueueInfo>& out) {
  if (Status s = loadQueueSettings(manager, out); !s.ok()) return s;
  std::unique_ptr<AmqpLink> link;
  if (Status s = openLink(manager, link); !s.ok()) return s;
  // The pointers are taken once `out` is complete, since growing the vector could move its
  // elements. Depths are then written straight into `out`; after a failure it may hold settings
  // with only some depths filled in.
  std::vector<QueueInfo*> queues;
  for (QueueInfo& q : out) queues.push_back(&q);
  return knownDepths(manager, link, queues);
}

Status amqpQueueDepth(const std::string& manager, const std::string& queue, std::int64_t& depth) {
  QueueInfo q;
  if (Status s = definedQueue(manager, queue, q); !s.ok()) return s;
  std::unique_ptr<AmqpLink> link;
  if (Status s = openLink(manager, link); !s.ok()) return s;
  if (Status s = knownDepths(manager, link, {&q}); !s.ok()) return s;
  // The queue is recorded but the broker does not have it, which knownDepths reports as -1. A
  // single-queue request turns that into an error, whereas a listing shows the -1.
  if (q.depth < 0) {
    return Status::failed(MQRC_UNKNOWN_OBJECT_NAME,
                          "queue '" + queue + "' does not exist on the broker");
  }
  depth = q.depth;
  return {};
}

Status purgeAmqpQueue(const std::string& manager, const std::string& queue, std::int64_t* removed) {
  QueueInfo q;
  if (Status s = definedQueue(manager, queue, q); !s.ok()) return s;
  std::unique_ptr<AmqpLink> link;
  if (Status s = openLink(manager, link); !s.ok()) return s;
  // Counted in a local so that the caller's value stays untouched when the purge fails; `removed`
  // may be null when the count is not wanted.
  std::int64_t n = 0;
  if (MQLONG r = link->purge(queue, n); r != MQRC_NONE)
    return brokerError(*link, r, "cannot purge queue '" + queue + "'");
  if (removed != nullptr) *removed = n;
  return {};
}

}  // namespace tamrisk::queue
