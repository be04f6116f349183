// What the embedded store can tell of a queue manager in use: per queue its depth, the messages
// units of work hold, the handles open on it and how long its oldest message has waited.
#include <sqlite3.h>

#include <cstring>
#include <ctime>
#include <map>
#include <utility>

#include "queue/embedded/store.h"
#include "queue/embedded/store_db.h"
#include "queue/embedded/stored_descriptor.h"

namespace tamrisk::queue {

namespace {

using namespace embedded;

// A stored descriptor's put time (UTC, to the hundredth), in milliseconds since 1970; -1 when
// the descriptor is not one or its time does not read.
std::int64_t putTimeMs(const void* blob, int size) {
  MQMD md;
  if (size < 0 || !unpackDescriptor(blob, static_cast<std::size_t>(size), md)) return -1;
  int f[7];
  const int width[7] = {4, 2, 2, 2, 2, 2, 2};
  char text[16];
  std::memcpy(text, md.PutDate, 8);
  std::memcpy(text + 8, md.PutTime, 8);
  const char* p = text;
  for (int i = 0; i < 7; ++i) {
    f[i] = 0;
    for (int k = 0; k < width[i]; ++k, ++p) {
      if (*p < '0' || *p > '9') return -1;
      f[i] = f[i] * 10 + (*p - '0');
    }
  }
  std::tm utc{};
  utc.tm_year = f[0] - 1900;
  utc.tm_mon = f[1] - 1;
  utc.tm_mday = f[2];
  utc.tm_hour = f[3];
  utc.tm_min = f[4];
  utc.tm_sec = f[5];
  return static_cast<std::int64_t>(timegm(&utc)) * 1000 + f[6] * 10;
}

// Messages sit in priority bands in arrival order, so the oldest is the first of some band:
// ten look-ups rather than a scan of the queue.
std::int64_t oldestPutMs(Stmt& first, std::int64_t qid) {
  std::int64_t oldest = -1;
  for (std::int64_t band = 0; band < 10; ++band) {
    std::int64_t lo = (qid << 47) | (band << 43);
    first.fresh().bind(1, lo);
    if (first.step() == SQLITE_ROW) {
      std::int64_t t =
          putTimeMs(sqlite3_column_blob(first.get(), 0), sqlite3_column_bytes(first.get(), 0));
      if (t >= 0 && (oldest < 0 || t < oldest)) oldest = t;
    }
  }
  first.fresh();
  return oldest;
}

}  // namespace

Status managerStatus(const std::string& manager, ManagerStatus& out) {
  Paths paths;
  Db db;
  if (Status s = openManager(manager, paths, db); !s.ok()) return s;
  ensureHandlesTable(db);
  out.connections = liveConnections(db, paths);  // reaps the dead first
  // One read transaction: the figures agree with each other.
  if (db.exec("BEGIN") != SQLITE_OK) return Status::failed(db.error());
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> handles;
  {
    Stmt h;
    if (h.prepare(db.db, "SELECT queue, sum(input), sum(output) FROM handles GROUP BY queue") ==
        SQLITE_OK) {
      while (h.step() == SQLITE_ROW) handles[h.colText(0)] = {h.col64(1), h.col64(2)};
    }
  }
  Stmt q;
  Stmt held;
  Stmt first;
  if (q.prepare(db.db,
                "SELECT name, qid, c.depth FROM queues JOIN messages c ON c.id = qid << 47"
                " ORDER BY name") != SQLITE_OK ||
      held.prepare(db.db,
                   "SELECT count(*) FROM messages WHERE id BETWEEN (?1 << 47) + 1 AND"
                   " (?1 << 47) + 140737488355327 AND state = 2") != SQLITE_OK ||
      first.prepare(db.db,
                    "SELECT md FROM messages WHERE id > ?1 AND id < ?1 + 8796093022208"
                    " ORDER BY id LIMIT 1") != SQLITE_OK) {
    Status failure = Status::failed(db.error());
    db.exec("ROLLBACK");
    return failure;
  }
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    QueueStatus& s = out.queues.emplace_back();
    s.name = q.colText(0);
    std::int64_t qid = q.col64(1);
    s.depth = q.col64(2);
    if (held.fresh().bind(1, qid).step() == SQLITE_ROW) s.held = held.col64(0);
    held.fresh();
    if (auto it = handles.find(s.name); it != handles.end()) {
      s.inputHandles = it->second.first;
      s.outputHandles = it->second.second;
    }
    s.oldestPutMs = s.depth > 0 ? oldestPutMs(first, qid) : -1;
  }
  Status result = rc == SQLITE_DONE ? Status() : Status::failed(db.error());
  db.exec("COMMIT");
  return result;
}

}  // namespace tamrisk::queue
