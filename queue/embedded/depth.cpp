/*
 * Sums one write's message changes per queue in memory, then adds each net sum to that queue's
 * counter row, or adjusts one row directly by queue name.
 */
#include "queue/embedded/depth.h"

#include <algorithm>

namespace tamrisk::queue::embedded {

void DepthChanges::add(std::int64_t messageId, std::int64_t n) {
  if (n == 0) return;
  const std::int64_t counter = counterOf(messageId);
  // (A write touches one or two queues: a list beats a map.)
  auto it = std::find_if(changes_.begin(), changes_.end(),
                         [&](const auto& c) { return c.first == counter; });
  if (it != changes_.end()) {
    // Adding 3 and then -1 for one queue leaves a single entry of 2.
    it->second += n;
  } else {
    changes_.emplace_back(counter, n);
  }
}

int DepthChanges::apply(Stmt& update) {
  int rc = SQLITE_DONE;
  for (const auto& [counter, n] : changes_) {
    if (n == 0) continue;  // as many removed as added
    rc = update.fresh().bind(1, counter).bind(2, n).run();
    // Counters updated before the failure stay changed until the caller rolls back.
    if (rc != SQLITE_DONE) break;
  }
  changes_.clear();
  return rc;
}

int adjustDepth(Db& db, const std::string& queue, std::int64_t n) {
  if (n == 0) return SQLITE_DONE;
  Stmt s;
  // An unknown name makes the subquery NULL, so no row matches and the update still ends in
  // SQLITE_DONE.
  int rc = s.prepare(db.db,
                     "UPDATE messages SET depth = depth + ?2 WHERE id ="
                     " (SELECT qid << 47 FROM queues WHERE name = ?1) AND state = 3");
  return rc != SQLITE_OK ? rc : s.bind(1, queue).bind(2, n).run();
}

}  // namespace tamrisk::queue::embedded
