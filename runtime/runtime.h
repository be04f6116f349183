// The broker runtime's C++ host API: what a program that hosts message flows (the flow host, the
// test harness, the demo) uses to configure the broker, load plug-ins, build node instances, wire
// terminals, build and read messages, and run them through nodes. Plug-ins never see this header:
// they use the C interface in plugin_api.h.
//
// Threads: loading plug-ins, defining classes and building or wiring nodes are set-up work; do it
// before messages flow (it is serialised internally, but a node must not be rewired while it
// evaluates). Evaluating and propagating are safe on many threads at once for distinct messages;
// every thread has its own pending broker exception. Reading a message's tree may build the parts
// of an XML body not parsed yet, or the MQMD folder's elements, so even to read it a message is
// one thread's at a time (copying it whole builds nothing in it).
#ifndef TAMRISK_RUNTIME_RUNTIME_H
#define TAMRISK_RUNTIME_RUNTIME_H

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamrisk/plugin_api.h"

namespace tamrisk::broker {

// ---- Errors -------------------------------------------------------------------------------------

// A failure of the runtime itself: a library that cannot be loaded, XML that the parser refuses,
// an unknown node class, a refused attribute. `code` is one of the CCI_* return codes.
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A broker exception as cciGetLastExceptionData describes it, with owned 8-bit texts.
struct ExceptionData {
  int type = CCI_RECOVERABLE_EXCEPTION;
  std::string file;
  int line = 0;
  std::string function;
  std::string catalogue;
  int messageNumber = 0;
  std::string text;
  std::vector<std::string> inserts;
};

// A broker exception raised by a node (cciThrowException, cciRethrowLastException, or a C++
// exception escaping a node, which becomes a fatal broker exception). what() is the text.
class BrokerException : public Error {
 public:
  explicit BrokerException(ExceptionData data)
      : Error(CCI_EXCEPTION, data.text), data_(std::move(data)) {}
  const ExceptionData& data() const { return data_; }

 private:
  ExceptionData data_;
};

// Raises a broker exception from host code running inside a flow (a built-in node): it becomes the
// thread's pending exception and unwinds to the cniPropagate or Node::evaluate that ran the node,
// exactly as cciThrowException does for a plug-in.
[[noreturn]] void raiseException(const ExceptionData& data);

// ---- Broker identity and log
// ---------------------------------------------------------------------

// The names cniGetBrokerInfo reports to a node. Set per flow (Flow) or process-wide (default for
// nodes that belong to no flow).
struct Identity {
  std::string broker = "TAMRISK_BROKER";
  std::string executionGroup = "default";
  std::string flow = "flow";
  std::string queueManager = "TAMRISK_QM";
};
void setDefaultIdentity(const Identity& identity);

// One cciLog entry, as written.
struct LogEntry {
  std::chrono::system_clock::time_point time;  // when cciLog was called
  int type = CCI_LOG_INFORMATION;              // CCI_LOG_ERROR, _WARNING, _INFORMATION
  std::string file;
  int line = 0;
  std::string function;
  std::string catalogue;
  int messageNumber = 0;
  std::string text;
  std::vector<std::string> inserts;

  // One readable line without a newline: "2026-01-31T12:00:00.123Z ERROR catalogue:number text
  // [inserts] (function, file:line)", the time in UTC to the millisecond. Control characters in
  // the texts are shown escaped so an entry stays one line.
  std::string lineText() const;
  // The same as one JSON object without a newline: time, level, catalogue, number, text, inserts,
  // function, file, line. Bytes that are not UTF-8 become U+FFFD so any JSON reader takes it.
  std::string jsonText() const;
  // lineText() without the time and with the priority prefix ("<3>" error, "<4>" warning, "<6>"
  // information) by which the system journal files a line of a service's standard error.
  std::string journalText() const;

 private:
  std::string untimedText() const;  // lineText() after its time
};

// How entries are written to the log stream or file: lineText() (default), jsonText() or
// journalText().
enum class LogFormat { kText, kJson, kJournal };
void setLogFormat(LogFormat format);

// Where log entries go. By default each entry is written as one line to standard error and kept
// in memory (up to `keepLimit` entries, oldest dropped first).
void setLogStream(std::FILE* stream);      // null: do not write
void setLogFile(const std::string& path);  // appends; throws Error when it cannot be opened
// Writes entries to `file` from now on and closes it when another file or stream replaces it
// (the file a log rotation renamed is let go); the log owns it.
void adoptLogFile(std::FILE* file);
void setLogCallback(std::function<void(const LogEntry&)> callback);  // called for every entry
void setLogKeepLimit(size_t keepLimit);
std::vector<LogEntry> logEntries();
void clearLog();

// ---- Values and trees ---------------------------------------------------------------------------

// One value of any value type. CHAR and DECIMAL hold UTF-8 text; the arrays hold bytes.
struct Value {
  int type = CCI_VALUE_TYPE_UNKNOWN;
  bool boolean = false;
  int64_t integer = 0;
  double real = 0;
  std::string text;
  std::vector<uint8_t> bytes;
  CciTime time{};
  CciDate date{};
  CciTimestamp timestamp{};

  static Value none() { return {}; }
  static Value ofBool(bool b);
  static Value ofInteger(int64_t i);
  static Value ofReal(double r);
  static Value ofDecimal(std::string text);
  static Value ofChar(std::string text);
  static Value ofBytes(std::vector<uint8_t> bytes);
  static Value ofBits(std::vector<uint8_t> bytes);
  static Value ofTime(CciTime t, bool gmt = false);
  static Value ofDate(CciDate d);
  static Value ofTimestamp(CciTimestamp t, bool gmt = false);
  bool operator==(const Value& other) const;
};

// A copy of a syntax element and its subtree, independent of any message.
struct TreeNode {
  std::string name;
  int type = 0;
  Value value;
  std::vector<TreeNode> children;

  // The first child with that name, or null. Not callable on a temporary tree, whose children
  // would be gone before the pointer is used: keep the tree in a variable.
  const TreeNode* child(std::string_view childName) const&;
  const TreeNode* child(std::string_view childName) const&& = delete;
  // Follows names separated by '.', e.g. "MQMD.CorrelId"; null when one is missing.
  const TreeNode* find(std::string_view dottedPath) const&;
  const TreeNode* find(std::string_view dottedPath) const&& = delete;
  // An indented listing, one element a line: name, type in hex, value; for test failure output.
  std::string dump() const;
};
TreeNode snapshot(const CciElement* element);
// Builds the tree under `parent` (as its last child). Names and values as given.
CciElement* build(CciElement* parent, const TreeNode& node);
Value readValue(const CciElement* element);
void writeValue(CciElement* element, const Value& value);

// ---- Messages -----------------------------------------------------------------------------------

// The message descriptor fields, typed as the queuing API defines them. Character fields hold the
// text as given (at most their width: StrucId 4, Format 8, ReplyToQ and ReplyToQMgr 48,
// UserIdentifier 12, ApplIdentityData 32, PutApplName 28, PutDate 8, PutTime 8, ApplOriginData 4;
// longer text is refused). In the tree they are name-value elements under the name element "MQMD":
// CHAR, INTEGER, and BYTEARRAY for MsgId, CorrelId (24 bytes) and AccountingToken (32 bytes).
struct Mqmd {
  std::string StrucId = "MD  ";
  int32_t Version = 2;
  int32_t Report = 0;
  int32_t MsgType = 8;  // datagram
  int32_t Expiry = -1;  // unlimited
  int32_t Feedback = 0;
  int32_t Encoding = 546;
  int32_t CodedCharSetId = 1208;
  std::string Format = "MQSTR   ";
  int32_t Priority = 0;
  int32_t Persistence = 0;
  std::array<uint8_t, 24> MsgId{};
  std::array<uint8_t, 24> CorrelId{};
  int32_t BackoutCount = 0;
  std::string ReplyToQ;
  std::string ReplyToQMgr;
  std::string UserIdentifier;
  std::array<uint8_t, 32> AccountingToken{};
  std::string ApplIdentityData;
  int32_t PutApplType = 0;
  std::string PutApplName;
  std::string PutDate;
  std::string PutTime;
  std::string ApplOriginData;
};

// Properties folder children, in order: name and value.
using Properties = std::vector<std::pair<std::string, Value>>;

// The bytes a byte field (MsgId, CorrelId, AccountingToken; `field` names it) that holds text
// stands for, `width` long; throws Error when the text stands for none.
using ByteFieldFromText = std::function<std::vector<uint8_t>(
    std::string_view field, std::string_view text, std::size_t width)>;

// Reads the MQMD folder of a message. Fields missing from the tree keep their defaults; a field
// whose value has another type than the descriptor's is refused with Error (never reinterpreted),
// except text in a byte field when `bytesFromText` is given, which reads it.
Mqmd readMqmd(CciMessage* message, const ByteFieldFromText& bytesFromText = {});
// The body rendered by its parser (XML text or the BLOB bytes); empty when the message has no
// body. Throws Error when the tree cannot be written (for example a name XML does not allow).
std::vector<uint8_t> writeBody(CciMessage* message);
// The pointer Message::setHostData attached to the context of `message` (a copy a node made in the
// same context included); null when none was attached.
void* hostData(CciMessage* message);
// The XML text of the message body; Error when the body is not XML.
std::string bodyXml(CciMessage* message);

// A message the host owns, with its own context (environment, destination and exception lists).
// Movable, not copyable; the destructor releases the message, its context and every message a
// node created in that context and did not delete.
class Message {
 public:
  // An empty message: a Root with no children.
  Message();
  // Root with Properties, MQMD and a body parsed from `bytes` by the parser of `domain`: "XML" (the
  // XML parser), or "BLOB"/"none" (the bytes as one byte array). Throws Error for an unknown
  // domain and for XML the parser refuses (the text names the line, column and reason).
  static Message parse(std::string_view domain, std::span<const uint8_t> bytes,
                       const Mqmd& mqmd = {}, const Properties& properties = {});
  static Message parse(std::string_view domain, std::string_view bytes, const Mqmd& mqmd = {},
                       const Properties& properties = {});
  // An XML body is parsed as far as it is read: a well-formed body in the plain subset (see
  // runtime/xml_on_demand.cpp) is checked whole here and its elements built on first access;
  // writing it back copies the text of every part not built. The MQMD folder's elements are
  // likewise built on first access (readMqmd needs none of them). parseWhole builds the whole tree
  // at once instead, as the reference both must match (same tree, same text, same errors).
  static Message parseWhole(std::string_view domain, std::span<const uint8_t> bytes,
                            const Mqmd& mqmd = {}, const Properties& properties = {});

  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  CciMessage* handle() const { return message_; }
  CciMessageContext* context() const { return context_; }
  // Attaches a pointer of the host's own (for example the unit of work the message belongs to)
  // to the message's context, where hostData finds it from any message of that context.
  void setHostData(void* data);
  CciElement* root() const;
  TreeNode tree() const { return snapshot(root()); }
  Mqmd mqmd() const { return readMqmd(message_); }
  std::vector<uint8_t> body() const { return writeBody(message_); }

 private:
  enum class XmlParsing { OnDemand, Whole };
  static Message parse(std::string_view domain, std::span<const uint8_t> bytes, const Mqmd& mqmd,
                       const Properties& properties, XmlParsing parsing);

  CciMessageContext* context_ = nullptr;
  CciMessage* message_ = nullptr;
};

// ---- Plug-ins, node classes, flows and nodes ----------------------------------------------------

// Loads a plug-in library (dlopen) and calls its bipGetMessageflowNodeFactory once; loading the
// same path again is a no-op. Returns the names of the node classes the library defined. Throws
// Error (code CCI_NOT_FOUND) when the library or its entry point is missing, BrokerException when
// the entry point raises, Error when it returns no factory.
std::vector<std::string> loadPlugin(const std::string& path);
// Defines a class directly from a function table (tests, built-in classes written in C). The table
// must outlive the process's use of the class. Throws Error when the table is malformed.
void defineNodeClass(const std::string& factoryName, const std::string& className,
                     CniNodeFunctionTable* table);
std::vector<std::string> nodeClasses();

class Flow;
class Node;

// What a built-in node's evaluate is given.
struct Invocation {
  Node& node;
  CciMessage* message;
  CciMessage* destinationList;
  CciMessage* exceptionList;
  // Propagates to the node's output terminal; a broker exception downstream is raised again here
  // (so it unwinds the built-in node and reaches whoever delivered the message). Returns false when
  // nothing is attached to the terminal.
  bool propagate(std::string_view terminal, CciMessage* out = nullptr) const;
};
using Evaluate = std::function<void(const Invocation&)>;

// A node instance in a flow. Created by Flow; lives as long as the flow.
class Node {
 public:
  const std::string& label() const { return label_; }
  const std::string& className() const { return className_; }
  CciNode* handle() const { return node_.get(); }
  Flow& flow() const { return flow_; }
  bool builtin() const { return static_cast<bool>(evaluate_); }
  const Evaluate& builtinEvaluate() const { return evaluate_; }

  // Through the function table's setAttribute / getAttribute / getAttributeName. A refusal
  // (a broker exception, or a non-zero answer) throws BrokerException / Error with its text.
  void setAttribute(const std::string& name, const std::string& value);
  std::string getAttribute(const std::string& name);
  std::vector<std::string> attributeNames();

  // Terminal handles by name, or null.
  CciTerminal* inputTerminal(std::string_view name) const;
  CciTerminal* outputTerminal(std::string_view name) const;
  // The names of the node's output terminals, in the order it created them.
  std::vector<std::string> outputTerminalNames() const;

  // Runs the node's evaluate with the message (and its context's destination and exception
  // lists). A broker exception raised inside surfaces as BrokerException; the thread's pending
  // exception is cleared before and after.
  void evaluate(CciMessage* message);
  void evaluate(const Message& message) { evaluate(message.handle()); }
  // Sends the message out of this node's output terminal, as cniPropagate does; throws
  // BrokerException when a node downstream raised. False when the terminal is not attached.
  bool propagate(std::string_view terminal, CciMessage* message);

  Node(Flow& flow, std::string label, std::string className);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

 private:
  friend class Flow;
  Flow& flow_;
  std::string label_;
  std::string className_;
  std::unique_ptr<CciNode> node_;
  Evaluate evaluate_;
};

// A set of nodes wired together, with the identity its nodes see. Destroying the flow deletes the
// node contexts (deleteNodeContext) in reverse order of creation.
class Flow {
 public:
  explicit Flow(Identity identity = {});
  ~Flow();
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  const Identity& identity() const { return identity_; }
  const std::u16string& identityUnits(int which) const { return units_[which]; }

  // A node of a defined class: calls createNodeContext through the table, then gives it its label
  // with setAttribute("label", label) as the broker does (a class that refuses "label" keeps
  // none). Throws Error for an unknown class or a label already used in the flow,
  // BrokerException when createNodeContext raises, Error when it returns null.
  Node& addNode(const std::string& className, const std::string& label);
  // A built-in node whose evaluate is `evaluate`, with the named terminals.
  Node& addBuiltinNode(const std::string& label, std::vector<std::string> inputs,
                       std::vector<std::string> outputs, Evaluate evaluate);
  // Attaches `from`'s output terminal to `to`'s input terminal. Throws Error for an unknown
  // terminal.
  void connect(Node& from, std::string_view outputTerminal, Node& to,
               std::string_view inputTerminal = "in");
  Node* find(std::string_view label) const;
  const std::vector<std::unique_ptr<Node>>& nodes() const { return nodes_; }

 private:
  Identity identity_;
  std::u16string units_[4];
  std::vector<std::unique_ptr<Node>> nodes_;
};

// ---- Fault injection (tests) --------------------------------------------------------------------

// Makes calls of a C operation fail. `function` is the operation's name ("cniCreateMessage").
// The rule fires on its `nth` matching call counted from when it was armed (1-based) and on the
// `count` - 1 calls after it (count 0: every call from the nth on). When it fires the operation
// does nothing and answers `returnCode`; with CCI_EXCEPTION it also leaves a pending broker
// exception whose text names the operation. Costs one relaxed atomic load per call when no rule
// is armed.
struct Fault {
  std::string function;
  int nth = 1;
  int count = 1;
  int returnCode = CCI_FAILURE;
};
void armFault(const Fault& fault);
void disarmFaults();
// How many calls of `function` were counted while rules were armed.
int faultCalls(const std::string& function);

}  // namespace tamrisk::broker

#endif
