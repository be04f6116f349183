// The store's layout: what this version's code expects of a manager's database, recorded in it,
// and the upgrade of databases made by earlier versions. Internal to the queuing library.
#ifndef TAMRISK_QUEUE_STORE_LAYOUT_H
#define TAMRISK_QUEUE_STORE_LAYOUT_H

#include <string>

#include "queue/embedded/store_db.h"

namespace tamrisk::queue::embedded {

// Layout 2 keeps each queue's depth in the code that writes its messages (depth.h); earlier
// ones kept it with per-row triggers, which this layout must not have (every message would
// count twice), and earlier versions' code relies on (without them their writes would count
// nothing). So an earlier version must never write a store of this layout: it keeps the
// manager's name under the key kNameKey, where earlier layouts had "name", and earlier versions
// refuse a database whose "name" is not the manager's. Its rows also hold their descriptors
// packed (stored_descriptor.h), which earlier versions would take for damage. (Processes of two
// layouts at once are refused by the lock table's header, which carries the layout too.)
inline constexpr int kStoreLayout = 2;
inline constexpr const char* kNameKey = "manager";

// The settings a new database of this layout starts with (inside the caller's transaction,
// after the schema); SQLITE_DONE or the failure.
int recordLayout(Db& db, const std::string& manager);

// What `checkManager` found.
enum class LayoutCheck { current, newer, failed };

// Whether `db` is the database of manager `name` in this layout, bringing one of an earlier
// layout to it first, in one transaction of its own (the depth triggers dropped, the manager's
// name moved to its key). A database already of this layout costs two reads; one of a newer
// layout is left as it is (`newer`: not to be used); `failed` when the name is not `name`, or
// with `db`'s error when the upgrade could not be written.
LayoutCheck checkManager(Db& db, const std::string& name);

}  // namespace tamrisk::queue::embedded

#endif
