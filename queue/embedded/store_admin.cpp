// The admin interface over the embedded store's administration (store.h).
#include <utility>

#include "queue/admin.h"
#include "queue/embedded/store.h"

namespace tamrisk::queue {
namespace {

// Forwards each administrative call to the store's free functions, adding the manager's name. It
// holds no database connection or other state besides that name, so nothing is opened by
// constructing it, and a manager that does not exist yet can be named in order to create it.
class StoreAdmin final : public Admin {
 public:
  explicit StoreAdmin(std::string manager) : manager_(std::move(manager)) {}

  const std::string& manager() const override { return manager_; }

  Status create(const CreateOptions& options) override {
    return createManager(manager_, options.fullDurability ? Durability::full : Durability::normal);
  }

  Status remove(bool force) override { return deleteManager(manager_, force); }

  Status defineQueue(const QueueInfo& queue) override {
    // The qualified name is required: inside the class, plain defineQueue finds the member, which
    // hides the free function. The same holds for the other calls written this way.
    return tamrisk::queue::defineQueue(manager_, queue);
  }

  Status alterQueue(const std::string& queue, const QueueAlteration& alteration) override {
    // With nothing to change, the store is not opened, so this succeeds even for an unknown queue
    // or manager.
    if (alteration.empty()) return {};
    return tamrisk::queue::alterQueue(manager_, queue, alteration);
  }

  Status deleteQueue(const std::string& queue, bool force, std::int64_t& removed) override {
    return tamrisk::queue::deleteQueue(manager_, queue, force, &removed);
  }

  Status listQueues(std::vector<QueueInfo>& out) override {
    return tamrisk::queue::listQueues(manager_, out);
  }

  // The queuing calls give the store's depth exactly; there is no second way to ask.
  Status queueDepth(const std::string& /*queue*/, std::int64_t& /*depth*/) override {
    return Status::notSupported("the embedded store's depth is read through the queuing calls");
  }

  Status purgeQueue(const std::string& queue, std::int64_t& removed) override {
    return tamrisk::queue::purgeQueue(manager_, queue, &removed);
  }

  Status status(ManagerState& out) override { return managerStatus(manager_, out); }

  Status check(std::vector<std::string>& problems) override {
    return checkManager(manager_, problems);
  }

  std::string location() override { return {}; }

 private:
  const std::string manager_;
};

}  // namespace

std::unique_ptr<Admin> embeddedAdmin(const std::string& manager) {
  // Succeeds for any name; a wrong one shows up in the calls made later.
  return std::make_unique<StoreAdmin>(manager);
}

Status findManagers(std::vector<ManagerListing>& out) { return listManagers(out); }

}  // namespace tamrisk::queue
