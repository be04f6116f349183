#include "tests/queue/power_loss_vfs.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace tamrisk::queue::testing {

namespace {

std::string shadowDir;
std::int64_t lossAt = 0;
std::atomic<std::int64_t> operations{0};

// Blocks written since the last sync, by file path: a sync through any connection's descriptor
// makes every write to the file durable, as fsync does.
std::mutex dirtyMutex;
std::map<std::string, std::set<std::int64_t>>& dirty() {
  static auto* all = new std::map<std::string, std::set<std::int64_t>>;
  return *all;
}
// The shortest length each file was cut to since the last sync.
std::map<std::string, std::int64_t>& cut() {
  static auto* all = new std::map<std::string, std::int64_t>;
  return *all;
}

sqlite3_vfs* lower = nullptr;

struct File {
  sqlite3_file head;
  sqlite3_file* real = nullptr;
  bool tracked = false;  // a database, log or journal file
  std::string path;
};

constexpr std::size_t kRealOffset = (sizeof(File) + 15) & ~std::size_t{15};

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

std::string shadowOf(const std::string& path) {
  return shadowDir + "/" + path.substr(path.find_last_of('/') + 1);
}

// Counts an operation on a tracked file; the power goes at the chosen one, before it is done.
void operation() {
  if (++operations == lossAt) kill(getpid(), SIGKILL);
}

// Copies what the file holds in the blocks written since the last sync into its shadow, and the
// file's length: that much is now durable.
int makeDurable(const std::string& path) {
  // One at a time: a sync returns only once what was written before it began is durable, even
  // while another thread's sync (which took those blocks to copy) is still copying them.
  static std::mutex syncing;
  std::lock_guard one(syncing);
  std::set<std::int64_t> blocks;
  std::int64_t cutTo = -1;
  {
    std::lock_guard hold(dirtyMutex);
    blocks.swap(dirty()[path]);
    if (auto c = cut().find(path); c != cut().end()) {
      cutTo = c->second;
      cut().erase(c);
    }
  }
  int from = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int to = ::open(shadowOf(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  struct stat st {};
  bool ok = from >= 0 && to >= 0 && fstat(from, &st) == 0;
  // (Cut, then grown again: what lay past the cut is zeros now, where not written since.)
  if (ok && cutTo >= 0) ok = ftruncate(to, cutTo) == 0;
  std::vector<char> buffer(kPowerLossBlock);
  for (std::int64_t b : blocks) {
    if (!ok) break;
    const off_t at = static_cast<off_t>(b * kPowerLossBlock);
    if (at >= st.st_size) continue;
    ssize_t n = pread(from, buffer.data(), buffer.size(), at);
    ok = n >= 0 && pwrite(to, buffer.data(), static_cast<std::size_t>(n), at) == n;
  }
  ok = ok && ftruncate(to, st.st_size) == 0;
  if (from >= 0) ::close(from);
  if (to >= 0) ::close(to);
  return ok ? SQLITE_OK : SQLITE_IOERR_FSYNC;
}

int fileClose(sqlite3_file* file) {
  File* f = of(file);
  int rc = f->real->pMethods->xClose(f->real);
  f->~File();
  return rc;
}
int fileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  File* f = of(file);
  return f->real->pMethods->xRead(f->real, buffer, amount, offset);
}
int fileWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File* f = of(file);
  if (f->tracked) operation();
  int rc = f->real->pMethods->xWrite(f->real, data, amount, offset);
  if (f->tracked && amount > 0) {
    std::lock_guard hold(dirtyMutex);
    auto& blocks = dirty()[f->path];
    for (std::int64_t b = offset / kPowerLossBlock; b <= (offset + amount - 1) / kPowerLossBlock;
         ++b) {
      blocks.insert(b);
    }
  }
  return rc;
}
int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = of(file);
  if (!f->tracked) return f->real->pMethods->xTruncate(f->real, size);
  operation();
  {
    std::lock_guard hold(dirtyMutex);
    auto [c, added] = cut().emplace(f->path, size);
    if (!added && size < c->second) c->second = size;
  }
  return f->real->pMethods->xTruncate(f->real, size);
}
// No real sync: what a sync makes durable is what the shadow holds.
int fileSync(sqlite3_file* file, int) {
  File* f = of(file);
  if (!f->tracked) return SQLITE_OK;
  operation();
  return makeDurable(f->path);
}
int fileSize(sqlite3_file* file, sqlite3_int64* size) {
  File* f = of(file);
  return f->real->pMethods->xFileSize(f->real, size);
}
int fileLock(sqlite3_file* file, int level) {
  File* f = of(file);
  return f->real->pMethods->xLock(f->real, level);
}
int fileUnlock(sqlite3_file* file, int level) {
  File* f = of(file);
  return f->real->pMethods->xUnlock(f->real, level);
}
int fileCheckReservedLock(sqlite3_file* file, int* out) {
  File* f = of(file);
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}
int fileControl(sqlite3_file* file, int op, void* arg) {
  File* f = of(file);
  return f->real->pMethods->xFileControl(f->real, op, arg);
}
int fileSectorSize(sqlite3_file* file) {
  File* f = of(file);
  return f->real->pMethods->xSectorSize(f->real);
}
int fileDeviceCharacteristics(sqlite3_file* file) {
  File* f = of(file);
  return f->real->pMethods->xDeviceCharacteristics(f->real);
}
int fileShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  File* f = of(file);
  return f->real->pMethods->xShmMap(f->real, page, size, extend, out);
}
int fileShmLock(sqlite3_file* file, int first, int count, int flags) {
  File* f = of(file);
  return f->real->pMethods->xShmLock(f->real, first, count, flags);
}
void fileShmBarrier(sqlite3_file* file) {
  File* f = of(file);
  f->real->pMethods->xShmBarrier(f->real);
}
int fileShmUnmap(sqlite3_file* file, int deleteFlag) {
  File* f = of(file);
  return f->real->pMethods->xShmUnmap(f->real, deleteFlag);
}
int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  File* f = of(file);
  return f->real->pMethods->xFetch(f->real, offset, amount, out);
}
int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
  File* f = of(file);
  return f->real->pMethods->xUnfetch(f->real, offset, p);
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

int vfsOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  File* f = new (file) File();
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  int rc = lower->xOpen(lower, name, f->real, flags, outFlags);
  if (f->real->pMethods == nullptr) {
    f->~File();
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  f->tracked = name != nullptr &&
               (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
  if (f->tracked) {
    f->path = name;
    // A file new to the shadow has nothing durable yet (its name is taken as durable at once).
    int fd = ::open(shadowOf(f->path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  file->pMethods = &kMethods;
  return rc;
}

// A removal is taken as durable at once (SQLite syncs the directory after it when it matters).
int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) {
  operation();
  int rc = lower->xDelete(lower, name, syncDir);
  if (rc == SQLITE_OK) {
    ::unlink(shadowOf(name).c_str());
    std::lock_guard hold(dirtyMutex);
    dirty().erase(name);
    cut().erase(name);
  }
  return rc;
}
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return lower->xAccess(lower, name, flags, out);
}
int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return lower->xFullPathname(lower, name, size, out);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) { return lower->xDlOpen(lower, name); }
void vfsDlError(sqlite3_vfs*, int size, char* out) { lower->xDlError(lower, size, out); }
void (*vfsDlSym(sqlite3_vfs*, void* lib, const char* symbol))(void) {
  return lower->xDlSym(lower, lib, symbol);
}
void vfsDlClose(sqlite3_vfs*, void* lib) { lower->xDlClose(lower, lib); }
int vfsRandomness(sqlite3_vfs*, int size, char* out) {
  return lower->xRandomness(lower, size, out);
}
int vfsSleep(sqlite3_vfs*, int micros) { return lower->xSleep(lower, micros); }
int vfsCurrentTime(sqlite3_vfs*, double* out) { return lower->xCurrentTime(lower, out); }
int vfsGetLastError(sqlite3_vfs*, int size, char* out) {
  return lower->xGetLastError(lower, size, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return lower->xCurrentTimeInt64(lower, out);
}

}  // namespace

bool installPowerLossLayer() {
  const char* dir = std::getenv("TAMRISK_POWER_LOSS_SHADOW");
  if (dir == nullptr || *dir == '\0') return false;
  shadowDir = dir;
  if (const char* at = std::getenv("TAMRISK_POWER_LOSS_AT"); at != nullptr) {
    lossAt = std::atoll(at);
  }
  lower = sqlite3_vfs_find(nullptr);
  if (lower == nullptr || lower->iVersion < 2) return false;
  static sqlite3_vfs vfs{};
  vfs.iVersion = 2;
  vfs.szOsFile = static_cast<int>(kRealOffset) + lower->szOsFile;
  vfs.mxPathname = lower->mxPathname;
  vfs.zName = "tamrisk-power-loss";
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
  return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
}

std::int64_t powerLossOperations() { return operations.load(); }

}  // namespace tamrisk::queue::testing
