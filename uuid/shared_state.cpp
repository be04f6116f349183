#include "uuid/shared_state.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "uuid/timestamps.h"
#include "uuid/uuid_testing.h"

namespace tamrisk_uuid {
namespace {

constexpr char kMagic[8] = {'T', 'M', 'R', 'K', 'U', 'U', 'I', 'D'};
constexpr uint32_t kVersion = 1;
constexpr char kFileName[] = "tamrisk-uuid.state";

// The file's layout. Everything before the word is written once, when the file is made, and is
// covered by the check; the word has a cache line of its own.
struct StateFile {
  char magic[8];
  uint32_t version;
  uint32_t size;
  uint64_t madeAt;  // the time value when the file was made, for people reading it
  uint64_t check;   // FNV-1a of the bytes before it
  alignas(64) uint64_t word;
  char tail[56];
};
static_assert(sizeof(StateFile) == 128, "the state file is 128 bytes");
static_assert(offsetof(StateFile, word) == 64, "the word starts the second cache line");

uint64_t checkOf(const StateFile& f) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&f);
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < offsetof(StateFile, check); ++i) {
    hash = (hash ^ bytes[i]) * 0x100000001b3ULL;
  }
  return hash;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string errorText(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + strerror(errno);
}

// Only a regular file of our own user that nobody else may write is trusted: in a shared
// directory such as /dev/shm another user could otherwise plant a state that makes our UUIDs
// repeat, or change the word under us.
bool ownRegularFile(int fd, const std::string& path, std::string* why, off_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = errorText("cannot inspect", path);
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    *why = path + " is not a regular file of this user";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = path + " may be written by other users";
    return false;
  }
  *size = st.st_size;
  return true;
}

// Waits up to about two seconds for the opening lock: a process stuck while holding it must not
// stop this one from starting (it falls back instead).
bool lockOpening(int fd, const std::string& path, std::string* why) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  *why = errorText("cannot lock", path);
  return false;
}

enum class Found { kGood, kMissing, kBad, kUnusable };

// Opens and checks the file at path; kGood leaves it open in *fd.
Found openExisting(const std::string& path, Fd* fd, std::string* why) {
  fd->reset(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd->get() < 0) {
    if (errno == ENOENT) return Found::kMissing;
    *why = errorText("cannot open", path);
    return Found::kUnusable;
  }
  off_t size = 0;
  if (!ownRegularFile(fd->get(), path, why, &size)) return Found::kUnusable;
  // Checked before mapping: touching a mapped page past the end of a short file kills the process.
  if (size != static_cast<off_t>(sizeof(StateFile))) return Found::kBad;
  StateFile f;
  if (pread(fd->get(), &f, sizeof f, 0) != static_cast<ssize_t>(sizeof f)) return Found::kBad;
  if (memcmp(f.magic, kMagic, sizeof kMagic) != 0 || f.version != kVersion ||
      f.size != sizeof(StateFile) || f.check != checkOf(f)) {
    return Found::kBad;
  }
  return Found::kGood;
}

// Writes a complete new file beside the old one and renames it into place, so that the path never
// names a half-written file. Runs under the opening lock, so one name for the new file suffices.
bool makeFresh(const std::string& path, uint16_t freshSeq, uint64_t freshTime, std::string* why) {
  const std::string fresh = path + ".new";
  unlink(fresh.c_str());  // left by a process killed while making it
  Fd fd(open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    *why = errorText("cannot create", fresh);
    return false;
  }
  StateFile f;
  memset(&f, 0, sizeof f);
  memcpy(f.magic, kMagic, sizeof kMagic);
  f.version = kVersion;
  f.size = sizeof(StateFile);
  f.madeAt = freshTime;
  f.check = checkOf(f);
  f.word = packWord(freshSeq, freshTime);
  if (pwrite(fd.get(), &f, sizeof f, 0) != static_cast<ssize_t>(sizeof f) ||
      rename(fresh.c_str(), path.c_str()) != 0) {
    *why = errorText("cannot write", path);
    unlink(fresh.c_str());
    return false;
  }
  return true;
}

// A directory that holds a state for this user alone: ours, a real directory, and nobody else may
// write to it (so nobody can plant or swap what it holds). With `make`, a missing one is made
// 0700 (set explicitly: the umask may take bits away).
bool privateDirectory(const std::string& dir, bool make, std::string* why) {
  if (make && mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 0700) != 0) {
    *why = errorText("cannot set the mode of", dir);
    return false;
  }
  struct stat st;
  // (lstat for the one we make, in a shared place; the operator's own settings may be links)
  if ((make ? lstat(dir.c_str(), &st) : stat(dir.c_str(), &st)) != 0) {
    *why = errorText("cannot inspect", dir);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = dir + " is not a directory of this user that only it may write to";
    return false;
  }
  return true;
}

// The data directory of the queuing layer, as it finds it (see queue/README.md), when set.
std::string dataDirectory() {
  const char* data = getenv("TAMRISK_DATA_DIR");
  if (data != nullptr && data[0] != '\0') return data;
  const char* state = getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] != '\0') return std::string(state) + "/tamrisk";
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/tamrisk";
  return "";
}

const char* privateDirOverride = nullptr;  // the test seam's; "" for none
std::mutex overrideMutex;

struct Place {
  std::string dir;  // empty: the path is the operator's or the host-wide default
  bool make;
  std::string path;
};

// Where a state may live, best first: the setting or the host-wide default, then places only
// this user can write to. All of a user's processes go down the same list, so they meet at the
// first place that is usable for them; places that come and go are last.
std::vector<Place> places(const std::string& first) {
  std::vector<Place> out;
  out.push_back({"", false, first});
  std::lock_guard<std::mutex> guard(overrideMutex);
  if (privateDirOverride != nullptr) {
    if (privateDirOverride[0] != '\0') {
      out.push_back({privateDirOverride, false, std::string(privateDirOverride) + "/" + kFileName});
    }
    return out;
  }
  if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    out.push_back({runtime, false, std::string(runtime) + "/" + kFileName});
  }
  const std::string own = "/dev/shm/tamrisk-uuid-" + std::to_string(geteuid());
  out.push_back({own, true, own + "/state"});
  // Last: it may be made after some processes started, and they would then not meet there.
  if (std::string data = dataDirectory(); !data.empty()) {
    out.push_back({data, false, data + "/" + kFileName});
  }
  return out;
}

}  // namespace

uint64_t* mapPrivateState(uint16_t freshSeq, uint64_t freshTime, std::string* used,
                          std::string* skipped, std::string* why) {
  const std::string first = sharedStatePath();
  if (first.empty()) {
    *why = "it is switched off (TAMRISK_UUID_STATE=off)";
    return nullptr;
  }
  skipped->clear();
  for (const Place& place : places(first)) {
    std::string problem;
    uint64_t* word = nullptr;
    if (place.dir.empty() || privateDirectory(place.dir, place.make, &problem)) {
      word = mapSharedState(place.path, freshSeq, freshTime, &problem);
    }
    if (word != nullptr) {
      *used = place.path;
      return word;
    }
    if (!skipped->empty()) *skipped += "; ";
    *skipped += problem;
  }
  *why = *skipped;
  return nullptr;
}

std::string sharedStatePath() {
  const char* setting = getenv("TAMRISK_UUID_STATE");
  if (setting == nullptr || setting[0] == '\0') return "/dev/shm/tamrisk-uuid.state";
  if (strcmp(setting, "off") == 0) return "";
  return setting;
}

uint64_t* mapSharedState(const std::string& path, uint16_t freshSeq, uint64_t freshTime,
                         std::string* why) {
  const std::string lockPath = path + ".lock";
  Fd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  off_t ignored = 0;
  if (lock.get() < 0) {
    *why = errorText("cannot open", lockPath);
    return nullptr;
  }
  if (!ownRegularFile(lock.get(), lockPath, why, &ignored)) return nullptr;
  if (!lockOpening(lock.get(), lockPath, why)) return nullptr;

  Fd fd;
  Found found = openExisting(path, &fd, why);
  if (found == Found::kMissing || found == Found::kBad) {
    if (!makeFresh(path, freshSeq, freshTime, why)) return nullptr;
    found = openExisting(path, &fd, why);
    if (found == Found::kBad) *why = path + " fails its check right after being made";
  }
  if (found != Found::kGood) return nullptr;
  void* mapped = mmap(nullptr, sizeof(StateFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mapped == MAP_FAILED) {
    *why = errorText("cannot map", path);
    return nullptr;
  }
  return &static_cast<StateFile*>(mapped)->word;  // the lock goes with the descriptors
}

void unmapSharedState(uint64_t* word) {
  if (word == nullptr) return;
  munmap(reinterpret_cast<char*>(word) - offsetof(StateFile, word), sizeof(StateFile));
}

}  // namespace tamrisk_uuid

extern "C" void uuid_testing_set_private_state_dir(const char* dir) {
  std::lock_guard<std::mutex> guard(tamrisk_uuid::overrideMutex);
  static std::string kept;
  if (dir == nullptr) {
    tamrisk_uuid::privateDirOverride = nullptr;
    return;
  }
  kept = dir;
  tamrisk_uuid::privateDirOverride = kept.c_str();
}
