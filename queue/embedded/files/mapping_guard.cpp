#include "queue/embedded/files/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "queue/mutex.h"

namespace tamrisk::queue {

namespace {

// Slots read by the signal handler: plain atomics, no locks, no allocation.
struct Slot {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::size_t> length{0};
  std::atomic<std::atomic<bool>*> damaged{nullptr};
};
constexpr int kSlots = 256;
Mutex changing;  // serialises guard and unguard (not the handler)
Slot slots[kSlots] GUARDED_BY(changing);
struct sigaction previous;

void chain(int sig, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler == SIG_IGN) {
    return;
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != nullptr) {
    previous.sa_handler(sig);
  } else {
    // The default action: restore it, and the faulting access raises the signal again.
    signal(sig, SIG_DFL);
  }
}

// A signal handler takes no lock: it reads each slot's atomics, which are set in an order that
// never shows it a slot half-made.
void onBus(int sig, siginfo_t* info, void* context) NO_THREAD_SAFETY_ANALYSIS {
  auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Slot& s : slots) {
    std::uintptr_t start = s.start.load(std::memory_order_acquire);
    std::size_t length = s.length.load(std::memory_order_acquire);
    if (start == 0 || address < start || address >= start + length) continue;
    // Zeroed private pages in place of the lost file pages; the access then completes.
    mmap(reinterpret_cast<void*>(start), length, PROT_READ | PROT_WRITE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (std::atomic<bool>* d = s.damaged.load(std::memory_order_acquire); d != nullptr) {
      d->store(true, std::memory_order_release);
    }
    return;
  }
  chain(sig, info, context);
}

void installOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = onBus;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous);
  });
}

}  // namespace

bool guardMapping(void* address, std::size_t length, std::atomic<bool>* damaged) {
  installOnce();
  MutexLock lock(changing);
  for (Slot& s : slots) {
    if (s.start.load(std::memory_order_relaxed) != 0) continue;
    s.damaged.store(damaged, std::memory_order_relaxed);
    s.length.store(length, std::memory_order_relaxed);
    s.start.store(reinterpret_cast<std::uintptr_t>(address), std::memory_order_release);
    return true;
  }
  return false;
}

void unguardMapping(void* address) {
  MutexLock lock(changing);
  for (Slot& s : slots) {
    if (s.start.load(std::memory_order_relaxed) == reinterpret_cast<std::uintptr_t>(address)) {
      s.start.store(0, std::memory_order_release);
      return;
    }
  }
}

}  // namespace tamrisk::queue
