// The administration of one queue manager, whichever backend keeps it: what `tamrisk-qm` does
// besides the queuing calls. Each backend implements Admin (embedded/store_admin.cpp,
// amqp/broker_admin.cpp); adminOf picks the one that keeps a manager. Messages themselves
// (put, get, browse, depth) go through the queuing calls, which pick the backend at MQCONN.
#ifndef TAMRISK_QUEUE_ADMIN_H
#define TAMRISK_QUEUE_ADMIN_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "queue/backend.h"
#include "queue/status.h"

namespace tamrisk::queue {

struct CreateOptions {
  bool fullDurability = false;       // embedded store: sync every commit (survives power loss)
  std::vector<std::string> brokers;  // non-empty: bind to these RabbitMQ brokers instead
};

// A change to a queue's definition: only the fields that are set change.
struct QueueAlteration {
  std::optional<std::int64_t> maxDepth;
  std::optional<std::int64_t> maxLength;
  std::optional<std::string> backoutQueue;  // "" : none
  std::optional<std::int32_t> backoutThreshold;
  bool empty() const { return !maxDepth && !maxLength && !backoutQueue && !backoutThreshold; }
};

// What `status` shows of one queue.
struct QueueState {
  std::string name;
  std::int64_t depth = 0;
  std::int64_t held = 0;  // got by units of work not yet committed (counted in depth)
  std::int64_t inputHandles = 0;
  std::int64_t outputHandles = 0;
  // Put time (milliseconds since 1970, UTC) of the oldest message at the head of each priority;
  // -1 when the queue is empty.
  std::int64_t oldestPutMs = -1;
};

struct ManagerState {
  int connections = 0;  // live ones
  std::vector<QueueState> queues;
};

// A queue manager found in the data directory.
struct ManagerListing {
  std::string name;
  bool bound = false;  // bound to a RabbitMQ broker rather than kept in the embedded store
  // Embedded only:
  std::string durability;
  std::int64_t queues = -1;
  int connections = -1;
  std::string problem;  // why the database could not be read, when it could not
};

// One queue manager's administration. Every operation returns its Status: ok, failed with a
// sentence for the user (and the reason code, where a queuing call would fail for the same
// cause), or notSupported when the backend cannot do it at all.
class Admin {
 public:
  virtual ~Admin() = default;
  virtual const std::string& manager() const = 0;

  // Makes the manager with its dead-letter queue (kDeadLetterQueue).
  virtual Status create(const CreateOptions& options) = 0;
  // Refused while the manager is in use. With `force`, the embedded store also removes a
  // manager whose database is damaged beyond opening (no live process connected).
  virtual Status remove(bool force) = 0;
  virtual Status defineQueue(const QueueInfo& queue) = 0;
  // The max depth holds for every put from now on; the other settings for handles opened later.
  // An empty alteration changes nothing and tells only whether the backend can alter queues.
  virtual Status alterQueue(const std::string& queue, const QueueAlteration& alteration) = 0;
  // Refused for the dead-letter queue, a queue another names as its backout queue, a queue with
  // open handles or with messages held by units of work; a queue with messages only with
  // `force`, which removes them with it (`removed` receives how many).
  virtual Status deleteQueue(const std::string& queue, bool force, std::int64_t& removed) = 0;
  // The queues with their definitions and depths (-1: the backend cannot tell).
  virtual Status listQueues(std::vector<QueueInfo>& out) = 0;
  // The true depth of one queue, asking every node that may know; failed with the reason when
  // none can tell (never a guess). notSupported where the queuing calls already give it exactly.
  virtual Status queueDepth(const std::string& queue, std::int64_t& depth) = 0;
  // Removes the messages that no unit of work holds; `removed` receives how many.
  virtual Status purgeQueue(const std::string& queue, std::int64_t& removed) = 0;
  virtual Status status(ManagerState& out) = 0;
  // The store's integrity and each queue's depth against its messages: what is wrong goes to
  // `problems` (empty when all is well); fails only when the check cannot run.
  virtual Status check(std::vector<std::string>& problems) = 0;
  // Where the manager's messages are kept, for `list`: the brokers of a bound manager (or why
  // they cannot be read); "" for the embedded store.
  virtual std::string location() = 0;
};

// The administration of `manager` in the embedded store (defined in embedded/).
std::unique_ptr<Admin> embeddedAdmin(const std::string& manager);
// The administration of `manager` on RabbitMQ brokers (defined in amqp/).
std::unique_ptr<Admin> amqpAdmin(const std::string& manager);
// The administration of `manager` in the backend that keeps it (by its binding).
std::unique_ptr<Admin> adminOf(const std::string& manager);
// Creates `manager` in the backend the options choose; refused when it exists in either.
Status createQueueManager(const std::string& manager, const CreateOptions& options);

// Every queue manager in the data directory, by name (defined in embedded/, whose directory it
// is).
Status findManagers(std::vector<ManagerListing>& out);

// Why the calling thread's latest MQCONN failed, in its backend's words (for a manager bound to
// a broker: each URL tried and what it answered, never the password); "" after one that
// succeeded or failed before reaching a backend (defined with the queuing calls).
std::string connectFailureText();

// When the calling thread's latest failed queuing call (or admin operation) gave up waiting for
// a lock that another process held, a sentence that says so: how long, for which lock, of
// `manager`; empty otherwise (defined in embedded/: only its locks are waited for).
std::string lockTimeoutText(const std::string& manager);
// How long a call waits for a lock that another process holds before it fails (default 10 s or
// $TAMRISK_QUEUE_LOCK_TIMEOUT seconds); for this process (defined in embedded/).
void setLockTimeout(double seconds);

}  // namespace tamrisk::queue

#endif
