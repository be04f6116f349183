// Broker runtime figures: the XML parser, deep copy and writer on a 1 KB message, and the message
// path a node takes for every message through evaluate.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/runtime.h"
#include "tamrisk/plugin_api.h"

namespace tb = tamrisk::broker;

namespace {

// Times parsing, tree copying and writing separately on one generated document, then a whole node
// evaluation on a much smaller one. The last goes from Node::evaluate through the function table
// to evaluate, which copies the message, fills in its uuid element and propagates the copy to a
// sink that does nothing. Its threads share one flow and node, built on first use, while each
// parses its own input message.
const CciChar* U(const char16_t* s) { return reinterpret_cast<const CciChar*>(s); }

// About 1 KB: an order with attributes, nested items and text.
std::string oneKilobyte() {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><order id=\"A-1001\" priority=\"high\">"
      "<customer><name>Ada Example</name><email>ada@example.org</email></customer>"
      "<items>";
  // Stops at 930 bytes or more; an item adds about 55 and the closing tags 29, which lands near 1
  // KB. The quantity cycles from 1 to 7.
  for (int i = 0; xml.size() < 930; ++i) {
    xml += "<item sku=\"SKU-" + std::to_string(1000 + i) + "\" qty=\"" + std::to_string(i % 7 + 1) +
           "\">Widget &amp; part " + std::to_string(i) + "</item>";
  }
  xml += "</items><uuid></uuid></order>";
  return xml;
}

void BM_ParseXml1K(benchmark::State& state) {
  std::string xml = oneKilobyte();
  for (auto _ : state) {
    // The message is made and destroyed inside the loop, so the figure includes releasing the
    // tree.
    tb::Message m = tb::Message::parse("XML", xml);
    benchmark::DoNotOptimize(m.handle());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
  state.counters["bytes"] = static_cast<double>(xml.size());
}
BENCHMARK(BM_ParseXml1K);

void BM_CopyTree1K(benchmark::State& state) {
  tb::Message source = tb::Message::parse("XML", oneKilobyte());
  tb::Message scratch;
  // The copies are created in this message's context, so scratch has to outlive the loop.
  CciMessageContext* context = scratch.context();
  for (auto _ : state) {
    CciMessage* copy = cniCreateMessage(nullptr, context);
    cniCopyElementTree(nullptr, source.root(), cniRootElement(nullptr, copy));
    // Deleting each pass keeps memory from growing, and its cost is part of the figure.
    cniDeleteMessage(nullptr, copy);
  }
}
BENCHMARK(BM_CopyTree1K);

void BM_WriteXml1K(benchmark::State& state) {
  tb::Message m = tb::Message::parse("XML", oneKilobyte());
  int size = 0;
  for (auto _ : state) size = cniWriteBuffer(nullptr, m.handle());
  // The tree does not change between passes, so the last size stands for each of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_WriteXml1K);

// The node: what a stamping node does per message through the C interface.
struct Stamp {
  // Set once in create and only read in evaluate, so threads can share one Stamp.
  CciTerminal* out;
};
CciContext* create(CciFactory*, CciChar*, CciNode* node) {
  // The returned Stamp comes back as the context of evaluate and destroy; destroy frees it.
  auto* s = new Stamp{};
  cniCreateInputTerminal(nullptr, node, U(u"in"));
  s->out = cniCreateOutputTerminal(nullptr, node, U(u"out"));
  return s;
}
void destroy(CciContext* c) { delete static_cast<Stamp*>(c); }
void evaluate(CciContext* c, CciMessage* d, CciMessage* e, CciMessage* m) {
  int rc = 0;
  CciMessage* out = cniCreateMessage(&rc, cniGetMessageContext(&rc, m));
  CciElement* root = cniRootElement(&rc, out);
  // The input stays untouched: the stamp goes into the copy, so the same message can be evaluated
  // again and again.
  cniCopyElementTree(&rc, cniRootElement(&rc, m), root);
  CciElement* body = cniLastChild(&rc, root);
  CciElement* message =
      cniSearchFirstChild(&rc, body, CCI_COMPARE_MODE_NAME, CCI_ELEMENT_TYPE_NAME, U(u"message"));
  CciElement* uuid =
      cniSearchFirstChild(&rc, message, CCI_COMPARE_MODE_NAME, CCI_ELEMENT_TYPE_NAME, U(u"uuid"));
  CciElement* value = cniCreateElementAsLastChild(&rc, uuid);
  cniSetElementType(&rc, value, CCI_ELEMENT_TYPE_VALUE);
  static const char16_t text[] = u"00112233-4455-6677-8899-aabbccddeeff";
  // 36 is the text's length without its terminator: 32 hex digits and 4 hyphens.
  cniSetElementCharacterValue(&rc, value, U(text), 36);
  cniPropagate(&rc, static_cast<Stamp*>(c)->out, d, e, out);
  // The copy belongs to this function and must live until the propagation has returned.
  cniDeleteMessage(&rc, out);
}
CniNodeFunctionTable table = {
    0, {'N', 'V', 'F', 'T'}, 1, create, destroy, nullptr, nullptr, nullptr, evaluate, nullptr};

struct Fixture {
  tb::Flow flow;
  tb::Node* node;
  Fixture() {
    // The class is registered first, since addNode looks it up by name; "out" below must match the
    // terminal made in create.
    tb::defineNodeClass("BenchFactory", "StampNode", &table);
    node = &flow.addNode("StampNode", "stamp");
    tb::Node& sink = flow.addBuiltinNode("sink", {"in"}, {}, [](const tb::Invocation&) {});
    flow.connect(*node, "out", sink);
  }
};
Fixture& fixture() {
  // A static local is initialised once even when several threads arrive together. It is never
  // deleted, so no teardown runs at exit.
  static Fixture* f = new Fixture();
  return *f;
}

void BM_NodeEvaluate(benchmark::State& state) {
  tb::Node& node = *fixture().node;
  tb::Mqmd mqmd;
  tb::Message m = tb::Message::parse("XML", "<message><uuid></uuid></message>", mqmd);
  for (auto _ : state) node.evaluate(m);
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Runs with 1, 2, 4 and 8 threads; the counter adds up their iterations and divides by wall-clock
// time.
BENCHMARK(BM_NodeEvaluate)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
