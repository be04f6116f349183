/*
 * Keeps a mutex-guarded count per MsgId, republishing the map's size after each change so that
 * lookups and removals can return early on zero.
 */
#include "host/bystander_backouts.h"

namespace tamrisk::host {

void BystanderBackouts::charge(const MQBYTE* msgId) {
  std::lock_guard lock(mutex_);
  // Clearing precedes the increment, so this charge survives; at the limit, even an already
  // counted MsgId triggers it.
  if (counts_.size() >= kMaxEntries) counts_.clear();
  ++counts_[std::string(key(msgId))];
  size_.store(counts_.size(), std::memory_order_release);
}

int BystanderBackouts::charged(const MQBYTE* msgId) const {
  if (size_.load(std::memory_order_acquire) == 0) return 0;
  std::lock_guard lock(mutex_);
  auto it = counts_.find(std::string(key(msgId)));
  return it == counts_.end() ? 0 : it->second;
}

void BystanderBackouts::settle(const MQBYTE* msgId) {
  if (size_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(mutex_);
  counts_.erase(std::string(key(msgId)));
  size_.store(counts_.size(), std::memory_order_release);
}

}  // namespace tamrisk::host
