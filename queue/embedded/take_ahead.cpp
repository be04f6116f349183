/*
 * Keeps the messages a connection has taken before they are asked for, and the counts that decide
 * how many to take next. `noteGet` tracks whether a unit's gets are plain and from one queue;
 * `committed` and `backedOut` turn that into the history that `countFor` and `loops` read. `take`
 * and `release` touch only the store and the caller's vector, so the held set changes through
 * other calls once the outcome is known.
 */
#include "queue/embedded/take_ahead.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include "queue/embedded/message_row.h"

namespace tamrisk::queue::embedded {

namespace {

// Copies a message read to be taken ahead (md, body, backout_count, id); SQLITE_ROW, or
// SQLITE_CORRUPT for a row without a descriptor.
int readAhead(const Stmt& s, TakeAhead::Message& a) {
  if (!storedDescriptor(s, a.md)) return SQLITE_CORRUPT;
  a.backoutCount = s.col64(2);
  a.id = s.col64(3);
  auto body = storedBody(s);
  a.body.assign(body.begin(), body.end());
  return SQLITE_ROW;
}

}  // namespace

bool TakeAhead::anyWithin(std::int64_t lo, std::int64_t hi) const {
  return std::any_of(ahead_.begin(), ahead_.end(),
                     [&](const Message& a) { return a.id >= lo && a.id <= hi; });
}

void TakeAhead::add(const std::string& queue, std::span<Message> taken) {
  for (Message& m : taken) ahead_.push_back(std::move(m));
  queue_ = queue;
}

std::int64_t TakeAhead::countFor(std::int64_t got) const {
  // After a unit of 10 gets, `got` 3 gives max(7, 3) = 7 and `got` 8 gives max(2, 8) = 8; with no
  // history the clamp gives 1.
  return std::clamp<std::int64_t>(std::max(lastUnitGets_ - got, got), 1, kMost);
}

void TakeAhead::noteGet(const std::string& queue, bool plain, bool first) {
  if (first) {
    unitQueue_ = queue;
    unitPlain_ = plain;
  } else if (!plain || queue != unitQueue_) {
    // Sticky for the rest of the unit: later plain gets do not set it again.
    unitPlain_ = false;
  }
}

bool TakeAhead::loops(std::int64_t got) const {
  return unitPlain_ && got > 0 && unitQueue_ == lastLoopQueue_;
}

std::int64_t TakeAhead::nextCount(std::int64_t got) const {
  // A unit that got 10 with 4 still held takes 6 more.
  return loops(got) ? std::min(got - static_cast<std::int64_t>(ahead_.size()), kMost) : 0;
}

void TakeAhead::committed(std::int64_t got, bool loop, std::vector<Message>& taken) {
  lastUnitGets_ = got;
  // Recorded even when `loop` is false, so a first plain unit lets the next one on the same queue
  // count as a loop.
  lastLoopQueue_ = unitPlain_ && got > 0 ? unitQueue_ : std::string();
  if (!loop) {
    ahead_.clear();
    return;
  }
  std::move(taken.begin(), taken.end(), std::back_inserter(ahead_));
  std::sort(ahead_.begin(), ahead_.end(),
            [](const Message& a, const Message& b) { return a.id < b.id; });
  if (!ahead_.empty()) queue_ = unitQueue_;
}

void TakeAhead::backedOut() {
  // With 1 here the next unit's first two gets each take one message: countFor(0) and countFor(1)
  // are both 1.
  lastUnitGets_ = 1;
  lastLoopQueue_.clear();
  ahead_.clear();
}

int TakeAhead::take(WriteStmts& w, const std::string& queue, std::int64_t count,
                    std::int64_t firstMax, std::vector<Message>& taken) const {
  // (Outside a transaction another process could take a message between the read and the
  // hold, and both would deliver it.)
  if (sqlite3_get_autocommit(w.db)) return SQLITE_MISUSE;
  const std::int64_t now = nowMs();
  const std::size_t before = taken.size();
  std::int64_t first = 0, last = 0;
  int step;
  if (count == 1) {
    Stmt& one = w.aheadFirst;
    one.fresh().bind(1, queue).bind(4, now);
    if ((step = one.step()) == SQLITE_ROW &&
        storedBody(one).size() <= static_cast<std::uint64_t>(firstMax)) {
      step = readAhead(one, taken.emplace_back());
      first = last = taken.back().id;
    }
    one.fresh();
  } else {
    // Chooses the range from ids and lengths first, so bodies are read only for messages that fit.
    Stmt& list = w.aheadList;
    list.fresh().bind(1, queue).bind(4, now).bind(10, count);
    std::int64_t bytes = 0;
    while ((step = list.step()) == SQLITE_ROW) {
      const std::int64_t length = list.col64(1);
      if (first == 0) {
        if (length > firstMax) break;
        first = list.col64(0);
      } else if ((bytes += length) > kBytes) {
        break;
      }
      last = list.col64(0);
    }
    list.fresh();
    // SQLITE_ROW here means the listing stopped at a limit, not that it failed.
    if (first != 0 && (step == SQLITE_ROW || step == SQLITE_DONE)) {
      Stmt& range = w.aheadRange;
      range.fresh().bind(1, first).bind(2, last).bind(4, now);
      while ((step = range.step()) == SQLITE_ROW) {
        if ((step = readAhead(range, taken.emplace_back())) != SQLITE_ROW) break;
      }
      range.fresh();
    }
  }
  if (step != SQLITE_ROW && step != SQLITE_DONE) {
    taken.resize(before);
    return step;
  }
  // Nothing available, or a first body over `firstMax`, ends here as success with nothing taken.
  if (first == 0) return SQLITE_DONE;
  // Uses the same bounds and `now` as the reads, so time passing between them cannot change the
  // choice.
  step = w.holdRange.fresh().bind(1, first).bind(2, last).bind(3, owner_).bind(4, now).run();
  if (step != SQLITE_DONE) taken.resize(before);
  return step;
}

// Stops at the first failure and leaves `ahead_` intact, so it can run again after a rollback.
int TakeAhead::release(WriteStmts& w) const {
  int r = SQLITE_DONE;
  for (std::size_t i = 0; r == SQLITE_DONE && i < ahead_.size(); ++i) {
    r = w.release.fresh().bind(1, ahead_[i].id).bind(2, owner_).run();
  }
  return r;
}

}  // namespace tamrisk::queue::embedded
