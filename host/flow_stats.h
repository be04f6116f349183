// What a running flow has done, counted by the instance threads for the status line and the
// metrics endpoint. Each instance counts in a slot of its own (its own cache lines), so counting
// costs a few uncontended increments per message; readers add the slots up.
//
// A put of an output node, and a move to the backout queue, count only when their unit of work
// commits, so the totals add up: every message got is committed, backed out or moved.
#ifndef TAMRISK_HOST_FLOW_STATS_H
#define TAMRISK_HOST_FLOW_STATS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tamrisk::host {

enum class FlowEvent {
  kIn,              // a message got from the input queue (again after each backout)
  kCommitted,       // a message the flow completed, its unit committed
  kBackedOut,       // a message returned to the queue by a backout
  kMoved,           // a message moved to the backout or dead-letter queue, its unit committed
  kFailure,         // a message sent to the input node's failure terminal
  kUnitsCommitted,  // units of work committed
  kUnitsBackedOut,  // units of work backed out
  kFullQueueWaits,  // units of work backed out because an output queue was full, then waited on
  kCount
};

class FlowStats {
 public:
  // Upper bounds, in seconds, of the evaluation time histogram's buckets (then +Inf).
  static constexpr std::array<double, 12> kBuckets = {
      0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 1.0};

  // `outputs`: the output nodes' labels; addOut takes an index into it.
  explicit FlowStats(std::vector<std::string> outputs, int instances = 64);
  ~FlowStats();
  FlowStats(const FlowStats&) = delete;
  FlowStats& operator=(const FlowStats&) = delete;

  // Gives the calling thread slot `instance` (taken modulo the slots) for what it counts next.
  // A thread that never binds counts in slot 0.
  void bindThread(int instance);

  void add(FlowEvent event, std::uint64_t count = 1);
  // A put of output `output` in the unit in hand.
  void addOut(std::size_t output);
  // The unit in hand committed with `passed` messages through the flow and `moved` moved: its
  // puts count as out. Or it was backed out with `messages`: its puts never happened.
  void unitCommitted(std::uint64_t passed, std::uint64_t moved);
  void unitBackedOut(std::uint64_t messages);
  void observeEvaluation(std::chrono::nanoseconds elapsed);

  struct Totals {
    std::array<std::uint64_t, static_cast<std::size_t>(FlowEvent::kCount)> events{};
    std::vector<std::uint64_t> out;                       // per output node
    std::array<std::uint64_t, kBuckets.size() + 1> le{};  // cumulative, last is +Inf
    double evaluationSeconds = 0;
    std::uint64_t operator[](FlowEvent e) const { return events[static_cast<std::size_t>(e)]; }
  };
  Totals totals() const;
  const std::vector<std::string>& outputs() const { return outputs_; }
  std::chrono::system_clock::time_point started() const { return started_; }

 private:
  struct Slot;
  Slot& slot();

  std::vector<std::string> outputs_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
};

}  // namespace tamrisk::host

#endif
