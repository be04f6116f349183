/*
 * Counts go into the slot the calling thread is bound to and are summed only when totals() is
 * asked for. Puts take a longer way: addOut() parks them in the slot's plain pendingOut, then
 * unitCommitted() moves them into the atomic counters or unitBackedOut() discards them. A unit
 * therefore has to end in one of these two calls before puts of the next are counted.
 */
#include "host/flow_stats.h"

#include <algorithm>
#include <utility>

namespace tamrisk::host {

struct alignas(64) FlowStats::Slot {
  explicit Slot(std::size_t outputs)
      : out(std::make_unique<std::atomic<std::uint64_t>[]>(outputs)), pendingOut(outputs, 0) {}
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(FlowEvent::kCount)> events{};
  std::unique_ptr<std::atomic<std::uint64_t>[]> out;
  std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets{};
  std::atomic<std::uint64_t> evaluationNanos{0};
  // Puts of the unit in hand; only the slot's own thread touches them.
  std::vector<std::uint64_t> pendingOut;
};

namespace {

// The owner is kept so that a thread bound to one FlowStats does not write into that slot when it
// counts for another. The slot is untyped because Slot is private to FlowStats and cannot be named
// here.
struct Binding {
  const FlowStats* owner = nullptr;
  void* slot = nullptr;
};
thread_local Binding binding;

void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
  // Relaxed: each counter stands alone and readers only need a recent value.
  counter.fetch_add(by, std::memory_order_relaxed);
}

}  // namespace

FlowStats::FlowStats(std::vector<std::string> outputs, int instances)
    : outputs_(std::move(outputs)) {
  // At least one slot is made even for zero instances: bindThread() divides by the number of slots
  // and slot() falls back to the first.
  for (int i = 0; i < std::max(instances, 1); ++i)
    slots_.push_back(std::make_unique<Slot>(outputs_.size()));
}

FlowStats::~FlowStats() = default;

void FlowStats::bindThread(int instance) {
  binding = {this, slots_[static_cast<std::size_t>(instance) % slots_.size()].get()};
}

FlowStats::Slot& FlowStats::slot() {
  if (binding.owner == this) return *static_cast<Slot*>(binding.slot);
  return *slots_.front();
}

void FlowStats::add(FlowEvent event, std::uint64_t count) {
  bump(slot().events[static_cast<std::size_t>(event)], count);
}

void FlowStats::unitCommitted(std::uint64_t passed, std::uint64_t moved) {
  Slot& s = slot();
  bump(s.events[static_cast<std::size_t>(FlowEvent::kUnitsCommitted)]);
  if (passed != 0) bump(s.events[static_cast<std::size_t>(FlowEvent::kCommitted)], passed);
  if (moved != 0) bump(s.events[static_cast<std::size_t>(FlowEvent::kMoved)], moved);
  // The exchange empties each pending count as it is published, so the next unit starts from zero.
  for (std::size_t i = 0; i < s.pendingOut.size(); ++i)
    if (s.pendingOut[i] != 0) bump(s.out[i], std::exchange(s.pendingOut[i], 0));
}

void FlowStats::unitBackedOut(std::uint64_t messages) {
  Slot& s = slot();
  bump(s.events[static_cast<std::size_t>(FlowEvent::kUnitsBackedOut)]);
  bump(s.events[static_cast<std::size_t>(FlowEvent::kBackedOut)], messages);
  std::fill(s.pendingOut.begin(), s.pendingOut.end(), 0);
}

void FlowStats::addOut(std::size_t output) {
  Slot& s = slot();
  if (output < s.pendingOut.size()) ++s.pendingOut[output];
}

void FlowStats::observeEvaluation(std::chrono::nanoseconds elapsed) {
  Slot& s = slot();
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Finds the first bound not below the time: 0.0003 s lands in bucket 3 (bound 0.0005), and 2 s
  // passes every bound and lands in the extra last bucket.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(kBuckets.begin(), kBuckets.end(), seconds) - kBuckets.begin());
  bump(s.buckets[bucket]);
  // A negative time counts as zero; cast to unsigned it would add a huge number.
  bump(s.evaluationNanos, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)));
}

FlowStats::Totals FlowStats::totals() const {
  Totals t;
  t.out.assign(outputs_.size(), 0);
  std::uint64_t nanos = 0;
  for (const auto& s : slots_) {
    for (std::size_t e = 0; e < t.events.size(); ++e)
      t.events[e] += s->events[e].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < t.out.size(); ++i)
      t.out[i] += s->out[i].load(std::memory_order_relaxed);
    for (std::size_t b = 0; b < t.le.size(); ++b)
      t.le[b] += s->buckets[b].load(std::memory_order_relaxed);
    nanos += s->evaluationNanos.load(std::memory_order_relaxed);
  }
  // Turns counts per bucket into running sums, once every slot is in: 2, 3, 1 becomes 2, 5, 6.
  for (std::size_t b = 1; b < t.le.size(); ++b) t.le[b] += t.le[b - 1];
  t.evaluationSeconds = static_cast<double>(nanos) / 1e9;
  return t;
}

}  // namespace tamrisk::host
