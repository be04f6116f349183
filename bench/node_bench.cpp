// Messages per second through a UuidCreateNode of the loaded plug-in: the test client's request
// (<message><uuid></uuid></message>) stamped at Root.XML.message.uuid and propagated to "out",
// where a built-in node takes it. Tracing is off (TAMRISK_PLUGIN_TRACE unset).
//
//   build/bench/node_bench --benchmark_min_time=1
//
// The items_per_second column is messages per second, over all threads (real time).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "node/internal.h"
#include "portability/threads.h"
#include "runtime/runtime.h"
#include "uuid/time_uuid.h"

namespace tb = tamrisk::broker;

namespace {

// One flow for the whole run: the node, and a sink on its "out" terminal.
struct Deployment {
  Deployment() {
    unsetenv("TAMRISK_PLUGIN_TRACE");
    tb::setLogStream(nullptr);
    tb::loadPlugin(TAMRISK_PLUGIN_PATH);
    node = &flow.addNode("UuidCreateNode", "UUID1");
    node->setAttribute("CopyValueTo", "Root.XML.message.uuid");
    node->setAttribute("IncludeSeparators", "true");
    tb::Node& sink = flow.addBuiltinNode("OUT", {"in"}, {}, [](const tb::Invocation&) {});
    flow.connect(*node, "out", sink);
  }
  tb::Flow flow;
  tb::Node* node = nullptr;
};

Deployment& deployment() {
  static Deployment d;
  return d;
}

void BM_EvaluateClientRequest(benchmark::State& state) {
  tb::Node& node = *deployment().node;
  tb::Message request =
      tb::Message::parse("XML", std::string_view("<message><uuid></uuid></message>"));
  for (auto _ : state) node.evaluate(request);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateClientRequest)->Threads(1)->Threads(8)->UseRealTime();

// The part of an evaluation that runs one thread at a time: the hold of the plug-in's mutex around
// one UUID and the copy of a 21-character path. Its rate on 8 threads bounds what any number of
// evaluating threads can reach.
void BM_SerialisedSection(benchmark::State& state) {
  static threadMutex_t mutex = [] {
    threadMutex_t m = nullptr;
    threadCreateMutex(0, &m);
    return m;
  }();
  static const CciChar path[] = {'R', 'o', 'o', 't', '.', 'X', 'M', 'L', '.', 'm', 'e',
                                 's', 's', 'a', 'g', 'e', '.', 'u', 'u', 'i', 'd', 0};
  uuid_record uuid;
  CciChar copy[257];
  for (auto _ : state) {
    tamrisk_node::lockBriefly(mutex);
    benchmark::DoNotOptimize(uuid_create(&uuid));
    tamrisk_node::copyUnitsBounded(copy, path, 127);
    threadMutexUnlock(mutex);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialisedSection)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
