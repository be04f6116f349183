// The queue definitions of a manager bound to a broker, kept in the data directory: the broker
// keeps max depth itself (as its queue length limit), but cannot report a queue's settings back
// over AMQP 0-9-1, so max length, backout queue and threshold, default priority and persistence
// live here, one line a queue, where MQOPEN and MQINQ (and so the flow host) read them.
#ifndef TAMRISK_QUEUE_AMQP_QUEUE_SETTINGS_H
#define TAMRISK_QUEUE_AMQP_QUEUE_SETTINGS_H

#include <string>
#include <vector>

#include "queue/backend.h"
#include "queue/status.h"

namespace tamrisk::queue {

// Every queue defined for the manager, in name order. Fails with a sentence for the user.
Status loadQueueSettings(const std::string& manager, std::vector<QueueInfo>& out);
// Sets found; fills out when found.
Status findQueueSettings(const std::string& manager, const std::string& queue, QueueInfo& out,
                         bool& found);
// Adds a queue; refuses a name already defined.
Status addQueueSettings(const std::string& manager, const QueueInfo& queue);

}  // namespace tamrisk::queue

#endif
