/*
 * Sends the host's state to the service manager as datagrams, each through a socket opened for
 * that one send. The constructor reads the environment once, and without a usable socket path the
 * object stays inactive. ready() may start one pinger thread; stopping() and the destructor both
 * end it through stopWatchdog(), which shares mutex_, wake_ and stopping_ with it.
 */
#include "host/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/host_log.h"
#include "tamrisk/plugin_api.h"

namespace tamrisk::host {
namespace {

// A positive decimal number that fills the whole text, else nullopt.
std::optional<unsigned long long> decimal(const char* text) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge value, so the
  // first character must be a digit.
  if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0) return std::nullopt;
  return value;
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@') ||
      std::strlen(path) >= sizeof(sockaddr_un::sun_path))
    return;
  socketPath_ = path;
  const auto usec = decimal(std::getenv("WATCHDOG_USEC"));
  const char* pid = std::getenv("WATCHDOG_PID");
  const auto forPid = decimal(pid);
  if (usec && (pid == nullptr || (forPid && *forPid == static_cast<unsigned long long>(getpid()))))
    watchdog_ = std::chrono::microseconds(*usec);
}

ServiceNotifier::~ServiceNotifier() { stopWatchdog(); }

bool ServiceNotifier::send(const std::string& state) const {
  if (socketPath_.empty()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // the abstract namespace
  // Counts only the name's own bytes, since in the abstract namespace trailing zeros would be part
  // of the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath_.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), length);
  const int error = errno;
  close(fd);
  errno = error;  // (for the caller's message)
  return sent == static_cast<ssize_t>(state.size());
}

void ServiceNotifier::ready(const std::string& status, std::function<bool()> healthy) {
  if (!active()) return;
  if (!send("READY=1\nSTATUS=" + status))
    hostLog(CCI_LOG_WARNING, "ServiceNotifier", 16,
            "Cannot tell the service manager at " + socketPath_ +
                " that the flow runs: " + std::strerror(errno),
            {socketPath_});
  // A second ready() must not assign to a thread that is still joinable, which would end the
  // process.
  if (!watchdog_ || pinger_.joinable()) return;
  const auto every = *watchdog_ / 2;
  pinger_ = std::thread([this, every, healthy = std::move(healthy)] {
    std::unique_lock lock(mutex_);
    // healthy() and send() run with mutex_ held, so healthy must not call stopping(), which takes
    // the same lock.
    while (!wake_.wait_for(lock, every, [this] { return stopping_; })) {
      // A flow that has failed gets no ping: the service manager then sees it as hung.
      if (!healthy || healthy()) send("WATCHDOG=1");
    }
  });
}

void ServiceNotifier::stopping(const std::string& status) {
  if (!active()) return;
  stopWatchdog();
  send("STOPPING=1\nSTATUS=" + status);
}

void ServiceNotifier::stopWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // mutex_ is released by now, because the pinger needs it to leave its wait.
  if (pinger_.joinable()) pinger_.join();
}

}  // namespace tamrisk::host
