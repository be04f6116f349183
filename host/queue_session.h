// One thread's connection to the queue manager: the input queue, the output queues it has
// opened, and its unit of work. Not shared between threads.
#ifndef TAMRISK_HOST_QUEUE_SESSION_H
#define TAMRISK_HOST_QUEUE_SESSION_H

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamrisk/queue_api.h"

namespace tamrisk::host {

// A queuing call that failed: what() names the call, the object and the codes.
class QueueError : public std::runtime_error {
 public:
  QueueError(const std::string& what, MQLONG compCode, MQLONG reason)
      : std::runtime_error(what), compCode_(compCode), reason_(reason) {}
  MQLONG compCode() const { return compCode_; }
  MQLONG reason() const { return reason_; }

 private:
  MQLONG compCode_;
  MQLONG reason_;
};

struct QueueMessage {
  MQMD md;
  std::vector<uint8_t> body;
};

// What the input queue says about messages that keep failing.
struct BackoutSettings {
  MQLONG threshold = 0;         // 0: the queue sets none
  std::string backoutQueue;     // "" when the queue names none
  std::string deadLetterQueue;  // the queue manager's, "" when it has none
};

class QueueSession {
 public:
  // Connects (MQCONN). Throws QueueError.
  explicit QueueSession(const std::string& queueManager);
  // Disconnects; an open unit of work is backed out by the queue manager.
  ~QueueSession();
  QueueSession(const QueueSession&) = delete;
  QueueSession& operator=(const QueueSession&) = delete;

  const std::string& queueManager() const { return queueManager_; }

  // Opens the queue the flow reads (shared input, inquire) and learns its backout settings.
  void openInput(const std::string& queue);
  const BackoutSettings& backoutSettings() const { return backout_; }
  // Opens a queue for output now rather than on first put (to report a missing queue early).
  void openOutput(const std::string& queue);

  // Gets the next message of the input queue under syncpoint, waiting up to waitMs; nullopt when
  // none came. The buffer grows to any message's length.
  std::optional<QueueMessage> get(int waitMs);
  // Puts under syncpoint. A put refused because the queue is full (MQRC_Q_FULL) also sets
  // fullQueue() before it throws.
  void put(const std::string& queue, MQMD md, std::span<const uint8_t> body);
  // A commit refused because an output queue is full (a backend may only learn it then) sets
  // fullQueue() before it throws.
  void commit();
  void backout();

  // The queue that refused a put of the open unit of work for being full, "" when none did (or
  // kFullAtCommit). Cleared when the unit ends.
  const std::string& fullQueue() const { return fullQueue_; }
  static constexpr const char* kFullAtCommit = "(an output queue, at commit)";
  // After a full queue's refusal that the caller got round (another queue took the message).
  void forgetFullQueue() { fullQueue_.clear(); }
  // The bytes of the bodies the open unit of work has got and put (what the queue manager holds
  // for it until it ends). 0 once the unit ends.
  std::size_t unitBytes() const { return unitBytes_; }

 private:
  MQHOBJ open(const std::string& queue, MQLONG options, MQLONG objectType = MQOT_Q);
  void check(const char* call, const std::string& object, MQLONG compCode, MQLONG reason) const;

  std::string queueManager_;
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  MQHOBJ input_ = MQHO_UNUSABLE_HOBJ;
  std::string inputName_;
  BackoutSettings backout_;
  std::map<std::string, MQHOBJ, std::less<>> outputs_;
  std::vector<uint8_t> buffer_;
  std::string fullQueue_;
  std::size_t unitBytes_ = 0;
};

}  // namespace tamrisk::host

#endif
