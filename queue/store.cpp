// The embedded store: one SQLite database per queue manager, in WAL mode so that readers never
// wait for the writer. Messages that a unit of work holds carry its owner id; the owner keeps an
// exclusive lock on a file of its own, which the system drops when its process dies, so any
// other connection can tell a dead owner from a live one and return its messages.
#include "queue/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "queue/checkpointer.h"
#include "queue/names.h"
#include "queue/notify.h"
#include "queue/vfs.h"

namespace tamrisk::queue {

namespace {

// Message states: 0 available, 2 got under syncpoint by `owner`, not yet committed. (1, a put
// under syncpoint, is no longer stored: such puts wait in memory for the commit.)

// Messages are kept in get order without a separate index: a message's row id is its queue's
// number (bits 47-62), 9 minus its priority (bits 43-46) and its arrival (bits 0-42), so a get
// takes the lowest available id of the queue's range, and a put or get writes one table page.
// Row id `qid << 47` of each range is not a message but the queue's depth counter (state 3),
// kept beside the messages it counts so that it shares their page.
constexpr const char* kSchema = R"sql(
CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE queues(
  name TEXT PRIMARY KEY,
  qid INTEGER NOT NULL UNIQUE,
  max_depth INTEGER NOT NULL,
  max_length INTEGER NOT NULL,
  backout_queue TEXT NOT NULL,
  backout_threshold INTEGER NOT NULL,
  def_priority INTEGER NOT NULL,
  def_persistence INTEGER NOT NULL);
CREATE TABLE messages(
  id INTEGER PRIMARY KEY,
  priority INTEGER NOT NULL,
  state INTEGER NOT NULL,
  owner INTEGER,
  expires_at INTEGER,
  msg_id BLOB NOT NULL,
  correl_id BLOB NOT NULL,
  backout_count INTEGER NOT NULL DEFAULT 0,
  md BLOB NOT NULL,
  body BLOB NOT NULL,
  depth INTEGER);
CREATE INDEX messages_expiry ON messages(expires_at) WHERE expires_at IS NOT NULL;
CREATE TABLE connections(owner INTEGER PRIMARY KEY, pid INTEGER NOT NULL);
CREATE TRIGGER messages_in AFTER INSERT ON messages WHEN NEW.state != 3 BEGIN
  UPDATE messages SET depth = depth + 1 WHERE id = (NEW.id >> 47) << 47; END;
CREATE TRIGGER messages_out AFTER DELETE ON messages WHEN OLD.state != 3 BEGIN
  UPDATE messages SET depth = depth - 1 WHERE id = (OLD.id >> 47) << 47; END;
)sql";

// A write's own result (outside SQLite's codes): a unit's message was returned meanwhile.
constexpr int kLostHold = 0x7000;
// A unit's put found every id of its queue and priority taken.
constexpr int kIdsUsedUp = 0x7001;

// Queue numbers fit the 16 bits above a message id's priority and arrival.
constexpr std::int64_t kMaxQueues = 65535;

// The row-id bounds of queue ?1's messages (its depth counter excluded).
#define QUEUE_RANGE                                                  \
  " id BETWEEN (SELECT (qid << 47) + 1 FROM queues WHERE name = ?1)" \
  " AND (SELECT (qid << 47) + 140737488355327 FROM queues WHERE name = ?1)"

// The first message a get or browse may take, in priority then arrival order.
#define FIRST_MATCH                                                     \
  "SELECT id FROM messages WHERE" QUEUE_RANGE                           \
  " AND state = 0"                                                      \
  " AND (?2 IS NULL OR msg_id = ?2) AND (?3 IS NULL OR correl_id = ?3)" \
  " AND (expires_at IS NULL OR expires_at > ?4)"                        \
  " AND (?6 IS NULL OR id > ?6 OR (id = ?6 AND msg_id IS NOT ?9))"      \
  " ORDER BY id LIMIT 1"

constexpr const char* kTakeSql = "DELETE FROM messages WHERE id = (" FIRST_MATCH
                                 ") AND length(body) <= ?7 RETURNING md, body, backout_count";
constexpr const char* kHoldSql =
    "UPDATE messages SET state = 2, owner = ?8 WHERE id = (" FIRST_MATCH
    ") AND length(body) <= ?7 RETURNING md, body, backout_count, id";
constexpr const char* kPeekSql =
    "SELECT md, body, backout_count, priority, id FROM messages WHERE id = (" FIRST_MATCH ")";
// A put takes the id after the last of its queue and priority (ids of messages already gone
// may be used again). ?3 true skips the depth limit: a unit's puts were checked when made.
constexpr const char* kPutSql =
    "WITH b AS (SELECT (qid << 47) | ((9 - ?2) << 43) AS lo, qid, max_depth FROM queues"
    "           WHERE name = ?1),"
    " n AS (SELECT coalesce((SELECT id FROM messages WHERE id > b.lo"
    "                        AND id < b.lo + 8796093022208 ORDER BY id DESC LIMIT 1),"
    "                       b.lo) + 1 AS id, b.lo, b.qid, b.max_depth FROM b)"
    " INSERT INTO messages(id, priority, state, owner, expires_at, msg_id, correl_id, md, body)"
    " SELECT n.id, ?2, 0, NULL, ?5, ?6, ?7, ?8, ?9 FROM n JOIN messages c ON c.id = n.qid << 47"
    " WHERE (?3 OR c.depth < n.max_depth) AND n.id < n.lo + 8796093022208";
#define QUEUES_SQL                                                                      \
  "SELECT name, max_depth, max_length, backout_queue, backout_threshold, def_priority," \
  " def_persistence, c.depth FROM queues JOIN messages c ON c.id = qid << 47"
constexpr const char* kQueueSql = QUEUES_SQL " WHERE name = ?1";

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The reason for a failed statement: SQLite's code, and what the file layer saw on this thread.
MQLONG reasonFor(int sqliteCode) {
  StoreFault fault = takeStoreFault();
  switch (sqliteCode & 0xFF) {
    case SQLITE_NOMEM:
      return MQRC_STORAGE_NOT_AVAILABLE;
    case SQLITE_FULL:
      return MQRC_STORAGE_MEDIUM_FULL;
    default:
      break;
  }
  switch (fault) {
    case StoreFault::connectionLimit:
      return MQRC_MAX_CONNS_LIMIT_REACHED;
    case StoreFault::damaged:
      return MQRC_CONNECTION_BROKEN;  // connect again: the next connection attaches afresh
    default:
      return MQRC_RESOURCE_PROBLEM;
  }
}

// Another process holds the write lock for a few microseconds at a time: retry quickly at
// first, then back off, and give up only after about a minute.
int busyHandler(void*, int attempt) {
  if (attempt > 60000) return 0;
  if (attempt < 20) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(attempt < 200 ? 50 : 1000));
  }
  return 1;
}

class Stmt {
 public:
  Stmt() = default;
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  int prepare(sqlite3* db, const char* sql) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr);
  }
  sqlite3_stmt* get() const { return s_; }
  // Clears the previous run's state and bindings.
  Stmt& fresh() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // Text is copied: callers pass temporaries. Blobs are not (bodies can be large), so a blob
  // must outlive the statement's run.
  Stmt& bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bindBlob(int i, const void* p, std::size_t n) {
    // A zero-length blob must still bind as a blob, not as NULL.
    sqlite3_bind_blob64(s_, i, n == 0 ? "" : p, n, SQLITE_STATIC);
    return *this;
  }
  int step() { return sqlite3_step(s_); }
  // Runs a statement that returns no rows; SQLITE_DONE on success.
  int run() {
    int rc = sqlite3_step(s_);
    sqlite3_reset(s_);
    return rc;
  }
  std::int64_t col64(int i) const { return sqlite3_column_int64(s_, i); }
  std::string colText(int i) const {
    const auto* t = sqlite3_column_text(s_, i);
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close_v2(db); }
  int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  std::string error() const { return db == nullptr ? "out of memory" : sqlite3_errmsg(db); }
};

struct Paths {
  std::string base;
  std::string database() const { return base + ".db"; }
  std::string notifier() const { return base + ".notify"; }
  std::string locks() const { return base + ".conns"; }
  std::string lock(std::int64_t owner) const {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(owner));
    return locks() + "/" + hex;
  }
};

// Paths of a valid manager name in the data directory; an error text otherwise.
std::string pathsFor(const std::string& name, Paths& out) {
  if (!validName(name)) {
    return "invalid queue manager name '" + name +
           "': use 1 to 48 letters, digits, '.', '/', '_' or '%'";
  }
  std::string dir = dataDirectory();
  if (dir.empty()) return "no data directory: set TAMRISK_DATA_DIR or HOME";
  out.base = managerBasePath(dir, name);
  return {};
}

// Creates the data directory and any missing parent, readable by the owner only whatever the
// umask. An existing one that other users may write to is refused: anyone who can write there
// can remove or replace the store's files.
std::string makePrivateDirectory(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (mkdir(partial.c_str(), 0700) == 0) {
      chmod(partial.c_str(), 0700);  // (the umask may have taken bits away)
    } else if (errno != EEXIST) {
      return "cannot create data directory " + partial.string() + ": " + std::strerror(errno);
    }
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "data directory " + dir.string() + " is not a directory";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    return "data directory " + dir.string() + " is writable by other users (mode " + mode +
           "), who could remove or replace the store's files: make it private (chmod 700) or "
           "choose another with TAMRISK_DATA_DIR";
  }
  return {};
}

int openDatabase(const Paths& paths, Db& db) {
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

// Opens an existing manager's database for administration, or explains why it cannot.
std::string openManager(const std::string& name, Paths& paths, Db& db) {
  if (std::string e = pathsFor(name, paths); !e.empty()) return e;
  if (access(paths.database().c_str(), F_OK) != 0) {
    return "queue manager '" + name + "' does not exist";
  }
  if (openDatabase(paths, db) != SQLITE_OK || readSetting(db, "name") != name) {
    return "queue manager '" + name + "' cannot be opened: " + db.error();
  }
  return {};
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

// Returns the messages of every connection whose process has gone. True if any were found.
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
      Stmt d;
      if (d.prepare(db.db, "DELETE FROM connections WHERE owner = ?1") == SQLITE_OK) {
        d.bind(1, owner).run();
      }
      unlink(paths.lock(owner).c_str());
      any = true;
    }
    if (fd >= 0) close(fd);
  }
  return any;
}

// Connections whose process is still alive.
int liveConnections(Db& db, const Paths& paths) {
  reapDeadOwners(db, paths, 0);
  Stmt s;
  if (s.prepare(db.db, "SELECT count(*) FROM connections") != SQLITE_OK) return -1;
  return s.step() == SQLITE_ROW ? static_cast<int>(s.col64(0)) : -1;
}

std::int64_t randomOwner() {
  std::int64_t v = 0;
  while (v <= 0) {
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
      v = static_cast<std::int64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          (static_cast<std::int64_t>(getpid()) << 32);
    }
    v &= INT64_MAX;
  }
  return v;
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

// Adds a queue and its depth counter, inside the caller's transaction. SQLITE_DONE on success,
// SQLITE_FULL when every queue number is taken.
int insertQueue(Db& db, const QueueInfo& queue) {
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
  if (sqlite3_changes(db.db) == 0) return SQLITE_FULL;
  Stmt c;
  rc = c.prepare(db.db,
                 "INSERT INTO messages(id, priority, state, msg_id, correl_id, md, body, depth)"
                 " SELECT qid << 47, 0, 3, x'', x'', x'', x'', 0 FROM queues WHERE name = ?1");
  return rc != SQLITE_OK ? rc : c.bind(1, queue.name).run();
}

// A connection's write statements, prepared once. Whichever connection leads a batch runs
// every write of the batch with its own.
struct WriteStmts {
  sqlite3* db = nullptr;
  Stmt put, take, hold, dropHeld, returnHeld, begin, commit, rollback;

  int prepare(sqlite3* on) {
    db = on;
    Stmt* all[] = {&put, &take, &hold, &dropHeld, &returnHeld, &begin, &commit, &rollback};
    const char* sql[] = {kPutSql,
                         kTakeSql,
                         kHoldSql,
                         "DELETE FROM messages WHERE id = ?1 AND owner = ?2",
                         "UPDATE messages SET state = 0, owner = NULL,"
                         " backout_count = backout_count + 1 WHERE id = ?1 AND owner = ?2",
                         "BEGIN IMMEDIATE",
                         "COMMIT",
                         "ROLLBACK"};
    for (std::size_t i = 0; i < std::size(all); ++i) {
      if (int rc = all[i]->prepare(db, sql[i]); rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  }
};

// Group commit: the writes of a process's threads to one database queue here. A thread whose
// write arrives while another thread is committing waits; the next thread to lead runs
// everything queued in one transaction on its own connection and wakes the callers once that
// transaction has committed. One transaction's fixed cost is thus shared by several threads'
// writes.
class Writer {
 public:
  // A write: runs its statements and returns SQLITE_DONE, else the error that undoes it. It
  // may run more than once (when another write of its transaction fails): only the last run
  // counts.
  using Write = std::function<int(WriteStmts&)>;

  pid_t pid() const { return pid_; }

  // Runs `write` in a committed transaction; returns once that transaction has committed (or
  // failed) with the write's own result. The write may run on another thread while this one
  // waits, so it may use the caller's locals. `oneStatement`: the write is a single statement,
  // which when alone needs no explicit transaction.
  int run(const Write& write, WriteStmts& mine, bool oneStatement) {
    Pending me;
    me.write = &write;
    me.oneStatement = oneStatement;
    std::unique_lock lock(mu_);
    queue_.push_back(&me);
    if (leading_) {
      // Falling asleep and being woken can take longer than a transaction: wait awake first.
      lock.unlock();
      awaitUntil(
          [&] {
            return me.done.load(std::memory_order_acquire) ||
                   !leading_.load(std::memory_order_relaxed);
          },
          kFollowerSpin);
      lock.lock();  // also keeps `me` alive until the leader is done with it
    }
    while (!me.done && leading_) me.wake.wait(lock);
    if (me.done) return me.rc;

    // Lead: run what is queued, and go on (a few rounds at most, so that this caller is not
    // held up long) while more arrives. (Waiting for the writers of the last batch to catch
    // up, to keep batches large, cost more time than the larger batches saved.)
    leading_ = true;
    std::vector<Pending*> batch;
    for (int round = 0; round < kRounds && !queue_.empty(); ++round) {
      batch.swap(queue_);
      lock.unlock();
      runBatch(batch, mine);
      lock.lock();
      for (Pending* p : batch) {
        p->done.store(true, std::memory_order_release);
        p->wake.notify_one();
      }
      batch.clear();
    }
    leading_ = false;
    if (!queue_.empty()) queue_.front()->wake.notify_one();  // the next leader
    return me.rc;
  }

 private:
  static constexpr int kRounds = 8;
  static constexpr std::chrono::microseconds kFollowerSpin{1000};

  // A queued write; its caller sleeps on `wake` until it is done or must lead.
  struct Pending {
    const Write* write = nullptr;
    bool oneStatement = false;
    int rc = SQLITE_DONE;
    std::atomic<bool> done{false};
    std::condition_variable wake;
  };

  template <class Ready>
  static void awaitUntil(Ready ready, std::chrono::microseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }

  // Runs the writes in one transaction. A write that fails is dropped and the transaction
  // rolled back and run again without it, so its failure is its caller's alone. (Failures are
  // rare; a savepoint per write would cost every write instead.)
  static void runBatch(std::vector<Pending*> batch, WriteStmts& w) {
    if (batch.size() == 1 && batch[0]->oneStatement) {
      batch[0]->rc = (*batch[0]->write)(w);  // a statement of its own is a transaction
      return;
    }
    while (!batch.empty()) {
      int rc = w.begin.run();
      if (rc != SQLITE_DONE) {
        for (Pending* p : batch) p->rc = rc;
        return;
      }
      std::size_t i = 0;
      while (i < batch.size() && (batch[i]->rc = (*batch[i]->write)(w)) == SQLITE_DONE) ++i;
      if (i == batch.size()) {
        if ((rc = w.commit.run()) == SQLITE_DONE) return;
        for (Pending* p : batch) p->rc = rc;
        if (!sqlite3_get_autocommit(w.db)) w.rollback.run();
        return;
      }
      if (!sqlite3_get_autocommit(w.db)) w.rollback.run();
      batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  const pid_t pid_ = getpid();
  std::mutex mu_;
  std::atomic<bool> leading_{false};
  std::vector<Pending*> queue_;
};

// The process's writer for a database. A forked child gets its own.
std::shared_ptr<Writer> writerFor(const Paths& paths) {
  static std::mutex mu;
  static auto* writers = new std::map<std::string, std::weak_ptr<Writer>>;
  std::lock_guard lock(mu);
  std::weak_ptr<Writer>& slot = (*writers)[paths.database()];
  auto writer = slot.lock();
  if (writer == nullptr || writer->pid() != getpid()) {
    writer = std::make_shared<Writer>();
    slot = writer;
  }
  return writer;
}

class LocalConnection final : public Connection {
 public:
  ~LocalConnection() override {
    if (db_.db != nullptr) {
      if (inUnit_) backout();
      Stmt d;
      if (d.prepare(db_.db, "DELETE FROM connections WHERE owner = ?1") == SQLITE_OK) {
        d.bind(1, owner_).run();
      }
    }
    if (lockFd_ >= 0) {
      unlink(paths_.lock(owner_).c_str());
      close(lockFd_);
    }
  }

  MQLONG open(const std::string& name) {
    name_ = name;
    if (!pathsFor(name, paths_).empty()) return MQRC_Q_MGR_NAME_ERROR;
    if (access(paths_.database().c_str(), F_OK) != 0) return MQRC_Q_MGR_NAME_ERROR;
    takeStoreFault();
    if (openDatabase(paths_, db_) != SQLITE_OK) return MQRC_Q_MGR_NOT_AVAILABLE;
    if (readSetting(db_, "name") != name) {
      MQLONG r = reasonFor(sqlite3_errcode(db_.db));
      return r == MQRC_RESOURCE_PROBLEM ? MQRC_Q_MGR_NOT_AVAILABLE : r;
    }
    std::string durability = readSetting(db_, "durability");
    if (const char* env = std::getenv("TAMRISK_QUEUE_DURABILITY"); env != nullptr && *env) {
      durability = env;
    }
    db_.exec(durability == "full" ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    checkpointer_ = Checkpointer::forDatabase(paths_.database());
    Checkpointer::watch(db_.db, checkpointer_.get());
    if (!notify_.open(paths_.notifier())) return MQRC_Q_MGR_NOT_AVAILABLE;
    writer_ = writerFor(paths_);
    if (writes_.prepare(db_.db) != SQLITE_OK || peek_.prepare(db_.db, kPeekSql) != SQLITE_OK ||
        queue_.prepare(db_.db, kQueueSql) != SQLITE_OK) {
      return MQRC_Q_MGR_NOT_AVAILABLE;
    }
    // Lock first, register second: whoever sees the registration also sees the lock held.
    owner_ = randomOwner();
    mkdir(paths_.locks().c_str(), 0700);  // (again, if it was removed)
    lockFd_ = ::open(paths_.lock(owner_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0 || flock(lockFd_, LOCK_EX | LOCK_NB) != 0) return MQRC_Q_MGR_NOT_AVAILABLE;
    Stmt reg;
    if (reg.prepare(db_.db, "INSERT INTO connections(owner, pid) VALUES(?1, ?2)") != SQLITE_OK) {
      return MQRC_Q_MGR_NOT_AVAILABLE;
    }
    if (int rc = reg.bind(1, owner_).bind(2, static_cast<std::int64_t>(getpid())).run();
        rc != SQLITE_DONE) {
      // On a full disk the connection may still read (browse, inquire), so that the queue can
      // be looked at; it cannot hold messages, as nobody could return them if it died.
      if ((rc & 0xFF) != SQLITE_FULL) return reasonFor(rc);
      unregistered_ = true;
    }
    reap();
    Stmt expire;
    if (expire.prepare(db_.db, "DELETE FROM messages WHERE expires_at <= ?1 AND state = 0") ==
        SQLITE_OK) {
      expire.bind(1, nowMs()).run();
    }
    return MQRC_NONE;
  }

  const std::string& managerName() const override { return name_; }

  std::string deadLetterQueue() override { return readSetting(db_, "dead_letter_queue"); }

  MQLONG lookupQueue(const std::string& name, QueueInfo& out) override {
    queue_.fresh().bind(1, name);
    int rc = queue_.step();
    if (rc == SQLITE_ROW) readQueue(queue_, out);
    queue_.fresh();
    if (rc == SQLITE_ROW) return MQRC_NONE;
    return rc == SQLITE_DONE ? MQRC_UNKNOWN_OBJECT_NAME : reasonFor(rc);
  }

  MQLONG put(const QueueInfo& queue, const MQMD& md, std::span<const MQBYTE> body,
             bool syncpoint) override {
    std::int64_t expiresAt = md.Expiry > 0 ? nowMs() + std::int64_t{md.Expiry} * 100 : 0;
    if (syncpoint) return putLater(queue, md, body, expiresAt);
    bool stored = false;
    int rc = writer_->run(
        [&](WriteStmts& w) {
          bindMessage(w.put.fresh(), queue.name, md, body, expiresAt);
          int r = w.put.bind(3, 0).run();
          stored = sqlite3_changes(sqlite3_db_handle(w.put.get())) != 0;
          w.put.fresh();
          return r;
        },
        writes_, true);
    if (rc != SQLITE_DONE) return reasonFor(rc);
    if (!stored) {
      QueueInfo now;
      MQLONG r = lookupQueue(queue.name, now);
      if (r == MQRC_UNKNOWN_OBJECT_NAME) return MQRC_Q_DELETED;
      // Not full: the queue has used up the ids of this priority.
      return r != MQRC_NONE ? r : now.depth >= now.maxDepth ? MQRC_Q_FULL : MQRC_RESOURCE_PROBLEM;
    }
    notify_.wake(Notifier::slotOf(queue.name));
    return MQRC_NONE;
  }

  MQLONG get(const GetRequest& req, MQMD& md, std::span<MQBYTE> buffer,
             MQLONG& dataLength) override {
    using Clock = std::chrono::steady_clock;
    const unsigned slot = Notifier::slotOf(*req.queue);
    const bool forever = req.waitMs == MQWI_UNLIMITED;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : req.waitMs);
    auto lastReap = Clock::now();
    for (;;) {
      std::uint32_t seen = notify_.current(slot);
      MQLONG r = tryGet(req, md, buffer, dataLength);
      if (r != MQRC_NO_MSG_AVAILABLE || req.waitMs == 0) return r;
      auto now = Clock::now();
      if (!forever && now >= deadline) return r;
      if (now - lastReap >= std::chrono::seconds(1)) {
        lastReap = now;
        if (reap()) continue;
      }
      long slice = 1000;
      if (!forever) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        slice = std::min<long>(slice, static_cast<long>(left) + 1);
      }
      notify_.wait(slot, seen, slice);
    }
  }

  MQLONG commit() override {
    if (!inUnit_) return MQRC_NONE;
    // The whole unit is one write: it commits entirely or not at all.
    int rc = writer_->run(
        [&](WriteStmts& w) {
          int r = SQLITE_DONE;
          for (std::size_t i = 0; r == SQLITE_DONE && i < held_.size(); ++i) {
            r = w.dropHeld.fresh().bind(1, held_[i]).bind(2, owner_).run();
            // A message no longer held by this unit was returned by another connection that
            // took this one for dead: the unit cannot commit.
            if (r == SQLITE_DONE && sqlite3_changes(w.db) == 0) r = kLostHold;
          }
          for (std::size_t i = 0; r == SQLITE_DONE && i < pending_.size(); ++i) {
            r = insertPending(w.put, pending_[i]);
          }
          return r;
        },
        writes_, held_.size() + pending_.size() == 1);
    if (rc == kLostHold) {
      backout();
      return MQRC_BACKED_OUT;
    }
    if (rc != SQLITE_DONE) return reasonFor(rc);
    endUnit(commitSlots_);
    return MQRC_NONE;
  }

  MQLONG backout() override {
    if (!inUnit_) return MQRC_NONE;
    if (!held_.empty()) {
      int rc = writer_->run(
          [&](WriteStmts& w) {
            int r = SQLITE_DONE;
            for (std::size_t i = 0; r == SQLITE_DONE && i < held_.size(); ++i) {
              r = w.returnHeld.fresh().bind(1, held_[i]).bind(2, owner_).run();
            }
            return r;
          },
          writes_, held_.size() == 1);
      if (rc != SQLITE_DONE) return reasonFor(rc);
    }
    endUnit(backoutSlots_);
    return MQRC_NONE;
  }

 private:
  // A message put under syncpoint that the unit's commit will store.
  struct PendingPut {
    std::string queue;
    std::int64_t expiresAt = 0;
    MQMD md{};
    std::vector<MQBYTE> body;
  };

  bool reap() {
    bool any = reapDeadOwners(db_, paths_, owner_);
    if (any) notify_.wakeAll();
    return any;
  }

  // The parameters of the put and insert statements.
  static void bindMessage(Stmt& s, const std::string& queue, const MQMD& md,
                          std::span<const MQBYTE> body, std::int64_t expiresAt) {
    s.bind(1, queue).bind(2, md.Priority);
    if (expiresAt != 0) s.bind(5, expiresAt);
    s.bindBlob(6, md.MsgId, sizeof md.MsgId)
        .bindBlob(7, md.CorrelId, sizeof md.CorrelId)
        .bindBlob(8, &md, sizeof md)
        .bindBlob(9, body.data(), body.size());
  }

  // Nobody sees a put under syncpoint before the commit, so it is kept here and written by the
  // commit's transaction; a unit whose process dies thus leaves nothing of its puts behind.
  // The queue's depth limit is checked now, counting this unit's earlier puts to it.
  MQLONG putLater(const QueueInfo& queue, const MQMD& md, std::span<const MQBYTE> body,
                  std::int64_t expiresAt) {
    QueueInfo now;
    if (MQLONG r = lookupQueue(queue.name, now); r != MQRC_NONE) {
      return r == MQRC_UNKNOWN_OBJECT_NAME ? MQRC_Q_DELETED : r;
    }
    std::int64_t depth = now.depth;
    for (const PendingPut& p : pending_) depth += p.queue == queue.name ? 1 : 0;
    if (depth >= now.maxDepth) return MQRC_Q_FULL;
    PendingPut& p = pending_.emplace_back();
    p.queue = queue.name;
    p.expiresAt = expiresAt;
    p.md = md;
    p.body.assign(body.begin(), body.end());
    inUnit_ = true;
    commitSlots_.insert(Notifier::slotOf(queue.name));
    return MQRC_NONE;
  }

  static int insertPending(Stmt& put, const PendingPut& p) {
    bindMessage(put.fresh(), p.queue, p.md, p.body, p.expiresAt);
    int rc = put.bind(3, 1).run();
    bool stored = sqlite3_changes(sqlite3_db_handle(put.get())) != 0;
    put.fresh();
    if (rc == SQLITE_DONE && !stored) return kIdsUsedUp;
    return rc;
  }

  void endUnit(const std::set<unsigned>& wake) {
    for (unsigned slot : wake) notify_.wake(slot);
    commitSlots_.clear();
    backoutSlots_.clear();
    pending_.clear();
    held_.clear();
    inUnit_ = false;
  }

  static void bindMatch(Stmt& s, const GetRequest& req) {
    s.fresh().bind(1, *req.queue);
    if (req.msgId != nullptr) s.bindBlob(2, req.msgId, MQ_MSG_ID_LENGTH);
    if (req.correlId != nullptr) s.bindBlob(3, req.correlId, MQ_CORREL_ID_LENGTH);
    s.bind(4, nowMs());
    if (req.browse != nullptr && req.browse->valid) {
      s.bind(6, req.browse->id);
      s.bindBlob(9, req.browse->msgId, sizeof req.browse->msgId);
    }
  }

  // Copies a row's descriptor and body (columns 0, 1, 2) to the caller.
  static MQLONG deliver(Stmt& s, MQMD& md, std::span<MQBYTE> buffer, MQLONG& dataLength) {
    const void* stored = sqlite3_column_blob(s.get(), 0);
    if (sqlite3_column_bytes(s.get(), 0) != static_cast<int>(sizeof md) || stored == nullptr) {
      return MQRC_UNEXPECTED_ERROR;
    }
    std::memcpy(&md, stored, sizeof md);
    md.BackoutCount = static_cast<MQLONG>(s.col64(2));
    const void* body = sqlite3_column_blob(s.get(), 1);
    auto length = static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 1));
    std::size_t n = std::min(length, buffer.size());
    if (n > 0) std::memcpy(buffer.data(), body, n);
    dataLength = static_cast<MQLONG>(length);
    return length > buffer.size() ? MQRC_TRUNCATED_MSG_ACCEPTED : MQRC_NONE;
  }

  MQLONG tryGet(const GetRequest& req, MQMD& md, std::span<MQBYTE> buffer, MQLONG& dataLength) {
    if (req.browse != nullptr) return browse(req, md, buffer, dataLength);
    if (req.syncpoint && unregistered_) return MQRC_STORAGE_MEDIUM_FULL;
    for (;;) {
      bool found = false;
      std::int64_t id = 0;
      MQLONG r = MQRC_NONE;
      int rc = writer_->run(
          [&](WriteStmts& w) {
            found = false;
            Stmt& s = req.syncpoint ? w.hold : w.take;
            bindMatch(s, req);
            s.bind(7, req.acceptTruncated ? INT64_MAX : static_cast<std::int64_t>(buffer.size()));
            if (req.syncpoint) s.bind(8, owner_);
            int step = s.step();
            if (step == SQLITE_ROW) {
              found = true;
              r = deliver(s, md, buffer, dataLength);
              if (req.syncpoint) id = s.col64(3);
              step = s.step();  // runs the statement to completion
            }
            s.fresh();
            return step;
          },
          writes_, true);
      if (rc != SQLITE_DONE) return reasonFor(rc);
      if (found) {
        if (req.syncpoint) {
          inUnit_ = true;
          held_.push_back(id);
          backoutSlots_.insert(Notifier::slotOf(*req.queue));
        }
        return r;
      }
      // Nothing fitted: is the queue empty, or is its first message too long?
      bindMatch(peek_, req);
      rc = peek_.step();
      if (rc == SQLITE_DONE) {
        peek_.fresh();
        return MQRC_NO_MSG_AVAILABLE;
      }
      if (rc != SQLITE_ROW) {
        peek_.fresh();
        return reasonFor(rc);
      }
      r = deliver(peek_, md, buffer, dataLength);
      peek_.fresh();
      // A message that fits may have arrived since: then take it.
      if (r == MQRC_TRUNCATED_MSG_ACCEPTED) return MQRC_TRUNCATED_MSG_FAILED;
    }
  }

  MQLONG browse(const GetRequest& req, MQMD& md, std::span<MQBYTE> buffer, MQLONG& dataLength) {
    bindMatch(peek_, req);
    int rc = peek_.step();
    MQLONG r = rc == SQLITE_ROW    ? deliver(peek_, md, buffer, dataLength)
               : rc == SQLITE_DONE ? MQRC_NO_MSG_AVAILABLE
                                   : reasonFor(rc);
    if (r == MQRC_TRUNCATED_MSG_ACCEPTED && !req.acceptTruncated) {
      r = MQRC_TRUNCATED_MSG_FAILED;  // the cursor stays, so a larger buffer can try again
    } else if (r == MQRC_NONE || r == MQRC_TRUNCATED_MSG_ACCEPTED) {
      req.browse->valid = true;
      req.browse->priority = static_cast<std::int32_t>(peek_.col64(3));
      req.browse->id = peek_.col64(4);
      std::memcpy(req.browse->msgId, md.MsgId, sizeof md.MsgId);
    }
    peek_.fresh();
    return r;
  }

  std::string name_;
  Paths paths_;
  std::shared_ptr<Checkpointer> checkpointer_;  // outlives db_, whose commits report to it
  Db db_;
  Notifier notify_;
  std::shared_ptr<Writer> writer_;
  WriteStmts writes_;
  Stmt peek_, queue_;
  std::int64_t owner_ = 0;
  int lockFd_ = -1;
  bool unregistered_ = false;  // the connection could not be recorded (full disk)
  bool inUnit_ = false;
  std::vector<std::int64_t> held_;  // ids of the messages the unit has got
  std::vector<PendingPut> pending_;
  std::set<unsigned> commitSlots_;   // queues that receive messages when the unit commits
  std::set<unsigned> backoutSlots_;  // queues that get messages back when it backs out
};

}  // namespace

std::unique_ptr<Connection> connectLocal(const std::string& managerName, MQLONG& reason) {
  auto c = std::make_unique<LocalConnection>();
  reason = c->open(managerName);
  if (reason != MQRC_NONE) return nullptr;
  return c;
}

std::string createManager(const std::string& name, Durability durability) {
  Paths paths;
  if (std::string e = pathsFor(name, paths); !e.empty()) return e;
  std::filesystem::path dir = std::filesystem::path(paths.base).parent_path();
  if (std::string e = makePrivateDirectory(dir); !e.empty()) return e;
  // Claim the name atomically: two concurrent creates cannot both succeed.
  int fd = ::open(paths.database().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return "queue manager '" + name + "' already exists";
    return "cannot create " + paths.database() + ": " + std::strerror(errno);
  }
  close(fd);
  std::string err;
  {
    Db db;
    if (openDatabase(paths, db) != SQLITE_OK) {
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
      auto setting = [&](const char* k, const std::string& v) {
        return set.fresh().bind(1, std::string(k)).bind(2, v).run() == SQLITE_DONE;
      };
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
    for (const char* suffix : {".db", ".db-wal", ".db-shm", ".db-locks", ".notify"}) {
      unlink((paths.base + suffix).c_str());
    }
    rmdir(paths.locks().c_str());
    return "cannot create queue manager '" + name + "': " + err;
  }
  return {};
}

// Whether a live process holds one of the manager's connection lock files (for a manager whose
// database cannot say).
bool lockFileHeld(const Paths& paths) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(paths.locks(), ec)) {
    int fd = open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    if (held) return true;
  }
  return false;
}

std::string deleteManager(const std::string& name, bool force) {
  Paths paths;
  {
    Db db;
    if (std::string e = openManager(name, paths, db); !e.empty()) {
      bool exists = !paths.base.empty() && access(paths.database().c_str(), F_OK) == 0;
      if (!force || !exists) return e;
      if (lockFileHeld(paths))
        return e + "; a live process still holds a connection to it: stop it first";
    } else {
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
  std::filesystem::remove_all(paths.locks(), ec);
  return {};
}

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
  if (db.exec("BEGIN IMMEDIATE") != SQLITE_OK) return db.error();
  int rc = insertQueue(db, queue);
  std::string err = (rc & 0xFF) == SQLITE_CONSTRAINT ? "queue '" + queue.name + "' already exists"
                    : rc == SQLITE_FULL ? "queue manager '" + manager + "' already has " +
                                              std::to_string(kMaxQueues) + " queues"
                    : rc != SQLITE_DONE ? db.error()
                                        : std::string();
  if (err.empty() && db.exec("COMMIT") != SQLITE_OK) err = db.error();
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
    Stmt q;
    Stmt s;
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
    while ((rc = s.step()) == SQLITE_ROW) {
      if (std::string line = s.colText(0); line != "ok") problems.push_back(line);
    }
    if (rc != SQLITE_DONE) return db.error();
  }
  // Each queue's depth counter against the messages in its range.
  Stmt s;
  if (s.prepare(db.db,
                "SELECT q.name, c.depth, (SELECT count(*) FROM messages m WHERE m.id BETWEEN"
                " (q.qid << 47) + 1 AND (q.qid << 47) + 140737488355327)"
                " FROM queues q LEFT JOIN messages c ON c.id = q.qid << 47 ORDER BY q.name") !=
      SQLITE_OK) {
    return db.error();
  }
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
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
