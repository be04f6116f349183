// Messages per second through a UuidCreateNode of the loaded plug-in: the test client's request
// (<message><uuid></uuid></message>) stamped at Root.XML.message.uuid and propagated to "out",
// where a built-in node takes it. Tracing is off (TAMRISK_PLUGIN_TRACE unset).
//
//   build/bench/node_bench --benchmark_min_time=1
//
// The items_per_second column is messages per second, over all threads (real time).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "broker/runtime.h"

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
  tb::Message request = tb::Message::parse("XML", std::string_view("<message><uuid></uuid></message>"));
  for (auto _ : state) node.evaluate(request);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateClientRequest)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
