// The queuing layer on its embedded store: put+get throughput of 256-byte messages on one queue
// (one process, four processes, in and outside syncpoint, both durability settings) and the
// request/reply round trip between two processes (p50, p99), and the flow host's unit of work
// (get, put, commit under syncpoint) on 1 and 4 threads.
//
// The store lives in a fresh directory under $TAMRISK_BENCH_DIR (default /var/tmp, a disk on
// most systems, so that "full" durability pays its real cost).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "queue/embedded/store.h"
#include "queue/embedded/store_db.h"
#include "queue/names.h"
#include "tamrisk/queue_api.h"

namespace {

using namespace tamrisk::queue;
using Clock = std::chrono::steady_clock;

constexpr const char* kQm = "QM.BENCH";
const std::string kBody(256, 'b');

// One queue manager per benchmark run, removed afterwards.
struct Store {
  std::string dir;
  explicit Store(const char* durability) {
    const char* base = std::getenv("TAMRISK_BENCH_DIR");
    std::string tmpl = std::string(base != nullptr ? base : "/var/tmp") + "/tamrisk-bench-XXXXXX";
    dir = mkdtemp(tmpl.data());
    setenv("TAMRISK_DATA_DIR", dir.c_str(), 1);
    setenv("TAMRISK_QUEUE_DURABILITY", durability, 1);
    Status made = createManager(kQm, Durability::normal);
    for (const char* q : {"WORK.Q", "REQUEST.Q", "REPLY.Q", "IN.Q", "OUT.Q"}) {
      QueueInfo info;
      info.name = q;
      info.maxDepth = 1000000;
      info.maxLength = kDefaultMaxLength;
      if (made.ok()) made = defineQueue(kQm, info);
    }
    // A benchmark of a store that is not there would measure nothing.
    if (!made.ok()) {
      std::fprintf(stderr, "queue_bench: %s\n", made.text().c_str());
      std::exit(1);
    }
  }
  ~Store() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

struct Client {
  MQHCONN h = MQHC_UNUSABLE_HCONN;
  MQHOBJ out = MQHO_UNUSABLE_HOBJ;
  MQHOBJ in = MQHO_UNUSABLE_HOBJ;
  MQLONG cc = 0, rc = 0;
  std::vector<char> buffer = std::vector<char>(4096);

  Client(const char* outQ, const char* inQ) {
    MQCONN(kQm, &h, &cc, &rc);
    out = open(outQ, MQOO_OUTPUT);
    in = open(inQ, MQOO_INPUT_SHARED);
  }
  ~Client() { MQDISC(&h, &cc, &rc); }
  MQHOBJ open(const char* name, MQLONG options) {
    MQOD od = {MQOD_DEFAULT};
    padField(od.ObjectName, sizeof od.ObjectName, name);
    MQHOBJ o = MQHO_UNUSABLE_HOBJ;
    MQOPEN(h, &od, options, &o, &cc, &rc);
    return o;
  }
  bool put(const std::string& body, MQLONG options, MQMD& md) {
    MQPMO pmo = {MQPMO_DEFAULT};
    pmo.Options = options;
    MQPUT(h, out, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc, &rc);
    return rc == MQRC_NONE;
  }
  bool get(MQLONG options, MQLONG waitMs, MQMD& md, MQLONG& length) {
    MQGMO gmo = {MQGMO_DEFAULT};
    gmo.Options = options | (waitMs != 0 ? MQGMO_WAIT : 0);
    gmo.WaitInterval = waitMs;
    MQGET(h, in, &md, &gmo, static_cast<MQLONG>(buffer.size()), buffer.data(), &length, &cc, &rc);
    return rc == MQRC_NONE;
  }
  bool putGet(bool syncpoint) {
    MQMD md = {MQMD_DEFAULT};
    if (!put(kBody, syncpoint ? MQPMO_SYNCPOINT : MQPMO_NO_SYNCPOINT, md)) return false;
    if (syncpoint) MQCMIT(h, &cc, &rc);
    md = MQMD{MQMD_DEFAULT};
    MQLONG length = 0;
    if (!get(syncpoint ? MQGMO_SYNCPOINT : MQGMO_NO_SYNCPOINT, 0, md, length)) return false;
    if (syncpoint) MQCMIT(h, &cc, &rc);
    return rc == MQRC_NONE;
  }
};

// Args: processes, syncpoint (0/1), durability (0 normal, 1 full).
void BM_PutGet(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  const bool syncpoint = state.range(1) != 0;
  Store store(state.range(2) != 0 ? "full" : "normal");
  const int perProcess = state.range(2) != 0 ? 100 : 2000;
  long done = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
      pid_t pid = fork();
      if (pid == 0) {
        Client c("WORK.Q", "WORK.Q");
        for (int i = 0; i < perProcess; ++i) {
          if (!c.putGet(syncpoint)) _exit(1);
        }
        _exit(0);
      }
      children.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!ok) {
      state.SkipWithError("a put or get failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    done += static_cast<long>(processes) * perProcess;
  }
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PutGet)
    ->ArgNames({"processes", "syncpoint", "full_durability"})
    ->Args({1, 0, 0})
    ->Args({4, 0, 0})
    ->Args({1, 1, 0})
    ->Args({4, 1, 0})
    ->Args({1, 0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// The flow host's unit of work on each of `threads` threads, each with its own connection:
// `unit` gets under syncpoint from IN.Q, each body put under syncpoint to OUT.Q, commit.
// `counted`: the group writer's statements are counted (a trace on its connection, so the
// rate is not the plain one), reported a message.
void flowUnits(benchmark::State& state, bool counted) {
  const int threads = static_cast<int>(state.range(0));
  const int unit = static_cast<int>(state.range(1));
  constexpr int kPerThread = 1000;
  embedded::countStatements(counted);
  Store store("normal");
  long done = 0;
  embedded::StatementCount flows;  // run by the units, not by the feeding and draining
  for (auto _ : state) {
    state.PauseTiming();
    {
      Client feeder("IN.Q", "OUT.Q");
      for (int i = 0; i < threads * kPerThread; ++i) {
        MQMD md = {MQMD_DEFAULT};
        feeder.put(kBody, MQPMO_NO_SYNCPOINT, md);
      }
    }
    state.ResumeTiming();
    const embedded::StatementCount before = embedded::statementsCounted();
    auto start = Clock::now();
    std::vector<std::thread> workers;
    std::atomic<bool> ok{true};
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        Client c("OUT.Q", "IN.Q");
        for (int i = 0; i < kPerThread && ok; i += unit) {
          for (int j = 0; j < unit && ok; ++j) {
            MQMD md = {MQMD_DEFAULT};
            MQLONG length = 0;
            // (Waiting: another thread's last commit may have taken messages ahead that it
            // gives back only when it disconnects.)
            if (!c.get(MQGMO_SYNCPOINT, 10000, md, length)) {
              std::fprintf(stderr, "get: reason %d\n", static_cast<int>(c.rc));
              ok = false;
            }
            MQMD out = {MQMD_DEFAULT};
            if (!c.put(std::string(c.buffer.data(), static_cast<std::size_t>(length)),
                       MQPMO_SYNCPOINT, out)) {
              ok = false;
            }
          }
          MQCMIT(c.h, &c.cc, &c.rc);
          if (c.rc != MQRC_NONE) ok = false;
        }
      });
    }
    for (auto& w : workers) w.join();
    if (!ok) {
      state.SkipWithError("a get, put or commit failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    const embedded::StatementCount after = embedded::statementsCounted();
    flows.statements += after.statements - before.statements;
    flows.triggered += after.triggered - before.triggered;
    done += static_cast<long>(threads) * kPerThread;
    state.PauseTiming();
    {
      Client drain("IN.Q", "OUT.Q");
      MQMD md = {MQMD_DEFAULT};
      MQLONG length = 0;
      while (drain.get(MQGMO_NO_SYNCPOINT, 0, md, length)) md = MQMD{MQMD_DEFAULT};
    }
    state.ResumeTiming();
  }
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  if (counted && done > 0) {
    const auto n = static_cast<double>(done);
    state.counters["stmts_per_msg"] = static_cast<double>(flows.statements) / n;
    state.counters["triggers_per_msg"] = static_cast<double>(flows.triggered) / n;
  }
  embedded::countStatements(false);
}

// Threads by unit size, for the flow benchmarks below.
void flowCases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "unit"});
  for (const int unit : {1, 100})
    for (const int threads : {1, 4}) b->Args({threads, unit});
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

void BM_FlowUnit(benchmark::State& state) { flowUnits(state, false); }
BENCHMARK(BM_FlowUnit)->Apply(flowCases)->MinTime(1.0);

// The same, counting the writer's statements a message.
void BM_FlowStatements(benchmark::State& state) { flowUnits(state, true); }
BENCHMARK(BM_FlowStatements)->Apply(flowCases)->Iterations(3);

// A responder process answers each request with its MsgId as the reply's CorrelId; the
// requester waits for exactly that reply.
void BM_RoundTrip(benchmark::State& state) {
  Store store("normal");
  pid_t responder = fork();
  if (responder == 0) {
    Client c("REPLY.Q", "REQUEST.Q");
    for (;;) {
      MQMD md = {MQMD_DEFAULT};
      MQLONG length = 0;
      if (!c.get(MQGMO_NO_SYNCPOINT, MQWI_UNLIMITED, md, length)) _exit(1);
      MQMD reply = {MQMD_DEFAULT};
      std::memcpy(reply.CorrelId, md.MsgId, sizeof md.MsgId);
      if (!c.put(std::string(c.buffer.data(), static_cast<std::size_t>(length)), MQPMO_NO_SYNCPOINT,
                 reply)) {
        _exit(1);
      }
    }
  }
  std::vector<double> micros;
  {
    Client c("REQUEST.Q", "REPLY.Q");
    for (auto _ : state) {
      auto start = Clock::now();
      MQMD md = {MQMD_DEFAULT};
      c.put(kBody, MQPMO_NO_SYNCPOINT, md);
      MQMD reply = {MQMD_DEFAULT};
      std::memcpy(reply.CorrelId, md.MsgId, sizeof md.MsgId);
      MQLONG length = 0;
      if (!c.get(MQGMO_NO_SYNCPOINT, 5000, reply, length)) {
        state.SkipWithError("no reply");
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  kill(responder, SIGKILL);
  waitpid(responder, nullptr, 0);
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
