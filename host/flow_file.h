// The flow file: one JSON document that names the broker identity, the plug-in libraries, the
// nodes with their attributes and the connections between their terminals.
//
//   {
//     "broker": "NT_BROKER", "executionGroup": "default", "flow": "UuidFlow",
//     "queueManager": "NT_QM",
//     "plugins": ["libtamrisk.so"],
//     "nodes": [
//       {"label": "IN", "class": "QueueInputNode",
//        "attributes": {"queueName": "I1.Q", "messageDomain": "XML"}},
//       {"label": "UUID1", "class": "UuidCreateNode",
//        "attributes": {"CopyValueTo": "Root.XML.message.uuid", "IncludeSeparators": "true"}},
//       {"label": "OUT", "class": "QueueOutputNode", "attributes": {"queueName": "OUT1.Q"}}
//     ],
//     "connections": [{"from": "IN.out", "to": "UUID1.in"}, {"from": "UUID1.out", "to": "OUT.in"}]
//   }
//
// Every mistake is reported as a FlowFileError naming the offending key ("nodes[1].class").
#ifndef TAMRISK_HOST_FLOW_FILE_H
#define TAMRISK_HOST_FLOW_FILE_H

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrisk::host {

// Class names of the nodes the host itself provides.
inline constexpr std::string_view kQueueInputClass = "QueueInputNode";
inline constexpr std::string_view kQueueOutputClass = "QueueOutputNode";

// Longest queue or queue manager name the queuing layer accepts.
inline constexpr std::size_t kMaxQueueNameLength = 48;

enum class MessageDomain { kXml, kBlob };

// The most messages one unit of work of the input node may hold (its commitCount attribute).
inline constexpr int kMaxCommitCount = 10000;
// The bytes after which a unit of work commits (its commitBytes attribute): the default, and the
// largest value accepted.
inline constexpr int kDefaultCommitBytes = 64 * 1024 * 1024;
inline constexpr int kMaxCommitBytes = 1024 * 1024 * 1024;

// A mistake in a flow file. key() is the path of the offending entry ("" for the whole file);
// what() reads "<file>: <key>: <problem>".
class FlowFileError : public std::runtime_error {
 public:
  FlowFileError(const std::string& file, std::string key, const std::string& problem);
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// The flow could not be deployed: a plug-in, node, attribute or connection was refused, or a
// queue is missing. what() names the flow file's key and carries the broker's text.
class DeployError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct NodeSpec {
  std::string label;
  std::string className;
  // In file order: the plug-in sees its attributes set in the order the designer wrote them.
  std::vector<std::pair<std::string, std::string>> attributes;

  bool isQueueInput() const { return className == kQueueInputClass; }
  bool isQueueOutput() const { return className == kQueueOutputClass; }
  bool isBuiltIn() const { return isQueueInput() || isQueueOutput(); }
  // The attribute's value, or nullopt when the file does not set it.
  std::optional<std::string> attribute(std::string_view name) const;
};

// "node.terminal" on either side, split at the last '.'.
struct TerminalRef {
  std::string node;
  std::string terminal;
};

struct Connection {
  TerminalRef from;
  TerminalRef to;
};

struct FlowDefinition {
  std::filesystem::path file;  // where it was read from ("" when parsed from text)
  std::string broker;
  std::string executionGroup;
  std::string flow;
  std::string queueManager;
  std::vector<std::string> plugins;  // as written; see resolvePluginPath
  std::vector<NodeSpec> nodes;
  std::vector<Connection> connections;

  // Index into nodes of the one QueueInputNode.
  std::size_t inputNode = 0;

  const NodeSpec* findNode(std::string_view label) const;
};

// Settings of the built-in nodes, read from their attributes (validated when the file is read).
struct QueueInputSettings {
  std::string queueName;
  MessageDomain domain = MessageDomain::kBlob;
  int waitIntervalMs = 500;  // how long one get waits before the instance checks for a stop
  // Up to this many messages make one unit of work ...
  int commitCount = 1;
  // ... and after the unit's first message, its further gets wait up to this long for more
  // (0: the unit commits as soon as no message is waiting).
  int commitIntervalMs = 0;
  // ... and a unit commits, whatever its count, once the bodies it got and put add up to this
  // many bytes (what a unit holds in memory until its commit grows with them).
  int commitBytes = kDefaultCommitBytes;
};
struct QueueOutputSettings {
  std::string queueName;
};
QueueInputSettings queueInputSettings(const NodeSpec& node);
QueueOutputSettings queueOutputSettings(const NodeSpec& node);

// Parses and validates a flow. `file` is used in messages and to resolve plug-in paths.
FlowDefinition parseFlow(std::string_view text, const std::filesystem::path& file = {});
// Reads the file and parses it; an unreadable file is a FlowFileError with an empty key.
FlowDefinition loadFlowFile(const std::filesystem::path& file);

// Where a plug-in named in the flow is found. A name with a '/' is a path, relative to the flow
// file's folder unless absolute. A bare file name is looked up in each folder of the
// colon-separated `searchPath` (the TAMRISK_PLUGIN_PATH environment variable), then in the flow
// file's folder. Throws FlowFileError (key "plugins[i]") when no file is there.
std::filesystem::path resolvePluginPath(const FlowDefinition& flow, std::size_t index,
                                        std::string_view searchPath);

}  // namespace tamrisk::host

#endif
