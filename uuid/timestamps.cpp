#include "uuid/timestamps.h"

#include <errno.h>
#include <pthread.h>
#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "uuid/notice.h"
#include "uuid/shared_state.h"
#include "uuid/time_uuid.h"
#include "uuid/uuid_testing.h"

namespace tamrisk_uuid {
namespace {

// 100-ns intervals from 1582-10-15 to 1970-01-01.
constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;
// A run is short, so that threads stay close to the clock and to each other.
constexpr uint64_t kRunTicks = 32;
// A run left unused for a millisecond (the thread was idle or descheduled) is dropped rather
// than handed out late.
constexpr uint64_t kFreshTicks = 10000;
// Ticks that passed while no generator ran are still handed out, up to half a millisecond back:
// a host whose generators are descheduled now and then still reaches the full rate on average.
constexpr uint64_t kBacklogTicks = kFreshTicks / 2;
// See timestamps.h: a last value this far behind the clock means the clock was set back.
constexpr uint64_t kSetBackTicks = uint64_t{1} << (kTimeBits - 1);

void systemTimeOfDay(int64_t* seconds, uint32_t* nanoseconds) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  *seconds = now.tv_sec;
  *nanoseconds = static_cast<uint32_t>(now.tv_nsec);
}

std::atomic<uuid_time_of_day_fn> timeOfDay{systemTimeOfDay};

// The per-process generator, used when there is no shared state. Its clock sequence is drawn at
// first use and again in a forked child, as the only thing that keeps processes apart.
alignas(64) uint64_t localWord;
uint16_t localSeq;
bool localSeqChosen;

// The word in use (localWord or the shared mapping); null until the first UUID.
std::atomic<uint64_t*> active{nullptr};
uint64_t* sharedWord;
// Guards setting up and the per-process clock sequence; never taken to make a UUID.
std::mutex setupMutex;
bool forkHandlersSet;
// A run belongs to one set-up of one process: a forked child (which copies its parent's runs) or a
// reset starts a new epoch, and runs of an older one are dropped.
std::atomic<uint64_t> epoch{1};

struct Run {
  uint64_t next = 1;
  uint64_t last = 0;
  uint16_t clockSeq = 0;
  uint64_t epoch = 0;
};
thread_local Run run;

}  // namespace

uint16_t drawClockSeq() {
  uint16_t value = 0;
  ssize_t got;
  do {
    got = getrandom(&value, sizeof value, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof value)) {
    // No kernel random source: the time- and pid-seeded generator still separates processes.
    true_random_init();
    value = true_random();
  }
  return value & 0x3FFF;
}

namespace {

void lockForFork() { setupMutex.lock(); }
void unlockAfterFork() { setupMutex.unlock(); }
void startChild() {
  epoch.fetch_add(1);
  if (active.load() == &localWord) {
    // Parent and child would otherwise share every (time, clock sequence, node) from now on.
    localSeq = drawClockSeq();
    std::atomic_ref<uint64_t>(localWord).store(packWord(localSeq, readClock() - 1));
  }
  setupMutex.unlock();
}

uint64_t* setUp() {
  std::lock_guard<std::mutex> guard(setupMutex);
  if (uint64_t* word = active.load(std::memory_order_acquire)) return word;
  if (!forkHandlersSet) {
    pthread_atfork(lockForFork, unlockAfterFork, startChild);
    forkHandlersSet = true;
  }
  if (!localSeqChosen) {
    localSeq = drawClockSeq();
    localSeqChosen = true;
  }
  // One tick behind the clock, so the first UUID need not wait for it to move.
  const uint64_t start = readClock() - 1;
  std::string used, skipped, why;
  sharedWord = mapPrivateState(localSeq, start, &used, &skipped, &why);
  if (sharedWord != nullptr) {
    if (!skipped.empty()) {
      const std::string text = "the UUID state is kept in " + used + " (" + skipped +
                               "); every process of this user that cannot use the places before "
                               "it meets there too";
      noticeOnce(Notice::kStateMoved, text.c_str());
    }
    active.store(sharedWord, std::memory_order_release);
    return sharedWord;
  }
  // The clock sequence is then all that keeps processes apart: one drawn by uuid_init or set by
  // a test stays, any other comes from the kernel's random source.
  const std::string text = "no host-wide UUID state (" + why +
                           "): this process uses a clock sequence of its own, drawn from the "
                           "kernel's random source; its UUIDs repeat another process's on this "
                           "host if both draw the same sequence (1 in 16,384 per pair) and use "
                           "the same tick";
  noticeOnce(Notice::kNoSharedState, text.c_str());
  std::atomic_ref<uint64_t>(localWord).store(packWord(localSeq, start));
  active.store(&localWord, std::memory_order_release);
  return &localWord;
}

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Takes a new run from the word into r and answers the clock reading. The clock is read after the
// word: every value stored there was then at or before this reading, unless the clock was set back.
uint64_t takeRun(uint64_t* word, uint64_t epochNow, Run* r) {
  std::atomic_ref<uint64_t> shared(*word);
  uint64_t seen = shared.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t now = readClock();
    const uint64_t last = now - ((now - seen) & kTimeMask);
    uint16_t clockSeq = static_cast<uint16_t>(seen >> kTimeBits);
    uint64_t first;
    if (now - last >= kSetBackTicks) {
      clockSeq = nextClockSeq(clockSeq);
      first = now;
    } else if (last == now) {
      relax();  // every value up to the clock is taken: wait for the next tick
      seen = shared.load(std::memory_order_acquire);
      continue;
    } else {
      first = std::max(last + 1, now - kBacklogTicks);
    }
    const uint64_t end = std::min(now, first + (kRunTicks - 1));
    if (shared.compare_exchange_weak(seen, packWord(clockSeq, end), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      *r = Run{first, end, clockSeq, epochNow};
      return now;
    }
  }
}

// Rewrites the clock sequence of the per-process word, keeping its time value.
void setLocalWordSeq(uint16_t clockSeq) {
  std::atomic_ref<uint64_t> word(localWord);
  uint64_t seen = word.load();
  while (!word.compare_exchange_weak(seen, packWord(clockSeq, seen))) {
  }
  epoch.fetch_add(1);
}

}  // namespace

uint64_t readClock() {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  timeOfDay.load(std::memory_order_relaxed)(&seconds, &nanoseconds);
  // Unsigned wrap-around keeps readings before 1970 right as long as they are after 1582.
  return static_cast<uint64_t>(seconds) * 10000000ULL + nanoseconds / 100 + kGregorianOffset;
}

uint16_t nextClockSeq(uint16_t clockSeq) {
  const uint16_t next = static_cast<uint16_t>((clockSeq + 1) % 16384);
  return next == 0 ? 1 : next;
}

void nextTimeValue(uint64_t* value, uint16_t* clockSeq, uint64_t* reading) {
  Run& r = run;
  const uint64_t epochNow = epoch.load(std::memory_order_acquire);
  bool usable = false;
  if (r.epoch == epochNow && r.next <= r.last) {
    // Handed out only while at or before the clock and fresh: a clock set back drops the run too.
    *reading = readClock();
    usable = *reading >= r.next && *reading - r.next < kFreshTicks;
  }
  if (!usable) {
    uint64_t* word = active.load(std::memory_order_acquire);
    if (word == nullptr) word = setUp();
    *reading = takeRun(word, epochNow, &r);
  }
  *value = r.next++;
  *clockSeq = r.clockSeq;
}

void setLocalClockSeq(uint16_t clockSeq) {
  std::lock_guard<std::mutex> guard(setupMutex);
  localSeq = clockSeq;
  localSeqChosen = true;
  if (active.load() == &localWord) setLocalWordSeq(clockSeq);
}

void advanceLocalClockSeq() {
  std::lock_guard<std::mutex> guard(setupMutex);
  localSeq = nextClockSeq(localSeq);
  localSeqChosen = true;
  if (active.load() == &localWord) setLocalWordSeq(localSeq);
}

void resetTimestamps() {
  std::lock_guard<std::mutex> guard(setupMutex);
  active.store(nullptr);
  unmapSharedState(sharedWord);
  sharedWord = nullptr;
  localWord = 0;
  localSeq = 0;
  localSeqChosen = false;
  epoch.fetch_add(1);
}

}  // namespace tamrisk_uuid

extern "C" void uuid_testing_set_time_of_day(uuid_time_of_day_fn fn) {
  tamrisk_uuid::timeOfDay.store(fn != nullptr ? fn : tamrisk_uuid::systemTimeOfDay);
}
