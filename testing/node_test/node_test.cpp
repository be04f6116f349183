// The installed node test helper: the runtime's test harness behind a small interface that
// exposes nothing of the runtime's own headers.
#include "tamrisk/node_test.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "testing/harness/harness.h"

namespace tamrisk::node_test {

namespace harness = tamrisk::broker::harness;

namespace {

// The runtime's log and fault rules are process-wide: two helpers at once would mix them.
std::atomic<bool> helperAlive{false};

LogEntry logEntry(const broker::LogEntry& e) {
  return LogEntry{e.type, e.catalogue, e.messageNumber, e.text, e.inserts};
}

std::vector<LogEntry> logEntries(const std::vector<broker::LogEntry>& entries) {
  std::vector<LogEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(logEntry(e));
  return out;
}

}  // namespace

struct NodeTest::Impl {
  harness::Harness harness;
  std::vector<broker::LogEntry> earlier;  // entries from before the latest send
  std::vector<std::unique_ptr<Node>> nodes;

  // Keeps what was logged so far and starts the log afresh for one run.
  void startRun() {
    for (auto& e : broker::logEntries()) earlier.push_back(std::move(e));
    broker::clearLog();
  }
};

struct Node::Impl {
  NodeTest::Impl* owner;
  broker::Node* node;
  std::vector<std::pair<std::string, harness::Capture*>> recorders;

  Result run(const broker::Message& message) {
    owner->startRun();
    for (auto& [name, capture] : recorders) capture->clear();
    Result result;
    try {
      node->evaluate(message);
    } catch (const broker::BrokerException& e) {
      const broker::ExceptionData& d = e.data();
      result.exception =
          Exception{d.type, d.catalogue, d.messageNumber, d.text, d.inserts, d.function};
    }
    for (auto& [name, capture] : recorders) {
      std::vector<Output>& list = result.terminals[name];
      for (size_t i = 0; i < capture->size(); ++i) {
        const harness::Captured& m = (*capture)[i];
        list.push_back(Output{m.xml, std::string(m.body.begin(), m.body.end()), m.bodyError});
      }
      capture->clear();
    }
    result.log = logEntries(broker::logEntries());
    return result;
  }
};

Node::Node(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Node::~Node() = default;

Result Node::sendXml(std::string_view text) { return impl_->run(harness::Harness::xml(text)); }

Result Node::sendBytes(std::string_view bytes) { return impl_->run(harness::Harness::blob(bytes)); }

std::string Node::attribute(const std::string& name) { return impl_->node->getAttribute(name); }

std::vector<std::string> Node::attributeNames() { return impl_->node->attributeNames(); }

const std::string& Node::label() const { return impl_->node->label(); }

NodeTest::NodeTest() {
  if (helperAlive.exchange(true))
    throw std::logic_error("only one NodeTest may be alive in a process at a time");
  try {
    impl_ = std::make_unique<Impl>();
  } catch (...) {
    helperAlive = false;
    throw;
  }
}

NodeTest::~NodeTest() {
  impl_.reset();
  helperAlive = false;
}

std::vector<std::string> NodeTest::load(const std::string& path) {
  return impl_->harness.load(path);
}

std::vector<std::string> NodeTest::load(CniGetFactoryFn entryPoint) {
  if (entryPoint == nullptr) throw std::invalid_argument("no entry point given");
  std::vector<std::string> before = broker::nodeClasses();
  // As the flow host does: a broker exception out of the entry point, or no factory, is a library
  // that cannot be used.
  CciFactory* factory = nullptr;
  try {
    factory = entryPoint();
  } catch (...) {
    // cciThrowException unwinds as a C++ exception of the runtime's; its data stays pending.
    int rc = CCI_SUCCESS;
    CciExceptionData data{};
    cciGetLastExceptionData(&rc, &data);
    std::string text = rc == CCI_SUCCESS && data.traceText != nullptr ? data.traceText : "";
    throw std::runtime_error("the entry point raised an exception: " + text);
  }
  if (factory == nullptr) throw std::runtime_error("the entry point returned no factory");
  std::vector<std::string> defined;
  for (const std::string& c : broker::nodeClasses()) {
    if (std::find(before.begin(), before.end(), c) == before.end()) defined.push_back(c);
  }
  return defined;
}

Node& NodeTest::node(const std::string& className, const Attributes& attributes,
                     const NodeOptions& options) {
  broker::Node& made = impl_->harness.node(className, options.label, attributes);
  auto impl = std::make_unique<Node::Impl>();
  impl->owner = impl_.get();
  impl->node = &made;
  for (const std::string& name : made.outputTerminalNames()) {
    if (std::find(options.unattached.begin(), options.unattached.end(), name) !=
        options.unattached.end())
      continue;
    impl->recorders.emplace_back(name, &impl_->harness.capture(made, name));
  }
  impl_->nodes.push_back(std::unique_ptr<Node>(new Node(std::move(impl))));
  return *impl_->nodes.back();
}

std::vector<LogEntry> NodeTest::log() const {
  std::vector<LogEntry> all = logEntries(impl_->earlier);
  for (auto& e : logEntries(broker::logEntries())) all.push_back(std::move(e));
  return all;
}

}  // namespace tamrisk::node_test
