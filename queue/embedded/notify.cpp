#include "queue/embedded/notify.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include "queue/embedded/files/mapping_guard.h"

namespace tamrisk::queue {

namespace {
// Per slot: the change counter, then (in a second array) how many are sleeping on it.
constexpr std::size_t kBytes = 2 * Notifier::kSlots * sizeof(std::uint32_t);

long futex(std::uint32_t* addr, int op, std::uint32_t val, const timespec* timeout) {
  // Shared (not private) futexes: the counters live in a file mapped by several processes.
  return syscall(SYS_futex, addr, op, val, timeout, nullptr, 0);
}
}  // namespace

Notifier::~Notifier() {
  if (counters_ != nullptr) {
    unguardMapping(counters_);
    munmap(counters_, kBytes);
  }
}

bool Notifier::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 &&
            (static_cast<std::size_t>(st.st_size) >= kBytes || ftruncate(fd, kBytes) == 0);
  void* p = ok ? mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (p == MAP_FAILED) return false;
  counters_ = static_cast<std::uint32_t*>(p);
  // Cut short, the file loses only wake-ups (waits are sliced): no damage to report.
  guardMapping(p, kBytes, nullptr);
  return true;
}

unsigned Notifier::slotOf(std::string_view queue) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (char c : queue) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h % kSlots;
}

std::uint32_t Notifier::current(unsigned slot) const {
  return std::atomic_ref<std::uint32_t>(counters_[slot]).load(std::memory_order_acquire);
}

void Notifier::wake(unsigned slot) {
  // Both sides use sequentially consistent order: either the waker sees the sleeper's count, or
  // the sleeper's futex call sees the new counter value and does not sleep.
  std::atomic_ref<std::uint32_t>(counters_[slot]).fetch_add(1);
  if (std::atomic_ref<std::uint32_t>(counters_[kSlots + slot]).load() != 0) {
    futex(&counters_[slot], FUTEX_WAKE, INT_MAX, nullptr);
  }
}

void Notifier::wakeAll() {
  for (unsigned s = 0; s < kSlots; ++s) wake(s);
}

void Notifier::wait(unsigned slot, std::uint32_t seen, long timeoutMs) const {
  timespec ts{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  std::atomic_ref<std::uint32_t> sleepers(counters_[kSlots + slot]);
  sleepers.fetch_add(1);
  futex(&counters_[slot], FUTEX_WAIT, seen, &ts);
  sleepers.fetch_sub(1);
}

}  // namespace tamrisk::queue
