// The host's HTTP endpoints on the metrics address:
//   GET /metrics  the flow's counters in the Prometheus text format;
//   GET /healthz  200 "ok" while the process is alive and serving;
//   GET /ready    200 with a line saying what runs, or 503 with a one-line reason (see
//                 host/readiness.h for what ready means).
// Each page is made from values kept off the request path, so every answer comes at once
// whatever the queue manager does; host/http_server.h says how misbehaving clients are held.
#ifndef TAMRISK_HOST_METRICS_SERVER_H
#define TAMRISK_HOST_METRICS_SERVER_H

#include <functional>
#include <memory>
#include <string>

#include "host/http_server.h"
#include "host/readiness.h"

namespace tamrisk::host {

struct MetricsPages {
  std::function<std::string()> metrics;  // the body of /metrics
  std::function<Readiness()> readiness;  // what /ready answers
};

class MetricsServer {
 public:
  // Binds now (throws std::runtime_error when it cannot) and serves on threads of its own. The
  // pages' functions are called on those threads, possibly at once, and must not block.
  MetricsServer(const ListenAddress& address, MetricsPages pages, HttpLimits limits = {});

  int port() const { return server_.port(); }

 private:
  HttpServer server_;
};

}  // namespace tamrisk::host

#endif
