// Administration of the embedded store: one SQLite database per queue manager, in WAL mode so
// that readers never wait for the writer.
#include "queue/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "queue/names.h"
#include "queue/notify.h"
#include "queue/store_db.h"

namespace tamrisk::queue {

namespace {

using namespace embedded;

// Creates the data directory and any missing parent, readable by the owner only whatever the
// umask. An existing one that other users may write to is refused: anyone who can write there
// can remove or replace the store's files.
std::string makePrivateDirectory(const std::filesystem::path& dir) {
  // Walks the path from its root downwards, because mkdir makes only one level at a time. For
  // /a/b/c it tries /, /a, /a/b and /a/b/c. Only levels created here get chmod; a parent that was
  // already there keeps its mode.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (mkdir(partial.c_str(), 0700) == 0) {
      chmod(partial.c_str(), 0700);  // (the umask may have taken bits away)
    } else if (errno != EEXIST) {
      return "cannot create data directory " + partial.string() + ": " + std::strerror(errno);
    }
  }
  // mkdir also reports EEXIST for a regular file, so the loop alone does not prove that the last
  // component is a directory.
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "data directory " + dir.string() + " is not a directory";
  }
  // Only the write bits of group and others matter, and only on the last directory: 0755 passes,
  // while 0775 is refused and shown as 775.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    return "data directory " + dir.string() + " is writable by other users (mode " + mode +
           "), who could remove or replace the store's files: make it private (chmod 700) or "
           "choose another with TAMRISK_DATA_DIR";
  }
  return {};
}

// Adds a queue and its depth counter, inside the caller's transaction. SQLITE_DONE on success,
// SQLITE_FULL when every queue number is taken.
int insertQueue(Db& db, const QueueInfo& queue) {
  Stmt q;
  // The aggregate yields one row even when the table is empty, so the first queue gets number 1
  // and later ones get the highest number plus one. Once the highest reaches kMaxQueues, HAVING
  // drops that row and the statement inserts nothing.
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
  // An INSERT whose SELECT yields no row still ends with SQLITE_DONE, so the change count is what
  // tells a full manager from a success.
  if (sqlite3_changes(db.db) == 0) return SQLITE_FULL;
  Stmt c;
  // The counter is itself a row of messages, at the id just below the queue's own messages. For
  // queue number 1 it is 140737488355328, and messages start at 140737488355329. State 3 keeps it
  // apart from the state 0 rows that purgeQueue deletes.
  rc = c.prepare(db.db,
                 "INSERT INTO messages(id, priority, state, msg_id, correl_id, md, body, depth)"
                 " SELECT qid << 47, 0, 3, x'', x'', x'', x'', 0 FROM queues WHERE name = ?1");
  return rc != SQLITE_OK ? rc : c.bind(1, queue.name).run();
}

// Whether a live process holds one of the manager's connection lock files (for a manager whose
// database cannot say).
bool lockFileHeld(const Paths& paths) {
  // With an error code passed in, a missing lock directory gives an empty iteration, hence false.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(paths.locks(), ec)) {
    int fd = open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // The lock is only tried, without waiting: failing to get it means that another open file
    // holds it. When it is obtained, the close below releases it again.
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    if (held) return true;
  }
  return false;
}

}  // namespace

// Reserves the name with an empty database file, fills that in one transaction, then adds the lock
// directory and the notifier. An error after the reservation removes what was made, so the name
// can be used again.
std::string createManager(const std::string& name, Durability durability) {
  Paths paths;
  if (std::string e = pathsFor(name, paths); !e.empty()) return e;
  std::filesystem::path dir = std::filesystem::path(paths.base).parent_path();
  if (std::string e = makePrivateDirectory(dir); !e.empty()) return e;
  // Claim the name atomically: two concurrent creates cannot both succeed.
  int fd = ::open(paths.database().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // These returns must stay ahead of the cleanup at the end, which would otherwise delete the
  // files of the manager that already owns the name.
  if (fd < 0) {
    if (errno == EEXIST) return "queue manager '" + name + "' already exists";
    return "cannot create " + paths.database() + ": " + std::strerror(errno);
  }
  close(fd);
  std::string err;
  {
    Db db;
    // The journal mode is set before BEGIN because SQLite cannot switch to WAL inside a
    // transaction.
    if (openDatabase(paths, db) != SQLITE_OK) {
      err = db.error();
    } else if (db.exec("PRAGMA journal_mode=WAL") != SQLITE_OK || db.exec("BEGIN") != SQLITE_OK ||
               db.exec(kSchema) != SQLITE_OK) {
      err = db.error();
    } else {
      Stmt set;
      QueueInfo dlq;
      dlq.name = kDeadLetterQueue;
      // The highest depth and length that defineQueue accepts.
      dlq.maxDepth = 999999999;
      dlq.maxLength = kManagerMaxLength;
      auto setting = [&](const char* k, const std::string& v) {
        return set.fresh().bind(1, std::string(k)).bind(2, v).run() == SQLITE_DONE;
      };
      // The chain stops at the first failure, so COMMIT is reached only with all three settings
      // and the dead-letter queue in place.
      bool ok =
          set.prepare(db.db, "INSERT INTO settings(key, value) VALUES(?1, ?2)") == SQLITE_OK &&
          setting("name", name) && setting("dead_letter_queue", dlq.name) &&
          setting("durability", durability == Durability::full ? "full" : "normal") &&
          insertQueue(db, dlq) == SQLITE_DONE && db.exec("COMMIT") == SQLITE_OK;
      if (!ok) err = db.error();
    }
  }
  if (err.empty()) {
    mkdir(paths.locks().c_str(), 0700);
    Notifier n;
    if (!n.open(paths.notifier())) err = "cannot create " + paths.notifier();
  }
  if (!err.empty()) {
    // Some of these may not exist yet, depending on where creation failed; unlink then simply
    // fails and the loop goes on.
    for (const char* suffix : {".db", ".db-wal", ".db-shm", ".db-locks", ".notify"}) {
      unlink((paths.base + suffix).c_str());
    }
    rmdir(paths.locks().c_str());
    return "cannot create queue manager '" + name + "': " + err;
  }
  return {};
}

std::string deleteManager(const std::string& name, bool force) {
  Paths paths;
  {
    Db db;
    if (std::string e = openManager(name, paths, db); !e.empty()) {
      // `force` helps only where a database file exists but cannot be opened. A rejected name or
      // an absent manager still returns the error from openManager.
      bool exists = !paths.base.empty() && access(paths.database().c_str(), F_OK) == 0;
      if (!force || !exists) return e;
      if (lockFileHeld(paths))
        return e + "; a live process still holds a connection to it: stop it first";
    } else {
      // A negative count means that the number could not be determined, and it blocks deletion
      // just as a positive one does. `force` does not override either.
      int live = liveConnections(db, paths);
      if (live != 0) {
        return "queue manager '" + name + "' is in use by " +
               (live < 0 ? std::string("unknown") : std::to_string(live)) + " connection(s)";
      }
    }
  }
  for (const char* suffix : {".db", ".db-wal", ".db-shm", ".db-locks", ".notify"}) {
    unlink((paths.base + suffix).c_str());
  }
  std::error_code ec;
  // Lock files may remain in the directory, so it is removed with its contents; a plain rmdir
  // would fail on them.
  std::filesystem::remove_all(paths.locks(), ec);
  return {};
}

// Checks the limits before opening the manager, so a bad value is reported without touching the
// database. The backout queue is checked for the form of its name only, so it may be defined
// later.
std::string defineQueue(const std::string& manager, const QueueInfo& queue) {
  if (!validName(queue.name)) {
    return "invalid queue name '" + queue.name +
           "': use 1 to 48 letters, digits, '.', '/', '_' or '%'";
  }
  if (!queue.backoutQueue.empty() && !validName(queue.backoutQueue)) {
    return "invalid backout queue name '" + queue.backoutQueue + "'";
  }
  if (queue.maxDepth < 1 || queue.maxDepth > 999999999) {
    return "max depth must be between 1 and 999999999";
  }
  if (queue.maxLength < 0 || queue.maxLength > kManagerMaxLength) {
    return "max length must be between 0 and " + std::to_string(kManagerMaxLength);
  }
  if (queue.backoutThreshold < 0 || queue.backoutThreshold > 999999999) {
    return "backout threshold must be between 0 and 999999999";
  }
  Paths paths;
  Db db;
  if (std::string e = openManager(manager, paths, db); !e.empty()) return e;
  // The transaction covers both rows that insertQueue writes, so a queue never becomes visible
  // without its depth counter.
  if (db.exec("BEGIN IMMEDIATE") != SQLITE_OK) return db.error();
  int rc = insertQueue(db, queue);
  // The low byte is the primary result code: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xFF
  // gives 19, SQLITE_CONSTRAINT. The message is built before the ROLLBACK below, which could
  // replace the connection's last error.
  std::string err = (rc & 0xFF) == SQLITE_CONSTRAINT ? "queue '" + queue.name + "' already exists"
                    : rc == SQLITE_FULL ? "queue manager '" + manager + "' already has " +
                                              std::to_string(kMaxQueues) + " queues"
                    : rc != SQLITE_DONE ? db.error()
                                        : std::string();
  if (err.empty() && db.exec("COMMIT") != SQLITE_OK) err = db.error();
  // SQLite ends the transaction by itself on some errors. Autocommit is then on again, and a
  // ROLLBACK would only fail.
  if (!err.empty() && !sqlite3_get_autocommit(db.db)) db.exec("ROLLBACK");
  return err;
}

std::string listQueues(const std::string& manager, std::vector<QueueInfo>& out) {
  Paths paths;
  Db db;
  if (std::string e = openManager(manager, paths, db); !e.empty()) return e;
  reapDeadOwners(db, paths, 0);
  Stmt s;
  if (s.prepare(db.db, QUEUES_SQL " ORDER BY name") != SQLITE_OK) {
    return db.error();
  }
  int rc;
  // Rows are appended to what `out` already holds, and those read before an error stay in it.
  while ((rc = s.step()) == SQLITE_ROW) {
    readQueue(s, out.emplace_back());
  }
  return rc == SQLITE_DONE ? std::string() : db.error();
}

std::string purgeQueue(const std::string& manager, const std::string& queue,
                       std::int64_t* removed) {
  Paths paths;
  Db db;
  if (std::string e = openManager(manager, paths, db); !e.empty()) return e;
  // A write transaction from the start: a read one that turned into a write would fail at once
  // when another process wrote meanwhile, where this one waits for the lock like any write.
  if (db.exec("BEGIN IMMEDIATE") != SQLITE_OK) return db.error();
  std::string err;
  {
    // This block ends both statements before the COMMIT or ROLLBACK; `q` stops on its first row
    // and is not run to completion.
    Stmt q;
    Stmt s;
    // The queue is looked up first because the DELETE would remove zero rows both for an unknown
    // queue and for an empty one. `removed` is written before the COMMIT, so its value counts only
    // when the returned string is empty.
    if (q.prepare(db.db, kQueueSql) != SQLITE_OK) {
      err = db.error();
    } else if (q.bind(1, queue).run() != SQLITE_ROW) {
      err = "queue '" + queue + "' does not exist on queue manager '" + manager + "'";
    } else if (s.prepare(db.db, "DELETE FROM messages WHERE" QUEUE_RANGE " AND state = 0") !=
                   SQLITE_OK ||
               s.bind(1, queue).run() != SQLITE_DONE) {
      err = db.error();
    } else if (removed != nullptr) {
      *removed = sqlite3_changes(db.db);
    }
  }
  if (err.empty() && db.exec("COMMIT") != SQLITE_OK) err = db.error();
  if (!err.empty() && !sqlite3_get_autocommit(db.db)) db.exec("ROLLBACK");
  return err;
}

std::string checkManager(const std::string& manager, std::vector<std::string>& problems) {
  Paths paths;
  Db db;
  if (std::string e = openManager(manager, paths, db); !e.empty()) return e;
  {
    Stmt s;
    if (s.prepare(db.db, "PRAGMA integrity_check") != SQLITE_OK) return db.error();
    int rc;
    // A sound database gives the single row "ok"; otherwise each row describes a problem and is
    // kept as it is.
    while ((rc = s.step()) == SQLITE_ROW) {
      if (std::string line = s.colText(0); line != "ok") problems.push_back(line);
    }
    if (rc != SQLITE_DONE) return db.error();
  }
  // Each queue's depth counter against the messages in its range.
  Stmt s;
  // 140737488355327 is 2^47 - 1, the last offset in a queue's range. For number 2 the counter is
  // at 281474976710656 and messages run from 281474976710657 to 422212465065983. The + 1 leaves
  // the counter out; with it an empty queue would count one message. The LEFT JOIN keeps queues
  // that have no counter row.
  if (s.prepare(db.db,
                "SELECT q.name, c.depth, (SELECT count(*) FROM messages m WHERE m.id BETWEEN"
                " (q.qid << 47) + 1 AND (q.qid << 47) + 140737488355327)"
                " FROM queues q LEFT JOIN messages c ON c.id = q.qid << 47 ORDER BY q.name") !=
      SQLITE_OK) {
    return db.error();
  }
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    // Tested before the comparison because SQLite reads a NULL as the integer 0, so an empty queue
    // without a counter would appear correct.
    if (sqlite3_column_type(s.get(), 1) == SQLITE_NULL) {
      problems.push_back("queue '" + s.colText(0) + "' has no depth counter");
    } else if (s.col64(1) != s.col64(2)) {
      problems.push_back("queue '" + s.colText(0) + "' counts " + std::to_string(s.col64(1)) +
                         " messages but holds " + std::to_string(s.col64(2)));
    }
  }
  return rc == SQLITE_DONE ? std::string() : db.error();
}

}  // namespace tamrisk::queue
