// Backouts a message suffered for another message's failure. When one message of a unit of work
// of several fails, the whole unit is backed out and every message in it comes back with its
// backout count raised; the others did nothing wrong, so the host remembers those raises, keyed
// by MsgId, and takes them off the count before comparing it with the backout threshold. Shared
// by the instances of one host (another instance may be the one that gets the message again);
// a host that restarts forgets them, so a message may then meet its threshold early by the
// number of its neighbours' failures it saw.
#ifndef TAMRISK_HOST_BYSTANDER_BACKOUTS_H
#define TAMRISK_HOST_BYSTANDER_BACKOUTS_H

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tamrisk/queue_api.h"

namespace tamrisk::host {

class BystanderBackouts {
 public:
  // At this many entries (only when many messages keep failing next to others and are then
  // taken by other processes) what is known is dropped rather than grow without end.
  static constexpr std::size_t kMaxEntries = 100000;

  // (msgId: the 24 bytes of a MsgId.) One more backout of that message was not its own doing.
  void charge(const MQBYTE* msgId);
  // How many of the message's backouts were not its own doing.
  int charged(const MQBYTE* msgId) const;
  // The message has left the queue (committed or moved): forget it.
  void settle(const MQBYTE* msgId);

 private:
  static std::string_view key(const MQBYTE* msgId) {
    return {reinterpret_cast<const char*>(msgId), sizeof(MQBYTE24)};
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::string, int> counts_;
  // Lets the usual case, where nothing was ever charged, skip the lock.
  std::atomic<std::size_t> size_{0};
};

}  // namespace tamrisk::host

#endif
