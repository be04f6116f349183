// Taking ahead: the messages a connection holds for its unit of work's next gets before they
// are asked for, so that a loop of units getting from one queue pays one write for several
// gets. It decides how many a get or a commit takes, holds them in the store for the
// connection's owner id, and hands them out in queue order. Internal to the queuing library.
#ifndef TAMRISK_QUEUE_TAKE_AHEAD_H
#define TAMRISK_QUEUE_TAKE_AHEAD_H

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "queue/embedded/group_writer.h"
#include "tamrisk/queue_api.h"

namespace tamrisk::queue::embedded {

class TakeAhead {
 public:
  // Most messages taken ahead at once, and most bytes of their bodies past the first.
  static constexpr std::int64_t kMost = 1000;
  static constexpr std::int64_t kBytes = 1 << 20;

  // A message held for the unit but not yet got by its caller.
  struct Message {
    std::int64_t id = 0;
    std::int64_t backoutCount = 0;
    MQMD md{};
    std::vector<MQBYTE> body;
  };

  // The owner id the messages are held for (the connection's).
  void setOwner(std::int64_t owner) { owner_ = owner; }

  bool empty() const { return ahead_.empty(); }
  std::size_t size() const { return ahead_.size(); }
  // The queue the messages held ahead are of.
  const std::string& queue() const { return queue_; }
  // The first in queue order; the set must not be empty.
  Message& front() { return ahead_.front(); }
  void popFront() { ahead_.pop_front(); }
  // Whether one of them has an id in [lo, hi].
  bool anyWithin(std::int64_t lo, std::int64_t hi) const;
  // Adds messages taken by a get (the queue's, in queue order) after those held.
  void add(const std::string& queue, std::span<Message> taken);
  // Forgets them, once they are back on the queue.
  void released() { ahead_.clear(); }

  // How many messages a get under syncpoint takes, the unit having got `got` so far: the rest
  // of a unit as large as the last committed one, or (a unit growing past that) as many again
  // as this one has got. A unit of one message at a time thus takes one.
  std::int64_t countFor(std::int64_t got) const;

  // Before a get under syncpoint is counted in the unit (`first`: its first get): whether the
  // unit's gets are all plain gets of one queue.
  void noteGet(const std::string& queue, bool plain, bool first);
  // The unit is no longer such a loop (a handle was closed in it).
  void breakLoop() { unitPlain_ = false; }
  // The queue of the unit's first get.
  const std::string& unitQueue() const { return unitQueue_; }

  // Whether the committing unit, which got `got` messages, is a loop: plain gets from one
  // queue after another such unit of the same queue, that will get again. Its commit takes
  // the next unit's messages too (as many as this one got, less those held and not got),
  // `nextCount` of them; a single unit's commit takes none, so that a one-off get holds nothing
  // back.
  bool loops(std::int64_t got) const;
  std::int64_t nextCount(std::int64_t got) const;

  // After the unit's commit, which got `got` messages and took `taken` for the next: a loop
  // keeps those held and those taken, in queue order (a message backed out meanwhile by another
  // unit may come before those kept); any other unit holds none now.
  void committed(std::int64_t got, bool loop, std::vector<Message>& taken);
  // After the unit's backout, its messages back on the queue: a unit that failed may hold a
  // message that fails again, so the next take one at a time.
  void backedOut();

  // Holds up to `count` of the first available messages of `queue` for the owner (as many as
  // fit kBytes past the first), the first only if its body is at most `firstMax` bytes, and
  // appends them to `taken`. Runs inside a transaction (it reads, then holds); SQLITE_DONE or
  // the failure, `taken` then as it was.
  int take(WriteStmts& w, const std::string& queue, std::int64_t count, std::int64_t firstMax,
           std::vector<Message>& taken) const;
  // Returns the messages held ahead to the queue as they were: they were never delivered, so
  // their backout counts stay. (One that another connection returned meanwhile, taking this
  // one for dead, is no longer ours to return.) The caller forgets them (`released`) once the
  // write has committed.
  int release(WriteStmts& w) const;

 private:
  std::int64_t owner_ = 0;
  std::deque<Message> ahead_;      // held for the unit, not yet got, in queue order
  std::string queue_;              // the queue they are of
  std::int64_t lastUnitGets_ = 0;  // messages the last committed unit got
  std::string unitQueue_;          // the queue of the unit's first get
  bool unitPlain_ = false;         // its gets are all plain gets of that queue
  std::string lastLoopQueue_;      // the last committed unit's, when it was such a unit
};

}  // namespace tamrisk::queue::embedded

#endif
