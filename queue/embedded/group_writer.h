// Group commit for the embedded store: the writes of a process's threads to one database share
// transactions. Internal to the queuing library.
#ifndef TAMRISK_QUEUE_GROUP_WRITER_H
#define TAMRISK_QUEUE_GROUP_WRITER_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "queue/embedded/checkpointer.h"
#include "queue/embedded/files/vfs.h"
#include "queue/embedded/store_db.h"
#include "queue/mutex.h"
#include "queue/thread_annotations.h"

namespace tamrisk::queue::embedded {

// The write statements of a writer's connection, prepared once.
struct WriteStmts {
  sqlite3* db = nullptr;
  // `full`: full durability, every durable write's commit is synced before its caller goes
  // (by the writer's syncer, not by the connection's commit).
  bool full = false;
  // The id the latest put to a queue and priority took: the next put there takes the id after.
  // Kept from one committed transaction to the next while no other connection has changed the
  // database in between (else looking the id up afresh costs a search a unit and queue);
  // emptied by a transaction that does not commit, and by a put that finds its id itself.
  struct LastId {
    std::string queue;
    int priority;
    std::int64_t id;
  };
  std::vector<LastId> lastIds;
  // Called as a transaction begins (after BEGIN) and once it has committed.
  void transactionBegun();
  void transactionCommitted();

  Stmt put, putId, putNext, putChunk, take, hold, aheadList, aheadRange, aheadFirst, holdRange,
      dropHeld, dropHeldRange, returnHeld, release, begin, commit, rollback;
  Stmt adjustDepth;  // kAdjustDepthSql (depth.h)

  // Prepares every statement on `on`; SQLITE_OK, else the first failure's code.
  int prepare(sqlite3* on, bool fullDurability);

 private:
  // The database's version as this connection's last commit left it, while `lastIds` hold.
  unsigned lastIdsVersion_ = 0;
  bool lastIdsKept_ = false;
};

// Group commit: the writes of a process's threads to one database queue here. A thread whose
// write arrives while another thread is committing waits; the leading thread runs everything
// queued in one transaction on its own connection and lets the callers go once that
// transaction has committed. One transaction's fixed cost is thus shared by several threads'
// writes.
class Writer {
 public:
  // A write: runs its statements and returns SQLITE_DONE, else the error that undoes it. It
  // may run more than once (when another write of its transaction fails): only the last run
  // counts.
  using Write = std::function<int(WriteStmts&)>;

  // The process that made the writer (a forked child needs its own).
  pid_t pid() const { return pid_; }

  // A writer without a connection runs only writes that need no statement (for tests).
  Writer();
  // Every batch runs on the writer's own connection `db`, whoever leads, so that its page cache
  // stays current (a connection's cache is emptied by any other connection's commit, and each
  // page it reads then read again). Its commits report to `checkpointer`.
  //
  // `syncDb` given (full durability; `db` then commits without syncing): a thread of the
  // writer's syncs the log through that connection's own descriptor of it after each commit
  // holding durable writes, and their callers go only once a sync begun after their commit
  // has ended. One sync thus covers every commit made while the one before ran, and the next
  // transactions run meanwhile. A leader whose batch holds every durable write waiting (a lone
  // committer's, say) syncs for it itself, by the same rule.
  // `syncDb` must have its log open (`logFile`).
  Writer(std::unique_ptr<Db> db, std::shared_ptr<Checkpointer> checkpointer,
         std::unique_ptr<Db> syncDb = nullptr, sqlite3_file* logFile = nullptr);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  WriteStmts& statements() { return stmts_; }

  // Runs `write` in a committed transaction; returns once that transaction has committed (or
  // failed) with the write's own result. The write may run on another thread while this one
  // waits, so it may use the caller's locals; it runs the writer's statements. `oneStatement`:
  // the write is a single statement, which when alone needs no explicit transaction. `durable`
  // false: with full durability, a transaction holding only such writes need not be synced
  // before it returns (a later commit's sync covers it; lost, it would leave nothing that a
  // commit relies on).
  int run(const Write& write, bool oneStatement, bool durable = true) EXCLUDES(mu_);

 private:
  struct Pending;  // a queued write and its caller's wait

  static void letGo(const std::vector<Pending*>& done, const Pending* self, bool chain = true);
  static void wake(Pending& p);
  void awaitTurn(Pending& me);
  bool join(std::vector<Pending*>& batch, std::vector<Pending*>& running) EXCLUDES(mu_);
  void runWrites(std::vector<Pending*>& batch, WriteStmts& w) EXCLUDES(mu_);
  // What a leader's own durable write waits for, once its batch is finished.
  enum class SelfWait { none, syncer, ownSync };
  // Lets the callers of a run batch go, or hands its committed durable writes to the syncer.
  // When they are all the durable writes about (none queued, none waiting for a sync, none
  // being synced) and as many as the syncer would wait for, `self` among them, they are
  // `own`: its leader syncs for them once it has stopped leading (ownSync), no thread to hand
  // over to and back. Else `self`, durable, waits for the syncer.
  SelfWait finish(const std::vector<Pending*>& batch, Pending* self, std::vector<Pending*>& own)
      EXCLUDES(mu_, syncMu_);
  // Syncs the log once, failing `writes` when the sync fails; how long it took.
  std::chrono::steady_clock::duration syncLog(const std::vector<Pending*>& writes);
  // Syncs the log for `own` (`finish` gave their leader, `self`, the sync), then lets them go;
  // fails them if the sync fails.
  void syncOwn(std::vector<Pending*>& own, const Pending* self) EXCLUDES(syncMu_);
  void syncLoop() EXCLUDES(syncMu_);

  const pid_t pid_;
  Mutex mu_;
  bool leading_ GUARDED_BY(mu_) = false;  // a caller is leading
  std::atomic<int> awake_{0};             // followers waiting awake, or about to
  // As many as leave a processor for the leader and one for the rest.
  const int maxAwake_;
  std::shared_ptr<Checkpointer> checkpointer_;  // outlives db_, whose commits report to it
  std::unique_ptr<Db> db_;
  WriteStmts stmts_;  // db_'s, finalized before it closes
  std::vector<Pending*> queue_ GUARDED_BY(mu_);
  std::atomic<int> queued_{0};  // queue_'s length, for a look without the lock

  // The syncer (full durability only): committed durable writes waiting for the next sync.
  std::unique_ptr<Db> syncDb_;
  // syncDb_'s log, synced by one thread at a time: the syncer's, or a lone committer's.
  sqlite3_file* log_ = nullptr;
  Mutex syncMu_;
  std::condition_variable_any syncWake_;
  std::vector<Pending*> toSync_ GUARDED_BY(syncMu_);
  bool syncing_ GUARDED_BY(syncMu_) = false;  // a sync of log_ runs, or is claimed
  std::chrono::steady_clock::duration lastSync_ GUARDED_BY(syncMu_){};  // how long it took
  // How many writes the next sync waits for, briefly: those the last one let go, which are
  // likely to commit again at once, and those that committed while it ran.
  std::size_t syncTarget_ GUARDED_BY(syncMu_) = 1;
  bool stopping_ GUARDED_BY(syncMu_) = false;
  // (Held by pointer: a forked child's copy cannot join its parent's thread, and leaks it.)
  std::unique_ptr<std::thread> syncer_;
};

// The process's writer for a database, with a connection of its own opened like `opener`'s
// (`full`: synced at every commit; its commits reported to `checkpointer`); null with `rc` set
// when that connection cannot be opened. A forked child gets its own.
std::shared_ptr<Writer> writerFor(const Paths& paths, bool full,
                                  const std::shared_ptr<Checkpointer>& checkpointer, int& rc);

}  // namespace tamrisk::queue::embedded

#endif
