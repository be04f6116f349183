// Rate of uuid_create against the system libuuid's time-based generator, single-threaded, with
// the ratio of the two printed at the end. Our generator issues at most ten UUIDs per
// microsecond of clock, so its rate cannot exceed 10 million per second.
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <string>

#include "uuid/time_uuid.h"

// The system header declares a function named uuid_time, which collides with our type of that
// name, so the one function measured here is declared by hand (uuid_t is 16 unsigned bytes).
extern "C" void uuid_generate_time(unsigned char out[16]);

namespace {

void BM_uuid_create(benchmark::State& state) {
  uuid_record u;
  for (auto _ : state) {
    if (uuid_create(&u) != 0) {
      state.SkipWithError("uuid_create failed: the host name has no IPv4 address");
      break;
    }
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_uuid_create);

// As the plug-in calls it: under its global lock, once per message.
void BM_uuid_create_locked(benchmark::State& state) {
  static std::mutex lock;
  uuid_record u;
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(lock);
    if (uuid_create(&u) != 0) {
      state.SkipWithError("uuid_create failed: the host name has no IPv4 address");
      break;
    }
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_uuid_create_locked);

void BM_libuuid_generate_time(benchmark::State& state) {
  unsigned char u[16];
  for (auto _ : state) {
    uuid_generate_time(u);
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_libuuid_generate_time);

// Prints as usual and keeps each benchmark's rate (per second of wall time) for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration ||
          run.real_accumulated_time <= 0) {
        continue;
      }
      rates[run.run_name.function_name] =
          static_cast<double>(run.iterations) / run.real_accumulated_time;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto ours = reporter.rates.find("BM_uuid_create");
  const auto locked = reporter.rates.find("BM_uuid_create_locked");
  const auto theirs = reporter.rates.find("BM_libuuid_generate_time");
  if (ours == reporter.rates.end() || theirs == reporter.rates.end()) return 0;  // filtered out
  printf("\nuuid_create:         %12.0f UUIDs/s\n", ours->second);
  if (locked != reporter.rates.end()) {
    printf("uuid_create, locked: %12.0f UUIDs/s\n", locked->second);
  }
  printf("libuuid time-based:  %12.0f UUIDs/s\n", theirs->second);
  printf("ratio:               %12.1f x (target: at least 50 x)\n", ours->second / theirs->second);
  return 0;
}
