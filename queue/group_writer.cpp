/*
 * Shares one Writer per database path among a process's callers; the map holds it weakly, so it
 * ends with its last user.
 */
#include "queue/group_writer.h"

#include <map>
#include <string>

namespace tamrisk::queue::embedded {

std::shared_ptr<Writer> writerFor(const Paths& paths) {
  static std::mutex mu;
  static auto* writers = new std::map<std::string, std::weak_ptr<Writer>>;
  std::lock_guard lock(mu);
  std::weak_ptr<Writer>& slot = (*writers)[paths.database()];
  auto writer = slot.lock();
  // A writer inherited through fork may have its mutex held by a thread the child lacks.
  if (writer == nullptr || writer->pid() != getpid()) {
    writer = std::make_shared<Writer>();
    slot = writer;
  }
  return writer;
}

}  // namespace tamrisk::queue::embedded
