// Trace point costs. Run: build-<name>/bench/trace_bench
//  - Off: the variable is unset, so each trace point tests the switches and does nothing else.
//  - On: records go to a file in the temporary directory; an entry/return pair per iteration.
// The "allocs" counter is heap allocations per iteration, counted through a malloc wrapper.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "trace/trace.h"
#include "trace/traceinit.h"

const char* callersTraceEnvironmentVariable = "TAMRISK_BENCH_TRACE";

extern "C" void* __real_malloc(size_t size);
namespace {
long mallocCalls = 0;
}
extern "C" void* __wrap_malloc(size_t size) {
  ++mallocCalls;
  return __real_malloc(size);
}

namespace {

__attribute__((noinline)) int tracedPair(int value) {
  TRACE_FUNCTION("tracedPair");
  TRACE_ENTRY("value=%d, pointer=%.8x", value, TRACE_PTR(&value));
  TRACE_RETURN_INT(1, value);
  return value;
}

void BM_TracePointOff(benchmark::State& state) {
  if (traceEnabled) state.SkipWithError("tracing is on: unset TAMRISK_BENCH_TRACE");
  long before = mallocCalls;
  int i = 0;
  for (auto _ : state) {
    TRACE_INFO_LINE("value %d", i);
    benchmark::DoNotOptimize(++i);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(mallocCalls - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TracePointOff);

void BM_EntryReturnPairOff(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tracedPair(++i));
}
BENCHMARK(BM_EntryReturnPairOff);

std::string traceFile() {
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp ? tmp : "/tmp") + "/trace_bench." + std::to_string(getpid());
}

// Registered last: switches tracing on for the rest of the process. The start-up ran with the
// variable unset, so the specification is applied here directly, once.
void BM_EntryReturnPairToFile(benchmark::State& state) {
  static bool on = [] {
    TraceParseTraceSpec(("-f " + traceFile()).c_str());
    traceEnabled = 1;
    return true;
  }();
  benchmark::DoNotOptimize(on);
  long before = mallocCalls;
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tracedPair(++i));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(mallocCalls - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EntryReturnPairToFile);

}  // namespace

int main(int argc, char** argv) {
  unsetenv(callersTraceEnvironmentVariable);
  TraceInit();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CloseTrace();
  unlink(traceFile().c_str());
  return 0;
}
