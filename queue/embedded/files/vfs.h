// The file layer under the store's databases: SQLite's own, with two changes that save system
// calls on every transaction.
// - The locks on a database's shared memory (several per transaction) live in a lock table
//   (`LockTable`, file `<database>-locks`) instead of being file locks.
// - A transaction's log frames (each a header and a page, which SQLite writes one after the
//   other) reach the log file in one write, with the commit's frame.
// - SQLite's shared memory (its index of the log) is the lock table's shared-memory object
//   rather than a `-shm` file in the data directory, where damage to it lost committed data.
// Every process that opens a store database must use this layer: a program that opened one with
// SQLite's default layer would not see the others' locks.
#ifndef TAMRISK_QUEUE_VFS_H
#define TAMRISK_QUEUE_VFS_H

namespace tamrisk::queue {

// The layer's name for sqlite3_open_v2, registered on the first call; null when SQLite offers no
// default layer to build on.
const char* storeVfs();

// Why the layer last failed a call of SQLite's on this thread, cleared by reading it.
enum class StoreFault {
  none,
  connectionLimit,  // every place of the lock table is taken
  lockHeld,         // another connection holds a lock in the way (`lockWaitedFor` says which)
  stalled,          // the lock table's mutex stayed held (by a stopped process)
  damaged,          // the lock table or shared memory file was removed, replaced or overwritten
};
StoreFault takeStoreFault();

// What the calling thread last waited for in vain ("the write lock", "the lock table"...), for
// messages; kept until the next such wait.
const char* lockWaitedFor();

// Hands a failure seen on another thread (a group commit's leader ran this thread's write) to
// the calling thread, as if its own call had met it.
void restoreStoreFault(StoreFault fault, const char* waited);

// How long a call waits for a lock that another process holds (a stopped one, say) before it
// fails: $TAMRISK_QUEUE_LOCK_TIMEOUT seconds when set, else kDefaultLockWaitMs; a program may
// choose its own. SQLite's waits (its busy handler) and the lock table's are both held to it.
inline constexpr long kDefaultLockWaitMs = 10'000;
long lockWaitLimitMs();
void setLockWaitLimitMs(long ms);

// Suffix of a database's lock table file.
inline constexpr const char* kLockTableSuffix = "-locks";

}  // namespace tamrisk::queue

#endif
