#include "queue/embedded/files/vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "queue/embedded/files/invariant.h"
#include "queue/embedded/files/lock_table.h"
#include "queue/embedded/files/mapping_guard.h"
#include "queue/embedded/files/ofd_lock.h"
#include "queue/mutex.h"

namespace tamrisk::queue {

namespace {

constexpr const char* kName = "tamrisk";
constexpr int kFrameHeader = 24;  // bytes before each page in a log file

sqlite3_vfs* base() { return static_cast<sqlite3_vfs*>(sqlite3_vfs_find(nullptr)); }

// An open file: SQLite's own file (`real`, in the same allocation, after this) and what the
// layer adds to it.
struct File {
  sqlite3_file head;  // what SQLite sees; its methods are ours
  sqlite3_file* real = nullptr;
  bool log = false;
  bool database = false;

  // A database's place in its lock table, taken when its shared memory is first used.
  std::string databasePath;
  std::string lockPath;
  std::vector<void*> regions;  // of SQLite's shared memory, guarded (null: not mapped)
  std::size_t regionSize = 0;
  std::shared_ptr<LockTable> table;
  int place = -1;

  // A log file's frames not yet written (each frame's header, then its page), which belong at
  // `pendingAt`: a transaction's frames reach the file in one write when its last frame (the
  // commit's) is written. `headerHeld`: the last header still waits for its page. Only a log
  // whose database file is known here collects frames (see `tie`).
  std::vector<unsigned char> pending;
  sqlite3_int64 pendingAt = 0;
  bool headerHeld = false;
  std::size_t lastHeader = 0;  // where in `pending` the last header starts

  // A database file's name as SQLite passed it (its log's name leads back to it), and its log
  // file while that is open; a log file's database file.
  const char* openName = nullptr;
  File* logFile = nullptr;
  File* databaseFile = nullptr;

  // A log file's length as last seen or made by this connection (-1: not yet known).
  sqlite3_int64 logEnd = -1;

  // A database file's locks (SQLite's levels, SQLITE_LOCK_NONE to _EXCLUSIVE) are OFD locks on a
  // descriptor of the connection's own, taken on the bytes SQLite's default layer uses, so that
  // no close() elsewhere in the process drops them and other programs see them.
  int lockFd = -1;
  int lockLevel = SQLITE_LOCK_NONE;
  // Whether the connection holds the log's write lock (lock 0 of the shared memory, exclusive).
  bool writeLocked = false;
};

constexpr std::size_t kRealOffset = (sizeof(File) + 15) & ~std::size_t{15};

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* realMethods(File* f) { return f->real->pMethods; }

// A log grows by this much at a time, written as zeros ahead of its frames. A frame written past
// the file's end has the file system allocate blocks for it, and the next sync must then write
// the file's block map as well (with full durability, one map write a commit, which halved the
// commit rate while a log grew after every start); inside the file a frame only replaces
// bytes. Zeros past the last frame are no frame to recovery, which stops at the first invalid
// one, as it does at the leftover frames of a log started again from its beginning.
constexpr sqlite3_int64 kLogChunk = 1 << 20;

// Makes a log file at least `end` bytes long, in whole chunks of zeros, before a frame is
// written up to `end`. Frames are written only under the log's write lock, so no other
// connection appends meanwhile; the length is read again from the file whenever the one
// known here is too short, as another process may have grown (or cut) the file since.
int reserveLog(File* f, sqlite3_int64 end) {
  if (!f->log || end <= f->logEnd) return SQLITE_OK;
  if (int rc = realMethods(f)->xFileSize(f->real, &f->logEnd); rc != SQLITE_OK) {
    f->logEnd = -1;
    return rc;
  }
  if (end <= f->logEnd) return SQLITE_OK;
  // (SQLite's own file writes at most 128 KiB at once.)
  constexpr sqlite3_int64 kPiece = 64 << 10;
  static const std::vector<unsigned char> zeros(kPiece);
  const sqlite3_int64 to = (end + kLogChunk - 1) / kLogChunk * kLogChunk;
  while (f->logEnd < to) {
    const int amount = static_cast<int>(std::min(to - f->logEnd, kPiece));
    if (int rc = realMethods(f)->xWrite(f->real, zeros.data(), amount, f->logEnd);
        rc != SQLITE_OK) {
      f->logEnd = -1;  // (partly written: read the length again next time)
      return rc;
    }
    f->logEnd += amount;
  }
  return SQLITE_OK;
}

// Writes to the real file; a log first grows to hold what is written.
int writeThrough(File* f, const void* data, int amount, sqlite3_int64 offset) {
  if (int rc = reserveLog(f, offset + amount); rc != SQLITE_OK) return rc;
  return realMethods(f)->xWrite(f->real, data, amount, offset);
}

// Frames collected for one write at most: below the 128 KiB that SQLite's own file writes at
// once, with a frame of the largest page on top.
constexpr std::size_t kMostPending = 60 << 10;

// Writes the frames collected, if any, to the file. Before anything else reaches or reads the
// log file, and before its write lock is let go, so that the file is at every other moment as
// if each write had gone straight to it: another connection reads only committed frames, and
// frames of a transaction that did not commit (SQLite writes some early when its cache is full)
// land while the lock is still held, never later over another connection's frames.
int release(File* f) {
  if (f->pending.empty()) return SQLITE_OK;
  int rc = writeThrough(f, f->pending.data(), static_cast<int>(f->pending.size()), f->pendingAt);
  f->pending.clear();
  f->headerHeld = false;
  return rc;
}

sqlite3_int64 pendingEnd(const File* f) {
  return f->pendingAt + static_cast<sqlite3_int64>(f->pending.size());
}

// Collects a log frame's header or page written where the collected frames end; false for any
// other write, which must go to the file after them.
bool collect(File* f, const void* data, int amount, sqlite3_int64 offset) {
  if (f->databaseFile == nullptr) return false;
  // (A database file that never used shared memory is one driven by hand, as in the layer's
  // own tests.)
  TAMRISK_STORE_INVARIANT(f->databaseFile->writeLocked || f->databaseFile->place < 0,
                          "log frames are written only under the log's write lock");
  if (!f->pending.empty() && offset != pendingEnd(f)) return false;
  if (f->headerHeld == (amount == kFrameHeader)) return false;  // not a header, then its page
  if (f->pending.empty()) f->pendingAt = offset;
  if (!f->headerHeld) f->lastHeader = f->pending.size();
  const auto* bytes = static_cast<const unsigned char*>(data);
  f->pending.insert(f->pending.end(), bytes, bytes + amount);
  f->headerHeld = !f->headerHeld;
  return true;
}

// Whether the last frame collected, page and all, is a transaction's last: its header holds the
// database's size in pages after the commit, zero for any other frame.
bool endsTransaction(const File* f) {
  if (f->headerHeld) return false;
  const unsigned char* size = f->pending.data() + f->lastHeader + 4;
  return (size[0] | size[1] | size[2] | size[3]) != 0;
}

// Database files open in this process, by the name SQLite opened them with, so that a log file
// finds its own.
Mutex openMutex;
std::vector<File*>& openDatabases() REQUIRES(openMutex) {
  static auto* all = new std::vector<File*>;
  return *all;
}

// Ties a log file to its connection's database file (whose lock calls tell when the write lock
// goes), found by the very name its own leads back to. Untied, it collects no frames.
void tie(File* log, const char* name) {
  if (name == nullptr) return;
  const char* database = sqlite3_filename_database(name);
  MutexLock lock(openMutex);
  for (File* d : openDatabases()) {
    if (d->openName == database && d->logFile == nullptr) {
      d->logFile = log;
      log->databaseFile = d;
      return;
    }
  }
}

// Forgets a closing file's ties.
void untie(File* f) {
  MutexLock lock(openMutex);
  if (f->databaseFile != nullptr) f->databaseFile->logFile = nullptr;
  if (f->logFile != nullptr) f->logFile->databaseFile = nullptr;
  auto& all = openDatabases();
  all.erase(std::remove(all.begin(), all.end(), f), all.end());
}

void unmapRegions(File* f) {
  for (void* p : f->regions) {
    if (p == nullptr) continue;
    unguardMapping(p);
    munmap(p, f->regionSize);
  }
  f->regions.clear();
}

void leaveTable(File* f) {
  if (f->table != nullptr) f->table->leave(f->place);
  f->place = -1;
  f->table.reset();
}

int fileClose(sqlite3_file* file) {
  File* f = of(file);
  int held = release(f);
  untie(f);
  unmapRegions(f);
  leaveTable(f);
  if (f->lockFd >= 0) {
    forgetDescriptor(f->lockFd);
    ::close(f->lockFd);  // (lets go of the connection's locks on the database file)
  }
  int rc = realMethods(f)->xClose(f->real);
  f->~File();
  return rc != SQLITE_OK ? rc : held;
}

int fileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  File* f = of(file);
  if (int rc = release(f); rc != SQLITE_OK) return rc;
  return realMethods(f)->xRead(f->real, buffer, amount, offset);
}

int fileWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File* f = of(file);
  if (collect(f, data, amount, offset)) {
    if (f->headerHeld || (!endsTransaction(f) && f->pending.size() < kMostPending)) {
      return SQLITE_OK;
    }
    return release(f);
  }
  if (int rc = release(f); rc != SQLITE_OK) return rc;
  if (collect(f, data, amount, offset)) return SQLITE_OK;  // (a header, first of new frames)
  return writeThrough(f, data, amount, offset);
}

int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = of(file);
  if (int rc = release(f); rc != SQLITE_OK) return rc;
  f->logEnd = -1;
  return realMethods(f)->xTruncate(f->real, size);
}

int fileSync(sqlite3_file* file, int flags) {
  File* f = of(file);
  if (int rc = release(f); rc != SQLITE_OK) return rc;
  return realMethods(f)->xSync(f->real, flags);
}

int fileSize(sqlite3_file* file, sqlite3_int64* size) {
  File* f = of(file);
  if (int rc = release(f); rc != SQLITE_OK) return rc;
  return realMethods(f)->xFileSize(f->real, size);
}

// The bytes of a database file that SQLite's default layer locks (far past any data).
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

int lockFailure() { return errno == EAGAIN ? SQLITE_BUSY : SQLITE_IOERR_LOCK; }

// SQLite's lock levels on the database file, by the protocol of its default layer (a shared
// lock passes through the pending byte; an exclusive one takes the pending byte, then the whole
// shared range), on the connection's own OFD descriptor.
int databaseLock(File* f, int level) {
  if (f->lockLevel >= level) return SQLITE_OK;
  const int fd = f->lockFd;
  if (level == SQLITE_LOCK_SHARED ||
      (level == SQLITE_LOCK_EXCLUSIVE && f->lockLevel < SQLITE_LOCK_PENDING)) {
    if (!ofdLock(fd, level == SQLITE_LOCK_SHARED ? F_RDLCK : F_WRLCK, kPendingByte)) {
      return lockFailure();
    }
    if (level == SQLITE_LOCK_EXCLUSIVE) f->lockLevel = SQLITE_LOCK_PENDING;
  }
  if (level == SQLITE_LOCK_SHARED) {
    const bool ok = ofdLock(fd, F_RDLCK, kSharedFirst, kSharedSize);
    const int saved = errno;
    ofdLock(fd, F_UNLCK, kPendingByte);
    errno = saved;
    if (!ok) return lockFailure();
  } else if (level == SQLITE_LOCK_RESERVED) {
    if (!ofdLock(fd, F_WRLCK, kReservedByte)) return lockFailure();
  } else if (!ofdLock(fd, F_WRLCK, kSharedFirst, kSharedSize)) {
    return lockFailure();
  }
  f->lockLevel = level;
  return SQLITE_OK;
}

int databaseUnlock(File* f, int level) {
  if (f->lockLevel <= level) return SQLITE_OK;
  const int fd = f->lockFd;
  if (level == SQLITE_LOCK_SHARED) {
    if (f->lockLevel == SQLITE_LOCK_EXCLUSIVE &&
        !ofdLock(fd, F_RDLCK, kSharedFirst, kSharedSize)) {
      return SQLITE_IOERR_RDLOCK;
    }
    if (!ofdLock(fd, F_UNLCK, kPendingByte, 2)) return SQLITE_IOERR_UNLOCK;
  } else if (!ofdLock(fd, F_UNLCK, kPendingByte, 2 + kSharedSize)) {
    return SQLITE_IOERR_UNLOCK;
  }
  f->lockLevel = level;
  return SQLITE_OK;
}

int fileLock(sqlite3_file* file, int level) {
  File* f = of(file);
  if (f->lockFd >= 0) return databaseLock(f, level);
  return realMethods(f)->xLock(f->real, level);
}

int fileUnlock(sqlite3_file* file, int level) {
  File* f = of(file);
  if (f->lockFd >= 0) return databaseUnlock(f, level);
  return realMethods(f)->xUnlock(f->real, level);
}

int fileCheckReservedLock(sqlite3_file* file, int* out) {
  File* f = of(file);
  if (f->lockFd >= 0) {
    *out = f->lockLevel >= SQLITE_LOCK_RESERVED ||
           ofdHeldByOthers(f->lockFd, F_WRLCK, kReservedByte);
    return SQLITE_OK;
  }
  return realMethods(f)->xCheckReservedLock(f->real, out);
}

int fileControl(sqlite3_file* file, int op, void* arg) {
  File* f = of(file);
  if (int rc = release(f); rc != SQLITE_OK) return rc;
  return realMethods(f)->xFileControl(f->real, op, arg);
}

int fileSectorSize(sqlite3_file* file) {
  File* f = of(file);
  return realMethods(f)->xSectorSize(f->real);
}

int fileDeviceCharacteristics(sqlite3_file* file) {
  File* f = of(file);
  return realMethods(f)->xDeviceCharacteristics(f->real);
}

thread_local StoreFault lastFault = StoreFault::none;
thread_local const char* waitedFor = "";

// What SQLite's shared-memory lock `first` guards, for messages.
const char* lockName(int first) {
  switch (first) {
    case 0:
      return "the write lock";
    case 1:
      return "the checkpoint lock";
    case 2:
      return "the recovery lock";
    default:
      return "a read lock";
  }
}

// SQLite's answer to a failed join or lock of lock `first` (-1: joining), with the reason kept
// for the store. A stall past the caller's limit answers a kind of "busy" that SQLite does not
// retry by itself, so that its own retry loops end too.
int failure(int result, int ioError, int first) {
  switch (result) {
    case LockTable::kFull:
      lastFault = StoreFault::connectionLimit;
      return ioError;
    case LockTable::kBusy:
      lastFault = StoreFault::lockHeld;
      waitedFor = lockName(first);
      return SQLITE_BUSY;
    case LockTable::kStalled:
      lastFault = StoreFault::stalled;
      waitedFor = "the lock table";
      return LockTable::stalledMs() >= lockWaitLimitMs() ? SQLITE_BUSY_TIMEOUT : SQLITE_BUSY;
    default:
      lastFault = StoreFault::damaged;
      return ioError;
  }
}

// 0 once the connection holds a place in its database's lock table, else a LockTable code.
int joinTable(File* f) {
  if (f->place >= 0) return 0;
  if (f->table == nullptr) f->table = LockTable::attach(f->lockPath, f->databasePath);
  if (f->table == nullptr) return errno == EBUSY ? LockTable::kStalled : LockTable::kDamaged;
  int place = f->table->join();
  if (place < 0) {
    // A table found damaged is left, so that a new attempt attaches afresh.
    if (place == LockTable::kDamaged) f->table.reset();
    return place;
  }
  f->place = place;
  return 0;
}

// SQLite's shared memory (its index of the log) is the lock table's shared-memory object, not
// the `-shm` file beside the database: regions of `pageSize` bytes, each mapped once per
// connection.
int fileShmMap(sqlite3_file* file, int page, int pageSize, int extend, void volatile** out) {
  File* f = of(file);
  *out = nullptr;
  if (page < 0 || pageSize <= 0 || pageSize % static_cast<int>(sysconf(_SC_PAGESIZE)) != 0) {
    return SQLITE_IOERR_SHMMAP;
  }
  if (int r = joinTable(f); r != 0) return failure(r, SQLITE_IOERR_SHMMAP, -1);
  TAMRISK_STORE_INVARIANT(f->place >= 0 && f->table != nullptr,
                          "shared memory is used only with a place in the lock table");
  if (static_cast<std::size_t>(page) < f->regions.size() && f->regions[page] != nullptr) {
    *out = f->regions[page];
    return SQLITE_OK;
  }
  const int fd = f->table->indexFd();
  const off_t end = (static_cast<off_t>(page) + 1) * pageSize;
  struct stat st {};
  if (fstat(fd, &st) != 0) return SQLITE_IOERR_SHMSIZE;
  if (st.st_size < end) {
    if (extend == 0) return SQLITE_OK;  // not there yet: SQLite reads it as empty
    // Grows without ever cutting what another connection grew further, nor writing over it.
    if (posix_fallocate(fd, 0, end) != 0) return SQLITE_IOERR_SHMSIZE;  // memory short
  }
  void* p = mmap(nullptr, static_cast<std::size_t>(pageSize), PROT_READ | PROT_WRITE, MAP_SHARED,
                 fd, static_cast<off_t>(page) * pageSize);
  if (p == MAP_FAILED) return SQLITE_IOERR_SHMMAP;
  if (f->regions.size() <= static_cast<std::size_t>(page)) f->regions.resize(page + 1, nullptr);
  f->regions[page] = p;
  f->regionSize = static_cast<std::size_t>(pageSize);
  // Cut short (by another program), it must not kill the process.
  guardMapping(p, f->regionSize, f->table->damageFlag());
  *out = p;
  return SQLITE_OK;
}

int fileShmLock(sqlite3_file* file, int first, int count, int flags) {
  File* f = of(file);
  if (first < 0 || count < 1 || first + count > LockTable::kLocks) return SQLITE_MISUSE;
  const bool exclusive = (flags & SQLITE_SHM_EXCLUSIVE) != 0;
  if ((flags & SQLITE_SHM_UNLOCK) != 0) {
    // Letting the write lock go: the log's collected frames first (a failure loses only frames
    // of no commit, which SQLite has undone).
    if (first == 0 && f->logFile != nullptr) release(f->logFile);
    if (first == 0 && exclusive) f->writeLocked = false;
    if (f->place >= 0) f->table->unlock(f->place, first, count, exclusive);
    return SQLITE_OK;
  }
  if (int r = joinTable(f); r != 0) return failure(r, SQLITE_IOERR_SHMLOCK, -1);
  int r = f->table->lock(f->place, first, count, exclusive);
  if (r == 0 && first == 0 && exclusive) f->writeLocked = true;
  return r == 0 ? SQLITE_OK : failure(r, SQLITE_IOERR_SHMLOCK, first);
}

// A full barrier between this connection's accesses to the index and those that follow (the
// mutex also orders them for the thread sanitizer).
void fileShmBarrier(sqlite3_file*) {
  static std::mutex barrier;
  std::lock_guard hold(barrier);
  __sync_synchronize();
}

// The index itself is removed by the last process to leave the lock table (not on SQLite's
// word, which only speaks for the connections it knows).
int fileShmUnmap(sqlite3_file* file, int /*deleteFlag*/) {
  File* f = of(file);
  unmapRegions(f);
  leaveTable(f);
  return SQLITE_OK;
}

int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  File* f = of(file);
  if (int rc = release(f); rc != SQLITE_OK) return rc;
  return realMethods(f)->xFetch(f->real, offset, amount, out);
}

int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
  File* f = of(file);
  return realMethods(f)->xUnfetch(f->real, offset, p);
}

const sqlite3_io_methods kMethods = {
    3,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileUnlock,
    fileCheckReservedLock,
    fileControl,
    fileSectorSize,
    fileDeviceCharacteristics,
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
    fileFetch,
    fileUnfetch,
};

sqlite3_vfs* realOf(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  sqlite3_vfs* real = realOf(vfs);
  File* f = new (file) File();
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  int rc = real->xOpen(real, name, f->real, flags, outFlags);
  if (f->real->pMethods == nullptr) {
    f->~File();
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  // The layer's methods need SQLite's of at least the same version.
  if (rc == SQLITE_OK && f->real->pMethods->iVersion < kMethods.iVersion) {
    f->real->pMethods->xClose(f->real);
    f->~File();
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  f->log = (flags & SQLITE_OPEN_WAL) != 0;
  f->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  if (f->database && name != nullptr) {
    f->databasePath = name;
    f->lockPath = f->databasePath + kLockTableSuffix;
    f->openName = name;
    // The connection's own descriptor for its locks on the file (see File::lockFd).
    if (rc == SQLITE_OK) {
      const bool writable = (flags & SQLITE_OPEN_READWRITE) != 0;
      f->lockFd = ::open(name, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
      if (f->lockFd < 0 && writable && errno == EACCES) {
        f->lockFd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // (as SQLite falls back)
      }
      if (f->lockFd < 0) {
        f->real->pMethods->xClose(f->real);
        f->~File();
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
      }
      keepFromChildren(f->lockFd);
    }
    MutexLock lock(openMutex);
    openDatabases().push_back(f);
  }
  if (f->log) tie(f, name);
  file->pMethods = &kMethods;  // from here on SQLite calls our close, which closes the real file
  return rc;
}

int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return realOf(vfs)->xDelete(realOf(vfs), name, syncDir);
}
int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return realOf(vfs)->xAccess(realOf(vfs), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return realOf(vfs)->xFullPathname(realOf(vfs), name, size, out);
}
void* vfsDlOpen(sqlite3_vfs* vfs, const char* name) {
  return realOf(vfs)->xDlOpen(realOf(vfs), name);
}
void vfsDlError(sqlite3_vfs* vfs, int size, char* out) {
  realOf(vfs)->xDlError(realOf(vfs), size, out);
}
void (*vfsDlSym(sqlite3_vfs* vfs, void* lib, const char* symbol))(void) {
  return realOf(vfs)->xDlSym(realOf(vfs), lib, symbol);
}
void vfsDlClose(sqlite3_vfs* vfs, void* lib) { realOf(vfs)->xDlClose(realOf(vfs), lib); }
int vfsRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return realOf(vfs)->xRandomness(realOf(vfs), size, out);
}
int vfsSleep(sqlite3_vfs* vfs, int micros) { return realOf(vfs)->xSleep(realOf(vfs), micros); }
int vfsCurrentTime(sqlite3_vfs* vfs, double* out) {
  return realOf(vfs)->xCurrentTime(realOf(vfs), out);
}
int vfsGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return realOf(vfs)->xGetLastError(realOf(vfs), size, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return realOf(vfs)->xCurrentTimeInt64(realOf(vfs), out);
}

}  // namespace

StoreFault takeStoreFault() {
  StoreFault f = lastFault;
  lastFault = StoreFault::none;
  return f;
}

const char* lockWaitedFor() { return waitedFor; }

void restoreStoreFault(StoreFault fault, const char* waited) {
  lastFault = fault;
  waitedFor = waited;
}

namespace {

long initialLockWait() {
  const char* env = std::getenv("TAMRISK_QUEUE_LOCK_TIMEOUT");
  if (env == nullptr || *env == '\0') return kDefaultLockWaitMs;
  char* end = nullptr;
  double seconds = std::strtod(env, &end);
  // A setting that makes no sense keeps the default rather than waiting for ever or never.
  if (*end != '\0' || !(seconds > 0) || seconds > 86400) return kDefaultLockWaitMs;
  return static_cast<long>(seconds * 1000);
}

std::atomic<long> lockWaitMs{initialLockWait()};

}  // namespace

long lockWaitLimitMs() { return lockWaitMs.load(std::memory_order_relaxed); }

void setLockWaitLimitMs(long ms) { lockWaitMs.store(ms, std::memory_order_relaxed); }

const char* storeVfs() {
  static sqlite3_vfs vfs;
  static bool ready = false;
  static std::once_flag once;
  std::call_once(once, [] {
    // Memory statistics take a global mutex on every allocation; nothing here reads them. (Only
    // possible before SQLite starts: refused harmlessly when the program started it already.)
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_vfs* real = base();
    if (real == nullptr || real->iVersion < 2) return;
    vfs = sqlite3_vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(kRealOffset) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = kName;
    vfs.pAppData = real;
    vfs.xOpen = vfsOpen;
    vfs.xDelete = vfsDelete;
    vfs.xAccess = vfsAccess;
    vfs.xFullPathname = vfsFullPathname;
    vfs.xDlOpen = vfsDlOpen;
    vfs.xDlError = vfsDlError;
    vfs.xDlSym = vfsDlSym;
    vfs.xDlClose = vfsDlClose;
    vfs.xRandomness = vfsRandomness;
    vfs.xSleep = vfsSleep;
    vfs.xCurrentTime = vfsCurrentTime;
    vfs.xGetLastError = vfsGetLastError;
    vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    ready = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  });
  return ready ? kName : nullptr;
}

}  // namespace tamrisk::queue
