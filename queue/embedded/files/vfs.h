// The file layer under the store's databases: SQLite's own, with four changes.
// - The locks on a database's shared memory (several per transaction) live in a lock table
//   (`LockTable`, file `<database>-locks`) instead of being file locks: no system call each.
// - A transaction's log frames (each a header and a page, which SQLite writes one after the
//   other) reach the log file in one write, with the commit's frame.
// - SQLite's shared memory (its index of the log) is the lock table's shared-memory object
//   rather than a `-shm` file in the data directory, where damage to it lost committed data.
// - The database file's own locks are OFD locks on a descriptor of each connection's own.
//
// Cross-process invariants (checked by assertions in debug and sanitizer builds, with the lock
// table's own, listed in lock_table.h):
// 1. No lock of the layer is dropped by a close() of another descriptor of the same file
//    anywhere in the process: every byte lock is an OFD lock.
// 2. The database file's locks follow the byte protocol of SQLite's default layer (pending,
//    reserved, shared range), so that a program using that layer sees them.
// 3. Log frames are collected and written only while the connection holds the log's write lock
//    (lock 0 of the shared memory, exclusive), and all of them reach the file before it lets
//    go of it: another connection reads only frames of committed transactions.
// 4. A connection uses the shared memory only while it holds a place in the lock table; the
//    index it maps is the one the table records.
// Every process that opens a store database must use this layer. A program that opens a live one
// with SQLite's default layer (the sqlite3 tool, say) finds the `-shm` file's lock bytes held by
// the store's processes and can neither recover, write nor checkpoint the log: it fails.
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
