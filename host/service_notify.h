// Tells a service manager (systemd's Type=notify) how the host is doing, through the datagram
// protocol of $NOTIFY_SOCKET: "READY=1" once the flow runs, "STOPPING=1" when it begins to stop,
// and, when $WATCHDOG_USEC asks for them, "WATCHDOG=1" pings at half that interval while the
// flow is healthy. Without $NOTIFY_SOCKET every call does nothing, so a host started by hand or
// by a test behaves as before.
#ifndef TAMRISK_HOST_SERVICE_NOTIFY_H
#define TAMRISK_HOST_SERVICE_NOTIFY_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tamrisk::host {

class ServiceNotifier {
 public:
  // Reads $NOTIFY_SOCKET (a path, or "@name" for the abstract namespace) and $WATCHDOG_USEC
  // (honoured when $WATCHDOG_PID is unset or names this process).
  ServiceNotifier();
  // Stops the watchdog pings.
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool active() const { return !socketPath_.empty(); }

  // "READY=1" with a STATUS line; then starts the watchdog pings, if asked for, which go on
  // while `healthy` returns true.
  void ready(const std::string& status, std::function<bool()> healthy);
  // "STOPPING=1" with a STATUS line; the watchdog pings end.
  void stopping(const std::string& status);

  // Sends one datagram of `state` (lines "NAME=value") to $NOTIFY_SOCKET; false when it could
  // not be sent (the host goes on without it).
  bool send(const std::string& state) const;

 private:
  void stopWatchdog();

  std::string socketPath_;  // "" when there is no service manager to tell
  std::optional<std::chrono::microseconds> watchdog_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread pinger_;
};

}  // namespace tamrisk::host

#endif
