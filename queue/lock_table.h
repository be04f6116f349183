// Reader/writer locks shared by every process that uses one database, kept in a small mapped
// file and taken without a system call. The store's databases take several such locks per
// transaction; as file locks each cost a trip into the kernel.
//
// A lock's holder is a place in the table. Its process keeps a file lock on a byte of its own
// for as long as it holds the place, so when a process dies the system drops that byte lock and
// the others can tell its places from live ones: a place in the way is checked (at most once a
// millisecond) and freed, with its locks, once its process is gone. The table is cleared when
// the first process attaches to it after all others have left.
#ifndef TAMRISK_QUEUE_LOCK_TABLE_H
#define TAMRISK_QUEUE_LOCK_TABLE_H

#include <sys/types.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>

namespace tamrisk::queue {

class LockTable {
 public:
  static constexpr int kLocks = 8;     // lock numbers 0 to 7
  static constexpr int kPlaces = 512;  // holders at once, across all processes

  // This process's table in the file at `path`, created when missing; shared by every caller in
  // the process. Null (with errno set) when the file cannot be opened, mapped or locked.
  static std::shared_ptr<LockTable> attach(const std::string& path);

  ~LockTable();
  LockTable(const LockTable&) = delete;
  LockTable& operator=(const LockTable&) = delete;

  // A new holder's place; -1 when every place belongs to a live holder.
  int join();
  // Gives the place up, with any locks it holds.
  void leave(int place);

  // Takes locks `first` to `first + count - 1` for `place`, shared or exclusive. False when a
  // lock of another holder is in the way (an exclusive one, or any for an exclusive request).
  bool lock(int place, int first, int count, bool exclusive);
  void unlock(int place, int first, int count, bool exclusive);

  struct Layout;

 private:
  LockTable() = default;
  // Frees the places in the way of `mask` whose processes are gone; true if any was freed.
  bool reapBlockers(int place, std::uint8_t mask, bool exclusive);
  bool alive(int place) const;

  int fd_ = -1;
  Layout* layout_ = nullptr;
  pid_t pid_ = 0;               // the process that attached; a forked child attaches anew
  std::bitset<kPlaces> owned_;  // places this process holds (guarded by the table's mutex)
  std::atomic<std::int64_t> lastProbeNs_{0};
};

}  // namespace tamrisk::queue

#endif
