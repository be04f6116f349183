#include "queue/lock_table.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <utility>

namespace tamrisk::queue {

namespace {

struct Place {
  std::uint8_t used;
  std::uint8_t shared;     // bit n: shared lock n held
  std::uint8_t exclusive;  // bit n: exclusive lock n held
};

// Whether a place's locks stand in the way of a request for `mask`: an exclusive request
// conflicts with any lock, a shared one only with exclusive locks.
bool inTheWay(const Place& p, std::uint8_t mask, bool exclusive) {
  return p.used && ((exclusive ? p.shared | p.exclusive : p.exclusive) & mask) != 0;
}

// File locks on bytes far past the table's end (a byte lock needs no byte): one held shared by
// every attached process, and one per place, held by the place's process.
constexpr off_t kAttachedByte = off_t{1} << 30;
off_t placeByte(int place) { return kAttachedByte + 1 + place; }

bool fileLock(int fd, short type, off_t byte, bool wait) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = byte;
  l.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, wait ? F_SETLKW : F_SETLK, &l);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// getpid is a system call each time; the pid is kept here and renewed in a forked child.
std::atomic<pid_t> currentPid{0};

void renewPid() { currentPid.store(getpid(), std::memory_order_relaxed); }

pid_t thisProcess() {
  static const bool once = [] {
    renewPid();
    return pthread_atfork(nullptr, nullptr, renewPid) == 0;
  }();
  (void)once;
  return currentPid.load(std::memory_order_relaxed);
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct LockTable::Layout {
  std::uint64_t magic;
  pthread_mutex_t mutex;   // robust and shared between processes: a holder's death frees it
  std::int32_t highWater;  // places at and above this are unused
  Place places[kPlaces];
};

namespace {

constexpr std::uint64_t kMagic = 0x4c4f434b54424c00ull ^ sizeof(LockTable::Layout);

// Holds the table's mutex. A holder that died inside left at most its own place half-changed,
// and a place is only read as a whole, so the table can be used on at once.
class Guard {
 public:
  explicit Guard(pthread_mutex_t* m) : m_(m) {
    int rc = pthread_mutex_lock(m_);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(m_);
  }
  ~Guard() { pthread_mutex_unlock(m_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  pthread_mutex_t* m_;
};

bool initialise(LockTable::Layout* t) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(&t->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (ok) t->magic = kMagic;
  return ok;
}

}  // namespace

std::shared_ptr<LockTable> LockTable::attach(const std::string& path) {
  static std::mutex registryMutex;
  static auto* registry = new std::map<std::pair<dev_t, ino_t>, std::weak_ptr<LockTable>>;

  std::lock_guard registryLock(registryMutex);
  // Look the file up before opening it: closing a second descriptor of a file drops every file
  // lock the process holds on it.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    auto found = registry->find({st.st_dev, st.st_ino});
    if (found != registry->end()) {
      if (auto existing = found->second.lock();
          existing != nullptr && existing->pid_ == thisProcess()) {
        return existing;
      }
    }
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::shared_ptr<LockTable> table(new LockTable);
  table->fd_ = fd;
  table->pid_ = thisProcess();
  if (fstat(fd, &st) != 0) return nullptr;
  std::weak_ptr<LockTable>& slot = (*registry)[{st.st_dev, st.st_ino}];

  // Alone when the attached byte can be locked exclusively: then whatever the file holds is
  // left from processes that are gone, and the table starts empty. Otherwise wait (briefly) for
  // a process that is setting it up, then join the others.
  bool alone = fileLock(fd, F_WRLCK, kAttachedByte, false);
  if (alone && (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(Layout)) != 0)) return nullptr;
  if (!alone && !fileLock(fd, F_RDLCK, kAttachedByte, true)) return nullptr;
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Layout))) {
    errno = EPROTO;
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  table->layout_ = static_cast<Layout*>(p);
  if (alone) {
    if (!initialise(table->layout_)) return nullptr;
    if (!fileLock(fd, F_RDLCK, kAttachedByte, false)) return nullptr;  // let others join
  } else if (table->layout_->magic != kMagic) {
    errno = EPROTO;  // a table of another layout, in use
    return nullptr;
  }
  slot = table;
  return table;
}

LockTable::~LockTable() {
  if (layout_ != nullptr) munmap(layout_, sizeof(Layout));
  // Closing drops this process's file locks. A forked child's copy holds none, and closing it
  // would drop the locks of the table the child attached itself: it stays open.
  if (fd_ >= 0 && thisProcess() == pid_) ::close(fd_);
}

bool LockTable::alive(int place) const {
  if (owned_.test(static_cast<std::size_t>(place))) return true;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = placeByte(place);
  l.l_len = 1;
  // A probe that fails says nothing: count the holder as alive.
  return fcntl(fd_, F_GETLK, &l) != 0 || l.l_type != F_UNLCK;
}

int LockTable::join() {
  if (thisProcess() != pid_) return -1;
  Guard g(&layout_->mutex);
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kPlaces; ++i) {
      Place& p = layout_->places[i];
      if (p.used && (pass == 0 || alive(i))) continue;
      // A free place's byte is unlocked, unless its holder died between the two (then the
      // byte is free too) or is a live process that the table lost track of: skip it.
      if (!fileLock(fd_, F_WRLCK, placeByte(i), false)) continue;
      p = Place{1, 0, 0};
      owned_.set(static_cast<std::size_t>(i));
      if (layout_->highWater <= i) layout_->highWater = i + 1;
      return i;
    }
  }
  return -1;
}

void LockTable::leave(int place) {
  if (place < 0 || thisProcess() != pid_) return;
  Guard g(&layout_->mutex);
  if (!owned_.test(static_cast<std::size_t>(place))) return;
  layout_->places[place] = Place{0, 0, 0};
  owned_.reset(static_cast<std::size_t>(place));
  fileLock(fd_, F_UNLCK, placeByte(place), false);
}

bool LockTable::reapBlockers(int place, std::uint8_t mask, bool exclusive) {
  bool freed = false;
  for (int i = 0; i < layout_->highWater; ++i) {
    if (i == place || !inTheWay(layout_->places[i], mask, exclusive)) continue;
    if (!alive(i)) {
      layout_->places[i] = Place{0, 0, 0};
      freed = true;
    }
  }
  return freed;
}

bool LockTable::lock(int place, int first, int count, bool exclusive) {
  if (thisProcess() != pid_) return false;
  const auto mask = static_cast<std::uint8_t>(((1u << count) - 1) << first);
  Guard g(&layout_->mutex);
  for (;;) {
    bool blocked = false;
    for (int i = 0; i < layout_->highWater && !blocked; ++i) {
      blocked = i != place && inTheWay(layout_->places[i], mask, exclusive);
    }
    if (!blocked) {
      Place& mine = layout_->places[place];
      (exclusive ? mine.exclusive : mine.shared) |= mask;
      return true;
    }
    // Locks are held for microseconds: a holder in the way is almost always alive and about
    // to let go. Check for dead ones now and then, not on every attempt.
    const std::int64_t now = nowNs();
    std::int64_t last = lastProbeNs_.load(std::memory_order_relaxed);
    if (now - last < 1'000'000 ||
        !lastProbeNs_.compare_exchange_strong(last, now, std::memory_order_relaxed) ||
        !reapBlockers(place, mask, exclusive)) {
      return false;
    }
  }
}

void LockTable::unlock(int place, int first, int count, bool exclusive) {
  if (thisProcess() != pid_) return;
  const auto mask = static_cast<std::uint8_t>(((1u << count) - 1) << first);
  Guard g(&layout_->mutex);
  Place& mine = layout_->places[place];
  (exclusive ? mine.exclusive : mine.shared) &= static_cast<std::uint8_t>(~mask);
}

}  // namespace tamrisk::queue
