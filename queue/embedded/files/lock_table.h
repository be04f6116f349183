// Reader/writer locks shared by every process that uses one database, kept in a small mapped
// file and taken without a system call. The store's databases take several such locks per
// transaction; as file locks each cost a trip into the kernel.
//
// Cross-process invariants (checked by assertions in debug and sanitizer builds):
// 1. Every byte lock here is an OFD lock: only its own descriptor lets it go, never a close() of
//    another descriptor of the file elsewhere in the process.
// 2. While any process is attached, each holds the database file's attached byte shared; the
//    table (and the index) are set up only by a process that holds it exclusively, alone.
// 3. The table's generation is set once by the process that sets it up and never changes while
//    any process is attached; a process that finds another generation than it attached to
//    uses the table no more (it is "damaged" to it).
// 4. A place is used by one holder, and its process holds the place's byte exclusively for as
//    long as it holds the place. A place's lock bits change only by its holder (set under the
//    mutex) or, once its byte is free, by whoever frees it.
// 5. No two places hold an exclusive lock, or an exclusive and a shared lock, on one lock
//    number at once.
// 6. The log's index lives in /dev/shm under a random name recorded in the table: made with
//    O_EXCL by the process that sets the table up, opened by the others only after checking it is
//    a regular file of this user that no one else may use.
// 7. Every attached process holds the `-shm` file's lock bytes (those of SQLite's own layer)
//    shared, so that a program using SQLite's default layer cannot write, recover or checkpoint
//    a live store.
//
// A holder is a place in the table. Its process keeps a file lock on a byte of its own for as
// long as it holds the place, so when a process dies the system drops that byte lock and the
// others can tell its places from live ones: a place in the way is checked (at most once a
// millisecond) and freed, with its locks, once its process is gone. The table is cleared when
// the first process attaches to it after all others have left; which process is first is told by
// a byte lock on the database file itself (which cannot be removed without losing the data), so
// a table file deleted or replaced while in use is never taken for a fresh one.
//
// The file is not trusted: a table whose file was removed, replaced, cut short, overwritten (its
// header no longer matches) or set up afresh (another generation) is "damaged": its process stops
// using it, fails the calls that needed it, and attaches anew once every process has let go of
// the old one. Every wait is bounded and measured on the monotonic clock: a holder of the table's
// mutex that stops (SIGSTOP, a debugger) makes the others report "stalled" after `kMutexWaitMs`,
// not wait for ever; a thread that found the mutex stalled then waits only `kStalledWaitMs` at
// each new try until it gets it again, so that SQLite's own retries add up to little more than
// the caller's limit (`stalledMs`).
#ifndef TAMRISK_QUEUE_LOCK_TABLE_H
#define TAMRISK_QUEUE_LOCK_TABLE_H

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "queue/embedded/files/table_mutex.h"
#include "queue/thread_annotations.h"

namespace tamrisk::queue {

class LockTable {
 public:
  static constexpr int kLocks = 8;     // lock numbers 0 to 7
  static constexpr int kPlaces = 512;  // holders at once, across all processes
  static constexpr int kMutexWaitMs = 1000;
  static constexpr int kStalledWaitMs = 10;
  // Where the table's mutex lies in its file (tests hold it there to stand in for a stopped
  // holder).
  static constexpr std::size_t kMutexOffset = 8;
  // Room for the index's name in the table, its end included.
  static constexpr std::size_t kIndexNameSize = 48;

  // What join and lock answer besides a place or success.
  static constexpr int kFull = -1;     // every place belongs to a live holder
  static constexpr int kBusy = -2;     // the table's mutex stayed held for kMutexWaitMs
  static constexpr int kDamaged = -3;  // the file is no longer the table in use
  static constexpr int kStalled = -4;  // the table's mutex (or its setting up) stayed held

  // This process's table in the file at `path`, for the database at `database`, created when
  // missing; shared by every caller in the process. Null (with errno set: EBUSY while another
  // process sets the table up, a stall as for the mutex; ESTALE when the file at `path` is not the
  // table the database's other users share) when the file cannot be opened, mapped or locked.
  // A table found gone as its last user left is tried again, after random pauses, for up to 2 s.
  static std::shared_ptr<LockTable> attach(const std::string& path, const std::string& database);

  ~LockTable();
  LockTable(const LockTable&) = delete;
  LockTable& operator=(const LockTable&) = delete;

  // How long the calling thread has found the table's mutex held by another process without a
  // break (milliseconds; 0 when it last got it).
  static std::int64_t stalledMs();

  // A new holder's place; kFull, kStalled or kDamaged otherwise.
  int join();
  // Gives the place up, with any locks it holds.
  void leave(int place);

  // Takes locks `first` to `first + count - 1` for `place`, shared or exclusive: 0 when taken,
  // kBusy when a lock of another holder is in the way (an exclusive one, or any for an
  // exclusive request), kStalled when the mutex stayed held, kDamaged.
  int lock(int place, int first, int count, bool exclusive);
  // Waits for the mutex at most kMutexWaitMs (kStalledWaitMs when stalled), then releases
  // without it.
  void unlock(int place, int first, int count, bool exclusive);

  // True once the file was found removed, replaced, cut short or overwritten (checked at most
  // every 100 ms besides the header's check on every use).
  bool damaged();
  // The shared-memory object holding SQLite's index of the database's log, shared by every
  // attached process. It lives outside the data directory, so that damage to the store's files
  // cannot take committed frames out of the index; it is made empty by the first process to
  // attach (SQLite then rebuilds it from the log) and removed by the last to leave. Its name is
  // random and recorded in the table; objects left by processes that were killed are removed by
  // the next process to set the table up.
  int indexFd() const { return indexFd_; }
  const std::string& indexName() const { return indexName_; }
  // Raised when a guarded mapping of this database's files was cut short.
  std::atomic<bool>* damageFlag() { return &damaged_; }

  // A holder's place. Its lock bits are changed by its holder alone (set with the mutex held,
  // cleared with or without it), read and written whole; `used` and a place as a whole change
  // only with the mutex held.
  struct Place {
    std::uint8_t used;
    std::uint8_t shared;     // bit n: shared lock n held
    std::uint8_t exclusive;  // bit n: exclusive lock n held
  };
  // The table as it lies in its file, mapped by every attached process.
  struct Layout {
    std::uint64_t magic;
    TableMutex mutex;  // robust and shared between processes: a holder's death frees it
    std::int32_t highWater GUARDED_BY(mutex);  // places at and above this are unused
    // Drawn at random by the process that sets the table up, never changed after: a process that
    // finds another value than it attached to knows the table was set up afresh under it.
    std::uint64_t generation;
    // The shared-memory object of the log's index: a random name no other user can guess, kept
    // here, in the private data directory. Written by the setting-up process only.
    char indexName[kIndexNameSize];
    Place places[kPlaces] GUARDED_BY(mutex);
  };

 private:
  LockTable() = default;
  static std::shared_ptr<LockTable> attachOnce(const std::string& path,
                                               const std::string& database);
  // Frees the places in the way of `mask` whose processes are gone; true if any was freed.
  bool reapBlockers(int place, std::uint8_t mask, bool exclusive) REQUIRES(layout_->mutex);
  bool alive(int place) const;
  // Whether no exclusive lock shares its number with another lock (checked with the mutex held,
  // in debug and sanitizer builds).
  bool exclusiveAlone() const REQUIRES(layout_->mutex);
  // Places at and above this are unused (kPlaces when the stored value makes no sense).
  int highWater() const REQUIRES(layout_->mutex);
  // A place this process holds: its holder changes its lock bits without the mutex (each
  // atomically), so the analysis does not ask for it here.
  Place& ownPlace(int place) const NO_THREAD_SAFETY_ANALYSIS;

  int fd_ = -1;
  int indexFd_ = -1;
  std::string indexName_;
  int databaseFd_ = -1;  // the process's descriptors (see lock_table.cpp), never closed here
  int shmFd_ = -1;
  std::uint64_t generation_ = 0;  // the table's generation when this process attached
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::atomic<bool> damaged_{false};
  std::atomic<std::int64_t> lastCheckNs_{0};
  Layout* layout_ = nullptr;
  pid_t pid_ = 0;  // the process that attached; a forked child attaches anew
  // Places this process holds. Threads join and leave places of one word at once, some without
  // the table's mutex (leave, and any call on a damaged table), so each word changes atomically.
  class OwnedPlaces {
   public:
    bool test(int place) const {
      return (words_[place / 64].load(std::memory_order_acquire) >> (place % 64)) & 1;
    }
    void set(int place) { words_[place / 64].fetch_or(bit(place), std::memory_order_acq_rel); }
    void reset(int place) { words_[place / 64].fetch_and(~bit(place), std::memory_order_acq_rel); }

   private:
    static std::uint64_t bit(int place) { return std::uint64_t{1} << (place % 64); }
    std::array<std::atomic<std::uint64_t>, kPlaces / 64> words_{};
  };
  OwnedPlaces owned_;
  std::atomic<std::int64_t> lastProbeNs_{0};
};

}  // namespace tamrisk::queue

#endif
