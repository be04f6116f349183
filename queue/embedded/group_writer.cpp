#include "queue/embedded/group_writer.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "queue/embedded/depth.h"

namespace tamrisk::queue::embedded {

namespace {

// How many rounds a leader runs (what arrived while the last ran) before the next queued
// caller leads.
constexpr int kRounds = 8;
// The most writes one transaction takes in (joining it while it runs).
constexpr std::size_t kMostJoining = 64;
// How long a follower waits awake for its turn before it sleeps: long enough to catch a batch
// that is just committing, not to wait out one that runs (tens to a hundred microseconds).
// Waiting awake through whole batches took processor time from every other process of the
// machine (over half of a 4-instance host's) and, on a busy machine, fewer messages a second
// than sleeping. Followers wait awake only while processors are left for the others: a waiter
// awake on the leader's processor would hold it up.
constexpr std::chrono::microseconds kAwake{5};
// The longest the syncer waits for more writes before a sync (a slow disk's sync takes longer).
constexpr std::chrono::milliseconds kMostSyncWait{2};

// A follower's `turn`: waiting awake, asleep (on a futex), or let go.
constexpr std::uint32_t kWaiting = 0;
constexpr std::uint32_t kAsleep = 1;
constexpr std::uint32_t kGo = 2;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The processors this process may run on (fewer than the machine's when it is pinned).
int usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

int WriteStmts::prepare(sqlite3* on, bool fullDurability) {
  db = on;
  full = fullDurability;
  Stmt* all[] = {&put,        &putId,      &putNext,   &take,     &hold,          &aheadList,
                 &aheadRange, &aheadFirst, &holdRange, &dropHeld, &dropHeldRange, &returnHeld,
                 &release,    &begin,      &commit,    &rollback};
  const char* sql[] = {kPutSql,
                       kPutIdSql,
                       kPutNextSql,
                       kTakeSql,
                       kHoldSql,
                       kAheadListSql,
                       kAheadRangeSql,
                       kAheadFirstSql,
                       kHoldRangeSql,
                       "DELETE FROM messages WHERE id = ?1 AND owner = ?2",
                       "DELETE FROM messages WHERE id BETWEEN ?1 AND ?2 AND owner = ?3",
                       "UPDATE messages SET state = 0, owner = NULL,"
                       " backout_count = backout_count + 1 WHERE id = ?1 AND owner = ?2",
                       "UPDATE messages SET state = 0, owner = NULL WHERE id = ?1 AND owner = ?2",
                       "BEGIN IMMEDIATE",
                       "COMMIT",
                       "ROLLBACK"};
  for (std::size_t i = 0; i < std::size(all); ++i) {
    if (int rc = all[i]->prepare(db, sql[i]); rc != SQLITE_OK) return rc;
  }
  if (int rc = adjustDepth.prepare(db, kAdjustDepthSql); rc != SQLITE_OK) return rc;
  return putChunk.prepare(db, kPutChunkSql.c_str());
}

namespace {

// The database file's version: it changes with every commit to it, this connection's or
// another's (read as a transaction begins).
unsigned dataVersion(sqlite3* db) {
  unsigned version = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) {
    return 0;
  }
  return version;
}

}  // namespace

void WriteStmts::transactionBegun() {
  if (!lastIdsKept_ || dataVersion(db) != lastIdsVersion_) lastIds.clear();
  lastIdsKept_ = false;  // until this transaction commits
}

void WriteStmts::transactionCommitted() {
  lastIdsVersion_ = dataVersion(db);
  lastIdsKept_ = lastIdsVersion_ != 0;
}

Writer::Writer() : pid_(getpid()), maxAwake_(usableProcessors() - 2) {}

Writer::Writer(std::unique_ptr<Db> db, std::shared_ptr<Checkpointer> checkpointer,
               std::unique_ptr<Db> syncDb, sqlite3_file* logFile)
    : pid_(getpid()),
      maxAwake_(usableProcessors() - 2),
      checkpointer_(std::move(checkpointer)),
      db_(std::move(db)),
      syncDb_(std::move(syncDb)),
      log_(logFile) {
  if (log_ != nullptr) syncer_ = std::make_unique<std::thread>([this] { syncLoop(); });
}

Writer::~Writer() {
  if (syncer_ == nullptr) return;
  if (getpid() != pid_) {
    (void)syncer_.release();  // the parent's thread, not ours to join
    return;
  }
  {
    MutexLock lock(syncMu_);
    stopping_ = true;
  }
  syncWake_.notify_one();
  syncer_->join();
}

// A queued write; its caller waits for its turn until it is done or must lead.
struct Writer::Pending {
  const Write* write = nullptr;
  bool oneStatement = false;
  bool durable = true;
  bool lead = false;  // let go to lead, not done
  int rc = SQLITE_DONE;
  // Why the file layer failed the write, seen on the thread that ran it, for its caller's.
  StoreFault fault = StoreFault::none;
  const char* waitedFor = "";
  std::atomic<std::uint32_t> turn{kWaiting};
  Pending* wakeNext = nullptr;  // a sleeper this one wakes once it is let go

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

int Writer::run(const Write& write, bool oneStatement, bool durable) {
  Pending me;
  me.write = &write;
  me.oneStatement = oneStatement;
  me.durable = durable;
  bool lead = false;
  {
    MutexLock lock(mu_);
    queue_.push_back(&me);
    queued_.store(static_cast<int>(queue_.size()), std::memory_order_relaxed);
    if (!leading_) leading_ = lead = true;
  }
  if (!lead) {
    awaitTurn(me);
    if (!me.lead) return me.result();
  }
  // Lead: run what is queued, and go on while more arrives, for a few rounds at most (so
  // that this caller is not held up long); then the next queued caller leads. (Waiting for
  // the writers of the last batch to catch up, to keep batches large, cost more time than
  // the larger batches saved.)
  std::vector<Pending*> batch;
  std::vector<Pending*> own;  // the durable writes it syncs for itself
  SelfWait wait = SelfWait::none;
  for (int round = 0;; ++round) {
    MutexLock lock(mu_);
    if (queue_.empty()) {
      leading_ = false;
      break;
    }
    // (A leader that syncs for itself leads no longer: the next writes run meanwhile.)
    if (round == kRounds || wait == SelfWait::ownSync) {
      Pending* next = queue_.front();
      next->lead = true;
      lock.unlock();
      letGo({next}, nullptr);
      break;
    }
    batch.swap(queue_);
    queued_.store(0, std::memory_order_relaxed);
    lock.unlock();
    runWrites(batch, stmts_);  // (it may add writes that arrive meanwhile)
    if (SelfWait w = finish(batch, &me, own); w != SelfWait::none) wait = w;
    batch.clear();
  }
  if (wait == SelfWait::ownSync) syncOwn(own, &me);
  if (wait == SelfWait::syncer) {
    // Its own write waits for the syncer, asleep, as a follower's would.
    std::uint32_t seen = kWaiting;
    if (me.turn.compare_exchange_strong(seen, kAsleep, std::memory_order_acq_rel)) {
      while (me.turn.load(std::memory_order_acquire) != kGo) {
        syscall(SYS_futex, &me.turn, FUTEX_WAIT_PRIVATE, kAsleep, nullptr, nullptr, 0);
      }
    }
    if (me.wakeNext != nullptr) wake(*me.wakeNext);
  }
  return me.result();
}

Writer::SelfWait Writer::finish(const std::vector<Pending*>& batch, Pending* self,
                                std::vector<Pending*>& own) {
  if (syncer_ == nullptr) {
    letGo(batch, self);
    return SelfWait::none;
  }
  std::vector<Pending*> now;
  SelfWait selfWait = SelfWait::none;
  bool wakeSyncer = false;
  {
    MutexLock lock(syncMu_);
    auto waits = [](const Pending* p) { return p->durable && p->rc == SQLITE_DONE; };
    // The batch holds every durable write there is to sync, and as many as the syncer would
    // wait for: its leader syncs at once, without handing the sync to the syncer's thread and
    // being woken by it (two wake-ups, the most of a lone committer's time beside its syncs).
    const auto durable = static_cast<std::size_t>(std::count_if(batch.begin(), batch.end(), waits));
    const bool mine = !syncing_ && toSync_.empty() && durable >= syncTarget_ &&
                      queued_.load(std::memory_order_relaxed) == 0 &&
                      std::find(batch.begin(), batch.end(), self) != batch.end() && waits(self);
    if (mine) {
      syncing_ = true;  // (the syncer waits for it to end)
      selfWait = SelfWait::ownSync;
    }
    const std::size_t before = toSync_.size();
    for (Pending* p : batch) {
      if (!waits(p)) {
        now.push_back(p);
        continue;
      }
      if (mine) {
        own.push_back(p);
        continue;
      }
      if (p == self) {
        // (It may have been let go to lead: it waits again, now for its sync.)
        p->turn.store(kWaiting, std::memory_order_relaxed);
        p->wakeNext = nullptr;
        selfWait = SelfWait::syncer;
      }
      toSync_.push_back(p);
    }
    // (The syncer sleeps until there is something to sync, then until its target is met.)
    wakeSyncer = toSync_.size() != before && (before == 0 || toSync_.size() >= syncTarget_);
  }
  if (wakeSyncer) syncWake_.notify_one();
  letGo(now, self);
  return selfWait;
}

std::chrono::steady_clock::duration Writer::syncLog(const std::vector<Pending*>& writes) {
  using Clock = std::chrono::steady_clock;
  takeStoreFault();
  const auto start = Clock::now();
  if (int rc = log_->pMethods->xSync(log_, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
    const StoreFault why = takeStoreFault();
    for (Pending* p : writes) p->failed(rc, why);
  }
  return Clock::now() - start;
}

void Writer::syncOwn(std::vector<Pending*>& own, const Pending* self) {
  const auto took = syncLog(own);
  bool wakeSyncer = false;
  {
    MutexLock lock(syncMu_);
    syncing_ = false;
    lastSync_ = took;
    // Writes that committed meanwhile are the syncer's (they began after this sync).
    syncTarget_ = own.size() + toSync_.size();
    wakeSyncer = !toSync_.empty();
  }
  if (wakeSyncer) syncWake_.notify_one();
  letGo(own, self, false);
  own.clear();
}

// The syncer: each sync of the log covers every commit written before it began, so it takes
// all that committed while the last one ran. It first waits, for at most half as long as the
// last sync took, for the writes that sync let go: their threads usually commit again within
// tens of microseconds, and a sync begun without them leaves them to the next, so that the
// writing threads split into two groups taking turns, each sync covering half of them. A sync
// that fails fails its writes (committed, but not known to be on disk).
void Writer::syncLoop() {
  using Clock = std::chrono::steady_clock;
  std::vector<Pending*> synced;
  for (;;) {
    {
      MutexLock lock(syncMu_);
      while ((toSync_.empty() || syncing_) && !stopping_) syncWake_.wait(lock);
      if (toSync_.empty()) return;
      const auto until = Clock::now() + std::min<Clock::duration>(lastSync_ / 2, kMostSyncWait);
      while (toSync_.size() < syncTarget_ && !stopping_ &&
             syncWake_.wait_until(lock, until) == std::cv_status::no_timeout) {
      }
      // (A leader syncs for its batch only while none waits here: none can have begun since.)
      synced.swap(toSync_);
      syncing_ = true;
    }
    const auto took = syncLog(synced);
    const std::size_t count = synced.size();
    letGo(synced, nullptr, false);
    synced.clear();
    MutexLock lock(syncMu_);
    syncing_ = false;
    lastSync_ = took;
    syncTarget_ = count + toSync_.size();
  }
}

// Lets the callers of `done` (except `self`) go. Those waiting awake see it at once. Of the
// sleepers, `chain`: only the first is woken here, and each woken one wakes the next, so that a
// leader makes one system call however many sleep; else each is woken here, the last no later
// than a few system calls after the first (the syncer's way: it has nothing else to do, and
// its callers' next commits should make its next sync together). A caller may return, and its
// Pending go, as soon as it is let go: none is touched after.
void Writer::letGo(const std::vector<Pending*>& done, const Pending* self, bool chain) {
  Pending* sleepers = nullptr;
  for (Pending* p : done) {
    if (p == self) continue;
    std::uint32_t seen = kWaiting;
    if (p->turn.compare_exchange_strong(seen, kGo, std::memory_order_acq_rel)) continue;
    p->wakeNext = sleepers;  // asleep: it stays so until it is let go
    sleepers = p;
  }
  if (chain) {
    if (sleepers != nullptr) wake(*sleepers);
    return;
  }
  while (sleepers != nullptr) {
    Pending* p = sleepers;
    sleepers = p->wakeNext;
    p->wakeNext = nullptr;
    wake(*p);
  }
}

void Writer::wake(Pending& p) {
  p.turn.store(kGo, std::memory_order_release);
  // (Should p have woken by itself meanwhile and gone, this wakes nobody, or a waiter that
  // checks its own word again and sleeps on.)
  syscall(SYS_futex, &p.turn, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Writer::awaitTurn(Pending& me) {
  // A write that waits for a sync of the log (full durability) waits longer than waiting
  // awake pays for: it sleeps at once. (Waiting awake tripled the processor time a message
  // at 4 instances, for no more messages a second.)
  bool awake =
      awake_.fetch_add(1, std::memory_order_relaxed) < maxAwake_ && !(stmts_.full && me.durable);
  if (awake) {
    const auto until = std::chrono::steady_clock::now() + kAwake;
    for (int i = 1; me.turn.load(std::memory_order_acquire) != kGo; ++i) {
      cpuRelax();
      if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) {
        awake = false;
        break;
      }
    }
  }
  awake_.fetch_sub(1, std::memory_order_relaxed);
  if (!awake) {
    std::uint32_t seen = kWaiting;
    if (me.turn.compare_exchange_strong(seen, kAsleep, std::memory_order_acq_rel)) {
      while (me.turn.load(std::memory_order_acquire) != kGo) {
        syscall(SYS_futex, &me.turn, FUTEX_WAIT_PRIVATE, kAsleep, nullptr, nullptr, 0);
      }
    }
  }
  if (me.wakeNext != nullptr) wake(*me.wakeNext);
}

// Moves writes queued meanwhile into `batch` (and `running`), up to kMostJoining in all;
// whether any came.
bool Writer::join(std::vector<Pending*>& batch, std::vector<Pending*>& running) {
  if (queued_.load(std::memory_order_relaxed) == 0 || batch.size() >= kMostJoining) return false;
  MutexLock lock(mu_);
  const std::size_t room = kMostJoining - batch.size();
  const std::size_t n = std::min(room, queue_.size());
  if (n == 0) return false;
  batch.insert(batch.end(), queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  running.insert(running.end(), queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  queued_.store(static_cast<int>(queue_.size()), std::memory_order_relaxed);
  return true;
}

// Runs the writes in one transaction. A write that fails is dropped and the transaction
// rolled back and run again without it, so its failure is its caller's alone. (Failures are
// rare; a savepoint per write would cost every write instead.) Writes queued while the
// transaction runs join it before it commits (appended to `batch`, up to kMostJoining), so
// that callers let go together come back into one transaction: otherwise, each batch's
// callers queue up while the next batch runs, and batches settle at half the writing
// threads, each paying a transaction's fixed cost. (With full durability the commit does not
// sync: the syncer does, for the durable writes, once they are finished.)
void Writer::runWrites(std::vector<Pending*>& batch, WriteStmts& w) {
  takeStoreFault();  // (a stale one of this thread's own is no cause of these writes')
  if (batch.size() == 1 && batch[0]->oneStatement) {
    // A statement of its own is a transaction.
    if (int rc = (*batch[0]->write)(w); rc != SQLITE_DONE) batch[0]->failed(rc, takeStoreFault());
    return;
  }
  std::vector<Pending*> running = batch;  // those not failed
  auto failAll = [&](int rc) {
    StoreFault why = takeStoreFault();
    for (Pending* p : running) p->failed(rc, why);
  };
  while (!running.empty()) {
    int rc = w.begin.run();
    if (rc != SQLITE_DONE) {
      failAll(rc);
      return;
    }
    w.transactionBegun();
    std::size_t i = 0;
    for (;;) {
      while (i < running.size() && (running[i]->rc = (*running[i]->write)(w)) == SQLITE_DONE) ++i;
      if (i < running.size() || !join(batch, running)) break;
    }
    if (i == running.size()) {
      if ((rc = w.commit.run()) == SQLITE_DONE) {
        w.transactionCommitted();
        return;
      }
      failAll(rc);
      if (!sqlite3_get_autocommit(w.db)) w.rollback.run();
      return;
    }
    running[i]->failed(running[i]->rc, takeStoreFault());
    if (!sqlite3_get_autocommit(w.db)) w.rollback.run();
    running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

std::shared_ptr<Writer> writerFor(const Paths& paths, bool full,
                                  const std::shared_ptr<Checkpointer>& checkpointer, int& rc) {
  static Mutex mu;
  static auto* writers PT_GUARDED_BY(mu) = new std::map<std::string, std::weak_ptr<Writer>>;
  MutexLock lock(mu);
  std::weak_ptr<Writer>& slot = (*writers)[paths.database()];
  auto writer = slot.lock();
  rc = SQLITE_OK;
  if (writer != nullptr && writer->pid() == getpid()) return writer;
  auto db = std::make_unique<Db>();
  if ((rc = openDatabase(paths, *db)) != SQLITE_OK) return nullptr;
  // With full durability the writer's commits are synced by its syncer, not by themselves.
  if ((rc = db->exec("PRAGMA synchronous=NORMAL")) != SQLITE_OK) return nullptr;
  std::unique_ptr<Db> syncDb;
  sqlite3_file* log = nullptr;
  if (full) {
    // A connection of its own whose log descriptor only syncs: the writer's is in use by the
    // next transaction while the sync runs. (A read opens its log; it stays open.)
    syncDb = std::make_unique<Db>();
    if ((rc = openDatabase(paths, *syncDb)) != SQLITE_OK ||
        (rc = syncDb->exec("SELECT count(*) FROM settings")) != SQLITE_OK ||
        (rc = sqlite3_file_control(syncDb->db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log)) !=
            SQLITE_OK) {
      return nullptr;
    }
    if (log == nullptr || log->pMethods == nullptr) {
      rc = SQLITE_CANTOPEN;
      return nullptr;
    }
  }
  Checkpointer::watch(db->db, checkpointer.get());
  traceIfCounting(db->db);
  sqlite3* handle = db->db;
  writer = std::make_shared<Writer>(std::move(db), checkpointer, std::move(syncDb), log);
  if ((rc = writer->statements().prepare(handle, full)) != SQLITE_OK) return nullptr;
  slot = writer;
  return writer;
}

}  // namespace tamrisk::queue::embedded
