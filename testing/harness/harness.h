// The test harness: build messages, instantiate node classes with attributes, capture what reaches
// their output terminals, read the log and pending exceptions, and inject faults into any broker
// call, so that a test can reach every failure path of a plug-in.
//
//   Harness h;
//   auto& node = h.node("UuidCreateNode", "UUID1", {{"CopyValueTo", "Root.XML.message.uuid"}});
//   auto& out = h.capture(node, "out");
//   h.send(node, Harness::xml("<message><uuid/></message>"));
//   EXPECT_EQ(out.size(), 1u);  out[0].xml, out[0].tree.find("XML.message.uuid") ...
//
// One Harness at a time per process: it owns the process-wide log keep-list and fault rules for
// its lifetime (cleared when it is made and when it goes).
#ifndef TAMRISK_TESTING_HARNESS_HARNESS_H
#define TAMRISK_TESTING_HARNESS_HARNESS_H

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace tamrisk::broker::harness {

// A copy of a message that reached a captured terminal, taken while the message was alive.
struct Captured {
  TreeNode tree;              // Root and everything below it
  std::string xml;            // the body as XML text; empty when the body is not XML
  std::vector<uint8_t> body;  // the body as its parser writes it; empty if it cannot be written
  std::string bodyError;      // why the body could not be written, if it could not
  Mqmd mqmd;                  // the descriptor as the tree holds it (defaults without MQMD)
};

// The messages one terminal received, in order. Can also make the terminal's downstream raise.
class Capture {
 public:
  size_t size() const { return messages_.size(); }
  bool empty() const { return messages_.empty(); }
  const Captured& operator[](size_t i) const { return messages_.at(i); }
  const Captured& back() const { return messages_.back(); }
  void clear() { messages_.clear(); }
  // From now on, each message that reaches the terminal is captured and then a broker exception
  // with this data is raised downstream (as a failing node would), until stopRaising().
  void raise(ExceptionData data) { raise_ = std::move(data); }
  void stopRaising() { raise_.reset(); }

 private:
  friend class Harness;
  std::vector<Captured> messages_;
  std::optional<ExceptionData> raise_;
};

class Harness {
 public:
  using Attributes = std::vector<std::pair<std::string, std::string>>;

  // A flow with this identity; log writing to a stream is switched off (entries are kept) and
  // restored when the harness goes.
  explicit Harness(Identity identity = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Flow& flow() { return *flow_; }

  // Messages. Error for XML the parser refuses.
  static Message xml(std::string_view text, const Mqmd& mqmd = {},
                     const Properties& properties = {});
  static Message blob(std::string_view bytes, const Mqmd& mqmd = {});

  // Loads a plug-in library (see loadPlugin) and returns the classes it defined.
  std::vector<std::string> load(const std::string& path) { return loadPlugin(path); }
  // Registers a function table directly, e.g. one defined in the test.
  void define(const std::string& className, CniNodeFunctionTable* table);
  // A node of a defined class, its attributes set in order through setAttribute.
  Node& node(const std::string& className, const std::string& label,
             const Attributes& attributes = {});
  // Attaches a capturing node to `node`'s output terminal. The reference stays valid for the
  // harness's lifetime.
  Capture& capture(Node& node, const std::string& terminal);

  // Evaluates the message in the node; a broker exception surfaces as BrokerException.
  void send(Node& node, const Message& message) { node.evaluate(message); }

  // Log entries written since the harness was made (or since clearLog()).
  std::vector<LogEntry> log() const { return logEntries(); }
  void clearLog() { tamrisk::broker::clearLog(); }

  // Fault injection, see armFault. `nth` counts calls of that function from now on.
  void fail(const std::string& function, int nth, int returnCode, int count = 1);
  void failWithException(const std::string& function, int nth = 1, int count = 1) {
    fail(function, nth, CCI_EXCEPTION, count);
  }
  void clearFaults() { disarmFaults(); }

 private:
  std::unique_ptr<Flow> flow_;
  std::deque<Capture> captures_;
  int captureCount_ = 0;
};

}  // namespace tamrisk::broker::harness

#endif
