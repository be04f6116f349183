// Administration of the embedded store: queue managers (one database file each) and their
// local queues. Used by `tamrisk-qm`; applications use the queuing calls instead.
#ifndef TAMRISK_QUEUE_STORE_H
#define TAMRISK_QUEUE_STORE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "queue/admin.h"
#include "queue/backend.h"
#include "queue/status.h"

namespace tamrisk::queue {

enum class Durability { normal, full };

// Each fails with a sentence for the user and, where a queuing call would fail too, its reason
// code: MQRC_Q_MGR_NAME_ERROR for a manager that does not exist, MQRC_UNKNOWN_OBJECT_NAME for a
// queue, the store's own reason for a read or write that failed.
Status createManager(const std::string& name, Durability durability);
// Refuses while a live connection uses the manager. With `force`, a manager whose database
// cannot be opened (damaged) is removed too, unless a live process still holds a connection.
Status deleteManager(const std::string& name, bool force = false);
Status defineQueue(const std::string& manager, const QueueInfo& queue);
Status listQueues(const std::string& manager, std::vector<QueueInfo>& out);
// Removes the messages that no unit of work holds; *removed receives how many.
Status purgeQueue(const std::string& manager, const std::string& queue, std::int64_t* removed);
// Checks the database's integrity and each queue's depth against its messages; what is wrong
// goes to `problems` (empty when all is well). Fails only when the check cannot run.
Status checkManager(const std::string& manager, std::vector<std::string>& problems);

// The store fills the admin interface's records.
using QueueStatus = QueueState;
using ManagerStatus = ManagerState;
using QueueChanges = QueueAlteration;
using ManagerSummary = ManagerListing;

Status managerStatus(const std::string& manager, ManagerStatus& out);

// The max depth holds for every put from now on; the other settings for handles opened later.
Status alterQueue(const std::string& manager, const std::string& queue,
                  const QueueChanges& changes);

// Refused for the dead-letter queue, a queue another names as its backout queue, a queue with
// open handles or with messages held by units of work; a queue with messages only with `force`,
// which removes them with it (*removed receives how many).
Status deleteQueue(const std::string& manager, const std::string& queue, bool force,
                   std::int64_t* removed);

// Every queue manager in the data directory, by name.
Status listManagers(std::vector<ManagerSummary>& out);

// When the calling thread's latest failed queuing call (or store function) gave up waiting for
// a lock that another process held, a sentence that says so: how long, for which lock, of
// `manager`; empty otherwise.
std::string lockTimeoutText(const std::string& manager);

// How long a call waits for a lock that another process holds before it fails (default 10 s or
// $TAMRISK_QUEUE_LOCK_TIMEOUT seconds); for this process.
void setLockTimeout(double seconds);

}  // namespace tamrisk::queue

#endif
