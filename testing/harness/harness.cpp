// The test harness on top of the host API.
#include "testing/harness/harness.h"

#include <cstdio>
#include <memory>

namespace tamrisk::broker::harness {

Harness::Harness(Identity identity) : flow_(std::make_unique<Flow>(std::move(identity))) {
  setLogStream(nullptr);
  tamrisk::broker::clearLog();
  // Fault rules are process-wide, so any left armed earlier would otherwise hit this harness's
  // first calls.
  disarmFaults();
}

Harness::~Harness() {
  // Disarmed before the flow goes, so a rule the test left armed cannot strike calls made while
  // nodes are being deleted.
  disarmFaults();
  // The sinks' lambdas refer to elements of captures_, which as a later member would be destroyed
  // before flow_; the explicit reset lets the sinks go first.
  flow_.reset();  // deletes the node contexts while the log still keeps their entries
  setLogStream(stderr);
}

Message Harness::xml(std::string_view text, const Mqmd& mqmd, const Properties& properties) {
  return Message::parse("XML", text, mqmd, properties);
}

Message Harness::blob(std::string_view bytes, const Mqmd& mqmd) {
  return Message::parse("BLOB", bytes, mqmd);
}

void Harness::define(const std::string& className, CniNodeFunctionTable* table) {
  defineNodeClass("HarnessFactory", className, table);
}

Node& Harness::node(const std::string& className, const std::string& label,
                    const Attributes& attributes) {
  Node& n = flow_->addNode(className, label);
  for (const auto& [name, value] : attributes) n.setAttribute(name, value);
  return n;
}

Capture& Harness::capture(Node& node, const std::string& terminal) {
  // The lambda below keeps this reference. A deque's emplace_back leaves references to its
  // elements valid, so further captures do not disturb it.
  Capture& c = captures_.emplace_back();
  std::string label =
      "capture" + std::to_string(++captureCount_) + ":" + node.label() + "." + terminal;
  Node& sink = flow_->addBuiltinNode(label, {"in"}, {}, [&c](const Invocation& call) {
    Captured m;
    int rc = 0;
    m.tree = snapshot(cniRootElement(&rc, call.message));
    // Each reading has its own try, so a body that is not XML still gets its bytes and descriptor
    // recorded.
    try {
      m.body = writeBody(call.message);
    } catch (const Error& e) {
      m.bodyError = e.what();
    }
    try {
      m.xml = bodyXml(call.message);
    } catch (const Error&) {
      m.xml.clear();
    }
    try {
      m.mqmd = readMqmd(call.message);
    } catch (const Error&) {
      m.mqmd = Mqmd{};
    }
    // Stored before the raise, so a message that is answered with an exception still counts as
    // received.
    c.messages_.push_back(std::move(m));
    if (c.raise_) raiseException(*c.raise_);
  });
  flow_->connect(node, terminal, sink, "in");
  return c;
}

void Harness::fail(const std::string& function, int nth, int returnCode, int count) {
  // Fault takes count before returnCode, the reverse of this method's parameters.
  armFault(Fault{function, nth, count, returnCode});
}

}  // namespace tamrisk::broker::harness
