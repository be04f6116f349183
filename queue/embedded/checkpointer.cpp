#include "queue/embedded/checkpointer.h"

#include <unistd.h>

#include <chrono>
#include <map>

#include "queue/embedded/files/vfs.h"

namespace tamrisk::queue {

namespace {

// A restarting checkpoint waits for readers to leave the log's older frames. A reader that
// does not (a stopped process) must not hold writers back for long: give up after a second and
// try again later.
int boundedBusy(void*, int attempt) {
  if (attempt >= 1000) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

// Pause between rounds while the log is under the restart mark, so that a steady stream of
// small commits does not keep the thread busy.
constexpr auto kRoundPause = std::chrono::milliseconds(20);

}  // namespace

std::shared_ptr<Checkpointer> Checkpointer::forDatabase(const std::string& path) {
  static Mutex mu;
  static auto* all PT_GUARDED_BY(mu) =
      new std::map<std::pair<std::string, pid_t>, std::weak_ptr<Checkpointer>>;
  MutexLock lock(mu);
  std::weak_ptr<Checkpointer>& slot = (*all)[{path, getpid()}];
  auto found = slot.lock();
  if (found == nullptr) {
    found.reset(new Checkpointer(path));
    slot = found;
  }
  return found;
}

void Checkpointer::watch(sqlite3* db, Checkpointer* self) {
  sqlite3_exec(db, ("PRAGMA journal_size_limit=" + std::to_string(kLogLimitBytes)).c_str(), nullptr,
               nullptr, nullptr);
  // Replaces SQLite's own checkpoint-on-commit hook.
  sqlite3_wal_hook(db, onCommit, self);
}

int Checkpointer::onCommit(void* arg, sqlite3*, const char*, int frames) {
  auto* self = static_cast<Checkpointer*>(arg);
  self->frames_.store(frames, std::memory_order_relaxed);
  if (frames < kPassiveFrames) return SQLITE_OK;
  MutexLock lock(self->mu_);
  if (!self->started_) {
    self->started_ = true;
    self->thread_ = std::thread([self] { self->run(); });
  }
  self->wake_.notify_one();
  return SQLITE_OK;
}

Checkpointer::~Checkpointer() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    stop_ = true;
    thread.swap(thread_);
  }
  wake_.notify_one();
  if (thread.joinable()) thread.join();
}

void Checkpointer::run() {
  sqlite3* db = nullptr;
  bool opened = false;
  MutexLock lock(mu_);
  while (!stop_) {
    // Until a commit asks for a round, or a second has passed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!stop_ && frames_.load(std::memory_order_relaxed) < kPassiveFrames &&
           wake_.wait_until(lock, until) == std::cv_status::no_timeout) {
    }
    if (stop_) break;
    if (frames_.load(std::memory_order_relaxed) < kPassiveFrames) continue;
    lock.unlock();
    if (db == nullptr &&
        sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        storeVfs()) != SQLITE_OK) {
      sqlite3_close_v2(db);
      db = nullptr;
    }
    if (db != nullptr && !opened) {
      sqlite3_busy_handler(db, boundedBusy, nullptr);
      // A connection finds the log only once it has read the database.
      opened = sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) ==
               SQLITE_OK;
    }
    if (opened) {
      checkpoint(db);
    }
    std::this_thread::sleep_for(kRoundPause);
    lock.lock();
  }
  lock.unlock();
  sqlite3_close_v2(db);
}

void Checkpointer::checkpoint(sqlite3* db) {
  int log = 0;
  int copied = 0;
  int rc = SQLITE_OK;
  if (frames_.load(std::memory_order_relaxed) < kRestartFrames) {
    rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    // Everything copied: the next writer starts the log afresh, nothing more to do.
    if (rc == SQLITE_OK && log == copied) {
      frames_.store(0, std::memory_order_relaxed);
      return;
    }
    if (rc != SQLITE_OK || log < kRestartFrames) return;
  }
  rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, &log, &copied);
  if (rc == SQLITE_OK) frames_.store(0, std::memory_order_relaxed);
}

}  // namespace tamrisk::queue
