// Queue depths: each queue's counter row (row id `qid << 47`, column `depth`) is kept by the code
// that adds or removes its messages, inside the same transaction, from the rows each statement
// really changed. One update a queue per write, where per-row triggers ran a program for every
// message. Internal to the queuing library.
#ifndef TAMRISK_QUEUE_DEPTH_H
#define TAMRISK_QUEUE_DEPTH_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "queue/embedded/store_db.h"

namespace tamrisk::queue::embedded {

// The row id of the depth counter of the queue a message's row id belongs to.
inline constexpr std::int64_t counterOf(std::int64_t messageId) { return (messageId >> 47) << 47; }

inline constexpr const char* kAdjustDepthSql =
    "UPDATE messages SET depth = depth + ?2 WHERE id = ?1 AND state = 3";

// What one write changed in each queue's depth, applied by the same write before it ends.
class DepthChanges {
 public:
  // `n` messages added (negative: removed) to the queue of row id `messageId`.
  void add(std::int64_t messageId, std::int64_t n);
  // Updates each counter that changed, once, with `update` (kAdjustDepthSql prepared on the
  // write's connection); SQLITE_DONE or the failure. Emptied either way.
  int apply(Stmt& update);
  bool empty() const { return changes_.empty(); }

 private:
  std::vector<std::pair<std::int64_t, std::int64_t>> changes_;  // counter id, change
};

// Adds `n` to queue `queue`'s depth, inside the caller's transaction; SQLITE_DONE or the failure.
int adjustDepth(Db& db, const std::string& queue, std::int64_t n);

}  // namespace tamrisk::queue::embedded

#endif
