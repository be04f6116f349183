// The metrics endpoint: GET /metrics over HTTP on one address, answered from the flow's counters
// in the Prometheus text format. One worker thread, small request limits and short timeouts:
// a scraper needs no more, and a misbehaving client can hold up nothing but the next scrape.
#ifndef TAMRISK_HOST_METRICS_SERVER_H
#define TAMRISK_HOST_METRICS_SERVER_H

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace tamrisk::host {

struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 0;
};

// "PORT", ":PORT", "HOST:PORT" or "[IPv6]:PORT"; the host defaults to the loopback address.
// Throws std::invalid_argument with the reason.
ListenAddress parseListenAddress(const std::string& text);

class MetricsServer {
 public:
  // Binds now (throws std::runtime_error when it cannot) and serves on a thread of its own;
  // `render` makes the body of each scrape.
  MetricsServer(const ListenAddress& address, std::function<std::string()> render);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  int port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tamrisk::host

#endif
