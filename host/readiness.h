// Whether the flow host is ready, as /ready answers it. Ready means all of:
//   1. deployed: every instance has opened its queues and no stop has been asked for;
//   2. connected: the queue manager gave the input queue's depth less than `staleAfter` ago
//      (5 s by default) and its last answer was not a failure;
//   3. flowing or idle: the input queue is empty, or the flow took a message or ended a unit of
//      work less than `stallAfter` ago (30 s by default; plus the input node's commitInterval).
// Judged from the flow probe's last look only, so it never waits for the queue manager.
#ifndef TAMRISK_HOST_READINESS_H
#define TAMRISK_HOST_READINESS_H

#include <chrono>
#include <cstdint>
#include <string>

#include "host/flow_file.h"
#include "host/flow_probe.h"
#include "host/flow_stats.h"

namespace tamrisk::host {

struct Readiness {
  bool ready = false;
  std::string reason;  // one line, no line feed
};

struct ReadinessSubject {
  std::string flow;
  std::string queueManager;
  std::string inputQueue;
  std::chrono::milliseconds stallAfter{30000};
};

// The subject of a validated flow definition: its names, and a stall allowance of 30 s plus the
// input node's commitInterval (a unit waiting to fill is not a stall).
ReadinessSubject readinessSubject(const FlowDefinition& flow);

// The count the flow probe watches for progress: messages taken plus units of work ended.
std::uint64_t flowProgress(const FlowStats& stats);

// `deployed`: condition 1 (see above); `probe`: the flow probe's last look.
Readiness judgeReadiness(const ReadinessSubject& subject, bool deployed,
                         const FlowProbe::Snapshot& probe);

}  // namespace tamrisk::host

#endif
