// Administration of queue managers bound to a RabbitMQ broker, for tamrisk-qm: the same
// operations as the embedded store's (queue/embedded/store.h), each failing with a sentence for
// the user that never shows a password.
#ifndef TAMRISK_QUEUE_AMQP_ADMIN_H
#define TAMRISK_QUEUE_AMQP_ADMIN_H

#include <cstdint>
#include <string>
#include <vector>

#include "queue/backend.h"
#include "queue/status.h"

namespace tamrisk::queue {

// Binds the manager to the brokers (tried in turn) and declares its dead-letter queue there.
Status createAmqpManager(const std::string& name, const std::vector<std::string>& urls);
// Deletes the manager's queues on the broker and its binding; refused while a queue has
// consumers.
Status deleteAmqpManager(const std::string& name);
// Declares a durable quorum queue (or records the settings of one that the broker already has
// with the same limit, as when binding a second machine) and records its settings.
Status defineAmqpQueue(const std::string& manager, const QueueInfo& queue);
// The queues defined for the manager, with the count of ready messages that each queue's leader
// gives as depth (-1 when the broker lacks the queue). A depth that no node can tell (no leader,
// the leader's node unreachable or hung: each node is asked once, each within the call timeout)
// fails the listing with the reason, rather than show a guess.
Status listAmqpQueues(const std::string& manager, std::vector<QueueInfo>& out);
// One queue's depth, likewise.
Status amqpQueueDepth(const std::string& manager, const std::string& queue, std::int64_t& depth);
Status purgeAmqpQueue(const std::string& manager, const std::string& queue, std::int64_t* removed);

}  // namespace tamrisk::queue

#endif
