// The flow's counters in the Prometheus text exposition format (version 0.0.4), as the metrics
// endpoint serves them.
#ifndef TAMRISK_HOST_METRICS_TEXT_H
#define TAMRISK_HOST_METRICS_TEXT_H

#include <optional>
#include <string>

#include "host/flow_stats.h"

namespace tamrisk::host {

struct MetricsSubject {
  std::string flow;
  std::string inputNode;
  std::string inputQueue;
};

// Every metric with its HELP and TYPE lines. `inputDepth` is left out when unknown.
std::string metricsText(const MetricsSubject& subject, const FlowStats& stats,
                        std::optional<long> inputDepth);

}  // namespace tamrisk::host

#endif
