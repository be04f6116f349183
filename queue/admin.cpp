// Which backend administers a queue manager.
#include "queue/admin.h"

namespace tamrisk::queue {

std::unique_ptr<Admin> adminOf(const std::string& manager) {
  return isAmqpBound(manager) ? amqpAdmin(manager) : embeddedAdmin(manager);
}

Status createQueueManager(const std::string& manager, const CreateOptions& options) {
  if (!options.brokers.empty()) return amqpAdmin(manager)->create(options);
  // A bound manager has no database, so the store alone would not see it.
  if (isAmqpBound(manager)) return Status::failed("queue manager '" + manager + "' already exists");
  return embeddedAdmin(manager)->create(options);
}

}  // namespace tamrisk::queue
