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
// refuse a database whose "name" is not the manager's. (Processes of two layouts at once are
// refused by the lock table's header, which carries the layout too.)
inline constexpr int kStoreLayout = 2;
inline constexpr const char* kNameKey = "manager";

// The settings a new database of this layout starts with (inside the caller's transaction,
// after the schema); SQLITE_DONE or the failure.
int recordLayout(Db& db, const std::string& manager);

// The manager's name recorded in `db`, under either layout's key; "" when none can be read.
std::string managerNameIn(Db& db);

// What `upgradeLayout` found.
enum class LayoutCheck { current, newer, failed };

// Brings a database of an earlier layout to this one, in one transaction of its own: drops the
// depth triggers and moves the manager's name to its key. A database already of this layout
// costs one read; one of a newer layout is left as it is (`newer`: not to be used); `failed`
// with `db`'s error when the upgrade could not be written.
LayoutCheck upgradeLayout(Db& db);

}  // namespace tamrisk::queue::embedded

#endif
