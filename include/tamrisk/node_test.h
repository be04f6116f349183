/*
 * Testing a node library in-process, without a queue manager or a running flow host: load the
 * library, make a node of one of its classes with attributes, send it a message, and look at what
 * reached each of its output terminals, the log entries it wrote and the broker exception it
 * raised. Link tamrisk::node_test (CMake), or -ltamrisk_node_test -ltamrisk_broker; any test
 * framework.
 *
 *   tamrisk::node_test::NodeTest test;
 *   test.load("./libappend_element_node.so");
 *   auto& node = test.node("AppendElementNode", {{"ElementName", "checkedBy"}, {"Text", "x"}});
 *   tamrisk::node_test::Result r = node.sendXml("<message><uuid>1</uuid></message>");
 *   // r.at("out")[0].xml == "<message><uuid>1</uuid><checkedBy>x</checkedBy></message>"
 *
 * The node runs on the broker runtime the flow host uses (the same cni and cci functions, the same
 * parsers), so what a node does here it does in a flow. Every output terminal of the node is
 * attached to a recorder unless it is named in NodeOptions::unattached; nothing runs after the
 * recorders.
 *
 * Threads: one NodeTest at a time in a process (it owns the runtime's process-wide log for its
 * lifetime), used from one thread. Errors are thrown as std::runtime_error whose what() is the
 * runtime's or the node's own text.
 */
#ifndef TAMRISK_NODE_TEST_H
#define TAMRISK_NODE_TEST_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamrisk/plugin_api.h"

#define TAMRISK_NODE_TEST_API __attribute__((visibility("default")))

namespace tamrisk::node_test {

/* One message that reached an output terminal, copied while it was alive. */
struct Output {
  std::string xml;       /* the body as XML text; empty when the body is not XML */
  std::string bytes;     /* the body as its parser writes it (XML text, or a BLOB's bytes) */
  std::string bodyError; /* why the body could not be written, when it could not */
};

/* One cciLog entry. type is CCI_LOG_ERROR, CCI_LOG_WARNING or CCI_LOG_INFORMATION. */
struct LogEntry {
  int type = CCI_LOG_INFORMATION;
  std::string catalogue;
  int messageNumber = 0;
  std::string text;
  std::vector<std::string> inserts;
};

/* A broker exception the node raised (or passed on) out of evaluate. type is CCI_*_EXCEPTION. */
struct Exception {
  int type = CCI_RECOVERABLE_EXCEPTION;
  std::string catalogue;
  int messageNumber = 0;
  std::string text;
  std::vector<std::string> inserts;
  std::string function; /* as given to cciThrowException */
};

/* What one message sent to a node caused. */
struct Result {
  /* Every recorded output terminal of the node, by name, with the messages that reached it in
   * order (an empty list when none did). */
  std::map<std::string, std::vector<Output>> terminals;
  std::vector<LogEntry> log;          /* entries written while the node ran */
  std::optional<Exception> exception; /* set when evaluate ended with a broker exception */

  /* The messages that reached `terminal`; throws std::out_of_range for a terminal that is not
   * recorded (the node has none of that name, or it was left unattached). */
  const std::vector<Output>& at(const std::string& terminal) const {
    return terminals.at(terminal);
  }
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct NodeOptions {
  std::string label = "NODE";          /* the label the node is told (attribute "label") */
  std::vector<std::string> unattached; /* output terminals to leave unattached */
};

class NodeTest;

/* A node made by NodeTest::node. Lives as long as its NodeTest, which owns it. */
class TAMRISK_NODE_TEST_API Node {
 public:
  /* Runs the node's evaluate once on a message parsed from `text` by the XML parser (body "XML"),
   * or holding `bytes` as a BLOB body. Throws std::runtime_error for XML the parser refuses. A
   * broker exception out of evaluate is reported in Result::exception, not thrown. */
  Result sendXml(std::string_view text);
  Result sendBytes(std::string_view bytes);
  /* The value getAttribute answers for `name`; throws std::runtime_error when the node has none. */
  std::string attribute(const std::string& name);
  /* The names getAttributeName reports, index 0 upwards. */
  std::vector<std::string> attributeNames();
  const std::string& label() const;

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

 private:
  friend class NodeTest;
  struct Impl;
  explicit Node(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class TAMRISK_NODE_TEST_API NodeTest {
 public:
  /* Throws std::logic_error when another NodeTest is alive in the process. Log entries are kept
   * for the test rather than written to standard error. */
  NodeTest();
  ~NodeTest(); /* deletes the nodes (deleteNodeContext) */
  NodeTest(const NodeTest&) = delete;
  NodeTest& operator=(const NodeTest&) = delete;

  /* Loads a node library by path (dlopen, then its entry point, as the flow host does) and
   * returns the classes it defined. Throws std::runtime_error when the library or its entry
   * point is missing or the entry point fails. */
  std::vector<std::string> load(const std::string& path);
  /* The same for a node library compiled into the test: calls its entry point directly. */
  std::vector<std::string> load(CniGetFactoryFn entryPoint);

  /* Makes a node of `className`, sets "label" and then `attributes` in order through the class's
   * setAttribute, and attaches the recorders. Throws std::runtime_error with the node's text when
   * the class is unknown, creates no context, or refuses an attribute. */
  Node& node(const std::string& className, const Attributes& attributes = {},
             const NodeOptions& options = {});

  /* Every log entry written since the NodeTest was made (loading and deploying included). */
  std::vector<LogEntry> log() const;

 private:
  friend class Node;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrisk::node_test

#endif
