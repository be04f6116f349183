#include "queue/embedded/files/lock_table.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "queue/embedded/files/mapping_guard.h"

namespace tamrisk::queue {

namespace {

struct Place {
  std::uint8_t used;
  std::uint8_t shared;     // bit n: shared lock n held
  std::uint8_t exclusive;  // bit n: exclusive lock n held
};

// A place's lock bits are cleared by their holder without the mutex: read and written whole.
std::uint8_t load(const std::uint8_t& bits) {
  return std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(bits))
      .load(std::memory_order_acquire);
}

// Whether a place's locks stand in the way of a request for `mask`: an exclusive request
// conflicts with any lock, a shared one only with exclusive locks.
bool inTheWay(const Place& p, std::uint8_t mask, bool exclusive) {
  std::uint8_t held = load(p.exclusive);
  if (exclusive) held |= load(p.shared);
  return p.used != 0 && (held & mask) != 0;
}

// File locks on bytes far past the table's end (a byte lock needs no byte): one held shared by
// every attached process, and one per place, held by the place's process.
constexpr off_t kAttachedByte = off_t{1} << 30;
off_t placeByte(int place) { return kAttachedByte + 1 + place; }
// On the database file: held shared by every attached process, exclusively while the first
// sets the table up. Past the bytes SQLite locks (2^30 to 2^30 + 511).
constexpr off_t kDatabaseAttachedByte = (off_t{1} << 30) + 4096;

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

// When this thread began to find the table's mutex (or its setting up) held by another process
// each time it tried; 0 once it got it. A live holder keeps it for microseconds: after one full
// wait the holder is taken for stopped, and further tries only look briefly, so that retries in
// SQLite do not each wait the full time.
thread_local std::int64_t stalledSinceNs = 0;

int mutexWaitMs() {
  return stalledSinceNs != 0 ? LockTable::kStalledWaitMs : LockTable::kMutexWaitMs;
}

void noteStalled(int waitedMs) {
  if (stalledSinceNs == 0) stalledSinceNs = nowNs() - std::int64_t{waitedMs} * 1'000'000;
}

}  // namespace

std::int64_t LockTable::stalledMs() {
  return stalledSinceNs == 0 ? 0 : (nowNs() - stalledSinceNs) / 1'000'000;
}

struct LockTable::Layout {
  std::uint64_t magic;
  pthread_mutex_t mutex;   // robust and shared between processes: a holder's death frees it
  std::int32_t highWater;  // places at and above this are unused
  Place places[kPlaces];
};

static_assert(offsetof(LockTable::Layout, mutex) == LockTable::kMutexOffset);

namespace {

constexpr std::uint64_t kMagic = 0x4c4f434b54424c00ull ^ sizeof(LockTable::Layout);

// Holds the table's mutex, waiting at most kMutexWaitMs (kStalledWaitMs when stalled). A holder
// that died inside left at most its own place half-changed, and a place is only read as a whole,
// so the table can be used on at once. A mutex the system calls unusable is a damaged table.
class Guard {
 public:
  explicit Guard(pthread_mutex_t* m) : m_(m) {
    const int waitMs = mutexWaitMs();
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += waitMs / 1000;
    until.tv_nsec += (waitMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    int rc = pthread_mutex_timedlock(m_, &until);
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(m_);
    if (rc == ETIMEDOUT) noteStalled(waitMs);
    if (rc == 0) stalledSinceNs = 0;
    state_ = rc == 0 ? 0 : rc == ETIMEDOUT ? LockTable::kStalled : LockTable::kDamaged;
  }
  ~Guard() {
    if (state_ == 0) pthread_mutex_unlock(m_);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // 0 when held, else kStalled or kDamaged.
  int state() const { return state_; }

 private:
  pthread_mutex_t* m_;
  int state_ = 0;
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

namespace {

// Descriptors of the files whose byte locks tell attached processes apart, one per file and
// process, never closed: closing any descriptor of a file drops every lock the process holds on
// it (SQLite's on the database included). `users` counts the process's tables on the file.
struct Descriptor {
  pid_t pid = 0;
  int fd = -1;
  int users = 0;
};
using FileId = std::pair<dev_t, ino_t>;
// Recursive: a table that fails to attach is destroyed (and releases its locks) within attach.
std::recursive_mutex registryMutex;  // guards both maps below
auto* descriptors = new std::map<FileId, Descriptor>;
auto* tables = new std::map<FileId, std::weak_ptr<LockTable>>;

// The process's descriptor of the file at `path`; null when it cannot be opened.
Descriptor* descriptorOf(const std::string& path, bool create) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    auto found = descriptors->find({st.st_dev, st.st_ino});
    if (found != descriptors->end() && found->second.pid == thisProcess()) return &found->second;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0 || fstat(fd, &st) != 0) return nullptr;
  Descriptor& d = (*descriptors)[{st.st_dev, st.st_ino}];
  // (A descriptor found only now, after a race with a creator, is left open: see above.)
  if (d.pid != thisProcess()) d = Descriptor{thisProcess(), fd, 0};
  return &d;
}

// The name of the shared-memory object holding SQLite's index of the log for the database file
// `st` (one per user and file: a file replaced at its path gets an object of its own).
std::string indexName(const struct stat& st) {
  return "/tamrisk-" + std::to_string(geteuid()) + "-" + std::to_string(st.st_dev) + "-" +
         std::to_string(st.st_ino);
}

// The log's index for the database `st`, made afresh (empty, so that SQLite rebuilds it from the
// log) by the first process, else the one the attached processes share; -1 (errno set) when it
// cannot be opened or is not one of ours.
int openIndex(const struct stat& st, bool fresh) {
  const std::string name = indexName(st);
  if (fresh && shm_unlink(name.c_str()) != 0 && errno != ENOENT) return -1;
  int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (fresh ? O_CREAT | O_EXCL : 0),
                    0600);
  if (fd < 0) {
    if (errno == ENOENT) errno = ESTALE;  // removed while the others use it
    return -1;
  }
  struct stat own {};
  // Another user's object of that name, or one others may write, would let them change the
  // index and so what is read.
  if (fstat(fd, &own) != 0 || !S_ISREG(own.st_mode) || own.st_uid != geteuid() ||
      (own.st_mode & 077) != 0 || (fresh && fchmod(fd, 0600) != 0)) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// Takes a byte lock, retrying for up to kMutexWaitMs (kStalledWaitMs when stalled) while another
// process holds it.
bool fileLockBounded(int fd, short type, off_t byte) {
  const int waitMs = mutexWaitMs();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (!fileLock(fd, type, byte, false)) {
    if (errno != EAGAIN && errno != EACCES) return false;
    if (std::chrono::steady_clock::now() >= until) {
      noteStalled(waitMs);
      errno = EAGAIN;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Whether another process holds a lock on `byte` of the file.
bool heldByOthers(int fd, off_t byte) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = byte;
  l.l_len = 1;
  return fcntl(fd, F_GETLK, &l) != 0 || l.l_type != F_UNLCK;
}

}  // namespace

std::shared_ptr<LockTable> LockTable::attach(const std::string& path, const std::string& database) {
  // A process that joined just as the last of the others left finds their table and index gone
  // (ESTALE): by the next try it is first itself.
  constexpr int kTries = 3;
  std::shared_ptr<LockTable> table;
  for (int i = 0; i < kTries && table == nullptr; ++i) {
    table = attachOnce(path, database);
    if (table == nullptr && errno != ESTALE) break;
  }
  return table;
}

std::shared_ptr<LockTable> LockTable::attachOnce(const std::string& path,
                                                 const std::string& database) {
  std::lock_guard registryLock(registryMutex);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    auto found = tables->find({st.st_dev, st.st_ino});
    if (found != tables->end()) {
      if (auto existing = found->second.lock();
          existing != nullptr && existing->pid_ == thisProcess() && !existing->damaged()) {
        return existing;
      }
    }
  }
  Descriptor* db = descriptorOf(database, false);
  Descriptor* file = db == nullptr ? nullptr : descriptorOf(path, true);
  if (file == nullptr) return nullptr;
  std::shared_ptr<LockTable> table(new LockTable);
  table->pid_ = thisProcess();
  table->path_ = path;
  table->fd_ = file->fd;

  // Alone when no other process holds the database's attached byte: then whatever the file
  // holds is left from processes that are gone, and the table starts empty. Otherwise wait
  // (briefly) for a process that is setting it up, then join the others, provided the file at
  // `path` is the one they use (they hold its attached byte).
  bool alone = fileLock(db->fd, F_WRLCK, kDatabaseAttachedByte, false);
  if (!alone && !fileLockBounded(db->fd, F_RDLCK, kDatabaseAttachedByte)) {
    if (errno == EAGAIN) errno = EBUSY;
    return nullptr;
  }
  table->databaseFd_ = db->fd;
  ++db->users;
  ++file->users;
  if (alone) {
    if (ftruncate(file->fd, 0) != 0 || ftruncate(file->fd, sizeof(Layout)) != 0) return nullptr;
  } else if (!heldByOthers(file->fd, kAttachedByte)) {
    errno = ESTALE;
    return nullptr;
  }
  struct stat databaseStat {};
  if (fstat(db->fd, &databaseStat) != 0) return nullptr;
  table->indexFd_ = openIndex(databaseStat, alone);
  if (table->indexFd_ < 0) return nullptr;
  table->indexName_ = indexName(databaseStat);
  if (fstat(file->fd, &st) != 0) return nullptr;
  if (st.st_size < static_cast<off_t>(sizeof(Layout))) {
    errno = ESTALE;
    return nullptr;
  }
  table->device_ = st.st_dev;
  table->inode_ = st.st_ino;
  void* p = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, file->fd, 0);
  if (p == MAP_FAILED) return nullptr;
  table->layout_ = static_cast<Layout*>(p);
  guardMapping(p, sizeof(Layout), &table->damaged_);
  if (alone) {
    if (!initialise(table->layout_)) return nullptr;
  } else if (table->layout_->magic != kMagic) {
    errno = ESTALE;  // a table of another layout, or overwritten
    return nullptr;
  }
  if (!fileLock(file->fd, F_RDLCK, kAttachedByte, false)) return nullptr;
  if (alone && !fileLock(db->fd, F_RDLCK, kDatabaseAttachedByte, false)) {
    return nullptr;  // (lets others join)
  }
  (*tables)[{st.st_dev, st.st_ino}] = table;
  return table;
}

LockTable::~LockTable() {
  std::lock_guard registryLock(registryMutex);
  // A table that failed to attach is destroyed on its way out: its caller reads errno.
  struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
  } keepErrno;
  if (layout_ != nullptr) {
    unguardMapping(layout_);
    munmap(layout_, sizeof(Layout));
  }
  if (indexFd_ >= 0) ::close(indexFd_);
  // A forked child's copy holds no file locks: nothing to release.
  if (thisProcess() != pid_ || databaseFd_ < 0) return;
  // The database's byte first: a process that then finds itself alone may set the table up
  // afresh, while one that still finds the database's byte held also finds this file's.
  auto release = [](int fd, off_t byte) {
    bool released = false;
    for (auto& [id, d] : *descriptors) {
      if (d.fd == fd && d.pid == thisProcess() && --d.users == 0) {
        released = fileLock(fd, F_UNLCK, byte, false);
      }
    }
    return released;
  };
  const bool left = release(databaseFd_, kDatabaseAttachedByte);
  release(fd_, kAttachedByte);
  // The last process to leave removes the log's index (it lives in memory, not in the data
  // directory); one that attaches meanwhile holds the byte, and then the index stays.
  if (left && !indexName_.empty() && fileLock(databaseFd_, F_WRLCK, kDatabaseAttachedByte, false)) {
    shm_unlink(indexName_.c_str());
    fileLock(databaseFd_, F_UNLCK, kDatabaseAttachedByte, false);
  }
}

bool LockTable::damaged() {
  if (damaged_.load(std::memory_order_acquire)) return true;
  bool bad = layout_->magic != kMagic;
  const std::int64_t now = nowNs();
  std::int64_t last = lastCheckNs_.load(std::memory_order_relaxed);
  if (!bad && now - last >= 100'000'000 &&
      lastCheckNs_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    struct stat st {};
    bad = stat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_ ||
          st.st_size < static_cast<off_t>(sizeof(Layout));
  }
  if (bad) damaged_.store(true, std::memory_order_release);
  return bad;
}

bool LockTable::alive(int place) const {
  if (owned_.test(place)) return true;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = placeByte(place);
  l.l_len = 1;
  // A probe that fails says nothing: count the holder as alive.
  return fcntl(fd_, F_GETLK, &l) != 0 || l.l_type != F_UNLCK;
}

int LockTable::highWater() const {
  int h = layout_->highWater;
  return h < 0 || h > kPlaces ? kPlaces : h;
}

int LockTable::join() {
  if (thisProcess() != pid_) return kDamaged;
  if (damaged()) return kDamaged;
  Guard g(&layout_->mutex);
  if (g.state() != 0) return g.state();
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kPlaces; ++i) {
      Place& p = layout_->places[i];
      if (p.used && (pass == 0 || alive(i))) continue;
      // A free place's byte is unlocked, unless its holder died between the two (then the
      // byte is free too) or is a live process that the table lost track of: skip it.
      if (!fileLock(fd_, F_WRLCK, placeByte(i), false)) continue;
      p = Place{1, 0, 0};
      owned_.set(i);
      if (highWater() <= i) layout_->highWater = i + 1;
      return damaged() ? kDamaged : i;
    }
  }
  return kFull;
}

void LockTable::leave(int place) {
  if (place < 0 || place >= kPlaces || thisProcess() != pid_) return;
  if (!owned_.test(place)) return;
  Place& mine = layout_->places[place];
  std::atomic_ref<std::uint8_t>(mine.shared).store(0, std::memory_order_release);
  std::atomic_ref<std::uint8_t>(mine.exclusive).store(0, std::memory_order_release);
  if (!damaged()) {
    // Without the mutex the place stays marked used; its byte, released below, then shows it
    // free to the next process that finds it in the way. (The mutex of a damaged table is not
    // touched: the C library aborts on some contents of a robust mutex.)
    Guard g(&layout_->mutex);
    if (g.state() == 0) mine.used = 0;
  }
  owned_.reset(place);
  fileLock(fd_, F_UNLCK, placeByte(place), false);
}

bool LockTable::reapBlockers(int place, std::uint8_t mask, bool exclusive) {
  bool freed = false;
  for (int i = 0, n = highWater(); i < n; ++i) {
    if (i == place || !inTheWay(layout_->places[i], mask, exclusive)) continue;
    if (!alive(i)) {
      layout_->places[i] = Place{0, 0, 0};
      freed = true;
    }
  }
  return freed;
}

int LockTable::lock(int place, int first, int count, bool exclusive) {
  if (thisProcess() != pid_ || place < 0 || place >= kPlaces) return kDamaged;
  if (damaged()) return kDamaged;
  const auto mask = static_cast<std::uint8_t>(((1u << count) - 1) << first);
  Guard g(&layout_->mutex);
  if (g.state() != 0) return g.state();
  for (;;) {
    bool blocked = false;
    for (int i = 0, n = highWater(); i < n && !blocked; ++i) {
      blocked = i != place && inTheWay(layout_->places[i], mask, exclusive);
    }
    if (!blocked) {
      // Checked again last: a table overwritten meanwhile must not grant anything.
      if (damaged()) return kDamaged;
      Place& mine = layout_->places[place];
      std::atomic_ref<std::uint8_t>(exclusive ? mine.exclusive : mine.shared)
          .fetch_or(mask, std::memory_order_acq_rel);
      return 0;
    }
    // Locks are held for microseconds: a holder in the way is almost always alive and about
    // to let go. Check for dead ones now and then, not on every attempt.
    const std::int64_t now = nowNs();
    std::int64_t last = lastProbeNs_.load(std::memory_order_relaxed);
    if (now - last < 1'000'000 ||
        !lastProbeNs_.compare_exchange_strong(last, now, std::memory_order_relaxed) ||
        !reapBlockers(place, mask, exclusive)) {
      return kBusy;
    }
  }
}

void LockTable::unlock(int place, int first, int count, bool exclusive) {
  if (thisProcess() != pid_ || place < 0 || place >= kPlaces) return;
  const auto mask = static_cast<std::uint8_t>(((1u << count) - 1) << first);
  Place& mine = layout_->places[place];
  // Under the mutex when it can be had, so that a waiting process gets its turn between this
  // process's locks; without it when it stays held or the table is damaged.
  std::optional<Guard> g;
  if (!damaged()) g.emplace(&layout_->mutex);
  std::atomic_ref<std::uint8_t>(exclusive ? mine.exclusive : mine.shared)
      .fetch_and(static_cast<std::uint8_t>(~mask), std::memory_order_acq_rel);
}

}  // namespace tamrisk::queue
