#include "queue/embedded/files/lock_table.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "queue/embedded/files/invariant.h"
#include "queue/embedded/files/mapping_guard.h"
#include "queue/embedded/files/ofd_lock.h"
#include "queue/mutex.h"

namespace tamrisk::queue {

namespace {

using Place = LockTable::Place;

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

// Every byte lock here is an OFD lock (see ofd_lock.h): a close() of another descriptor of the
// same file elsewhere in the process must not drop it.
bool fileLock(int fd, short type, off_t byte, bool wait) {
  return ofdLock(fd, type, byte, 1, wait);
}

// The bytes SQLite's own layer locks in a database's `-shm` file (its write, checkpoint,
// recovery and read locks, then the byte that tells whether the file's index is in use). Every
// attached process holds them all shared, so that a program that opens a live store with
// SQLite's default layer can neither recover, write nor checkpoint its log: it can only fail.
constexpr const char* kShmSuffix = "-shm";
constexpr off_t kShmLocksFirst = 120;
constexpr off_t kShmLocksCount = 9;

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

static_assert(offsetof(LockTable::Layout, mutex) == LockTable::kMutexOffset);

namespace {

// The layout of the store the table serves (kStoreLayout of embedded/store_layout.h, which
// this layer does not include), in its header, so that processes that keep the store
// differently never use it at once: the one that comes second is refused.
constexpr std::uint64_t kStoreLayout = 2;
constexpr std::uint64_t kMagic = (0x4c4f434b54424c00ull | kStoreLayout) ^ sizeof(LockTable::Layout);

// Holds the table's mutex once `take` succeeded, until it goes out of scope. `take` waits at
// most kMutexWaitMs (kStalledWaitMs when stalled); a mutex the system calls unusable is a damaged
// table.
class SCOPED_CAPABILITY TableLock {
 public:
  explicit TableLock(TableMutex& m) EXCLUDES(m) : m_(m) {}
  ~TableLock() RELEASE() {
    if (state_ == 0) m_.unlock();
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  // True when the mutex is held; else `failure` says why.
  bool take() TRY_ACQUIRE(true) {
    const int waitMs = mutexWaitMs();
    // Measured on the monotonic clock: a step of the wall clock neither stretches nor cuts it.
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += waitMs / 1000;
    until.tv_nsec += (waitMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    const int rc = m_.lockUntil(until);
    if (rc == ETIMEDOUT) noteStalled(waitMs);
    if (rc == 0) stalledSinceNs = 0;
    state_ = rc == 0 ? 0 : rc == ETIMEDOUT ? LockTable::kStalled : LockTable::kDamaged;
    return state_ == 0;
  }
  // kStalled or kDamaged, after a `take` that failed.
  int failure() const { return state_; }

 private:
  TableMutex& m_;
  int state_ = LockTable::kStalled;  // 0 while held
};

// A random value (never 0), or 0 when the system offers no randomness.
std::uint64_t randomValue() {
  std::uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) return 0;
  return v;
}

bool initialise(LockTable::Layout* t, std::uint64_t generation, const std::string& index) {
  if (generation == 0 || index.size() >= sizeof t->indexName) return false;
  t->generation = generation;
  std::memcpy(t->indexName, index.c_str(), index.size() + 1);
  if (!t->mutex.initialise()) return false;
  t->magic = kMagic;
  return true;
}

}  // namespace

namespace {

// Descriptors of the files whose byte locks tell attached processes apart, one per file and
// process, kept open for the process's life: their OFD locks last as long as the descriptor, and
// a forked child gets /dev/null in their place (see ofd_lock.h). `users` counts the process's
// tables on the file.
struct Descriptor {
  pid_t pid = 0;
  int fd = -1;
  int users = 0;
};
using FileId = std::pair<dev_t, ino_t>;
// Recursive: a table that fails to attach is destroyed (and releases its locks) within attach.
RecursiveMutex registryMutex;
auto* descriptors PT_GUARDED_BY(registryMutex) = new std::map<FileId, Descriptor>;
auto* tables PT_GUARDED_BY(registryMutex) = new std::map<FileId, std::weak_ptr<LockTable>>;

// The process's descriptor of the file at `path`; null when it cannot be opened. A file made
// here (`create`) is the user's alone whatever the umask.
Descriptor* descriptorOf(const std::string& path, bool create) REQUIRES(registryMutex) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    auto found = descriptors->find({st.st_dev, st.st_ino});
    if (found != descriptors->end() && found->second.pid == thisProcess()) return &found->second;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (create && st.st_uid == geteuid() && (st.st_mode & 0777) != 0600 && fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return nullptr;
  }
  Descriptor& d = (*descriptors)[{st.st_dev, st.st_ino}];
  // (A descriptor found only now, after a race with a creator, is left open: see above.)
  if (d.pid != thisProcess()) {
    d = Descriptor{thisProcess(), fd, 0};
    keepFromChildren(fd);
  }
  return &d;
}

void logLine(const std::string& text) { std::fprintf(stderr, "tamrisk store: %s\n", text.c_str()); }

// A fresh random name for the log's index ("/tamrisk-" and 32 hex digits); empty when the system
// offers no randomness.
std::string randomIndexName() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  std::string name = "/tamrisk-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

// Whether `name` has the form of our index names: only such names are ever removed.
bool isIndexName(const std::string& name) {
  constexpr std::size_t kPrefix = 9;  // "/tamrisk-"
  if (name.size() <= kPrefix || name.size() >= LockTable::kIndexNameSize ||
      name.compare(0, kPrefix, "/tamrisk-") != 0) {
    return false;
  }
  for (std::size_t i = kPrefix; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

// The name earlier releases gave the index (from the user id and the database file's device and
// inode): predictable, so never used now, only removed when left over.
std::string legacyIndexName(const struct stat& st) {
  return "/tamrisk-" + std::to_string(geteuid()) + "-" + std::to_string(st.st_dev) + "-" +
         std::to_string(st.st_ino);
}

// Removes a leftover index of processes that are gone. Another user's object there (planted)
// cannot be removed, and costs nothing but this line: the index in use has a name of its own.
void removeLeftover(const std::string& name) {
  if (!isIndexName(name) || shm_unlink(name.c_str()) == 0 || errno == ENOENT) return;
  logLine("cannot remove /dev/shm" + name + " (" + std::strerror(errno) +
          "); it is not used by this store");
}

// Whether the open object is a regular file of this user that no one else may use.
bool isPrivate(int fd) {
  struct stat own {};
  return fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && own.st_uid == geteuid() &&
         (own.st_mode & 077) == 0;
}

// A new, empty index under a fresh random name (put in `name`); -1 (errno set) when none can be
// made. A name found taken (by another user planting objects, say) is logged and another drawn.
int createIndex(std::string& name) {
  constexpr int kTries = 8;
  for (int i = 0; i < kTries; ++i) {
    name = randomIndexName();
    if (name.empty()) {
      errno = EIO;
      return -1;
    }
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return -1;
      logLine("/dev/shm" + name + " already exists (not made by this store); drawing another name");
      continue;
    }
    if (fchmod(fd, 0600) != 0 || !isPrivate(fd)) {
      ::close(fd);
      shm_unlink(name.c_str());
      errno = EACCES;
      return -1;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// The index the attached processes share, by the name the table records; -1 (errno set) when it
// is gone (ESTALE) or not ours (EACCES: another user's, or one others may write, would let them
// change the index and so what is read).
int openIndex(const std::string& name) {
  if (!isIndexName(name)) {
    errno = ESTALE;
    return -1;
  }
  int fd = shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ENOENT) errno = ESTALE;  // removed while the others use it
    return -1;
  }
  if (!isPrivate(fd)) {
    ::close(fd);
    logLine("/dev/shm" + name + " is not this user's private object; not used");
    errno = EACCES;
    return -1;
  }
  return fd;
}

// Takes a byte lock, retrying for up to kMutexWaitMs (kStalledWaitMs when stalled) while another
// process holds it.
bool fileLockBounded(int fd, short type, off_t byte, off_t length = 1) {
  const int waitMs = mutexWaitMs();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (!ofdLock(fd, type, byte, length, false)) {
    if (errno != EAGAIN) return false;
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
bool heldByOthers(int fd, off_t byte) { return ofdHeldByOthers(fd, F_WRLCK, byte); }

// The name recorded in a table file left by processes that are gone, if it has our layout.
std::string recordedIndexName(int fd) {
  LockTable::Layout old{};
  if (pread(fd, &old, sizeof old, 0) != static_cast<ssize_t>(sizeof old) || old.magic != kMagic) {
    return {};
  }
  old.indexName[sizeof old.indexName - 1] = '\0';
  return old.indexName;
}

}  // namespace

std::shared_ptr<LockTable> LockTable::attach(const std::string& path, const std::string& database) {
  // A process that joins just as the last of the others leaves finds their table and index gone
  // (ESTALE). So does every other process arriving at that moment, and while each looks it
  // holds the database's attached byte shared, so that none of them finds itself alone: when
  // many short-lived processes open a manager at once, a few tries in a row could all meet
  // another's look and the open failed. Each lets go and tries again after a random pause, so
  // that one of them soon finds itself first and sets the table up; bounded by kStaleWaitMs.
  constexpr int kStaleWaitMs = 2 * kMutexWaitMs;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStaleWaitMs);
  // (Seeded on each call: forked children of one parent must not pause in step.)
  std::minstd_rand pause(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(nowNs()));
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<LockTable> table = attachOnce(path, database);
    if (table != nullptr || errno != ESTALE) return table;
    if (attempt >= 2 && std::chrono::steady_clock::now() >= until) {
      errno = ESTALE;
      return nullptr;
    }
    const int most = attempt < 8 ? 200 << std::min(attempt, 3) : 2000;  // microseconds
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, most)(pause)));
  }
}

std::shared_ptr<LockTable> LockTable::attachOnce(const std::string& path,
                                                 const std::string& database) {
  RecursiveMutexLock registryLock(registryMutex);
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
  Descriptor* shm = file == nullptr ? nullptr : descriptorOf(database + kShmSuffix, true);
  if (shm == nullptr) return nullptr;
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
  ++shm->users;
  table->shmFd_ = shm->fd;
  // The guard against SQLite's default layer. The first process also empties the `-shm` file
  // (no index of ours is ever kept there), unless such a program still has it open.
  if (alone && fileLock(shm->fd, F_WRLCK, kShmLocksFirst, false) && ftruncate(shm->fd, 0) != 0) {
    return nullptr;
  }
  if (!fileLockBounded(shm->fd, F_RDLCK, kShmLocksFirst, kShmLocksCount)) {
    if (errno == EAGAIN) errno = EBUSY;
    return nullptr;
  }
  struct stat databaseStat {};
  if (fstat(db->fd, &databaseStat) != 0) return nullptr;
  if (alone) {
    // What the processes before left behind in /dev/shm: the index named in the table, and one
    // under the name earlier releases used.
    removeLeftover(recordedIndexName(file->fd));
    removeLeftover(legacyIndexName(databaseStat));
    if (ftruncate(file->fd, 0) != 0 || ftruncate(file->fd, sizeof(Layout)) != 0) return nullptr;
    table->indexFd_ = createIndex(table->indexName_);
    table->generation_ = randomValue();
    if (table->indexFd_ < 0) return nullptr;
  } else if (!heldByOthers(file->fd, kAttachedByte)) {
    errno = ESTALE;
    return nullptr;
  }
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
    if (!initialise(table->layout_, table->generation_, table->indexName_)) return nullptr;
  } else {
    if (table->layout_->magic != kMagic) {
      errno = ESTALE;  // a table of another layout, or overwritten
      return nullptr;
    }
    table->generation_ = table->layout_->generation;
    char name[kIndexNameSize];
    std::memcpy(name, table->layout_->indexName, sizeof name);
    name[sizeof name - 1] = '\0';
    table->indexName_ = name;
    table->indexFd_ = openIndex(table->indexName_);
    if (table->indexFd_ < 0) {
      table->indexName_.clear();  // (not ours to remove)
      return nullptr;
    }
  }
  if (!fileLock(file->fd, F_RDLCK, kAttachedByte, false)) return nullptr;
  if (alone && !fileLock(db->fd, F_RDLCK, kDatabaseAttachedByte, false)) {
    return nullptr;  // (lets others join)
  }
  TAMRISK_STORE_INVARIANT(
      table->generation_ != 0 && table->layout_->generation == table->generation_,
      "the table's generation is set once, when it is set up");
  TAMRISK_STORE_INVARIANT(isIndexName(table->indexName_), "the index has a name of ours");
  (*tables)[{st.st_dev, st.st_ino}] = table;
  return table;
}

LockTable::~LockTable() {
  RecursiveMutexLock registryLock(registryMutex);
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
  auto release = [](int fd, off_t byte, off_t length) REQUIRES(registryMutex) {
    bool released = false;
    for (auto& [id, d] : *descriptors) {
      if (d.fd == fd && d.pid == thisProcess() && --d.users == 0) {
        released = ofdLock(fd, F_UNLCK, byte, length, false);
      }
    }
    return released;
  };
  const bool left = release(databaseFd_, kDatabaseAttachedByte, 1);
  release(fd_, kAttachedByte, 1);
  if (shmFd_ >= 0) release(shmFd_, kShmLocksFirst, kShmLocksCount);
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
  if (!bad && layout_->generation != generation_) {
    // Set up afresh under this process: the others no longer see its locks, and any write of
    // its own could go under theirs. It stops here, with the reason, rather than write.
    logLine("the lock table " + path_ +
            " was set up afresh by another process while this one used it; this process stops "
            "using the store (connect again)");
    bad = true;
  }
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
  // A probe that fails says nothing: count the holder as alive.
  return ofdHeldByOthers(fd_, F_WRLCK, placeByte(place));
}

bool LockTable::exclusiveAlone() const {
  std::uint8_t exclusive = 0, any = 0;
  for (int i = 0, n = highWater(); i < n; ++i) {
    const Place& p = layout_->places[i];
    if (p.used == 0) continue;
    const std::uint8_t e = load(p.exclusive), s = load(p.shared);
    if ((exclusive & (e | s)) != 0 || (any & e) != 0) return false;
    exclusive |= e;
    any |= e | s;
  }
  return true;
}

int LockTable::highWater() const {
  int h = layout_->highWater;
  return h < 0 || h > kPlaces ? kPlaces : h;
}

int LockTable::join() {
  if (thisProcess() != pid_) return kDamaged;
  if (damaged()) return kDamaged;
  TableLock g(layout_->mutex);
  if (!g.take()) return g.failure();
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
  Place& mine = ownPlace(place);
  std::atomic_ref<std::uint8_t>(mine.shared).store(0, std::memory_order_release);
  std::atomic_ref<std::uint8_t>(mine.exclusive).store(0, std::memory_order_release);
  if (!damaged()) {
    // Without the mutex the place stays marked used; its byte, released below, then shows it
    // free to the next process that finds it in the way. (The mutex of a damaged table is not
    // touched: the C library aborts on some contents of a robust mutex.)
    TableLock g(layout_->mutex);
    if (g.take()) layout_->places[place].used = 0;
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
  TableLock g(layout_->mutex);
  if (!g.take()) return g.failure();
  for (;;) {
    bool blocked = false;
    for (int i = 0, n = highWater(); i < n && !blocked; ++i) {
      blocked = i != place && inTheWay(layout_->places[i], mask, exclusive);
    }
    if (!blocked) {
      // Checked again last: a table overwritten meanwhile must not grant anything.
      if (damaged()) return kDamaged;
      Place& mine = layout_->places[place];
      TAMRISK_STORE_INVARIANT(owned_.test(place), "a place's locks are taken by its holder");
      std::atomic_ref<std::uint8_t>(exclusive ? mine.exclusive : mine.shared)
          .fetch_or(mask, std::memory_order_acq_rel);
      TAMRISK_STORE_INVARIANT(exclusiveAlone(), "an exclusive lock is held alone");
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
  TAMRISK_STORE_INVARIANT(owned_.test(place), "a place's locks are let go by its holder");
  const auto mask = static_cast<std::uint8_t>(((1u << count) - 1) << first);
  Place& mine = ownPlace(place);
  const auto letGo = [&] {
    std::atomic_ref<std::uint8_t>(exclusive ? mine.exclusive : mine.shared)
        .fetch_and(static_cast<std::uint8_t>(~mask), std::memory_order_acq_rel);
  };
  // Under the mutex when it can be had, so that a waiting process gets its turn between this
  // process's locks; without it when it stays held or the table is damaged.
  if (damaged()) return letGo();
  TableLock g(layout_->mutex);
  (void)g.take();
  letGo();
}

LockTable::Place& LockTable::ownPlace(int place) const { return layout_->places[place]; }

}  // namespace tamrisk::queue
