// One AMQP connection to a broker of a bound queue manager: a data channel in confirm mode that
// publishes and consumes, a channel of its own for single gets (so that a get's content is
// never confused with a consumer's delivery arriving meanwhile), and an inquiry channel for
// declares and checks, whose errors (the broker closes a channel on any failed check) never
// disturb the data channel's consumers.
// Its owner calls it from one thread at a time, like the Connection that owns it; a thread of the
// link's own answers the broker's heartbeats and notices a silent broker while the owner is
// between calls (every public function takes the link's mutex, which that thread only tries), and
// ends a send to a node that has taken no data for the call timeout.
#ifndef TAMRISK_QUEUE_AMQP_LINK_H
#define TAMRISK_QUEUE_AMQP_LINK_H

#include <amqp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "queue/amqp/amqp_binding.h"
#include "tamrisk/queue_api.h"

namespace tamrisk::queue {

// Where a delivered message is acknowledged: its channel and its tag on that channel.
struct AmqpReceipt {
  amqp_channel_t channel = 0;
  std::uint64_t tag = 0;
};

struct AmqpDelivery {
  AmqpReceipt receipt;
  MQMD md{MQMD_DEFAULT};
  std::vector<MQBYTE> body;
};

// How long a call waits for an answer from the broker before it takes the node for lost (the
// connection is then broken, and the next connection tries the next URL first): publisher
// confirms, synchronous calls, connecting. $TAMRISK_AMQP_TIMEOUT (seconds, 1-300), else 5. The
// heartbeat is half of it, rounded up, so that a silent broker is noticed after at most twice
// that: 6 s by default.
int amqpCallTimeoutSeconds();

// Which of `count` URLs this process's next connection tries first.
std::size_t amqpFirstEndpoint(std::size_t count);

class AmqpLink {
 public:
  // Connects to the binding's brokers in turn: a process starts at the URL its process id picks
  // (so that a fleet spreads over the nodes and one sick node does not hold every process), and
  // after a lost connection starts at the one after the node lost.
  // Sets `out` on success; a failure carries MQRC_Q_MGR_NOT_AVAILABLE and what each broker
  // answered (never the password).
  static Status connect(const AmqpBinding& binding, std::unique_ptr<AmqpLink>& out);
  ~AmqpLink();
  AmqpLink(const AmqpLink&) = delete;
  AmqpLink& operator=(const AmqpLink&) = delete;

  bool broken() const;
  // Why the broker refused the last inquiry or the connection broke.
  std::string lastError() const;
  // The URL of the node this link is connected to (no password).
  const std::string& endpoint() const { return endpointText_; }
  // Has the process's next connection start at the node after this one.
  void preferNextNode() const;

  // Inquiry channel. Each returns MQRC_UNKNOWN_OBJECT_NAME for a queue the broker lacks.
  // What any node answers at once; for a quorum queue whose leader it cannot reach (no leader,
  // a partition, a hung node) that is 0 ready and 0 consumers, true or not.
  MQLONG inspect(const std::string& queue, std::int64_t& ready, std::uint32_t& consumers);
  // The queue's ready messages as its leader counts them now, or MQRC_RESOURCE_PROBLEM (the
  // connection stays usable) or MQRC_CONNECTION_BROKEN with lastError() saying why it is not
  // known; never a count that no leader gave.
  MQLONG knownDepth(const std::string& queue, std::int64_t& ready);
  // A durable quorum queue refusing publishes beyond maxDepth ready messages, its leader placed
  // on the node with the fewest leaders.
  MQLONG declare(const std::string& queue, std::int64_t maxDepth);
  MQLONG purge(const std::string& queue, std::int64_t& removed);
  MQLONG remove(const std::string& queue);

  // Data channel. A publish goes out at once (a node that takes no data for the call timeout,
  // its socket's buffer full, breaks the link: the send fails, never waits on); awaitConfirms waits
  // for the broker's answer to every publish so far: MQRC_Q_FULL when it refused one
  // (refusedQueues() says to which queues), MQRC_UNKNOWN_OBJECT_NAME when no queue took one.
  MQLONG publish(const std::string& queue, const amqp_basic_properties_t& properties,
                 std::span<const MQBYTE> body);
  MQLONG awaitConfirms();
  // The queues of the publishes refused since the last awaitConfirms began.
  std::set<std::string> refusedQueues() const;
  // The next message of a queue: one held back before, else one the consumer delivered (the
  // consumer starts on the first wait), else, when not waiting, a single basic.get if no
  // consumer has room for it. waitMs 0: no
  // wait; MQWI_UNLIMITED: forever.
  MQLONG fetch(const std::string& queue, long waitMs, AmqpDelivery& out, bool& got);
  // Keeps a fetched message for the next fetch of its queue (it did not fit the caller's buffer).
  void holdBack(const std::string& queue, AmqpDelivery delivery);
  MQLONG ack(const AmqpReceipt& receipt);
  // Acknowledges a unit of work's messages, with one acknowledgement where it can.
  MQLONG ackAll(const std::vector<AmqpReceipt>& receipts);
  // Returns the message to its queue; the broker counts it in x-delivery-count.
  MQLONG requeue(const AmqpReceipt& receipt);

 private:
  AmqpLink() = default;
  void keepAlive();
  class SendWatch;
  // Why a send failed: the deadline of the call timeout, or the library's status.
  std::string sendFailure(int status) const;
  MQLONG declareWith(const std::string& queue, std::int64_t maxDepth, bool balanced);
  MQLONG requeueLocked(const AmqpReceipt& receipt);
  MQLONG ackLocked(const AmqpReceipt& receipt);
  enum class Pumped { frame, timeout, failed };
  Pumped pump(const struct timeval* timeout);
  MQLONG check(amqp_channel_t channel, const char* what);
  MQLONG fail(const std::string& why);
  MQLONG ensureConsumer(const std::string& queue);
  MQLONG addConsumer(const std::string& queue, int prefetch);
  void settled(const AmqpReceipt& receipt);
  MQLONG basicGet(const std::string& queue, AmqpDelivery& out, bool& got);
  bool readContent(amqp_channel_t channel, AmqpDelivery* into);

  // Guards every member below and the connection; the owner holds it for each call, the keeper
  // thread only when it gets it at once.
  mutable std::mutex mutex_;
  std::mutex stopMutex_;
  std::condition_variable stopKeeper_;  // with stopMutex_
  bool stopping_ = false;               // guarded by stopMutex_
  std::thread keeper_;
  // The client library waits for room in the socket's buffer without end. While the owner sends,
  // this holds when the send began (steady clock, ns; 0: no send under way): the keeper shuts the
  // socket down once the node has taken no data for the call timeout, so the send fails.
  // Atomics: the keeper reads them without mutex_.
  std::atomic<std::int64_t> sendSince_{0};
  std::atomic<bool> sendTimedOut_{false};
  int socketFd_ = -1;  // set before the keeper starts, then constant

  amqp_connection_state_t conn_ = nullptr;
  std::string endpointText_;
  std::size_t endpointIndex_ = 0;
  std::size_t endpointCount_ = 1;
  bool broken_ = false;
  std::string lastError_;
  std::uint64_t nextPublish_ = 1;
  std::map<std::uint64_t, std::string> unconfirmed_;  // publish sequence number -> queue
  std::set<std::string> refusedQueues_;               // of publishes the broker nacked
  bool returned_ = false;                             // a publish reached no queue
  // Queue -> how many unacknowledged deliveries its consumers may have in all (a queue's
  // consumers are on the data channel, so their deliveries come in the queue's order).
  std::map<std::string, int, std::less<>> window_;
  std::map<std::string, std::string> consumerQueue_;  // consumer tag -> queue
  unsigned consumersStarted_ = 0;
  // Consumer deliveries given to the caller and not yet acknowledged or returned, and how many
  // a queue has: they fill its consumer's window.
  std::map<std::uint64_t, std::string> handedOut_;
  std::map<std::string, std::size_t, std::less<>> heldOf_;
  std::map<std::string, std::deque<AmqpDelivery>, std::less<>> delivered_;
};

}  // namespace tamrisk::queue

#endif
