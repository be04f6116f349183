// The admin interface over the administration of managers bound to RabbitMQ brokers
// (amqp_admin.h). The brokers keep no record of units of work or handles, and their own tools
// check and alter their queues: status, alter, delete-queue and check are not offered.
#include <utility>

#include "queue/admin.h"
#include "queue/amqp/amqp_admin.h"
#include "queue/amqp/amqp_binding.h"

namespace tamrisk::queue {
namespace {

class BrokerAdmin final : public Admin {
 public:
  explicit BrokerAdmin(std::string manager) : manager_(std::move(manager)) {}

  const std::string& manager() const override { return manager_; }

  Status create(const CreateOptions& options) override {
    return createAmqpManager(manager_, options.brokers);
  }

  Status remove(bool /*force*/) override { return deleteAmqpManager(manager_); }

  Status defineQueue(const QueueInfo& queue) override { return defineAmqpQueue(manager_, queue); }

  Status alterQueue(const std::string& /*queue*/, const QueueAlteration& /*alteration*/) override {
    return notOnBroker("alter");
  }

  Status deleteQueue(const std::string& /*queue*/, bool /*force*/,
                     std::int64_t& /*removed*/) override {
    return notOnBroker("delete-queue");
  }

  Status listQueues(std::vector<QueueInfo>& out) override { return listAmqpQueues(manager_, out); }

  Status queueDepth(const std::string& queue, std::int64_t& depth) override {
    return amqpQueueDepth(manager_, queue, depth);
  }
  Status purgeQueue(const std::string& queue, std::int64_t& removed) override {
    return purgeAmqpQueue(manager_, queue, &removed);
  }

  Status status(ManagerState& /*out*/) override { return notOnBroker("status"); }

  Status check(std::vector<std::string>& /*problems*/) override { return notOnBroker("check"); }

  // The addresses are read before the password: a missing password is no concern here.
  std::string location() override {
    AmqpBinding binding;
    Status read = readAmqpBinding(manager_, binding);
    std::string where;
    for (const AmqpEndpoint& ep : binding.endpoints) {
      where += (where.empty() ? "" : ",") + endpointText(ep);
    }
    return where.empty() ? read.text() : where;
  }

 private:
  Status notOnBroker(const std::string& what) const {
    return Status::notSupported(what + " is not available for queue manager '" + manager_ +
                                "', which is bound to a RabbitMQ broker (use the broker's own "
                                "tools)");
  }

  const std::string manager_;
};

}  // namespace

std::unique_ptr<Admin> amqpAdmin(const std::string& manager) {
  return std::make_unique<BrokerAdmin>(manager);
}

}  // namespace tamrisk::queue
