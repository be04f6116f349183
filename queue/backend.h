// What the queuing calls need from a place that keeps messages: the embedded store, or a
// RabbitMQ broker for a queue manager bound to one; chosen at MQCONN. Also what both backends
// share (the constants below) and their entry points, which each backend defines: the front
// includes nothing of theirs.
#ifndef TAMRISK_QUEUE_BACKEND_H
#define TAMRISK_QUEUE_BACKEND_H

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "queue/status.h"
#include "tamrisk/queue_api.h"

namespace tamrisk::queue {

// Every queue manager gets this queue at creation and reports it as its dead-letter queue.
inline constexpr const char* kDeadLetterQueue = "TAMRISK.DEAD.LETTER.Q";

// Defaults of a newly defined queue.
inline constexpr std::int64_t kDefaultMaxDepth = 5000;
inline constexpr std::int64_t kDefaultMaxLength = 4 * 1024 * 1024;
// The largest message any queue may accept.
inline constexpr std::int64_t kManagerMaxLength = 100 * 1024 * 1024;

// A local queue's definition and its current depth.
struct QueueInfo {
  std::string name;
  std::int64_t maxDepth = 0;
  std::int64_t maxLength = 0;
  std::string backoutQueue;
  std::int32_t backoutThreshold = 0;
  std::int32_t defPriority = 0;
  std::int32_t defPersistence = MQPER_PERSISTENT;
  std::int64_t depth = 0;
};

// Position of a browse: the last message browsed, in queue order. Its MsgId tells that message
// from a later one that the store gave the same id after the first was removed.
struct BrowseCursor {
  bool valid = false;
  std::int32_t priority = 0;
  std::int64_t id = 0;
  MQBYTE msgId[MQ_MSG_ID_LENGTH] = {};
};

struct GetRequest {
  const std::string* queue = nullptr;
  const MQBYTE* msgId = nullptr;     // nullptr: any
  const MQBYTE* correlId = nullptr;  // nullptr: any
  bool syncpoint = false;
  bool acceptTruncated = false;
  BrowseCursor* browse = nullptr;  // non-null: browse after this cursor (invalid: from the start)
  long waitMs = 0;                 // 0 no wait, MQWI_UNLIMITED forever
};

// One connection to a queue manager. Not thread-safe: the caller serialises calls. Every
// function returns a reason code (MQRC_NONE on success).
class Connection {
 public:
  virtual ~Connection() = default;
  virtual const std::string& managerName() const = 0;
  virtual std::string deadLetterQueue() = 0;
  virtual MQLONG lookupQueue(const std::string& name, QueueInfo& out) = 0;
  // Brings out.depth up to date after lookupQueue, for an inquiry of the depth. A backend whose
  // lookupQueue already reads it (the default) does nothing; one whose depth costs more to
  // know, or may not be known at all, fails rather than give a guess.
  virtual MQLONG refreshDepth(QueueInfo& /*out*/) { return MQRC_NONE; }
  // md is stored as given (its defaults already resolved by the caller).
  virtual MQLONG put(const QueueInfo& queue, const MQMD& md, std::span<const MQBYTE> body,
                     bool syncpoint) = 0;
  // On success or truncation: md filled, as much of the body as fits copied, *dataLength the
  // message's full length. Removes the message unless browsing or it did not fit and
  // truncation was not accepted.
  virtual MQLONG get(const GetRequest& request, MQMD& md, std::span<MQBYTE> buffer,
                     MQLONG& dataLength) = 0;
  virtual MQLONG commit() = 0;
  virtual MQLONG backout() = 0;
  // Records that `handle` has `queue` open for input and/or output, where administrators of the
  // queue manager can see it until closeHandle or the end of the connection. A backend that
  // cannot share this records nothing.
  virtual MQLONG openHandle(MQHOBJ /*handle*/, const std::string& /*queue*/, bool /*input*/,
                            bool /*output*/) {
    return MQRC_NONE;
  }
  virtual void closeHandle(MQHOBJ /*handle*/) {}
};

// Connects to a queue manager of the embedded store (defined in embedded/). On success `out`
// holds the connection; a failure carries the reason MQCONN gives and what the store knows of it.
Status connectLocal(const std::string& managerName, std::unique_ptr<Connection>& out);
// Connects to the broker a queue manager is bound to (tamrisk-qm create --amqp; defined in
// amqp/), likewise. A failure names each URL tried and what it answered, never the password.
Status connectAmqp(const std::string& managerName, std::unique_ptr<Connection>& out);
// True when the manager is bound to a broker rather than kept in the embedded store (its
// binding file exists in the data directory; defined in amqp/).
bool isAmqpBound(const std::string& manager);

}  // namespace tamrisk::queue

#endif
