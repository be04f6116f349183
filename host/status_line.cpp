/*
 * Runs a thread that samples the flow's counters once per interval, logs the committed rate since
 * the previous sample together with the running totals, and keeps the new sample as the next
 * baseline, until the destructor wakes and joins it.
 */
#include "host/status_line.h"

#include <cstdio>

#include "host/host_log.h"
#include "tamrisk/plugin_api.h"

namespace tamrisk::host {

std::string statusText(const std::string& flow, const FlowStats::Totals& before,
                       const FlowStats::Totals& now, std::chrono::duration<double> elapsed) {
  const std::uint64_t done = now[FlowEvent::kCommitted] - before[FlowEvent::kCommitted];
  const double seconds = elapsed.count() > 0 ? elapsed.count() : 1;
  char rate[64];
  // 50 messages committed in 5 s give "10.0 msg/s over 5.0 s"; from 10 s on the seconds lose their
  // decimal.
  std::snprintf(rate, sizeof rate, "%.1f msg/s over %.*f s", static_cast<double>(done) / seconds,
                seconds < 10 ? 1 : 0, seconds);
  return "Flow " + flow + ": " + rate + "; totals: " + std::to_string(now[FlowEvent::kIn]) +
         " in, " + std::to_string(now[FlowEvent::kCommitted]) + " committed, " +
         std::to_string(now[FlowEvent::kBackedOut]) + " backed out, " +
         std::to_string(now[FlowEvent::kMoved]) + " moved to the backout queue, " +
         std::to_string(now[FlowEvent::kFailure]) + " to the failure terminal";
}

// thread_ is declared last, so the mutex, the condition variable and the flag exist before run()
// uses them.
StatusLine::StatusLine(std::string flow, const FlowStats& stats, std::chrono::milliseconds interval)
    : flow_(std::move(flow)), stats_(stats), interval_(interval), thread_([this] { run(); }) {}

StatusLine::~StatusLine() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void StatusLine::run() {
  FlowStats::Totals before = stats_.totals();
  auto since = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    const FlowStats::Totals now = stats_.totals();
    // Measured rather than taken from interval_, so a late wake-up does not distort the rate.
    const auto at = std::chrono::steady_clock::now();
    hostLog(CCI_LOG_INFORMATION, "status", 11, statusText(flow_, before, now, at - since),
            {flow_, std::to_string(now[FlowEvent::kCommitted])});
    before = now;
    since = at;
  }
}

}  // namespace tamrisk::host
