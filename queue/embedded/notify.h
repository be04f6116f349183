// Wake-ups between processes: a small shared file of counters, one per group of queues. A put
// or commit bumps its queue's counter and wakes the waiters on it; a waiting MQGET sleeps on the
// counter value it saw before it last looked at the queue, so no put is missed and no core spins.
#ifndef TAMRISK_QUEUE_NOTIFY_H
#define TAMRISK_QUEUE_NOTIFY_H

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrisk::queue {

class Notifier {
 public:
  Notifier() = default;
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Maps (creating when missing) the counter file at `path`. False on failure.
  bool open(const std::string& path);

  static unsigned slotOf(std::string_view queue);
  std::uint32_t current(unsigned slot) const;
  void wake(unsigned slot);
  void wakeAll();
  // Sleeps until the slot's counter differs from `seen` or `timeoutMs` pass (whichever first;
  // may return early).
  void wait(unsigned slot, std::uint32_t seen, long timeoutMs) const;

  static constexpr unsigned kSlots = 64;

 private:
  std::uint32_t* counters_ = nullptr;
};

}  // namespace tamrisk::queue

#endif
