// Group commit for the embedded store: the writes of a process's threads to one database share
// transactions. Internal to the queuing library.
#ifndef TAMRISK_QUEUE_GROUP_WRITER_H
#define TAMRISK_QUEUE_GROUP_WRITER_H

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "queue/store_db.h"
#include "queue/vfs.h"

namespace tamrisk::queue::embedded {

// A connection's write statements, prepared once. Whichever connection leads a batch runs
// every write of the batch with its own.
struct WriteStmts {
  sqlite3* db = nullptr;
  // `full`: the connection syncs the log at every commit (full durability).
  bool full = false;
  Stmt put, take, hold, holdAhead, dropHeld, returnHeld, release, begin, commit, rollback;

  int prepare(sqlite3* on, bool fullDurability) {
    db = on;
    full = fullDurability;
    Stmt* all[] = {&put,        &take,    &hold,  &holdAhead, &dropHeld,
                   &returnHeld, &release, &begin, &commit,    &rollback};
    const char* sql[] = {kPutSql,
                         kTakeSql,
                         kHoldSql,
                         kHoldAheadSql,
                         "DELETE FROM messages WHERE id = ?1 AND owner = ?2",
                         "UPDATE messages SET state = 0, owner = NULL,"
                         " backout_count = backout_count + 1 WHERE id = ?1 AND owner = ?2",
                         "UPDATE messages SET state = 0, owner = NULL WHERE id = ?1 AND owner = ?2",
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
  // which when alone needs no explicit transaction. `durable` false: with full durability, a
  // transaction holding only such writes need not be synced before it returns (a later
  // commit's sync covers it; lost, it would leave nothing that a commit relies on).
  int run(const Write& write, WriteStmts& mine, bool oneStatement, bool durable = true) {
    Pending me;
    me.write = &write;
    me.oneStatement = oneStatement;
    me.durable = durable;
    std::unique_lock lock(mu_);
    queue_.push_back(&me);
    // Followers sleep at once: waiting awake (spinning, or yielding up to a millisecond as
    // before) cost more processor time than it saved in wake-ups, measured on 2 to 8 threads.
    while (!me.done && leading_) me.wake.wait(lock);
    if (me.done) return me.result();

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
    return me.result();
  }

 private:
  static constexpr int kRounds = 8;

  // A queued write; its caller sleeps on `wake` until it is done or must lead.
  struct Pending {
    const Write* write = nullptr;
    bool oneStatement = false;
    bool durable = true;
    int rc = SQLITE_DONE;
    // Why the file layer failed the write, seen on the thread that ran it, for its caller's.
    StoreFault fault = StoreFault::none;
    const char* waitedFor = "";
    std::atomic<bool> done{false};
    std::condition_variable wake;

    void failed(int result, StoreFault why) {
      rc = result;
      fault = why;
      waitedFor = lockWaitedFor();
    }
    // The write's result, its failure's cause handed to the calling thread.
    int result() const {
      if (rc != SQLITE_DONE) restoreStoreFault(fault, waitedFor);
      return rc;
    }
  };

  // Runs the writes in one transaction. A write that fails is dropped and the transaction
  // rolled back and run again without it, so its failure is its caller's alone. (Failures are
  // rare; a savepoint per write would cost every write instead.)
  static void runBatch(std::vector<Pending*> batch, WriteStmts& w) {
    const bool unsynced =
        w.full && std::none_of(batch.begin(), batch.end(), [](Pending* p) { return p->durable; });
    // (Not prepared statements: this pragma takes effect when prepared, not when run.)
    if (unsynced) sqlite3_exec(w.db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    runWrites(std::move(batch), w);
    if (unsynced) sqlite3_exec(w.db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  }

  static void runWrites(std::vector<Pending*> batch, WriteStmts& w) {
    takeStoreFault();  // (a stale one of this thread's own is no cause of these writes')
    if (batch.size() == 1 && batch[0]->oneStatement) {
      // A statement of its own is a transaction.
      if (int rc = (*batch[0]->write)(w); rc != SQLITE_DONE) batch[0]->failed(rc, takeStoreFault());
      return;
    }
    auto failAll = [&](int rc) {
      StoreFault why = takeStoreFault();
      for (Pending* p : batch) p->failed(rc, why);
    };
    while (!batch.empty()) {
      int rc = w.begin.run();
      if (rc != SQLITE_DONE) {
        failAll(rc);
        return;
      }
      std::size_t i = 0;
      while (i < batch.size() && (batch[i]->rc = (*batch[i]->write)(w)) == SQLITE_DONE) ++i;
      if (i == batch.size()) {
        if ((rc = w.commit.run()) == SQLITE_DONE) return;
        failAll(rc);
        if (!sqlite3_get_autocommit(w.db)) w.rollback.run();
        return;
      }
      batch[i]->failed(batch[i]->rc, takeStoreFault());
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
std::shared_ptr<Writer> writerFor(const Paths& paths);

}  // namespace tamrisk::queue::embedded

#endif
