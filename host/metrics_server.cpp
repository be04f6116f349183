#include "host/metrics_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace tamrisk::host {

ListenAddress parseListenAddress(const std::string& text) {
  ListenAddress address;
  std::string port = text;
  if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    std::string host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (host.find(':') != std::string::npos && text.front() != '[')
      throw std::invalid_argument("write an IPv6 address in brackets: [::1]:9464");
    if (!host.empty()) address.host = host;
  }
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() ||
      address.port < 0 || address.port > 65535)
    throw std::invalid_argument("'" + text + "' is not [HOST:]PORT with a port 0 to 65535");
  return address;
}

struct MetricsServer::Impl {
  httplib::Server server;
};

MetricsServer::MetricsServer(const ListenAddress& address, std::function<std::string()> render)
    : impl_(std::make_unique<Impl>()) {
  httplib::Server& server = impl_->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(1); };
  server.set_payload_max_length(4096);
  server.set_keep_alive_max_count(100);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  // Address reuse only: the library's default also shares the port (SO_REUSEPORT), so a second
  // host given the same port would start, and scrapes would reach either host at random.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.Get("/metrics",
             [render = std::move(render)](const httplib::Request&, httplib::Response& response) {
               response.set_content(render(), "text/plain; version=0.0.4; charset=utf-8");
             });
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("tamrisk-broker: metrics at /metrics\n", "text/plain");
  });
  if (address.port == 0) {
    port_ = server.bind_to_any_port(address.host);
    if (port_ <= 0) port_ = -1;
  } else {
    port_ = server.bind_to_port(address.host, address.port) ? address.port : -1;
  }
  if (port_ < 0)
    throw std::runtime_error("cannot listen on " + address.host + ":" +
                             std::to_string(address.port) + ": " + std::strerror(errno));
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
}

MetricsServer::~MetricsServer() {
  impl_->server.stop();
  thread_.join();
}

}  // namespace tamrisk::host
