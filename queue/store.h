// Administration of the embedded store: queue managers (one database file each) and their
// local queues. Used by `tamrisk-qm`; applications use the queuing calls instead.
#ifndef TAMRISK_QUEUE_STORE_H
#define TAMRISK_QUEUE_STORE_H

#include <cstdint>
#include <string>
#include <vector>

#include "queue/backend.h"

namespace tamrisk::queue {

// Every queue manager gets this queue at creation and reports it as its dead-letter queue.
inline constexpr const char* kDeadLetterQueue = "TAMRISK.DEAD.LETTER.Q";

// Defaults of a newly defined queue.
inline constexpr std::int64_t kDefaultMaxDepth = 5000;
inline constexpr std::int64_t kDefaultMaxLength = 4 * 1024 * 1024;
// The largest message any queue may accept.
inline constexpr std::int64_t kManagerMaxLength = 100 * 1024 * 1024;

enum class Durability { normal, full };

// Each returns an empty string on success, else a message for the user.
std::string createManager(const std::string& name, Durability durability);
// Refuses while a live connection uses the manager. With `force`, a manager whose database
// cannot be opened (damaged) is removed too, unless a live process still holds a connection.
std::string deleteManager(const std::string& name, bool force = false);
std::string defineQueue(const std::string& manager, const QueueInfo& queue);
std::string listQueues(const std::string& manager, std::vector<QueueInfo>& out);
// Removes the messages that no unit of work holds; *removed receives how many.
std::string purgeQueue(const std::string& manager, const std::string& queue, std::int64_t* removed);
// Checks the database's integrity and each queue's depth against its messages; what is wrong
// goes to `problems` (empty when all is well). Fails only when the check cannot run.
std::string checkManager(const std::string& manager, std::vector<std::string>& problems);

}  // namespace tamrisk::queue

#endif
