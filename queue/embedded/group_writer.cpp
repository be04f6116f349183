#include "queue/embedded/group_writer.h"

#include <map>
#include <string>

namespace tamrisk::queue::embedded {

std::shared_ptr<Writer> writerFor(const Paths& paths, bool full,
                                  const std::shared_ptr<Checkpointer>& checkpointer, int& rc) {
  static std::mutex mu;
  static auto* writers = new std::map<std::string, std::weak_ptr<Writer>>;
  std::lock_guard lock(mu);
  std::weak_ptr<Writer>& slot = (*writers)[paths.database()];
  auto writer = slot.lock();
  rc = SQLITE_OK;
  if (writer != nullptr && writer->pid() == getpid()) return writer;
  auto db = std::make_unique<Db>();
  if ((rc = openDatabase(paths, *db)) != SQLITE_OK) return nullptr;
  if ((rc = db->exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) !=
      SQLITE_OK) {
    return nullptr;
  }
  Checkpointer::watch(db->db, checkpointer.get());
  sqlite3* handle = db->db;
  writer = std::make_shared<Writer>(std::move(db), checkpointer);
  if ((rc = writer->statements().prepare(handle, full)) != SQLITE_OK) return nullptr;
  slot = writer;
  return writer;
}

}  // namespace tamrisk::queue::embedded
