// The periodic status line: every interval the host logs one entry (TAMRISK_HOST 11) with the
// flow's rate over the interval, its totals and its backouts, so a log shows what a running flow
// is doing without any other tool.
#ifndef TAMRISK_HOST_STATUS_LINE_H
#define TAMRISK_HOST_STATUS_LINE_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "host/flow_stats.h"

namespace tamrisk::host {

// The entry's text for the change from `before` to `now` over `elapsed`.
std::string statusText(const std::string& flow, const FlowStats::Totals& before,
                       const FlowStats::Totals& now, std::chrono::duration<double> elapsed);

class StatusLine {
 public:
  // Starts a thread that logs every `interval` until destroyed.
  StatusLine(std::string flow, const FlowStats& stats, std::chrono::milliseconds interval);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

 private:
  void run();

  std::string flow_;
  const FlowStats& stats_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tamrisk::host

#endif
