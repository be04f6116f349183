// Rate of uuid_create alone (the cost of one call), then on 1, 2, 4 and 8 threads and in 8
// processes together, against the system libuuid's time-based generator in the same run; the
// summary at the end puts the figures beside the targets. The generator hands out at most one time
// value per 100 ns on the whole host, so no combined rate can exceed 10 million per second.
//
//   build/bench/uuid_bench
//
// The runs use a state file of their own (TAMRISK_UUID_STATE, unless it is set), so that other
// generators on the host do not share the 10 million per second with them.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "uuid/time_uuid.h"

// The system header declares a function named uuid_time, which collides with our type of that
// name, so the one function measured here is declared by hand (uuid_t is 16 unsigned bytes).
extern "C" void uuid_generate_time(unsigned char out[16]);

namespace {

void BM_uuid_create(benchmark::State& state) {
  uuid_record u;
  for (auto _ : state) {
    if (uuid_create(&u) != 0) {
      state.SkipWithError("uuid_create failed: the host has no IPv4 address");
      break;
    }
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_uuid_create);

// The combined rates are timed on the wall clock from the moment all threads (processes) are
// released to the moment the last one is done, each making an equal share of kPerRound UUIDs.
constexpr long kPerRound = 4000000;

bool makeMany(long count) {
  uuid_record u;
  for (long i = 0; i < count; ++i) {
    if (uuid_create(&u) != 0) return false;
    benchmark::DoNotOptimize(u);
  }
  return true;
}

void BM_uuid_create_threads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<bool> go{false}, failed{false};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&] {
        while (!go.load()) {
        }
        if (!makeMany(kPerRound / threads)) failed = true;
      });
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (std::thread& t : running) t.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (failed) {
      state.SkipWithError("uuid_create failed: the host has no IPv4 address");
      break;
    }
    state.SetIterationTime(elapsed.count());
  }
  state.SetItemsProcessed(state.iterations() * kPerRound);
}
BENCHMARK(BM_uuid_create_threads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(5);

void BM_uuid_create_processes(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int gate[2];
    if (pipe(gate) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
      const pid_t pid = fork();
      if (pid == 0) {
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) < 0) {
        }
        _exit(makeMany(kPerRound / processes) ? 0 : 1);
      }
      children.push_back(pid);
    }
    close(gate[0]);
    const auto start = std::chrono::steady_clock::now();
    close(gate[1]);  // releases them all
    bool failed = false;
    for (pid_t pid : children) {
      int status = 0;
      if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        failed = true;
      }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (failed) {
      state.SkipWithError("a generating process failed");
      break;
    }
    state.SetIterationTime(elapsed.count());
  }
  state.SetItemsProcessed(state.iterations() * kPerRound);
}
BENCHMARK(BM_uuid_create_processes)->Arg(8)->UseManualTime()->Iterations(5);

void BM_libuuid_generate_time(benchmark::State& state) {
  unsigned char u[16];
  for (auto _ : state) {
    uuid_generate_time(u);
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_libuuid_generate_time);

// Prints as usual and keeps each benchmark's rate (items per second) for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) rates[run.benchmark_name()] = rate->second.value;
    }
  }
  double rate(const std::string& name) const {
    const auto found = rates.find(name);
    return found == rates.end() ? 0 : found->second;
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string statePath = "/dev/shm/tamrisk-uuid-bench." + std::to_string(getpid());
  const bool ownState = setenv("TAMRISK_UUID_STATE", statePath.c_str(), 0) == 0 &&
                        statePath == getenv("TAMRISK_UUID_STATE");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (ownState) {
    unlink(statePath.c_str());
    unlink((statePath + ".lock").c_str());
  }

  const double libuuid = reporter.rate("BM_libuuid_generate_time");
  const double one = reporter.rate("BM_uuid_create_threads/1/iterations:5/manual_time");
  printf("\nUUIDs per second, all threads or processes together (targets in brackets)\n");
  const struct {
    const char* label;
    std::string name;
    const char* target;
  } rows[] = {
      {"1 thread", "BM_uuid_create_threads/1/iterations:5/manual_time", "[>= 9M]"},
      {"2 threads", "BM_uuid_create_threads/2/iterations:5/manual_time", ""},
      {"4 threads", "BM_uuid_create_threads/4/iterations:5/manual_time", ""},
      {"8 threads", "BM_uuid_create_threads/8/iterations:5/manual_time", "[>= 8M]"},
      {"8 processes", "BM_uuid_create_processes/8/iterations:5/manual_time", "[>= 8M]"},
      {"libuuid, 1 thread", "BM_libuuid_generate_time", ""},
  };
  for (const auto& row : rows) {
    const double r = reporter.rate(row.name);
    if (r > 0) printf("  %-18s %12.0f  %s\n", row.label, r, row.target);
  }
  if (one > 0 && libuuid > 0) {
    printf("  ratio, 1 thread to libuuid: %.1f x  [>= 50 x]\n", one / libuuid);
  }
  return 0;
}
