// Administration of the embedded store: one SQLite database per queue manager, in WAL mode so
// that readers never wait for the writer.
#include "queue/embedded/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "queue/embedded/depth.h"
#include "queue/embedded/notify.h"
#include "queue/embedded/store_db.h"
#include "queue/embedded/store_layout.h"
#include "queue/names.h"
#include "queue/private_files.h"

namespace tamrisk::queue {

namespace {

using namespace embedded;

// Adds a queue and its depth counter, inside the caller's transaction. SQLITE_DONE on success,
// SQLITE_FULL when every queue number is taken.
int insertQueue(Db& db, const QueueInfo& queue) {
  // The new number is one past the highest in use, so with 1, 2 and 5 taken the next is 6. On an
  // empty table the aggregate still yields one row, and coalesce turns its null into 0, so the
  // first queue gets 1. Once the highest number reaches kMaxQueues, HAVING drops that row and
  // nothing is inserted.
  Stmt q;
  int rc = q.prepare(db.db,
                     "INSERT INTO queues(name, qid, max_depth, max_length, backout_queue,"
                     " backout_threshold, def_priority, def_persistence)"
                     " SELECT ?1, coalesce(max(qid), 0) + 1, ?2, ?3, ?4, ?5, ?6, ?7 FROM queues"
                     " HAVING coalesce(max(qid), 0) < ?8");
  if (rc != SQLITE_OK) return rc;
  rc = q.bind(1, queue.name)
           .bind(2, queue.maxDepth)
           .bind(3, queue.maxLength)
           .bind(4, queue.backoutQueue)
           .bind(5, queue.backoutThreshold)
           .bind(6, queue.defPriority)
           .bind(7, queue.defPersistence)
           .bind(8, kMaxQueues)
           .run();
  if (rc != SQLITE_DONE) return rc;
  // An INSERT whose HAVING drops the row still ends in SQLITE_DONE, so only the count of changed
  // rows shows that no number was left.
  if (sqlite3_changes(db.db) == 0) return SQLITE_FULL;
  // Each queue owns a block of 2^47 message ids starting at its number shifted left by 47. The
  // first id of the block is the depth counter, marked state 3, and the messages follow it. For
  // queue 1 the counter is 140737488355328 and messages run to 281474976710655, one below queue
  // 2's counter.
  Stmt c;
  rc = c.prepare(db.db,
                 "INSERT INTO messages(id, priority, state, msg_id, correl_id, md, body, depth)"
                 " SELECT qid << 47, 0, 3, x'', x'', x'', x'', 0 FROM queues WHERE name = ?1");
  return rc != SQLITE_OK ? rc : c.bind(1, queue.name).run();
}

// SQLite's own text of `db`'s latest failure.
Status sqliteError(Db& db) { return Status::failed(db.error()); }

// Runs `body` in a write transaction taken from the start (a read transaction that turned into a
// write would fail at once when another process wrote meanwhile, where this one waits for the
// lock like any write). Commits when `body` succeeds, else rolls back; returns the failure.
template <class Body>
Status inWriteTransaction(Db& db, Body body) {
  if (db.exec("BEGIN IMMEDIATE") != SQLITE_OK) return storeFailure(db);
  // The statements that `body` declares go out of scope when it returns, before the COMMIT.
  Status result = body();
  if (result.ok() && db.exec("COMMIT") != SQLITE_OK) result = storeFailure(db);
  // SQLite ends the transaction by itself after some errors, such as a full disk, and a ROLLBACK
  // would then fail. A COMMIT that failed because the database was busy leaves it open, so it must
  // be ended here. The failure is already in `result` and is not replaced.
  if (!result.ok() && !sqlite3_get_autocommit(db.db)) db.exec("ROLLBACK");
  return result;
}

// The settings define and alter share, checked before the database is touched.
Status settingsProblem(const QueueInfo& queue) {
  // An empty name means no backout queue. Only the form of the name is checked here, not whether
  // such a queue exists.
  if (!queue.backoutQueue.empty() && !validName(queue.backoutQueue)) {
    return Status::failed("invalid backout queue name '" + queue.backoutQueue + "'");
  }
  if (queue.maxDepth < 1 || queue.maxDepth > 999999999) {
    return Status::failed("max depth must be between 1 and 999999999");
  }
  if (queue.maxLength < 0 || queue.maxLength > kManagerMaxLength) {
    return Status::failed("max length must be between 0 and " + std::to_string(kManagerMaxLength));
  }
  if (queue.backoutThreshold < 0 || queue.backoutThreshold > 999999999) {
    return Status::failed("backout threshold must be between 0 and 999999999");
  }
  return {};
}

Status noQueue(const std::string& queue, const std::string& manager) {
  return Status::failed(MQRC_UNKNOWN_OBJECT_NAME,
                        "queue '" + queue + "' does not exist on queue manager '" + manager + "'");
}

// The first column of a query's first row about queue ?1 (0 when it has none); -1 on failure.
std::int64_t countFor(Db& db, const char* sql, const std::string& queue) {
  // The failure value is below any count, so callers must test for it before they compare with 0.
  Stmt s;
  if (s.prepare(db.db, sql) != SQLITE_OK) return -1;
  int rc = s.bind(1, queue).step();
  return rc == SQLITE_ROW ? s.col64(0) : rc == SQLITE_DONE ? 0 : -1;
}

// A queue manager's name from the name of one of its files ("qm-" + name, %XX escaped, + suffix);
// "" for a file no valid name maps to.
std::string managerNameOf(const std::string& dir, std::string_view file, std::string_view suffix) {
  // The caller must have checked the prefix and the suffix, and that something stands between
  // them, or the unsigned subtraction would wrap. "qm-A%2FB.db" with ".db" has 11 characters, of
  // which the 5 from index 3 are kept: "A%2FB", which decodes to "A/B".
  std::string_view escaped = file.substr(3, file.size() - 3 - suffix.size());
  std::string name;
  // Decoding accepts more than one spelling: "A" and "%41" both give "A". The comparison with
  // managerBasePath below lets at most one of them through, so a manager is not listed under two
  // file names.
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    unsigned value = 0;
    const char* digits = escaped.data() + i + 1;
    // Both digits must lie inside the name and both must be hexadecimal. In "%2G" from_chars stops
    // after the 2, so the percent sign is kept as an ordinary character.
    if (escaped[i] == '%' && i + 2 < escaped.size() &&
        std::from_chars(digits, digits + 2, value, 16).ptr == digits + 2) {
      name += static_cast<char>(value);
      i += 2;
    } else {
      name += escaped[i];
    }
  }
  // Only a name whose files are exactly these counts (no stray or hand-made file).
  if (!validName(name) || managerBasePath(dir, name) !=
                              dir + "/" + std::string(file.substr(0, file.size() - suffix.size())))
    return {};
  return name;
}

// Whether a live process holds one of the manager's connection lock files (for a manager whose
// database cannot say).
bool lockFileHeld(const Paths& paths) {
  // The kernel drops a flock when its holder dies, so a leftover lock file does not count as a
  // connection. If the directory cannot be opened, the error code is set, the loop has no entries
  // and the answer is false.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(paths.locks(), ec)) {
    int fd = open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // The lock is only tried, without waiting. When it is granted nobody else holds the file, and
    // the close below gives it up again; a refusal is taken as a live holder.
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    if (held) return true;
  }
  return false;
}

}  // namespace

Status createManager(const std::string& name, Durability durability) {
  Paths paths;
  if (Status s = pathsFor(name, paths); !s.ok()) return s;
  const std::string dir = std::filesystem::path(paths.base).parent_path().string();
  if (Status s = makePrivateDirectory(dir); !s.ok()) {
    return Status::failed("data directory: " + s.text());
  }
  // Claim the name atomically: two concurrent creates cannot both succeed.
  int fd = -1;
  if (Status s = createPrivateFile(paths.database(), fd); !s.ok()) {
    if (errno == EEXIST) return Status::failed("queue manager '" + name + "' already exists");
    return s;
  }
  // The descriptor served only to claim the name. SQLite treats the empty file as a new, empty
  // database.
  close(fd);
  std::string err;
  {
    // This scope ends the Db object's life before the cleanup further down unlinks the files.
    // Failures are collected in `err` rather than returned, so that they all reach that cleanup.
    Db db;
    if (openDatabase(paths, db) != SQLITE_OK) {
      // The journal mode comes first because SQLite cannot switch to WAL inside a transaction. The
      // BEGIN then covers the schema, the settings and the dead-letter queue, so they are
      // committed together or not at all.
      err = db.error();
    } else if (db.exec("PRAGMA journal_mode=WAL") != SQLITE_OK || db.exec("BEGIN") != SQLITE_OK ||
               db.exec(kSchema) != SQLITE_OK) {
      err = db.error();
    } else {
      Stmt set;
      QueueInfo dlq;
      dlq.name = kDeadLetterQueue;
      dlq.maxDepth = 999999999;
      dlq.maxLength = kManagerMaxLength;
      // One prepared statement serves all settings. The lambda may only run after `set` is
      // prepared, which the order of the chain below ensures.
      auto setting = [&](const char* k, const std::string& v) {
        return set.fresh().bind(1, std::string(k)).bind(2, v).run() == SQLITE_DONE;
      };
      // The chain runs left to right and stops at the first failure, so COMMIT is reached only
      // when every row is in. Success is SQLITE_DONE for the steps that run a statement, but
      // SQLITE_OK for prepare and exec.
      bool ok =
          set.prepare(db.db, "INSERT INTO settings(key, value) VALUES(?1, ?2)") == SQLITE_OK &&
          recordLayout(db, name) == SQLITE_DONE && setting("dead_letter_queue", dlq.name) &&
          setting("durability", durability == Durability::full ? "full" : "normal") &&
          insertQueue(db, dlq) == SQLITE_DONE && db.exec("COMMIT") == SQLITE_OK;
      if (!ok) err = db.error();
    }
  }
  if (err.empty()) {
    // The umask can take bits away from the mode given to mkdir; chmod then sets it exactly.
    if (mkdir(paths.locks().c_str(), kPrivateDirMode) != 0 ||
        chmod(paths.locks().c_str(), kPrivateDirMode) != 0) {
      err = "cannot create " + paths.locks() + ": " + std::strerror(errno);
    }
  }
  if (err.empty()) {
    // Opening the notifier creates its counter file at full size. The mapping itself is not needed
    // and goes away with `n`.
    Notifier n;
    if (!n.open(paths.notifier())) err = "cannot create " + paths.notifier();
  }
  // Only the call that claimed the name gets here, since an existing manager returned earlier, so
  // the files removed are its own. Those not made yet just make unlink fail, which is ignored.
  if (!err.empty()) {
    for (const char* suffix : {".db", ".db-wal", ".db-shm", ".db-locks", ".notify"}) {
      unlink((paths.base + suffix).c_str());
    }
    rmdir(paths.locks().c_str());
    return Status::failed("cannot create queue manager '" + name + "': " + err);
  }
  return {};
}

Status deleteManager(const std::string& name, bool force) {
  Paths paths;
  {
    Db db;
    if (Status s = openManager(name, paths, db); !s.ok()) {
      // Force helps only when there is a database file that will not open. For a name without one,
      // the error from openManager stands.
      bool exists = !paths.base.empty() && access(paths.database().c_str(), F_OK) == 0;
      if (!force || !exists) return s;
      // Not even --force removes files in a folder another user could have swapped.
      if (!checkPrivateDirectory(dataDirectory()).ok()) return s;
      if (lockFileHeld(paths)) {
        return Status::failed(s.reason(), s.text() +
                                              "; a live process still holds a connection to it: "
                                              "stop it first");
      }
    } else {
      // A negative count means that the connections could not be determined, and it refuses the
      // delete just as a positive one does. Force does not override this for a manager that opens
      // normally.
      int live = liveConnections(db, paths);
      if (live != 0) {
        return Status::failed("queue manager '" + name + "' is in use by " +
                              (live < 0 ? std::string("unknown") : std::to_string(live)) +
                              " connection(s)");
      }
    }
  }
  for (const char* suffix : {".db", ".db-wal", ".db-shm", ".db-locks", ".notify"}) {
    unlink((paths.base + suffix).c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(paths.locks(), ec);
  return {};
}

Status defineQueue(const std::string& manager, const QueueInfo& queue) {
  // Name and settings are checked before the manager is opened, so bad input is reported first
  // even when the manager does not exist.
  if (!validName(queue.name)) {
    return Status::failed("invalid queue name '" + queue.name +
                          "': use 1 to 48 letters, digits, '.', '/', '_' or '%'");
  }
  if (Status s = settingsProblem(queue); !s.ok()) return s;
  Paths paths;
  Db db;
  if (Status s = openManager(manager, paths, db); !s.ok()) return s;
  return inWriteTransaction(db, [&]() -> Status {
    int rc = insertQueue(db, queue);
    // The low byte is SQLite's primary result code, the rest gives detail. A unique violation may
    // arrive as 2067, which is 8 * 256 + 19, and the mask leaves 19, SQLITE_CONSTRAINT.
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) {
      return Status::failed("queue '" + queue.name + "' already exists");
    }
    if (rc == SQLITE_FULL) {
      return Status::failed("queue manager '" + manager + "' already has " +
                            std::to_string(kMaxQueues) + " queues");
    }
    return rc == SQLITE_DONE ? Status() : sqliteError(db);
  });
}

Status listQueues(const std::string& manager, std::vector<QueueInfo>& out) {
  Paths paths;
  Db db;
  if (Status s = openManager(manager, paths, db); !s.ok()) return s;
  reapDeadOwners(db, paths, 0);
  Stmt s;
  if (s.prepare(db.db, QUEUES_SQL " ORDER BY name") != SQLITE_OK) {
    return sqliteError(db);
  }
  int rc;
  // The loop ends on SQLITE_DONE or on an error, told apart below. After an error, `out` keeps the
  // queues read so far.
  while ((rc = s.step()) == SQLITE_ROW) {
    readQueue(s, out.emplace_back());
  }
  return rc == SQLITE_DONE ? Status() : sqliteError(db);
}

Status purgeQueue(const std::string& manager, const std::string& queue, std::int64_t* removed) {
  Paths paths;
  Db db;
  if (Status s = openManager(manager, paths, db); !s.ok()) return s;
  return inWriteTransaction(db, [&]() -> Status {
    Stmt q;
    Stmt s;
    if (q.prepare(db.db, kQueueSql) != SQLITE_OK) return sqliteError(db);
    // The DELETE below would remove nothing for an unknown queue as well as for an empty one, so
    // the queue is looked up first. Here SQLITE_ROW means that it exists.
    if (q.bind(1, queue).run() != SQLITE_ROW) return noQueue(queue, manager);
    // State 0 leaves out messages held by a unit of work (state 2) and the depth counter row
    // (state 3).
    if (s.prepare(db.db, "DELETE FROM messages WHERE" QUEUE_RANGE " AND state = 0") != SQLITE_OK ||
        s.bind(1, queue).run() != SQLITE_DONE) {
      return sqliteError(db);
    }
    // Read at once, because the next statement that changes rows replaces this count.
    const std::int64_t gone = sqlite3_changes(db.db);
    // Held messages still count towards the depth. With 10 messages of which 3 are held, 7 go and
    // the counter drops to 3. Both changes are in one transaction, so counter and rows stay in
    // step.
    if (adjustDepth(db, queue, -gone) != SQLITE_DONE) return sqliteError(db);
    // Set before the COMMIT, so the value means something only when the returned status is ok.
    if (removed != nullptr) *removed = gone;
    return {};
  });
}

Status checkManager(const std::string& manager, std::vector<std::string>& problems) {
  Paths paths;
  Db db;
  if (Status s = openManager(manager, paths, db); !s.ok()) return s;
  {
    Stmt s;
    if (s.prepare(db.db, "PRAGMA integrity_check") != SQLITE_OK) return storeFailure(db);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      // A sound database gives the single row "ok"; otherwise each row describes a problem.
      if (std::string line = s.colText(0); line != "ok") problems.push_back(line);
    }
    if (rc != SQLITE_DONE) return storeFailure(db);
  }
  // Each queue's depth counter against the messages in its range.
  Stmt s;
  // The range starts one past the counter's own id, so the counter is not counted as a message.
  // Being one statement, the query reads counters and messages from the same snapshot, and a put
  // in another process cannot cause a false mismatch. The left join keeps a queue whose counter
  // row is gone.
  if (s.prepare(db.db,
                "SELECT q.name, c.depth, (SELECT count(*) FROM messages m WHERE m.id BETWEEN"
                " (q.qid << 47) + 1 AND (q.qid << 47) + 140737488355327)"
                " FROM queues q LEFT JOIN messages c ON c.id = q.qid << 47 ORDER BY q.name") !=
      SQLITE_OK) {
    return storeFailure(db);
  }
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    // This test must come before the comparison: SQLite reads a null as the integer 0, so an empty
    // queue without a counter would otherwise look correct.
    if (sqlite3_column_type(s.get(), 1) == SQLITE_NULL) {
      problems.push_back("queue '" + s.colText(0) + "' has no depth counter");
    } else if (s.col64(1) != s.col64(2)) {
      problems.push_back("queue '" + s.colText(0) + "' counts " + std::to_string(s.col64(1)) +
                         " messages but holds " + std::to_string(s.col64(2)));
    }
  }
  return rc == SQLITE_DONE ? Status() : storeFailure(db);
}

Status alterQueue(const std::string& manager, const std::string& queue,
                  const QueueChanges& changes) {
  Paths paths;
  Db db;
  if (Status s = openManager(manager, paths, db); !s.ok()) return s;
  // Reading the old settings and writing the merged ones happens under one write lock, so two
  // processes altering different settings of a queue cannot undo each other's change.
  return inWriteTransaction(db, [&]() -> Status {
    QueueInfo q;
    {
      Stmt s;
      if (s.prepare(db.db, kQueueSql) != SQLITE_OK) return sqliteError(db);
      int rc = s.bind(1, queue).step();
      // An unknown queue must be caught here, because an UPDATE that matches no row also ends in
      // SQLITE_DONE.
      if (rc == SQLITE_DONE) return noQueue(queue, manager);
      if (rc != SQLITE_ROW) return sqliteError(db);
      readQueue(s, q);
    }
    // A setting absent from `changes` keeps its stored value. Giving only a max depth of 500 to a
    // queue with depth 5000 and threshold 3 writes back 500 and 3. The checks below then see the
    // merged settings, not just the new ones.
    q.maxDepth = changes.maxDepth.value_or(q.maxDepth);
    q.maxLength = changes.maxLength.value_or(q.maxLength);
    q.backoutQueue = changes.backoutQueue.value_or(q.backoutQueue);
    q.backoutThreshold = changes.backoutThreshold.value_or(q.backoutThreshold);
    if (Status s = settingsProblem(q); !s.ok()) return s;
    // Its messages would only go round in circles.
    if (q.backoutQueue == queue) return Status::failed("a queue cannot be its own backout queue");
    Stmt u;
    if (u.prepare(db.db,
                  "UPDATE queues SET max_depth = ?2, max_length = ?3, backout_queue = ?4,"
                  " backout_threshold = ?5 WHERE name = ?1") != SQLITE_OK ||
        u.bind(1, queue)
                .bind(2, q.maxDepth)
                .bind(3, q.maxLength)
                .bind(4, q.backoutQueue)
                .bind(5, q.backoutThreshold)
                .run() != SQLITE_DONE) {
      return sqliteError(db);
    }
    return {};
  });
}

Status deleteQueue(const std::string& manager, const std::string& queue, bool force,
                   std::int64_t* removed) {
  Paths paths;
  Db db;
  if (Status s = openManager(manager, paths, db); !s.ok()) return s;
  // A dead process's handles and units must not stand in the way.
  ensureHandlesTable(db);
  reapDeadOwners(db, paths, 0);
  return inWriteTransaction(db, [&]() -> Status {
    // All counts are taken inside the write transaction, so no other process can add a message or
    // a handle between these checks and the deletes.
    std::int64_t depth = countFor(db,
                                  "SELECT c.depth FROM queues JOIN messages c"
                                  " ON c.id = qid << 47 WHERE name = ?1",
                                  queue);
    // A depth of 0 can mean an empty queue or no such queue; this count tells them apart.
    std::int64_t exists = countFor(db, "SELECT count(*) FROM queues WHERE name = ?1", queue);
    std::int64_t handles = countFor(db, "SELECT count(*) FROM handles WHERE queue = ?1", queue);
    std::int64_t held =
        countFor(db, "SELECT count(*) FROM messages WHERE" QUEUE_RANGE " AND state = 2", queue);
    // Failed counts are sorted out first, since -1 would pass the tests for more than 0 below as
    // if nothing were in the way.
    if (depth < 0 || exists < 0 || handles < 0 || held < 0) return sqliteError(db);
    if (exists == 0) return noQueue(queue, manager);
    if (queue == readSetting(db, "dead_letter_queue")) {
      return Status::failed("queue '" + queue + "' is the dead-letter queue of queue manager '" +
                            manager + "' and cannot be deleted");
    }
    std::string users;
    {
      Stmt s;
      if (s.prepare(db.db, "SELECT name FROM queues WHERE backout_queue = ?1 ORDER BY name") !=
          SQLITE_OK) {
        return sqliteError(db);
      }
      s.bind(1, queue);
      while (s.step() == SQLITE_ROW) users += (users.empty() ? "" : ", ") + s.colText(0);
    }
    if (!users.empty()) {
      return Status::failed("queue '" + queue + "' is the backout queue of " + users +
                            ": alter them first (tamrisk-qm alter ... --backout-queue '')");
    }
    if (handles > 0) {
      return Status::failed("queue '" + queue + "' is open (" + std::to_string(handles) +
                            " handle(s)): close the programs that use it first");
    }
    if (held > 0) {
      return Status::failed("queue '" + queue + "' has " + std::to_string(held) +
                            " message(s) held by open units of work");
    }
    // Force lifts this check alone; the refusals above hold with it too.
    if (depth > 0 && !force) {
      return Status::failed(
          "queue '" + queue + "' holds " + std::to_string(depth) +
          " message(s): get them first, or use --force to delete them with the queue");
    }
    // Its messages and depth counter (nothing left to count), then the queue itself.
    Stmt m;
    Stmt q;
    // Unlike the message count in checkManager, this range begins at the counter's own id. For
    // queue number 3 it runs from 422212465065984 to 562949953421311. The messages must go before
    // the queue row: with that row gone the subqueries would give null and match nothing.
    if (m.prepare(db.db,
                  "DELETE FROM messages WHERE id BETWEEN (SELECT qid << 47 FROM queues"
                  " WHERE name = ?1) AND (SELECT (qid << 47) + 140737488355327 FROM queues"
                  " WHERE name = ?1)") != SQLITE_OK ||
        m.bind(1, queue).run() != SQLITE_DONE) {
      return sqliteError(db);
    }
    if (q.prepare(db.db, "DELETE FROM queues WHERE name = ?1") != SQLITE_OK ||
        q.bind(1, queue).run() != SQLITE_DONE) {
      return sqliteError(db);
    }
    // Taken from the counter, since the number of deleted rows would include the counter row: 5
    // messages make 6 rows.
    if (removed != nullptr) *removed = depth;
    return {};
  });
}

Status listManagers(std::vector<ManagerSummary>& out) {
  std::string dir = dataDirectory();
  if (dir.empty()) return Status::failed("no data directory: set TAMRISK_DATA_DIR or HOME");
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};  // none made yet
  if (ec) return Status::failed("cannot read data directory " + dir + ": " + ec.message());
  for (const auto& entry : it) {
    std::string file = entry.path().filename().string();
    if (file.rfind("qm-", 0) != 0) continue;
    auto endsWith = [&](std::string_view suffix) {
      // The length test demands at least one character between prefix and suffix, as managerNameOf
      // needs: "qm-.db" has 6 characters, not more than 6, and is passed over. Companions such as
      // ".db-wal" do not end in ".db", so they add no entries.
      return file.size() > 3 + suffix.size() &&
             file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    ManagerSummary m;
    if (endsWith(".amqp")) {
      m.name = managerNameOf(dir, file, ".amqp");
      m.bound = true;
    } else if (endsWith(".db")) {
      m.name = managerNameOf(dir, file, ".db");
    } else {
      continue;
    }
    if (m.name.empty()) continue;
    if (!m.bound) {
      Paths paths;
      Db db;
      // A manager that cannot be opened is still listed, with the reason in `problem`, and does
      // not stop the listing.
      if (Status opened = openManager(m.name, paths, db); !opened.ok()) {
        m.problem = opened.text();
      } else {
        m.durability = readSetting(db, "durability");
        m.connections = liveConnections(db, paths);
        Stmt s;
        if (s.prepare(db.db, "SELECT count(*) FROM queues") == SQLITE_OK && s.step() == SQLITE_ROW)
          m.queues = s.col64(0);
      }
    }
    out.push_back(std::move(m));
  }
  // Directory entries come in no particular order.
  std::sort(out.begin(), out.end(),
            [](const ManagerSummary& a, const ManagerSummary& b) { return a.name < b.name; });
  return {};
}

}  // namespace tamrisk::queue
