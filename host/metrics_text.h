// The flow's counters in the Prometheus text exposition format (version 0.0.4), as the metrics
// endpoint serves them.
#ifndef TAMRISK_HOST_METRICS_TEXT_H
#define TAMRISK_HOST_METRICS_TEXT_H

#include <optional>
#include <string>

#include "host/flow_probe.h"
#include "host/flow_stats.h"
#include "host/readiness.h"

namespace tamrisk::host {

struct MetricsSubject {
  std::string flow;
  std::string inputNode;
  std::string inputQueue;
};

// Every metric with its HELP and TYPE lines. The input queue's depth is there only when `probe`
// holds a fresh one (never a number the queue manager did not give); its age once one was read.
std::string metricsText(const MetricsSubject& subject, const FlowStats& stats,
                        const FlowProbe::Snapshot& probe, const Readiness& readiness);

}  // namespace tamrisk::host

#endif
