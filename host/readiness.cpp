/*
 * Turns the flow probe's last snapshot into a yes or no with a one-line reason. The checks run
 * from the most basic to the most specific, and the first that fails supplies the reason, so a
 * stall is judged only once a depth is known.
 */
#include "host/readiness.h"

#include <cmath>

namespace tamrisk::host {
namespace {

std::string wholeSeconds(FlowProbe::Seconds s) {
  return std::to_string(static_cast<long long>(std::floor(s.count()))) + " s";
}

}  // namespace

ReadinessSubject readinessSubject(const FlowDefinition& flow) {
  const QueueInputSettings input = queueInputSettings(flow.nodes[flow.inputNode]);
  ReadinessSubject subject{flow.flow, flow.queueManager, input.queueName};
  // Adds to the 30 s default: a commit interval of 5000 ms gives 35 s.
  subject.stallAfter += std::chrono::milliseconds(input.commitIntervalMs);
  return subject;
}

std::uint64_t flowProgress(const FlowStats& stats) {
  const FlowStats::Totals t = stats.totals();
  // Backed-out units count as well, so a flow that keeps failing its messages still shows
  // progress.
  return t[FlowEvent::kIn] + t[FlowEvent::kUnitsCommitted] + t[FlowEvent::kUnitsBackedOut];
}

Readiness judgeReadiness(const ReadinessSubject& subject, bool deployed,
                         const FlowProbe::Snapshot& probe) {
  const std::string qm = "queue manager " + subject.queueManager;
  if (!deployed) return {false, "flow " + subject.flow + " is not running (starting, or stopping)"};
  if (!probe.depth) {
    if (probe.lastReadFailed)
      return {false, qm + " cannot give the depth of " + subject.inputQueue + " (for " +
                         wholeSeconds(probe.unanswered) + ")"};
    if (!probe.depthAge) return {false, qm + " has not answered yet"};
    return {false, qm + " has not answered for " + wholeSeconds(probe.unanswered)};
  }
  // An empty queue passes however long nothing has moved, and a wait of exactly stallAfter is not
  // yet a stall.
  if (*probe.depth > 0 && probe.sinceProgress > subject.stallAfter)
    return {false, std::to_string(*probe.depth) + " message(s) wait on " + subject.inputQueue +
                       " and flow " + subject.flow + " has taken none for " +
                       wholeSeconds(probe.sinceProgress)};
  return {true, "flow " + subject.flow + " is running, reading " + subject.inputQueue + " on " +
                    subject.queueManager};
}

}  // namespace tamrisk::host
