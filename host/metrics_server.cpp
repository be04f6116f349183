/*
 * Maps four fixed paths to handlers that build a new response for each request, then gives that
 * table to the HTTP server it owns. The two pages that change call the functions moved in from the
 * caller.
 */
#include "host/metrics_server.h"

namespace tamrisk::host {
namespace {

std::map<std::string, HttpHandler> routes(MetricsPages pages) {
  std::map<std::string, HttpHandler> r;
  r["/metrics"] = [render = std::move(pages.metrics)] {
    return HttpResponse{200, "text/plain; version=0.0.4; charset=utf-8", render()};
  };
  r["/healthz"] = [] { return HttpResponse{200, "text/plain; charset=utf-8", "ok\n"}; };
  // judge() runs once per request, so the status code and the reason text come from the same
  // verdict.
  r["/ready"] = [judge = std::move(pages.readiness)] {
    const Readiness readiness = judge();
    return HttpResponse{readiness.ready ? 200 : 503, "text/plain; charset=utf-8",
                        (readiness.ready ? "ready: " : "not ready: ") + readiness.reason + "\n"};
  };
  r["/"] = [] {
    return HttpResponse{200, "text/plain; charset=utf-8",
                        "tamrisk-broker: metrics at /metrics, health at /healthz and /ready\n"};
  };
  return r;
}

}  // namespace

MetricsServer::MetricsServer(const ListenAddress& address, MetricsPages pages, HttpLimits limits)
    : server_(address, routes(std::move(pages)), limits) {}

}  // namespace tamrisk::host
