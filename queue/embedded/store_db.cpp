#include "queue/embedded/store_db.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "queue/embedded/files/lock_table.h"
#include "queue/names.h"
#include "queue/private_files.h"
#include "queue/embedded/store.h"
#include "queue/embedded/store_layout.h"
#include "queue/embedded/files/vfs.h"

namespace tamrisk::queue::embedded {

namespace {

// Another process holds the write lock for a few microseconds at a time: retry quickly at
// first, then back off, and give up once the wait has lasted the limit (a holder that long is
// stopped or hung; the caller gets a reason and may try again). A stalled lock table counts
// from the stall's start, which SQLite's own retries may have spent already.
int busyHandler(void*, int attempt) {
  thread_local std::chrono::steady_clock::time_point since;
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) since = now;
  const long limit = lockWaitLimitMs();
  if (now - since >= std::chrono::milliseconds(limit) || LockTable::stalledMs() >= limit) {
    return 0;
  }
  if (attempt < 20) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(attempt < 200 ? 50 : 1000));
  }
  return 1;
}

// A connection's process is gone when its lock file can be locked. A lock file that is missing
// (removed by hand) says nothing: its process then counts as alive while its pid is.
bool ownerIsDead(const Paths& paths, std::int64_t owner, std::int64_t pid, int& heldFd) {
  heldFd = open(paths.lock(owner).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (heldFd < 0) {
    if (errno != ENOENT) return false;
    return pid <= 0 || pid > INT32_MAX || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
  }
  if (flock(heldFd, LOCK_EX | LOCK_NB) == 0) return true;
  close(heldFd);
  heldFd = -1;
  return false;
}

// Backs out a dead connection's unit of work: what it got returns, counting the backout.
// (What it put under syncpoint was never stored.) Its messages are found by a scan: an index
// on their owner would cost every get and commit a page write, for the rare death.
int backoutOwner(Db& db, std::int64_t owner) {
  Stmt s;
  int rc = s.prepare(db.db,
                     "UPDATE messages SET state = 0, owner = NULL,"
                     " backout_count = backout_count + 1 WHERE owner = ?1 AND state = 2");
  if (rc != SQLITE_OK) return rc;
  rc = s.bind(1, owner).run();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::atomic<bool> counting{false};
std::atomic<std::int64_t> statementsRun{0};
std::atomic<std::int64_t> triggersRun{0};

// SQLite reports each statement's start, and a trigger program's as comments: one naming the
// trigger, one a step of it.
int countStatement(unsigned, void*, void*, void* sql) {
  const std::string_view text = sql != nullptr ? static_cast<const char*>(sql) : "";
  if (!text.starts_with("--")) {
    statementsRun.fetch_add(1, std::memory_order_relaxed);
  } else if (text.starts_with("-- TRIGGER ")) {
    triggersRun.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace

void countStatements(bool on) { counting.store(on, std::memory_order_relaxed); }

StatementCount statementsCounted() {
  return {statementsRun.load(std::memory_order_relaxed),
          triggersRun.load(std::memory_order_relaxed)};
}

void traceIfCounting(sqlite3* db) {
  if (counting.load(std::memory_order_relaxed)) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, countStatement, nullptr);
  }
}

bool forgetOwner(Db& db, std::int64_t owner) {
  // Handles first: a connection row left behind by a failure here is reaped again later, its
  // handles with it.
  bool gone = true;
  for (const char* sql :
       {"DELETE FROM handles WHERE owner = ?1", "DELETE FROM connections WHERE owner = ?1"}) {
    Stmt d;
    gone = d.prepare(db.db, sql) == SQLITE_OK && d.bind(1, owner).run() == SQLITE_DONE && gone;
  }
  return gone;
}

int ensureHandlesTable(Db& db) {
  Stmt s;
  int rc =
      s.prepare(db.db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'handles'");
  if (rc != SQLITE_OK) return rc;
  rc = s.step();
  if (rc == SQLITE_ROW) return SQLITE_OK;
  if (rc != SQLITE_DONE) return rc;
  return db.exec(HANDLES_TABLE);
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Whether the calling thread's latest failure was a lock wait that reached the limit.
thread_local bool lockTimedOut = false;

bool isLockTimeout(int sqliteCode, StoreFault fault) {
  // SQLite gives up its own retries of a stalled table with "protocol".
  return (sqliteCode & 0xFF) == SQLITE_BUSY ||
         ((sqliteCode & 0xFF) == SQLITE_PROTOCOL && fault == StoreFault::stalled);
}

}  // namespace

MQLONG reasonFor(int sqliteCode) {
  StoreFault fault = takeStoreFault();
  lockTimedOut = isLockTimeout(sqliteCode, fault);
  switch (fault) {
    case StoreFault::connectionLimit:
      return MQRC_MAX_CONNS_LIMIT_REACHED;
    case StoreFault::damaged:
      return MQRC_CONNECTION_BROKEN;  // connect again: the next connection attaches afresh
    default:
      break;
  }
  switch (sqliteCode & 0xFF) {
    case SQLITE_NOMEM:
      return MQRC_STORAGE_NOT_AVAILABLE;
    case SQLITE_FULL:
      return MQRC_STORAGE_MEDIUM_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return MQRC_OBJECT_DAMAGED;
    default:
      return MQRC_RESOURCE_PROBLEM;  // a lock wait that reached the limit among others
  }
}

Status storeFailure(Db& db) {
  const std::string& manager = db.manager;
  if (db.db == nullptr) return Status::failed(MQRC_STORAGE_NOT_AVAILABLE, db.error());
  const int code = sqlite3_extended_errcode(db.db);
  const MQLONG reason = reasonFor(code);  // once: it takes the file layer's note of the fault
  if (std::string t = lockTimeoutText(manager); !t.empty()) return Status::failed(reason, t);
  switch (code & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Status::failed(reason, "the database of queue manager '" + manager + "' is damaged (" +
                                        db.error() + "): 'tamrisk-qm check " + manager +
                                        "' says more");
    case SQLITE_FULL:
      return Status::failed(
          reason, "the file system holding " + dataDirectory() + " is full (" + db.error() + ")");
    default:
      return Status::failed(reason, db.error());
  }
}

Status pathsFor(const std::string& name, Paths& out) {
  if (!validName(name)) {
    return Status::failed(MQRC_Q_MGR_NAME_ERROR,
                          "invalid queue manager name '" + name +
                              "': use 1 to 48 letters, digits, '.', '/', '_' or '%'");
  }
  std::string dir = dataDirectory();
  if (dir.empty()) {
    return Status::failed(MQRC_Q_MGR_NAME_ERROR, "no data directory: set TAMRISK_DATA_DIR or HOME");
  }
  out.base = managerBasePath(dir, name);
  return {};
}

int openDatabase(const Paths& paths, Db& db) {
  // A data directory another user could swap may hold their database in place of ours: connect
  // to nothing there (openManager says why).
  if (!checkPrivateDirectory(paths.base.substr(0, paths.base.rfind('/'))).ok()) return SQLITE_PERM;
  int rc = sqlite3_open_v2(paths.database().c_str(), &db.db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, storeVfs());
  if (rc != SQLITE_OK) return rc;
  sqlite3_busy_handler(db.db, busyHandler, nullptr);
  return SQLITE_OK;
}

std::string readSetting(Db& db, const char* key) {
  Stmt s;
  if (s.prepare(db.db, "SELECT value FROM settings WHERE key = ?1") != SQLITE_OK) return {};
  s.bind(1, std::string(key));
  return s.step() == SQLITE_ROW ? s.colText(0) : std::string();
}

Status openManager(const std::string& name, Paths& paths, Db& db) {
  if (Status s = pathsFor(name, paths); !s.ok()) return s;
  if (access(paths.database().c_str(), F_OK) != 0) {
    return Status::failed(MQRC_Q_MGR_NAME_ERROR, "queue manager '" + name + "' does not exist");
  }
  if (Status s = checkPrivateDirectory(dataDirectory()); !s.ok()) {
    return Status::failed(MQRC_Q_MGR_NOT_AVAILABLE,
                          "queue manager '" + name + "' is refused: " + s.text());
  }
  db.manager = name;
  LayoutCheck layout = LayoutCheck::failed;
  if (openDatabase(paths, db) == SQLITE_OK) layout = checkManager(db, name);
  if (layout == LayoutCheck::newer) {
    return Status::failed(MQRC_Q_MGR_NOT_AVAILABLE,
                          "queue manager '" + name +
                              "' cannot be opened: it was made or upgraded by a newer version");
  }
  if (layout != LayoutCheck::current) {
    Status why = storeFailure(db);
    return Status::failed(why.reason(),
                          "queue manager '" + name + "' cannot be opened: " + why.text());
  }
  return {};
}

bool reapDeadOwners(Db& db, const Paths& paths, std::int64_t self) {
  std::vector<std::pair<std::int64_t, std::int64_t>> owners;
  {
    Stmt s;
    if (s.prepare(db.db, "SELECT owner, pid FROM connections WHERE owner != ?1") != SQLITE_OK) {
      return false;
    }
    s.bind(1, self);
    while (s.step() == SQLITE_ROW) owners.emplace_back(s.col64(0), s.col64(1));
  }
  bool any = false;
  for (auto [owner, pid] : owners) {
    int fd = -1;
    if (!ownerIsDead(paths, owner, pid, fd)) continue;
    if (backoutOwner(db, owner) == SQLITE_OK) {
      forgetOwner(db, owner);
      unlink(paths.lock(owner).c_str());
      any = true;
    }
    if (fd >= 0) close(fd);
  }
  return any;
}

int liveConnections(Db& db, const Paths& paths) {
  reapDeadOwners(db, paths, 0);
  Stmt s;
  if (s.prepare(db.db, "SELECT count(*) FROM connections") != SQLITE_OK) return -1;
  return s.step() == SQLITE_ROW ? static_cast<int>(s.col64(0)) : -1;
}

void readQueue(const Stmt& s, QueueInfo& q) {
  q.name = s.colText(0);
  q.maxDepth = s.col64(1);
  q.maxLength = s.col64(2);
  q.backoutQueue = s.colText(3);
  q.backoutThreshold = static_cast<std::int32_t>(s.col64(4));
  q.defPriority = static_cast<std::int32_t>(s.col64(5));
  q.defPersistence = static_cast<std::int32_t>(s.col64(6));
  q.depth = s.col64(7);
}

}  // namespace tamrisk::queue::embedded

namespace tamrisk::queue {

std::string lockTimeoutText(const std::string& manager) {
  if (!embedded::lockTimedOut) return {};
  const long ms = lockWaitLimitMs();
  char limit[32];
  std::snprintf(limit, sizeof limit, ms % 1000 == 0 ? "%.0f" : "%.1f", ms / 1000.0);
  return std::string("timed out after ") + limit + " s waiting for " + lockWaitedFor() +
         " of queue manager '" + manager + "' (held by another process)";
}

void setLockTimeout(double seconds) { setLockWaitLimitMs(static_cast<long>(seconds * 1000)); }

}  // namespace tamrisk::queue
