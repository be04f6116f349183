// A connection to the embedded store. Messages that a unit of work holds carry its owner id; the
// owner keeps an exclusive lock on a file of its own, which the system drops when its process
// dies, so any other connection can tell a dead owner from a live one and return its messages.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "queue/backend.h"
#include "queue/embedded/checkpointer.h"
#include "queue/embedded/depth.h"
#include "queue/embedded/files/vfs.h"
#include "queue/embedded/group_writer.h"
#include "queue/embedded/message_row.h"
#include "queue/embedded/notify.h"
#include "queue/embedded/store.h"
#include "queue/embedded/store_db.h"
#include "queue/embedded/store_layout.h"
#include "queue/embedded/stored_descriptor.h"
#include "queue/embedded/take_ahead.h"
#include "queue/names.h"

namespace tamrisk::queue {

namespace {

using namespace embedded;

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

class LocalConnection final : public Connection {
 public:
  ~LocalConnection() override {
    // (A connection that never got recorded has nothing to remove: a write here would wait
    // for a lock once more, after its open already waited in vain.)
    bool removed = true;
    if (db_.db != nullptr && registered_) {
      removed = (inUnit_ ? backout() : giveBackAhead()) == MQRC_NONE && forgetOwner(db_, owner_);
    }
    if (lockFd_ >= 0) {
      // A unit that could not be backed out now (a lock held too long, a full disk) is left,
      // with the connection's row, to the next connection, which takes an unlocked lock file
      // for a gone owner.
      if (removed) unlink(paths_.lock(owner_).c_str());
      close(lockFd_);
    }
  }

  MQLONG open(const std::string& name) {
    name_ = name;
    if (!pathsFor(name, paths_).ok()) return MQRC_Q_MGR_NAME_ERROR;
    if (access(paths_.database().c_str(), F_OK) != 0) return MQRC_Q_MGR_NAME_ERROR;
    takeStoreFault();
    if (openDatabase(paths_, db_) != SQLITE_OK) return MQRC_Q_MGR_NOT_AVAILABLE;
    const LayoutCheck layout = checkManager(db_, name);
    if (layout == LayoutCheck::newer) return MQRC_Q_MGR_NOT_AVAILABLE;
    if (layout != LayoutCheck::current) {
      MQLONG r = reasonFor(sqlite3_errcode(db_.db));
      // (A lock held too long by another process stays "resource problem": try again later.)
      return r == MQRC_RESOURCE_PROBLEM && lockTimeoutText(name).empty() ? MQRC_Q_MGR_NOT_AVAILABLE
                                                                         : r;
    }
    std::string durability = readSetting(db_, "durability");
    if (const char* env = std::getenv("TAMRISK_QUEUE_DURABILITY"); env != nullptr && *env) {
      durability = env;
    }
    db_.exec(durability == "full" ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    checkpointer_ = Checkpointer::forDatabase(paths_.database());
    Checkpointer::watch(db_.db, checkpointer_.get());
    if (!notify_.open(paths_.notifier())) return MQRC_Q_MGR_NOT_AVAILABLE;
    int writerRc = SQLITE_OK;
    writer_ = writerFor(paths_, durability == "full", checkpointer_, writerRc);
    if (writer_ == nullptr || peek_.prepare(db_.db, kPeekSql) != SQLITE_OK ||
        browse_.prepare(db_.db, kBrowseSql) != SQLITE_OK ||
        queue_.prepare(db_.db, kQueueSql) != SQLITE_OK) {
      return MQRC_Q_MGR_NOT_AVAILABLE;
    }
    if (int rc = ensureHandlesTable(db_); rc != SQLITE_OK && (rc & 0xFF) != SQLITE_FULL) {
      return reasonFor(rc);
    }
    // Lock first, register second: whoever sees the registration also sees the lock held.
    owner_ = randomOwner();
    ahead_.setOwner(owner_);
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
    } else {
      registered_ = true;
    }
    // (Without the table, on a full disk, handles go unrecorded.)
    tracksHandles_ = !unregistered_ &&
                     addHandle_.prepare(db_.db,
                                        "INSERT INTO handles(owner, hobj, queue, input, output)"
                                        " VALUES(?1, ?2, ?3, ?4, ?5)") == SQLITE_OK &&
                     dropHandle_.prepare(
                         db_.db, "DELETE FROM handles WHERE owner = ?1 AND hobj = ?2") == SQLITE_OK;
    reap();
    removeExpired();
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

  MQLONG openHandle(MQHOBJ handle, const std::string& queue, bool input, bool output) override {
    if (!tracksHandles_) return MQRC_NONE;
    int rc = addHandle_.fresh()
                 .bind(1, owner_)
                 .bind(2, std::int64_t{handle})
                 .bind(3, queue)
                 .bind(4, std::int64_t{input})
                 .bind(5, std::int64_t{output})
                 .run();
    if (rc == SQLITE_DONE) return MQRC_NONE;
    // A full disk loses the record, not a message: the queue still opens.
    return (rc & 0xFF) == SQLITE_FULL ? MQRC_NONE : reasonFor(rc);
  }

  void closeHandle(MQHOBJ handle) override {
    // Messages taken ahead by the last unit, for a next that may not come now (it may be this
    // queue being closed): back to the queue. (A failure leaves them held until the next get
    // or the end of the connection, which try again.) Inside a unit, its commit gives them
    // back instead of keeping them.
    if (inUnit_) {
      ahead_.breakLoop();
    } else {
      giveBackAhead();
    }
    if (tracksHandles_) dropHandle_.fresh().bind(1, owner_).bind(2, std::int64_t{handle}).run();
  }

  MQLONG put(const QueueInfo& queue, const MQMD& md, std::span<const MQBYTE> body,
             bool syncpoint) override {
    std::int64_t expiresAt = md.Expiry > 0 ? nowMs() + std::int64_t{md.Expiry} * 100 : 0;
    if (syncpoint) return putLater(queue, md, body, expiresAt);
    bool stored = false;
    const StoredDescriptor packed(md);
    int rc = writer_->run(
        [&](WriteStmts& w) {
          stored = false;
          w.lastIds.clear();  // (the id it finds may be one the transaction's next put expects)
          Stmt& find = w.put;
          find.fresh().bind(1, queue.name).bind(2, md.Priority);
          int r = find.step();
          const bool room =
              r == SQLITE_ROW && find.col64(2) != 0 && find.col64(0) <= find.col64(1) + kArrivals;
          const std::int64_t id = r == SQLITE_ROW ? find.col64(0) : 0;
          find.fresh();
          if (r != SQLITE_ROW) return r;  // (done: the queue is gone)
          if (!room) return SQLITE_DONE;
          bindMessage(w.putNext.fresh(), queue.name, md, packed, body, expiresAt);
          r = w.putNext.bind(4, id).run();
          w.putNext.fresh();
          if (r != SQLITE_DONE) return r;
          stored = true;
          DepthChanges depth;
          depth.add(id, sqlite3_changes(w.db));
          return depth.apply(w.adjustDepth);
        },
        false);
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
    // A loop's commit takes the next unit's messages too, saving it a write of its own.
    const auto got = static_cast<std::int64_t>(held_.size());
    const bool loop = ahead_.loops(got);
    const std::int64_t next = ahead_.nextCount(got);
    std::vector<TakeAhead::Message> taken;
    std::int64_t heldLo = INT64_MAX, heldHi = INT64_MIN;
    for (std::int64_t id : held_) {
      heldLo = std::min(heldLo, id);
      heldHi = std::max(heldHi, id);
    }
    // (Only where the range is short: ids are numbered one after the other in a queue and
    // priority, so it holds no more rows than its length.)
    const auto count = static_cast<std::int64_t>(held_.size());
    const bool heldRange =
        count > 1 && heldHi - heldLo < 2 * count + 1000 && !ahead_.anyWithin(heldLo, heldHi);
    // The whole unit is one write: it commits entirely or not at all.
    int rc = writer_->run(
        [&](WriteStmts& w) {
          taken.clear();
          DepthChanges depth;
          int r = SQLITE_DONE;
          if (heldRange) {
            // The unit's messages are all this connection holds between the first and the
            // last (a short range: one queue): one statement removes them.
            r = w.dropHeldRange.fresh().bind(1, heldLo).bind(2, heldHi).bind(3, owner_).run();
            if (r == SQLITE_DONE) {
              const std::int64_t removed = sqlite3_changes(w.db);
              if (removed != count) r = kLostHold;
              depth.add(heldLo, -removed);
            }
          }
          for (std::size_t i = 0; !heldRange && r == SQLITE_DONE && i < held_.size(); ++i) {
            r = w.dropHeld.fresh().bind(1, held_[i]).bind(2, owner_).run();
            // A message no longer held by this unit was returned by another connection that
            // took this one for dead: the unit cannot commit.
            if (r == SQLITE_DONE) {
              const std::int64_t removed = sqlite3_changes(w.db);
              if (removed == 0) r = kLostHold;
              depth.add(held_[i], -removed);
            }
          }
          for (std::size_t i = 0; r == SQLITE_DONE && i < pending_.size();) {
            // A run of kPutChunk puts to one queue and priority is stored by one statement.
            if (sameRange(i) && (r = insertChunk(w, i, depth)) != kChunkOutOfRange) {
              i += kPutChunk;
              continue;
            }
            r = insertPending(w, pending_[i++], depth);
          }
          if (r == SQLITE_DONE) r = depth.apply(w.adjustDepth);
          if (r != SQLITE_DONE) return r;
          if (!loop) return ahead_.release(w);
          if (next > 0) {
            if (int t = ahead_.take(w, ahead_.unitQueue(), next, INT64_MAX, taken);
                t != SQLITE_DONE) {
              // Taking ahead is a saving, never a cause for the unit to fail: without it (its
              // statement undone) the commit goes on, unless the transaction itself was lost.
              taken.clear();
              if (sqlite3_get_autocommit(w.db)) return t;
              takeStoreFault();
            }
          }
          return SQLITE_DONE;
        },
        // (A unit that got or put messages changes a depth too: never one statement.)
        next == 0 && held_.empty() && pending_.empty() && !loop && ahead_.size() == 1);
    if (rc == kLostHold) {
      backout();
      return MQRC_BACKED_OUT;
    }
    if (rc != SQLITE_DONE) return reasonFor(rc);
    ahead_.committed(got, loop, taken);
    endUnit(commitSlots_);
    return MQRC_NONE;
  }

  MQLONG backout() override {
    if (!inUnit_) return MQRC_NONE;
    if (!held_.empty() || !ahead_.empty()) {
      int rc = writer_->run(
          [&](WriteStmts& w) {
            int r = SQLITE_DONE;
            for (std::size_t i = 0; r == SQLITE_DONE && i < held_.size(); ++i) {
              r = w.returnHeld.fresh().bind(1, held_[i]).bind(2, owner_).run();
            }
            return r == SQLITE_DONE ? ahead_.release(w) : r;
          },
          held_.size() + ahead_.size() == 1, false);
      if (rc != SQLITE_DONE) return reasonFor(rc);
    }
    ahead_.backedOut();
    endUnit(backoutSlots_);
    return MQRC_NONE;
  }

 private:
  // A put under syncpoint looks at its queue's depth unless a look at most kDepthFresh ago
  // found it more than kDepthMargin messages below its limit.
  static constexpr auto kDepthFresh = std::chrono::milliseconds(50);
  static constexpr std::int64_t kDepthMargin = 1000;
  static constexpr std::int64_t kArrivals = (std::int64_t{1} << 43) - 1;  // an id's arrival bits
  struct DepthSeen {
    std::int64_t depth = 0;
    std::int64_t maxDepth = 0;
    std::chrono::steady_clock::time_point at{};
  };

  // A message put under syncpoint that the unit's commit will store.
  struct PendingPut {
    std::string queue;
    std::int64_t expiresAt = 0;
    MQMD md{};
    StoredDescriptor stored;
    std::vector<MQBYTE> body;
  };

  // Removes the expired messages no unit holds, and them from their queues' depths, in one
  // transaction. (A failure leaves them for the next connection: gets skip them meanwhile.)
  void removeExpired() {
    if (db_.exec("BEGIN IMMEDIATE") != SQLITE_OK) return;
    Stmt expire, adjust;
    DepthChanges depth;
    int rc = expire.prepare(
        db_.db, "DELETE FROM messages WHERE expires_at <= ?1 AND state = 0 RETURNING id");
    if (rc == SQLITE_OK) {
      expire.bind(1, nowMs());
      while ((rc = expire.step()) == SQLITE_ROW) depth.add(expire.col64(0), -1);
    }
    expire.fresh();
    if (rc == SQLITE_DONE &&
        (depth.empty() || adjust.prepare(db_.db, kAdjustDepthSql) == SQLITE_OK) &&
        depth.apply(adjust) == SQLITE_DONE && db_.exec("COMMIT") == SQLITE_OK) {
      return;
    }
    if (!sqlite3_get_autocommit(db_.db)) db_.exec("ROLLBACK");
  }

  bool reap() {
    bool any = reapDeadOwners(db_, paths_, owner_);
    if (any) notify_.wakeAll();
    return any;
  }

  // The parameters of the put and insert statements.
  static void bindMessage(Stmt& s, const std::string& queue, const MQMD& md,
                          const StoredDescriptor& stored, std::span<const MQBYTE> body,
                          std::int64_t expiresAt) {
    s.bind(1, queue).bind(2, md.Priority);
    if (expiresAt != 0) s.bind(5, expiresAt);
    s.bindBlob(6, md.MsgId, sizeof md.MsgId)
        .bindBlob(7, md.CorrelId, sizeof md.CorrelId)
        .bindBlob(8, stored.bytes().data(), stored.bytes().size())
        .bindBlob(9, body.data(), body.size());
  }

  // Nobody sees a put under syncpoint before the commit, so it is kept here and written by the
  // commit's transaction; a unit whose process dies thus leaves nothing of its puts behind.
  // The queue's depth limit is checked now, counting this unit's earlier puts to it. (Other
  // connections' units are not counted, as they are not stored yet: the check was never exact.)
  // A queue seen far from its limit a moment ago is not looked at again: the look is a read
  // of its own, which after another connection's commit reads its pages afresh.
  MQLONG putLater(const QueueInfo& queue, const MQMD& md, std::span<const MQBYTE> body,
                  std::int64_t expiresAt) {
    std::int64_t ours = 0;
    for (const PendingPut& p : pending_) ours += p.queue == queue.name ? 1 : 0;
    DepthSeen& seen = depthSeen_[queue.name];
    const auto at = std::chrono::steady_clock::now();
    if (at - seen.at > kDepthFresh || seen.depth + ours + kDepthMargin >= seen.maxDepth) {
      QueueInfo now;
      if (MQLONG r = lookupQueue(queue.name, now); r != MQRC_NONE) {
        depthSeen_.erase(queue.name);
        return r == MQRC_UNKNOWN_OBJECT_NAME ? MQRC_Q_DELETED : r;
      }
      seen = {now.depth, now.maxDepth, at};
      if (now.depth + ours >= now.maxDepth) return MQRC_Q_FULL;
    }
    PendingPut& p = pending_.emplace_back();
    p.queue = queue.name;
    p.expiresAt = expiresAt;
    p.md = md;
    p.stored.pack(md);
    p.body.assign(body.begin(), body.end());
    inUnit_ = true;
    commitSlots_.insert(Notifier::slotOf(queue.name));
    return MQRC_NONE;
  }

  // Stores a unit's put in its commit's transaction, counting it in `depth`. The transaction's
  // first put to a queue and priority (of this unit or another's in the same transaction) looks
  // for the last id in use; the next ones take the id after the one before, while it stays in
  // the range of the queue and priority (the write lock is held from one to the next).
  static int insertPending(WriteStmts& w, const PendingPut& p, DepthChanges& depth) {
    // (Outside a transaction another process could take the id between the two statements.)
    if (sqlite3_get_autocommit(w.db)) return SQLITE_MISUSE;
    WriteStmts::LastId* seen = nullptr;
    std::int64_t id = 0;
    if (int rc = nextId(w, p, 1, id, seen); rc != SQLITE_DONE) return rc;
    bindMessage(w.putNext.fresh(), p.queue, p.md, p.stored, p.body, p.expiresAt);
    int rc = w.putNext.bind(4, id).run();
    w.putNext.fresh();
    if (rc == SQLITE_DONE) {
      remember(w, p, id, seen);
      depth.add(id, sqlite3_changes(w.db));
    }
    return rc;
  }

  // The id the transaction's next put to `p`'s queue and priority takes, `count` of them one
  // after the other (kChunkOutOfRange when they do not all fit its range, nothing then
  // changed); `seen` the transaction's record of that range, if it has one.
  static int nextId(WriteStmts& w, const PendingPut& p, std::int64_t count, std::int64_t& id,
                    WriteStmts::LastId*& seen) {
    auto& last = w.lastIds;
    auto found = std::find_if(last.begin(), last.end(), [&](const WriteStmts::LastId& l) {
      return l.priority == p.md.Priority && l.queue == p.queue;
    });
    seen = found != last.end() ? &*found : nullptr;
    if (seen != nullptr && ((seen->id + 1) & kArrivals) != 0) {
      id = seen->id + 1;
    } else {
      Stmt& find = w.putId;
      find.fresh().bind(1, p.queue).bind(2, p.md.Priority);
      int rc = find.step();
      const bool any = rc == SQLITE_ROW;
      const std::int64_t lowest = any ? find.col64(1) : 0;
      if (any) id = find.col64(0);
      find.fresh();
      if (!any) return rc == SQLITE_DONE ? kIdsUsedUp : rc;
      if (id > lowest + kArrivals) return kIdsUsedUp;
    }
    // (The range's first id, all arrival bits clear, is never a message's.)
    if (count > 1 && (id & kArrivals) + count - 1 > kArrivals) return kChunkOutOfRange;
    return SQLITE_DONE;
  }

  static void remember(WriteStmts& w, const PendingPut& p, std::int64_t id,
                       WriteStmts::LastId* seen) {
    if (seen != nullptr) {
      seen->id = id;
    } else {
      w.lastIds.push_back({p.queue, p.md.Priority, id});
    }
  }

  // Whether pending_[i] starts kPutChunk puts to one queue and priority.
  bool sameRange(std::size_t i) const {
    if (pending_.size() - i < static_cast<std::size_t>(kPutChunk)) return false;
    const PendingPut& first = pending_[i];
    for (std::size_t k = i + 1; k < i + kPutChunk; ++k) {
      if (pending_[k].md.Priority != first.md.Priority || pending_[k].queue != first.queue) {
        return false;
      }
    }
    return true;
  }

  // Stores pending_[i] and the kPutChunk - 1 after it (one queue and priority) in one
  // statement, inside the commit's transaction, counting them in `depth`; kChunkOutOfRange
  // (nothing done) when their ids would leave the range.
  int insertChunk(WriteStmts& w, std::size_t i, DepthChanges& depth) const {
    WriteStmts::LastId* seen = nullptr;
    std::int64_t id = 0;
    if (int rc = nextId(w, pending_[i], kPutChunk, id, seen); rc != SQLITE_DONE) return rc;
    Stmt& s = w.putChunk.fresh();
    for (int r = 0; r < kPutChunk; ++r) {
      const PendingPut& p = pending_[i + static_cast<std::size_t>(r)];
      const int b = 7 * r;
      s.bind(b + 1, id + r).bind(b + 2, p.md.Priority);
      if (p.expiresAt != 0) s.bind(b + 3, p.expiresAt);
      s.bindBlob(b + 4, p.md.MsgId, sizeof p.md.MsgId)
          .bindBlob(b + 5, p.md.CorrelId, sizeof p.md.CorrelId)
          .bindBlob(b + 6, p.stored.bytes().data(), p.stored.bytes().size())
          .bindBlob(b + 7, p.body.data(), p.body.size());
    }
    int rc = s.run();
    s.fresh();
    if (rc == SQLITE_DONE) {
      remember(w, pending_[i], id + kPutChunk - 1, seen);
      depth.add(id, sqlite3_changes(w.db));
    }
    return rc;
  }

  // Before a get that cannot be served from the messages taken ahead (another queue, a
  // selection, a browse, or outside syncpoint): they go back first, so that it sees them.
  MQLONG giveBackAhead() {
    if (ahead_.empty()) return MQRC_NONE;
    int rc =
        writer_->run([&](WriteStmts& w) { return ahead_.release(w); }, ahead_.size() == 1, false);
    if (rc != SQLITE_DONE) return reasonFor(rc);
    ahead_.released();
    return MQRC_NONE;
  }

  // Serves a get under syncpoint from the messages taken ahead.
  MQLONG getAhead(const GetRequest& req, MQMD& md, std::span<MQBYTE> buffer, MQLONG& dataLength) {
    TakeAhead::Message& a = ahead_.front();
    MQLONG r = deliverBytes(a.md, a.backoutCount, a.body, md, buffer, dataLength);
    if (r == MQRC_TRUNCATED_MSG_ACCEPTED && !req.acceptTruncated) {
      return MQRC_TRUNCATED_MSG_FAILED;  // it stays first, for a larger buffer
    }
    ahead_.noteGet(ahead_.queue(), true, held_.empty());
    held_.push_back(a.id);
    ahead_.popFront();
    inUnit_ = true;
    backoutSlots_.insert(Notifier::slotOf(ahead_.queue()));
    return r;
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

  // Copies a message's descriptor and as much of its body as fits to the caller.
  static MQLONG deliverBytes(const MQMD& stored, std::int64_t backoutCount,
                             std::span<const MQBYTE> body, MQMD& md, std::span<MQBYTE> buffer,
                             MQLONG& dataLength) {
    md = stored;
    md.BackoutCount = static_cast<MQLONG>(backoutCount);
    std::size_t n = std::min(body.size(), buffer.size());
    if (n > 0) std::memcpy(buffer.data(), body.data(), n);
    dataLength = static_cast<MQLONG>(body.size());
    return body.size() > buffer.size() ? MQRC_TRUNCATED_MSG_ACCEPTED : MQRC_NONE;
  }

  // Copies a row's descriptor and body (columns 0, 1, 2) to the caller.
  static MQLONG deliver(Stmt& s, MQMD& md, std::span<MQBYTE> buffer, MQLONG& dataLength) {
    MQMD stored;
    if (!storedDescriptor(s, stored)) return MQRC_UNEXPECTED_ERROR;
    return deliverBytes(stored, s.col64(2), storedBody(s), md, buffer, dataLength);
  }

  // A get outside syncpoint, in its write's transaction: reads the first message that matches
  // and, when its body is at most `most` bytes, delivers and removes it, and takes it from its
  // queue's depth (a message held stays counted). `found` whether it did.
  static int takeFirst(WriteStmts& w, const GetRequest& req, std::int64_t most, MQMD& md,
                       std::span<MQBYTE> buffer, MQLONG& dataLength, bool& found, MQLONG& r) {
    Stmt& s = w.aheadFirst;
    bindMatch(s, req);
    int step = s.step();
    std::int64_t id = 0;
    if (step == SQLITE_ROW && storedBody(s).size() <= static_cast<std::uint64_t>(most)) {
      r = deliver(s, md, buffer, dataLength);
      id = s.col64(3);
    }
    s.fresh();
    if (step != SQLITE_ROW && step != SQLITE_DONE) return step;
    if (id == 0) return SQLITE_DONE;
    if ((step = w.take.fresh().bind(1, id).run()) != SQLITE_DONE) return step;
    const std::int64_t removed = sqlite3_changes(w.db);
    found = removed == 1;
    DepthChanges depth;
    depth.add(id, -removed);
    return depth.apply(w.adjustDepth);
  }

  // Takes up to `count` messages under syncpoint in one write: the first is delivered, the
  // others wait in ahead_ in queue order. Returns the write's result; `found` whether any
  // message was taken.
  int holdAhead(const GetRequest& req, std::int64_t count, MQMD& md, std::span<MQBYTE> buffer,
                MQLONG& dataLength, bool& found, MQLONG& r) {
    std::vector<TakeAhead::Message> taken;
    int rc = writer_->run(
        [&](WriteStmts& w) {
          taken.clear();
          return ahead_.take(
              w, *req.queue, count,
              req.acceptTruncated ? INT64_MAX : static_cast<std::int64_t>(buffer.size()), taken);
        },
        false, false);  // (taking ahead reads, then holds: a transaction of its own)
    found = rc == SQLITE_DONE && !taken.empty();
    if (!found) return rc;
    std::sort(taken.begin(), taken.end(),
              [](const TakeAhead::Message& a, const TakeAhead::Message& b) { return a.id < b.id; });
    const TakeAhead::Message& first = taken.front();
    r = deliverBytes(first.md, first.backoutCount, first.body, md, buffer, dataLength);
    ahead_.noteGet(*req.queue, true, held_.empty());
    held_.push_back(first.id);
    ahead_.add(*req.queue, std::span(taken).subspan(1));
    return rc;
  }

  MQLONG tryGet(const GetRequest& req, MQMD& md, std::span<MQBYTE> buffer, MQLONG& dataLength) {
    const bool plainInUnit =
        req.syncpoint && req.browse == nullptr && req.msgId == nullptr && req.correlId == nullptr;
    if (!ahead_.empty()) {
      if (plainInUnit && *req.queue == ahead_.queue()) return getAhead(req, md, buffer, dataLength);
      if (MQLONG r = giveBackAhead(); r != MQRC_NONE) return r;
    }
    if (req.browse != nullptr) return browse(req, md, buffer, dataLength);
    if (req.syncpoint && unregistered_) return MQRC_STORAGE_MEDIUM_FULL;
    for (;;) {
      bool found = false;
      std::int64_t id = 0;
      MQLONG r = MQRC_NONE;
      int rc = SQLITE_DONE;
      if (const std::int64_t count =
              plainInUnit ? ahead_.countFor(static_cast<std::int64_t>(held_.size())) : 1;
          count > 1) {
        rc = holdAhead(req, count, md, buffer, dataLength, found, r);
        if (rc != SQLITE_DONE) return reasonFor(rc);
        if (found) {
          inUnit_ = true;
          backoutSlots_.insert(Notifier::slotOf(*req.queue));
          return r;
        }
      } else {
        rc = writer_->run(
            [&](WriteStmts& w) {
              found = false;
              const std::int64_t most =
                  req.acceptTruncated ? INT64_MAX : static_cast<std::int64_t>(buffer.size());
              if (!req.syncpoint) return takeFirst(w, req, most, md, buffer, dataLength, found, r);
              Stmt& s = w.hold;
              bindMatch(s, req);
              s.bind(7, most).bind(8, owner_);
              int step = s.step();
              if (step == SQLITE_ROW) {
                found = true;
                r = deliver(s, md, buffer, dataLength);
                id = s.col64(3);
                step = s.step();  // runs the statement to completion
              }
              s.fresh();
              return step;
            },
            req.syncpoint, !req.syncpoint);
        if (rc != SQLITE_DONE) return reasonFor(rc);
        if (found) {
          if (req.syncpoint) {
            inUnit_ = true;
            ahead_.noteGet(*req.queue, plainInUnit, held_.empty());
            held_.push_back(id);
            backoutSlots_.insert(Notifier::slotOf(*req.queue));
          }
          return r;
        }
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
    bindMatch(browse_, req);
    int rc = browse_.step();
    MQLONG r = rc == SQLITE_ROW    ? deliver(browse_, md, buffer, dataLength)
               : rc == SQLITE_DONE ? MQRC_NO_MSG_AVAILABLE
                                   : reasonFor(rc);
    if (r == MQRC_TRUNCATED_MSG_ACCEPTED && !req.acceptTruncated) {
      r = MQRC_TRUNCATED_MSG_FAILED;  // the cursor stays, so a larger buffer can try again
    } else if (r == MQRC_NONE || r == MQRC_TRUNCATED_MSG_ACCEPTED) {
      req.browse->valid = true;
      req.browse->priority = static_cast<std::int32_t>(browse_.col64(3));
      req.browse->id = browse_.col64(4);
      std::memcpy(req.browse->msgId, md.MsgId, sizeof md.MsgId);
    }
    browse_.fresh();
    return r;
  }

  std::string name_;
  Paths paths_;
  std::shared_ptr<Checkpointer> checkpointer_;  // outlives db_, whose commits report to it
  Db db_;
  Notifier notify_;
  std::shared_ptr<Writer> writer_;
  Stmt peek_, browse_, queue_;
  Stmt addHandle_, dropHandle_;
  std::int64_t owner_ = 0;
  int lockFd_ = -1;
  bool unregistered_ = false;   // the connection could not be recorded (full disk)
  bool registered_ = false;     // its row in `connections` is written
  bool tracksHandles_ = false;  // its open handles are recorded for other processes to see
  bool inUnit_ = false;
  std::vector<std::int64_t> held_;  // ids of the messages the unit has got
  TakeAhead ahead_;                 // held for the unit's next gets
  std::vector<PendingPut> pending_;
  std::map<std::string, DepthSeen> depthSeen_;  // by queue name
  std::set<unsigned> commitSlots_;   // queues that receive messages when the unit commits
  std::set<unsigned> backoutSlots_;  // queues that get messages back when it backs out
};

}  // namespace

namespace {

// What a connection to `name` that failed for `reason` tells its user.
std::string whyNotConnected(const std::string& name, MQLONG reason) {
  const std::string qm = "queue manager '" + name + "'";
  switch (reason) {
    case MQRC_Q_MGR_NAME_ERROR:
      return qm + " does not exist";
    case MQRC_RESOURCE_PROBLEM:
      if (std::string waited = lockTimeoutText(name); !waited.empty()) return waited;
      return "the store of " + qm + " cannot be read or written";
    case MQRC_OBJECT_DAMAGED:
      return "the database of " + qm + " is damaged: 'tamrisk-qm check " + name + "' says more";
    case MQRC_STORAGE_MEDIUM_FULL:
      return "the file system holding the store is full (" + dataDirectory() + ")";
    case MQRC_MAX_CONNS_LIMIT_REACHED:
      return qm + " has the most connections it allows";
    case MQRC_CONNECTION_BROKEN:
      return "a file of " + qm + " was removed or damaged while in use; connect again";
    case MQRC_STORAGE_NOT_AVAILABLE:
      return "out of memory";
    default:
      return "the queue manager cannot be opened";
  }
}

}  // namespace

Status connectLocal(const std::string& managerName, std::unique_ptr<Connection>& out) {
  auto c = std::make_unique<LocalConnection>();
  if (MQLONG reason = c->open(managerName); reason != MQRC_NONE) {
    return Status::failed(reason, whyNotConnected(managerName, reason));
  }
  out = std::move(c);
  return {};
}

}  // namespace tamrisk::queue
