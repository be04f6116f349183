// The embedded store's database: its schema and statements, and what its connections and its
// administration share (statements, paths, opening a manager, returning a dead owner's messages).
// Internal to the queuing library.
#ifndef TAMRISK_QUEUE_STORE_DB_H
#define TAMRISK_QUEUE_STORE_DB_H

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "queue/backend.h"
#include "queue/status.h"

namespace tamrisk::queue::embedded {

// Message states: 0 available, 2 got under syncpoint by `owner`, not yet committed. (1, a put
// under syncpoint, is no longer stored: such puts wait in memory for the commit.)

// The queues each connection has open for input or output, one row a handle: other processes
// see them (tamrisk-qm status, delete-queue) until the handle is closed or its owner is reaped.
// Databases made before it get it when a connection first opens them.
#define HANDLES_TABLE                                                                 \
  "CREATE TABLE IF NOT EXISTS handles(owner INTEGER NOT NULL, hobj INTEGER NOT NULL," \
  " queue TEXT NOT NULL, input INTEGER NOT NULL, output INTEGER NOT NULL,"            \
  " PRIMARY KEY(owner, hobj)) WITHOUT ROWID;"

// Messages are kept in get order without a separate index: a message's row id is its queue's
// number (bits 47-62), 9 minus its priority (bits 43-46) and its arrival (bits 0-42), so a get
// takes the lowest available id of the queue's range, and a put or get writes one table page.
// Row id `qid << 47` of each range is not a message but the queue's depth counter (state 3),
// kept beside the messages it counts so that it shares their page, and updated by the code that
// adds or removes them (depth.h).
inline constexpr const char* kSchema = R"sql(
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
)sql" HANDLES_TABLE;

// A write's own result (outside SQLite's codes): a unit's message was returned meanwhile.
inline constexpr int kLostHold = 0x7000;
// A unit's put found every id of its queue and priority taken.
inline constexpr int kIdsUsedUp = 0x7001;
// Puts stored by one statement would take ids past their queue and priority's range.
inline constexpr int kChunkOutOfRange = 0x7002;

// Queue numbers fit the 16 bits above a message id's priority and arrival.
inline constexpr std::int64_t kMaxQueues = 65535;

// The row-id bounds of queue ?1's messages (its depth counter excluded).
#define QUEUE_RANGE                                                  \
  " id BETWEEN (SELECT (qid << 47) + 1 FROM queues WHERE name = ?1)" \
  " AND (SELECT (qid << 47) + 140737488355327 FROM queues WHERE name = ?1)"

// The message filter a get or browse applies: available, matching the MsgId (?2) and CorrelId
// (?3) asked for, not expired at ?4.
#define MATCHES                                                         \
  " AND state = 0"                                                      \
  " AND (?2 IS NULL OR msg_id = ?2) AND (?3 IS NULL OR correl_id = ?3)" \
  " AND (expires_at IS NULL OR expires_at > ?4)"

// The first message a get may take, in priority then arrival order.
#define FIRST_MATCH \
  "SELECT id FROM messages WHERE" QUEUE_RANGE MATCHES " ORDER BY id LIMIT 1"

// A get outside syncpoint reads its message (kAheadFirstSql) and removes it by its id (?1) in
// one transaction, which also takes it from its queue's depth. (Inside a transaction a statement
// that removes what it selects, or returns rows, keeps a statement journal, whose 64 KiB buffer
// the allocator hands back to the system at every statement's end: a round trip of put and get
// outside syncpoint took 4 times as long.)
inline constexpr const char* kTakeSql = "DELETE FROM messages WHERE id = ?1 AND state = 0";
inline constexpr const char* kHoldSql =
    "UPDATE messages SET state = 2, owner = ?8 WHERE id = (" FIRST_MATCH
    ") AND length(body) <= ?7 RETURNING md, body, backout_count, id";
// A get under syncpoint that also takes ahead the messages after the first, for the same unit
// of work's next gets, lists the first available messages (up to ?10) with their lengths, then
// reads and holds those of them up to the last that fits its byte limits by their ids' range
// (?1 to ?2), all in one transaction, so that nothing in that range changes meanwhile. (Read,
// then held without returning rows: an update that returns rows has SQLite copy them to a
// table of its own first.) Taking one message ahead reads the first available instead of
// listing.
inline constexpr const char* kAheadListSql =
    "SELECT id, length(body) FROM messages WHERE" QUEUE_RANGE
    " AND state = 0 AND (expires_at IS NULL OR expires_at > ?4) ORDER BY id LIMIT ?10";
#define AVAILABLE_IN_RANGE \
  " id BETWEEN ?1 AND ?2 AND state = 0 AND (expires_at IS NULL OR expires_at > ?4)"
inline constexpr const char* kAheadRangeSql =
    "SELECT md, body, backout_count, id FROM messages WHERE" AVAILABLE_IN_RANGE;
inline constexpr const char* kAheadFirstSql =
    "SELECT md, body, backout_count, id FROM messages WHERE id = (" FIRST_MATCH ")";
inline constexpr const char* kHoldRangeSql =
    "UPDATE messages SET state = 2, owner = ?3 WHERE" AVAILABLE_IN_RANGE;
inline constexpr const char* kPeekSql =
    "SELECT md, body, backout_count, priority, id FROM messages WHERE id = (" FIRST_MATCH ")";
// The first message a browse may show after its cursor (?6 the id it last showed, ?9 that
// message's MsgId; ?6 NULL: from the start). The cursor is the search's lower bound, so each
// step is one seek in the queue's range, not a walk from its start; the row at the cursor's id
// is shown again only when its MsgId says it is another message, put after the one shown was
// removed.
inline constexpr const char* kBrowseSql =
    "SELECT md, body, backout_count, priority, id FROM messages WHERE id = ("
    "SELECT id FROM messages WHERE"
    " id >= max((SELECT (qid << 47) + 1 FROM queues WHERE name = ?1), coalesce(?6, 0))"
    " AND id <= (SELECT (qid << 47) + 140737488355327 FROM queues WHERE name = ?1)" MATCHES
    " AND (?6 IS NULL OR id > ?6 OR msg_id IS NOT ?9)"
    " ORDER BY id LIMIT 1)";
// A put takes the id after the last of its queue and priority (ids of messages already gone
// may be used again), unless the queue is at its max depth.
// RANGE_LO: queue ?1's (of `queues`) lowest id for priority ?2; NEXT_ID(lo): the id after the
// last in use from `lo`, the first past `lo` when none is.
#define RANGE_LO "(qid << 47) | ((9 - ?2) << 43)"
#define NEXT_ID(lo)                                                  \
  "coalesce((SELECT id FROM messages WHERE id > " lo " AND id < " lo \
  " + 8796093022208 "                                                \
  "ORDER BY id DESC LIMIT 1), " lo ") + 1"
// A put outside syncpoint finds that id, the range's lowest and whether its queue has room
// with kPutSql (no row: the queue is gone), then stores the message with kPutNextSql and adds
// it to the depth, in one transaction (for the statement journal's sake, as for kTakeSql).
inline constexpr const char* kPutSql =
    "SELECT " NEXT_ID("b.lo") ", b.lo, c.depth < b.max_depth"
    " FROM (SELECT " RANGE_LO " AS lo, qid, max_depth FROM queues WHERE name = ?1) b"
    " JOIN messages c ON c.id = b.qid << 47";
// A unit's commit finds the id its first put to a queue and priority takes (as above) and the
// lowest id of that range, then stores each put with kPutNextSql, the next one to the same
// queue and priority taking the id after (the transaction holding the write lock meanwhile).
// No row: the queue is gone. (Two statements cost less than one that inserts what it selects
// from its own table, which SQLite first copies to a table of its own.)
inline constexpr const char* kPutIdSql =
    "SELECT " NEXT_ID("b.lo") ", b.lo"
    " FROM (SELECT " RANGE_LO " AS lo FROM queues WHERE name = ?1) b";
inline constexpr const char* kPutNextSql =
    "INSERT INTO messages(id, priority, state, owner, expires_at, msg_id, correl_id, md, body)"
    " VALUES(?4, ?2, 0, NULL, ?5, ?6, ?7, ?8, ?9)";
// Puts to one queue and priority stored by one statement, kPutChunkSql: kPutChunk rows of 7
// values each (id, priority, expiry, MsgId, CorrelId, descriptor, body), the ids taken one
// after the other as kPutNextSql's would be.
inline constexpr int kPutChunk = 32;
inline const std::string kPutChunkSql = [] {
  std::string sql =
      "INSERT INTO messages(id, priority, state, owner, expires_at, msg_id, correl_id, md, body)"
      " VALUES";
  for (int r = 0; r < kPutChunk; ++r) {
    const int b = 7 * r;
    sql += (r == 0 ? "(?" : ",(?") + std::to_string(b + 1) + ",?" + std::to_string(b + 2) +
           ",0,NULL,?" + std::to_string(b + 3) + ",?" + std::to_string(b + 4) + ",?" +
           std::to_string(b + 5) + ",?" + std::to_string(b + 6) + ",?" + std::to_string(b + 7) +
           ")";
  }
  return sql;
}();
#define QUEUES_SQL                                                                      \
  "SELECT name, max_depth, max_length, backout_queue, backout_threshold, def_priority," \
  " def_persistence, c.depth FROM queues JOIN messages c ON c.id = qid << 47"
inline constexpr const char* kQueueSql = QUEUES_SQL " WHERE name = ?1";

std::int64_t nowMs();

// The reason for a failed statement: SQLite's code, and what the file layer saw on this thread.
// A lock wait that reached the limit is MQRC_RESOURCE_PROBLEM (`lockTimeoutText` says more), a
// damaged database MQRC_OBJECT_DAMAGED.
MQLONG reasonFor(int sqliteCode);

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
  std::string manager;  // its queue manager's name, for messages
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

// Paths of a valid manager name in the data directory; fails with MQRC_Q_MGR_NAME_ERROR.
Status pathsFor(const std::string& name, Paths& out);

// Opens a manager's database with the store's file layer and lock-wait policy.
int openDatabase(const Paths& paths, Db& db);

// The statements run by the group writers (of the process, made from now on) while counting
// is on, for measuring what a message costs: `statements` those the store's code runs (BEGIN
// and COMMIT included), `triggered` the trigger programs they started. Off (and free) unless
// a benchmark or test turns it on.
struct StatementCount {
  std::int64_t statements = 0;
  std::int64_t triggered = 0;
};
void countStatements(bool on);
StatementCount statementsCounted();
// Counts `db`'s statements when counting is on.
void traceIfCounting(sqlite3* db);

std::string readSetting(Db& db, const char* key);

// Why `db`'s latest statement failed: the reason the queuing calls give for it (reasonFor) and,
// for the user, what a lock wait waited for, a damaged database or a full file system said as
// such, else SQLite's text.
Status storeFailure(Db& db);

// Opens an existing manager's database for administration, or fails saying why it cannot.
Status openManager(const std::string& name, Paths& paths, Db& db);

// Removes a connection's record and its handles' (its messages are the caller's business); true
// when both are gone.
bool forgetOwner(Db& db, std::int64_t owner);

// Returns the messages of every connection whose process has gone. True if any were found.
bool reapDeadOwners(Db& db, const Paths& paths, std::int64_t self);

// Creates the table of open handles in a database made before it; SQLITE_OK when it is there.
int ensureHandlesTable(Db& db);

// Connections whose process is still alive.
int liveConnections(Db& db, const Paths& paths);

void readQueue(const Stmt& s, QueueInfo& q);

}  // namespace tamrisk::queue::embedded

#endif
