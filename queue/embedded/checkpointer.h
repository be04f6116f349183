// Keeps a store database's log file within a bound, off the commit path. Committing connections
// never checkpoint themselves (their automatic checkpoint is off): each commit only reports the
// log's length here, and a thread of the process with a connection of its own copies the log
// into the database (a passive checkpoint, which nobody waits for) once it holds
// `kPassiveFrames` frames. A passive checkpoint cannot reset a log that writers keep appending
// to, so once the log holds `kRestartFrames` frames the thread runs a restarting checkpoint,
// which holds writers back for as long as it takes (milliseconds) and has the next writer start
// the log again from its beginning. The file keeps its length (at most `kLogLimitBytes`): a log
// cut to nothing would have every frame written after it extend the file, and the file system
// zeroes the new blocks of each such write, a cost that was a seventh of a busy host's time.
#ifndef TAMRISK_QUEUE_CHECKPOINTER_H
#define TAMRISK_QUEUE_CHECKPOINTER_H

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "queue/mutex.h"
#include "queue/thread_annotations.h"

namespace tamrisk::queue {

class Checkpointer {
 public:
  static constexpr int kPassiveFrames = 1000;              // about 4 MiB of 4 KiB pages
  static constexpr int kRestartFrames = 8000;              // just under 32 MiB
  static constexpr long long kLogLimitBytes = 32LL << 20;  // the log's size kept on a reset

  // The process's checkpointer for the database at `path` (one per process and database).
  static std::shared_ptr<Checkpointer> forDatabase(const std::string& path);

  // Turns a connection's own checkpoints off and has its commits report here. The connection
  // must not outlive `self`.
  static void watch(sqlite3* db, Checkpointer* self);

  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  explicit Checkpointer(std::string path) : path_(std::move(path)) {}
  static int onCommit(void* self, sqlite3*, const char*, int frames);
  void run() EXCLUDES(mu_);
  // One round of checkpoints on `db`.
  void checkpoint(sqlite3* db);

  const std::string path_;
  std::atomic<int> frames_{0};  // frames in the log after the latest commit seen
  Mutex mu_;
  std::condition_variable_any wake_;  // (waits on mu_)
  bool stop_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace tamrisk::queue

#endif
