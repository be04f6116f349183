/*
 * Turns the JSON text of a flow into a checked FlowDefinition, and later finds the plug-in
 * libraries it names. loadFlowFile reads the bytes and hands them to parseFlow, which checks the
 * top-level keys, then the nodes, then the connections, since a connection can only be checked
 * against nodes already read. The first mistake ends the work with a FlowFileError carrying the
 * path of the offending entry. The settings functions run afterwards and convert attribute text
 * without checking it again, so they depend on the ranges enforced here.
 */
#include "host/flow_file.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace tamrisk::host {
namespace {

// ordered_json keeps the attributes in the order the designer wrote them.
using Json = nlohmann::ordered_json;

// Checks the kind of each JSON value and reports mistakes under the file's name. Its methods
// either return a usable value or throw, so callers need no error branches. The caller passes the
// key path along, because a JSON value does not know where it stands in the document.
class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  // Being noreturn lets a function such as attributeText end in a call to it without a return
  // statement.
  [[noreturn]] void fail(const std::string& key, const std::string& problem) const {
    throw FlowFileError(file_, key, problem);
  }

  static std::string member(const std::string& parent, std::string_view name) {
    // Top-level keys have an empty parent, which gives "nodes" and not ".nodes".
    return parent.empty() ? std::string(name) : parent + "." + std::string(name);
  }
  static std::string element(const std::string& parent, std::size_t index) {
    return parent + "[" + std::to_string(index) + "]";
  }

  void allowOnly(const Json& object, const std::string& key,
                 std::initializer_list<std::string_view> allowed) const {
    for (const auto& [name, value] : object.items()) {
      bool known = false;
      for (auto a : allowed) known = known || a == name;
      if (!known) fail(member(key, name), "unknown key");
    }
  }

  // The result refers into `object`, which must outlive it. A key set to null counts as present
  // here and is refused by the type check that follows.
  const Json& require(const Json& object, const std::string& key, std::string_view name) const {
    auto it = object.find(std::string(name));
    if (it == object.end()) fail(member(key, name), "missing");
    return *it;
  }

  std::string string(const Json& value, const std::string& key, bool allowEmpty = false) const {
    if (!value.is_string()) fail(key, std::string("must be a string, not ") + value.type_name());
    std::string text = value.get<std::string>();
    if (!allowEmpty && text.empty()) fail(key, "must not be empty");
    return text;
  }

  std::string requiredString(const Json& object, const std::string& key,
                             std::string_view name) const {
    return string(require(object, key, name), member(key, name));
  }

  const Json& array(const Json& value, const std::string& key) const {
    if (!value.is_array()) fail(key, std::string("must be an array, not ") + value.type_name());
    return value;
  }

  const Json& object(const Json& value, const std::string& key) const {
    if (!value.is_object()) fail(key, std::string("must be an object, not ") + value.type_name());
    return value;
  }

  // The broker hands every attribute to a node as text; booleans and integers are accepted in
  // the file for convenience and given their usual text form.
  std::string attributeText(const Json& value, const std::string& key) const {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    // An integer such as 500 becomes "500". A number with a fraction or an exponent is not an
    // integer to the parser, so 1.5 and 1e3 are refused.
    if (value.is_number_integer()) return value.dump();
    fail(key, std::string("must be a string, boolean or integer, not ") + value.type_name());
  }

  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

void checkQueueName(const Reader& reader, const std::string& key, const std::string& name) {
  if (name.empty()) reader.fail(key, "must not be empty");
  if (name.size() > kMaxQueueNameLength)
    reader.fail(key, "'" + name + "' is longer than " + std::to_string(kMaxQueueNameLength) +
                         " characters");
}

std::string attributeKey(std::size_t node, std::string_view name) {
  return "nodes[" + std::to_string(node) + "].attributes." + std::string(name);
}

// Expects a built-in node; plug-in classes have attributes that are not known here. Unknown names
// are looked for first, so a misspelt "queuName" is reported as such and not as a missing
// queueName.
void checkBuiltInNode(const Reader& reader, const NodeSpec& node, std::size_t index) {
  const std::set<std::string_view> allowed =
      node.isQueueInput()
          ? std::set<std::string_view>{"queueName",   "messageDomain",  "waitInterval",
                                       "commitCount", "commitInterval", "commitBytes"}
          : std::set<std::string_view>{"queueName"};
  for (const auto& [name, value] : node.attributes) {
    if (!allowed.count(name))
      reader.fail(attributeKey(index, name), "unknown attribute of " + node.className);
  }
  auto queue = node.attribute("queueName");
  if (!queue) reader.fail(attributeKey(index, "queueName"), "missing");
  checkQueueName(reader, attributeKey(index, "queueName"), *queue);
  if (!node.isQueueInput()) return;
  if (auto domain = node.attribute("messageDomain");
      domain && *domain != "XML" && *domain != "BLOB")
    reader.fail(attributeKey(index, "messageDomain"),
                "'" + *domain + "' is not a message domain (XML or BLOB)");
  // An attribute that is not set passes, and its default applies later. The number must use up the
  // whole text: "500ms" reads 500 but leaves "ms", so eof() is false and it is refused. A value
  // too large for int makes the extraction fail. What passes can therefore be given to std::stoi
  // in queueInputSettings without an exception.
  auto checkRange = [&](std::string_view name, int low, int high, const std::string& what) {
    auto text = node.attribute(name);
    if (!text) return;
    int value = 0;
    std::istringstream in(*text);
    if (!(in >> value) || !in.eof() || value < low || value > high)
      reader.fail(attributeKey(index, name), "'" + *text + "' is not " + what + " from " +
                                                 std::to_string(low) + " to " +
                                                 std::to_string(high));
  };
  checkRange("waitInterval", 1, 60000, "a number of milliseconds");
  checkRange("commitCount", 1, kMaxCommitCount, "a number of messages");
  // Zero is allowed only here, where it means that a unit does not wait for more messages.
  checkRange("commitInterval", 0, 60000, "a number of milliseconds");
  checkRange("commitBytes", 1, kMaxCommitBytes, "a number of bytes");
}

// Output terminals a built-in node has, and whether it has an input terminal "in".
bool builtInHasOutput(const NodeSpec& node, std::string_view terminal) {
  // The input node has no input terminal and the output node no output terminal, so built-in nodes
  // can only stand at the ends of a path.
  return node.isQueueInput() && (terminal == "out" || terminal == "failure");
}
bool builtInHasInput(const NodeSpec& node, std::string_view terminal) {
  return node.isQueueOutput() && terminal == "in";
}

TerminalRef terminalRef(const Reader& reader, const FlowDefinition& flow, const std::string& key,
                        const Json& value) {
  // "UUID1.out" gives node UUID1 and terminal out, while "IN", ".in" and "OUT." are refused.
  // "A.B.out" splits into A.B and out, and then fails the lookup because no label contains a dot.
  std::string text = reader.string(value, key);
  auto dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size())
    reader.fail(key, "'" + text + "' must have the form node.terminal");
  TerminalRef ref{text.substr(0, dot), text.substr(dot + 1)};
  if (!flow.findNode(ref.node)) reader.fail(key, "no node is labelled '" + ref.node + "'");
  return ref;
}

}  // namespace

// The base class is initialised before key_, so the message is built from `key` before it is moved
// away.
FlowFileError::FlowFileError(const std::string& file, std::string key, const std::string& problem)
    : std::runtime_error((file.empty() ? std::string("flow") : file) + ": " +
                         (key.empty() ? std::string() : key + ": ") + problem),
      key_(std::move(key)) {}

std::optional<std::string> NodeSpec::attribute(std::string_view name) const {
  for (const auto& [n, v] : attributes)
    if (n == name) return v;
  return std::nullopt;
}

// The pointer leads into `nodes` and is no longer valid once that vector grows. Returns null for
// an unknown label.
const NodeSpec* FlowDefinition::findNode(std::string_view label) const {
  for (const auto& node : nodes)
    if (node.label == label) return &node;
  return nullptr;
}

// Meant for a node that parseFlow has accepted: std::stoi would throw on text that is no number.
// Attributes that are not set leave the defaults of QueueInputSettings in place.
QueueInputSettings queueInputSettings(const NodeSpec& node) {
  QueueInputSettings settings;
  settings.queueName = node.attribute("queueName").value_or("");
  settings.domain = node.attribute("messageDomain").value_or("BLOB") == "XML"
                        ? MessageDomain::kXml
                        : MessageDomain::kBlob;
  if (auto wait = node.attribute("waitInterval")) settings.waitIntervalMs = std::stoi(*wait);
  if (auto count = node.attribute("commitCount")) settings.commitCount = std::stoi(*count);
  if (auto interval = node.attribute("commitInterval"))
    settings.commitIntervalMs = std::stoi(*interval);
  if (auto bytes = node.attribute("commitBytes")) settings.commitBytes = std::stoi(*bytes);
  return settings;
}

QueueOutputSettings queueOutputSettings(const NodeSpec& node) {
  return QueueOutputSettings{node.attribute("queueName").value_or("")};
}

namespace {

// Where JSON text stops being JSON, as "line L, column C" and the byte there. `byte` is the
// parser's count of bytes read when it gave up: the last byte of the offending token.
std::string jsonSyntaxProblem(std::string_view text, std::size_t byte) {
  std::size_t line = 1;
  std::size_t column = 1;
  const std::size_t at = byte == 0 ? 0 : std::min(byte - 1, text.size());
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  const std::string where = "line " + std::to_string(line) + ", column " + std::to_string(column);
  // Nothing is left to show when the text ends too early, and text[at] would lie outside it.
  if (at >= text.size()) return "not JSON: the text ends at " + where + " before the document does";
  const unsigned char c = static_cast<unsigned char>(text[at]);
  std::string shown;
  // Only printable ASCII is shown as itself. Control characters and single bytes of a UTF-8
  // sequence are given as hexadecimal, which keeps the message readable.
  if (c >= 0x20 && c < 0x7F) {
    shown = std::string("'") + static_cast<char>(c) + "'";
  } else {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", c);
    shown = std::string("byte ") + hex;
  }
  return "not JSON: syntax error at " + where + " (at " + shown + ")";
}

}  // namespace

FlowDefinition parseFlow(std::string_view text, const std::filesystem::path& file) {
  Reader reader(file.string());
  Json root;
  try {
    root = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    reader.fail("", jsonSyntaxProblem(text, e.byte));
  }
  reader.object(root, "(top level)");
  // Done before the required keys are fetched, so a misspelt "brokr" is reported as an unknown key
  // and not as a missing "broker".
  reader.allowOnly(root, "",
                   {"description", "broker", "executionGroup", "flow", "queueManager", "plugins",
                    "nodes", "connections"});

  FlowDefinition flow;
  flow.file = file;
  // The description is checked for its type and then dropped; FlowDefinition has no place for it.
  if (auto it = root.find("description"); it != root.end())
    reader.string(*it, "description", /*allowEmpty=*/true);
  flow.broker = reader.requiredString(root, "", "broker");
  flow.executionGroup = reader.requiredString(root, "", "executionGroup");
  flow.flow = reader.requiredString(root, "", "flow");
  flow.queueManager = reader.requiredString(root, "", "queueManager");
  checkQueueName(reader, "queueManager", flow.queueManager);

  if (auto it = root.find("plugins"); it != root.end()) {
    const Json& plugins = reader.array(*it, "plugins");
    for (std::size_t i = 0; i < plugins.size(); ++i)
      flow.plugins.push_back(reader.string(plugins[i], Reader::element("plugins", i)));
  }

  const Json& nodes = reader.array(reader.require(root, "", "nodes"), "nodes");
  // An optional, because index 0 is a valid place for the input node and could not also mean "none
  // yet".
  std::optional<std::size_t> input;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string key = Reader::element("nodes", i);
    const Json& entry = reader.object(nodes[i], key);
    reader.allowOnly(entry, key, {"label", "class", "attributes"});
    NodeSpec node;
    node.label = reader.requiredString(entry, key, "label");
    // Connections name terminals as node.terminal, so a '.' in a label would be ambiguous.
    if (node.label.find('.') != std::string::npos)
      reader.fail(key + ".label", "'" + node.label + "' must not contain '.'");
    // The node being read is not in flow.nodes yet, so a match is always an earlier one.
    if (flow.findNode(node.label))
      reader.fail(key + ".label", "'" + node.label + "' labels another node already");
    node.className = reader.requiredString(entry, key, "class");
    if (auto it = entry.find("attributes"); it != entry.end()) {
      const Json& attributes = reader.object(*it, key + ".attributes");
      for (const auto& [name, value] : attributes.items()) {
        const std::string attrKey = key + ".attributes." + name;
        if (name == "label") reader.fail(attrKey, "the label is set by the node's \"label\" key");
        node.attributes.emplace_back(name, reader.attributeText(value, attrKey));
      }
    }
    // Runs once the attributes are complete. Attributes of other classes are taken as written,
    // without a check of their names or values.
    if (node.isBuiltIn()) checkBuiltInNode(reader, node, i);
    if (node.isQueueInput()) {
      if (input)
        reader.fail(key + ".class", "a flow has one " + std::string(kQueueInputClass) + "; '" +
                                        flow.nodes[*input].label + "' is one already");
      input = i;
    }
    flow.nodes.push_back(std::move(node));
  }
  if (!input)
    reader.fail("nodes", "the flow has no " + std::string(kQueueInputClass) + " to read from");
  flow.inputNode = *input;

  if (auto it = root.find("connections"); it != root.end()) {
    const Json& connections = reader.array(*it, "connections");
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const std::string key = Reader::element("connections", i);
      const Json& entry = reader.object(connections[i], key);
      reader.allowOnly(entry, key, {"from", "to"});
      // Braces evaluate their items from left to right, so a mistake in "from" is reported before
      // one in "to".
      Connection c{terminalRef(reader, flow, key + ".from", reader.require(entry, key, "from")),
                   terminalRef(reader, flow, key + ".to", reader.require(entry, key, "to"))};
      // terminalRef has already found both labels, so neither lookup returns null. No node is
      // added from here on, so the references stay valid.
      const NodeSpec& from = *flow.findNode(c.from.node);
      const NodeSpec& to = *flow.findNode(c.to.node);
      if (from.isBuiltIn() && !builtInHasOutput(from, c.from.terminal))
        reader.fail(key + ".from", from.className + " '" + from.label +
                                       "' has no output terminal '" + c.from.terminal + "'");
      if (to.isBuiltIn() && !builtInHasInput(to, c.to.terminal))
        reader.fail(key + ".to", to.className + " '" + to.label + "' has no input terminal '" +
                                     c.to.terminal + "'");
      // Both ends must match to count as a repeat: one terminal may still lead to several nodes,
      // and several may lead to one. Loops are not looked for here; that is the work of findCycle.
      for (const auto& other : flow.connections)
        if (other.from.node == c.from.node && other.from.terminal == c.from.terminal &&
            other.to.node == c.to.node && other.to.terminal == c.to.terminal)
          reader.fail(key, "repeats an earlier connection");
      flow.connections.push_back(std::move(c));
    }
  }
  // Without a connection on its out terminal, every message read would be committed and lost.
  const std::string& inputLabel = flow.nodes[flow.inputNode].label;
  // A missing "connections" key also ends up here and is reported under that key.
  bool outConnected = false;
  for (const auto& c : flow.connections)
    outConnected = outConnected || (c.from.node == inputLabel && c.from.terminal == "out");
  if (!outConnected)
    reader.fail("connections", "nothing is connected to " + inputLabel +
                                   ".out, so every message read would be lost");
  return flow;
}

FlowDefinition loadFlowFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FlowFileError(file.string(), "", "cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  // Only the input stream is tested. An empty file sets the fail state on `text`, since nothing
  // was inserted, yet it was read correctly; it goes on to parseFlow, which reports that the text
  // ends too early.
  if (in.bad()) throw FlowFileError(file.string(), "", "cannot be read");
  return parseFlow(text.str(), file);
}

std::filesystem::path resolvePluginPath(const FlowDefinition& flow, std::size_t index,
                                        std::string_view searchPath) {
  namespace fs = std::filesystem;
  // at() throws std::out_of_range when the index is not one of the flow's plug-ins.
  const std::string& name = flow.plugins.at(index);
  const fs::path flowDir = flow.file.parent_path();
  const std::string key = "plugins[" + std::to_string(index) + "]";
  // With an error code, is_regular_file returns false for a folder that cannot be examined instead
  // of throwing, so the search moves on to the next one.
  std::error_code ec;
  // With the flow in "flows/a.json", "lib/x.so" means "flows/lib/x.so". A name with a slash is not
  // looked up in the search path.
  if (name.find('/') != std::string::npos) {
    fs::path candidate = fs::path(name).is_absolute() ? fs::path(name) : flowDir / name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    throw FlowFileError(flow.file.string(), key, "no file at " + candidate.string());
  }
  std::vector<fs::path> folders;
  std::string_view rest = searchPath;
  while (!rest.empty()) {
    // "/a::/b" yields "/a", an empty entry and "/b". Without a further colon, substr takes the
    // whole rest and the loop ends.
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    // An empty entry is skipped rather than read as the current folder, which would make the
    // outcome depend on where the host happens to be started.
    if (!folder.empty()) folders.emplace_back(folder);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  // Added last, so a library of the same name in the search path wins. The folder is empty when
  // the flow file was named without one; "." means the same place and can be read in the message
  // below.
  folders.push_back(flowDir.empty() ? fs::path(".") : flowDir);
  std::string tried;
  for (const auto& folder : folders) {
    fs::path candidate = folder / name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    tried += (tried.empty() ? "" : ", ") + folder.string();
  }
  throw FlowFileError(flow.file.string(), key,
                      "'" + name +
                          "' is in none of the folders of TAMRISK_PLUGIN_PATH and the "
                          "flow file's folder (" +
                          tried + ")");
}

}  // namespace tamrisk::host
