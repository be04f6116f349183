/*
 * Tests how a flow definition is read: JSON text goes through parseFlow into a FlowDefinition, the
 * specs of its input and output nodes become typed settings, and plug-in names are resolved to
 * files. One valid flow is the base both for the tests that expect success and for a table of
 * refusals, where each row spoils a fresh copy and states the key and wording of the resulting
 * FlowFileError. Plug-in lookup needs no JSON: its fixture fills in a FlowDefinition by hand and
 * builds a small directory tree for each test.
 */
#include "host/flow_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace tamrisk::host {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Parses afresh on each call, so a test can change its copy without affecting another. The tests
// address entries by position: nodes 0 to 3 are IN, UUID1, OUT and FAIL, and connections 0 to 2
// follow the order written here. Reordering or inserting entries therefore changes the keys
// expected below, such as nodes[3].label.
Json validFlow() {
  return Json::parse(R"({
    "broker": "NT_BROKER", "executionGroup": "default", "flow": "UuidFlow",
    "queueManager": "NT_QM",
    "plugins": ["libtamrisk.so"],
    "nodes": [
      {"label": "IN", "class": "QueueInputNode",
       "attributes": {"queueName": "I1.Q", "messageDomain": "XML", "waitInterval": 200}},
      {"label": "UUID1", "class": "UuidCreateNode",
       "attributes": {"IncludeSeparators": true, "CopyValueTo": "Root.XML.message.uuid"}},
      {"label": "OUT", "class": "QueueOutputNode", "attributes": {"queueName": "OUT1.Q"}},
      {"label": "FAIL", "class": "QueueOutputNode", "attributes": {"queueName": "FAIL.Q"}}
    ],
    "connections": [
      {"from": "IN.out", "to": "UUID1.in"},
      {"from": "UUID1.out", "to": "OUT.in"},
      {"from": "UUID1.failure", "to": "FAIL.in"}
    ]
  })");
}

TEST(FlowFile, ReadsEveryPartOfAValidFlow) {
  FlowDefinition flow = parseFlow(validFlow().dump(), "/flows/uuid.json");
  EXPECT_EQ(flow.broker, "NT_BROKER");
  EXPECT_EQ(flow.executionGroup, "default");
  EXPECT_EQ(flow.flow, "UuidFlow");
  EXPECT_EQ(flow.queueManager, "NT_QM");
  EXPECT_EQ(flow.plugins, std::vector<std::string>{"libtamrisk.so"});
  // The size checks are ASSERTs because the lines after them index into the vectors; an EXPECT
  // would let the test run on and read past the end.
  ASSERT_EQ(flow.nodes.size(), 4u);
  // The input node is recorded as an index into nodes, and IN is the first entry.
  EXPECT_EQ(flow.inputNode, 0u);
  // Attributes keep the file's order, and a JSON boolean becomes the text the node expects.
  const auto& uuid = flow.nodes[1];
  ASSERT_EQ(uuid.attributes.size(), 2u);
  EXPECT_EQ(uuid.attributes[0], (std::pair<std::string, std::string>{"IncludeSeparators", "true"}));
  EXPECT_EQ(uuid.attributes[1].first, "CopyValueTo");
  ASSERT_EQ(flow.connections.size(), 3u);
  EXPECT_EQ(flow.connections[2].from.node, "UUID1");
  EXPECT_EQ(flow.connections[2].from.terminal, "failure");
  EXPECT_EQ(flow.connections[2].to.node, "FAIL");

  // Parsing leaves attributes as name and text pairs; these helpers convert them, so the domain
  // arrives as an enum value and the wait interval as a number.
  auto in = queueInputSettings(flow.nodes[0]);
  EXPECT_EQ(in.queueName, "I1.Q");
  EXPECT_EQ(in.domain, MessageDomain::kXml);
  EXPECT_EQ(in.waitIntervalMs, 200);
  EXPECT_EQ(queueOutputSettings(flow.nodes[3]).queueName, "FAIL.Q");
}

TEST(FlowFile, InputDefaultsToTheBlobDomainAndOneMessageAUnit) {
  Json flow = validFlow();
  // Only the domain has to be removed, since the valid flow sets none of the commit attributes and
  // so shows their defaults already.
  flow["nodes"][0]["attributes"].erase("messageDomain");
  auto in = queueInputSettings(parseFlow(flow.dump()).nodes[0]);
  EXPECT_EQ(in.domain, MessageDomain::kBlob);
  EXPECT_EQ(in.commitCount, 1);
  EXPECT_EQ(in.commitIntervalMs, 0);
  EXPECT_EQ(in.commitBytes, 64 * 1024 * 1024);
}

TEST(FlowFile, CommitCountAndIntervalAreNumbersOrText) {
  // A count written as 100 and one written as "100" must give the same setting. Streaming the JSON
  // value into the failure message keeps the quotes, which tells the two rounds apart.
  for (Json count : {Json(100), Json("100")}) {
    Json flow = validFlow();
    flow["nodes"][0]["attributes"]["commitCount"] = count;
    flow["nodes"][0]["attributes"]["commitInterval"] = "250";
    flow["nodes"][0]["attributes"]["commitBytes"] = 4096;
    auto in = queueInputSettings(parseFlow(flow.dump()).nodes[0]);
    EXPECT_EQ(in.commitCount, 100) << count;
    EXPECT_EQ(in.commitIntervalMs, 250) << count;
    EXPECT_EQ(in.commitBytes, 4096) << count;
  }
}

// One row of the refusal table: spoil edits a valid flow in place, key is the whole key the error
// must carry, and problem is a fragment its message must contain.
struct BadFlow {
  const char* name;
  std::function<void(Json&)> spoil;
  const char* key;
  const char* problem;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadFlow. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BadFlow& bad, std::ostream* os) { *os << bad.name; }

// Needs no state of its own; it ties the parameter type to the test body and to the table that is
// instantiated below.
class FlowFileErrors : public ::testing::TestWithParam<BadFlow> {};

// The flow is spoilt as a JSON value and then dumped, so parseFlow sees ordinary text that is
// valid JSON and must refuse it for its content. An exception of another type is not caught here
// and fails the case.
TEST_P(FlowFileErrors, NameTheOffendingKey) {
  Json flow = validFlow();
  GetParam().spoil(flow);
  try {
    parseFlow(flow.dump(), "f.json");
    FAIL() << "accepted";
  } catch (const FlowFileError& e) {
    EXPECT_EQ(e.key(), GetParam().key);
    EXPECT_THAT(e.what(), HasSubstr(GetParam().problem));
    // The file name handed to parseFlow has to appear in the message, so that a user with several
    // flows knows which one to open.
    EXPECT_THAT(e.what(), HasSubstr("f.json: "));
  }
}

// Supplies the last part of each test's name, which would otherwise be a number. GoogleTest
// requires these names to be unique and to hold only letters, digits and underscores.
std::string caseName(const ::testing::TestParamInfo<BadFlow>& info) { return info.param.name; }

// Some rows also pin the order of the checks. Removing IN, renaming UUID1 or relabelling FAIL
// leaves connections that name a node no longer there, yet the error expected is the one about the
// nodes, so nodes must be checked before connections. Limits are tried just outside their range
// where that is practical: 49 characters against a maximum of 48, and 0 where counting starts at
// 1. The text 4294967296 is 2 to the power 32, which would become 0 if it were cut to 32 bits
// instead of being refused.
INSTANTIATE_TEST_SUITE_P(
    Each, FlowFileErrors,
    ::testing::Values(
        BadFlow{"UnknownTopLevelKey", [](Json& f) { f["nodse"] = Json::array(); }, "nodse",
                "unknown key"},
        BadFlow{"MissingBroker", [](Json& f) { f.erase("broker"); }, "broker", "missing"},
        BadFlow{"BrokerNotText", [](Json& f) { f["broker"] = 7; }, "broker", "must be a string"},
        BadFlow{"EmptyFlowName", [](Json& f) { f["flow"] = ""; }, "flow", "must not be empty"},
        BadFlow{"LongQueueManager", [](Json& f) { f["queueManager"] = std::string(49, 'Q'); },
                "queueManager", "longer than 48"},
        BadFlow{"PluginsNotArray", [](Json& f) { f["plugins"] = "libtamrisk.so"; }, "plugins",
                "must be an array"},
        BadFlow{"PluginNotText", [](Json& f) { f["plugins"][0] = 1; }, "plugins[0]",
                "must be a string"},
        BadFlow{"NodesMissing", [](Json& f) { f.erase("nodes"); }, "nodes", "missing"},
        BadFlow{"NodeNotObject", [](Json& f) { f["nodes"][1] = "UUID1"; }, "nodes[1]",
                "must be an object"},
        BadFlow{"NodeUnknownKey", [](Json& f) { f["nodes"][1]["colour"] = "red"; },
                "nodes[1].colour", "unknown key"},
        BadFlow{"NodeWithoutClass", [](Json& f) { f["nodes"][1].erase("class"); }, "nodes[1].class",
                "missing"},
        BadFlow{"DuplicateLabel", [](Json& f) { f["nodes"][3]["label"] = "OUT"; }, "nodes[3].label",
                "labels another node"},
        BadFlow{"DotInLabel", [](Json& f) { f["nodes"][1]["label"] = "U.1"; }, "nodes[1].label",
                "must not contain '.'"},
        BadFlow{"AttributesNotObject", [](Json& f) { f["nodes"][1]["attributes"] = Json::array(); },
                "nodes[1].attributes", "must be an object"},
        BadFlow{"AttributeOfWrongType",
                [](Json& f) { f["nodes"][1]["attributes"]["CopyValueTo"] = Json::array(); },
                "nodes[1].attributes.CopyValueTo", "must be a string, boolean or integer"},
        BadFlow{"LabelAsAttribute", [](Json& f) { f["nodes"][1]["attributes"]["label"] = "X"; },
                "nodes[1].attributes.label", "set by the node's \"label\" key"},
        BadFlow{"InputWithoutQueue",
                [](Json& f) { f["nodes"][0]["attributes"].erase("queueName"); },
                "nodes[0].attributes.queueName", "missing"},
        BadFlow{"OutputQueueTooLong",
                [](Json& f) { f["nodes"][2]["attributes"]["queueName"] = std::string(49, 'Q'); },
                "nodes[2].attributes.queueName", "longer than 48"},
        BadFlow{"UnknownDomain",
                [](Json& f) { f["nodes"][0]["attributes"]["messageDomain"] = "JSON"; },
                "nodes[0].attributes.messageDomain", "not a message domain"},
        BadFlow{"BadWaitInterval",
                [](Json& f) { f["nodes"][0]["attributes"]["waitInterval"] = "soon"; },
                "nodes[0].attributes.waitInterval", "milliseconds"},
        BadFlow{"ZeroCommitCount", [](Json& f) { f["nodes"][0]["attributes"]["commitCount"] = 0; },
                "nodes[0].attributes.commitCount", "'0' is not a number of messages from 1 to"},
        BadFlow{"FractionalCommitCount",
                [](Json& f) { f["nodes"][0]["attributes"]["commitCount"] = "2.5"; },
                "nodes[0].attributes.commitCount", "not a number of messages"},
        BadFlow{"ZeroCommitBytes", [](Json& f) { f["nodes"][0]["attributes"]["commitBytes"] = 0; },
                "nodes[0].attributes.commitBytes", "'0' is not a number of bytes from 1 to"},
        BadFlow{"CommitBytesBeyondAGibibyte",
                [](Json& f) { f["nodes"][0]["attributes"]["commitBytes"] = "4294967296"; },
                "nodes[0].attributes.commitBytes", "not a number of bytes from 1 to 1073741824"},
        BadFlow{"NegativeCommitInterval",
                [](Json& f) { f["nodes"][0]["attributes"]["commitInterval"] = -1; },
                "nodes[0].attributes.commitInterval", "milliseconds from 0 to 60000"},
        BadFlow{"UnknownBuiltInAttribute",
                [](Json& f) { f["nodes"][2]["attributes"]["queue"] = "X"; },
                "nodes[2].attributes.queue", "unknown attribute of QueueOutputNode"},
        BadFlow{"NoInputNode", [](Json& f) { f["nodes"].erase(0); }, "nodes", "no QueueInputNode"},
        BadFlow{"TwoInputNodes",
                [](Json& f) {
                  // A braced list whose elements are all pairs starting with a string becomes a
                  // JSON object, so this replaces FAIL with a complete second input node. The
                  // error is placed at the later node, index 3, and its text names the earlier
                  // one, IN.
                  f["nodes"][3] = {{"label", "IN2"},
                                   {"class", "QueueInputNode"},
                                   {"attributes", {{"queueName", "I2.Q"}}}};
                },
                "nodes[3].class", "'IN' is one already"},
        BadFlow{"ConnectionNotObject", [](Json& f) { f["connections"][0] = "IN.out"; },
                "connections[0]", "must be an object"},
        BadFlow{"ConnectionWithoutTo", [](Json& f) { f["connections"][1].erase("to"); },
                "connections[1].to", "missing"},
        BadFlow{"ConnectionWithoutTerminal", [](Json& f) { f["connections"][1]["from"] = "UUID1"; },
                "connections[1].from", "node.terminal"},
        BadFlow{"ConnectionToUnknownNode", [](Json& f) { f["connections"][1]["to"] = "OUTT.in"; },
                "connections[1].to", "no node is labelled 'OUTT'"},
        BadFlow{"InputHasNoSuchTerminal", [](Json& f) { f["connections"][0]["from"] = "IN.catch"; },
                "connections[0].from", "no output terminal 'catch'"},
        BadFlow{
            "OutputHasNoOutTerminal",
            [](Json& f) { f["connections"].push_back({{"from", "OUT.out"}, {"to", "FAIL.in"}}); },
            "connections[3].from", "no output terminal 'out'"},
        BadFlow{"NothingFeedsAnInputNode", [](Json& f) { f["connections"][1]["to"] = "IN.in"; },
                "connections[1].to", "no input terminal 'in'"},
        BadFlow{"InputOutNotConnected", [](Json& f) { f["connections"].erase(0); }, "connections",
                "nothing is connected to IN.out"},
        BadFlow{"RepeatedConnection",
                [](Json& f) { f["connections"].push_back(f["connections"][0]); }, "connections[3]",
                "repeats an earlier connection"}),
    caseName);

// Positions count lines and columns from 1, and the message must be built from them without the
// parser library's text.
TEST(FlowFile, SyntaxErrorsCarryTheirPositionInOurWords) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"{\n  \"broker\": \"B\",\n  \"flow\" \"F\"\n}",
       "f.json: not JSON: syntax error at line 3, column 12 (at '\"')"},
      {"{\"broker\": \"B\",\n", "f.json: not JSON: the text ends at line 2, column 1"},
      {"{\"a\": \x01}", "f.json: not JSON: syntax error at line 1, column 7 (at byte 0x01)"},
      {"", "f.json: not JSON: the text ends at line 1, column 1"},
  };
  for (const Case& c : cases) {
    try {
      parseFlow(c.text, "f.json");
      // Unlike FAIL, this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const FlowFileError& e) {
      EXPECT_EQ(e.key(), "");
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      // Nothing of the parser library's own wording reaches the user.
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("json.exception")));
    }
  }
  // An array is valid JSON but not a flow, and it is refused with the same exception type as a
  // syntax error.
  EXPECT_THROW(parseFlow("[1, 2]"), FlowFileError);
}

// A file that cannot be opened surfaces as FlowFileError too, so a caller handles reading and
// parsing failures in one place.
TEST(FlowFile, AMissingFileIsReported) {
  try {
    loadFlowFile("/nonexistent/flow.json");
    FAIL() << "accepted";
  } catch (const FlowFileError& e) {
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/flow.json: cannot be read"));
  }
}

// Builds a tree in which folder a is empty, b holds libp.so, and flows holds its own libp.so and
// lib/libq.so. The two copies of libp.so show which folder won.
class PluginSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's tree.
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("plugin-search-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "flows" / "lib");
    std::filesystem::create_directories(root_ / "a");
    std::filesystem::create_directories(root_ / "b");
    touch(root_ / "b" / "libp.so");
    touch(root_ / "flows" / "libp.so");
    touch(root_ / "flows" / "lib" / "libq.so");
    // The file f.json is never created; only the folder in its path matters to the lookup.
    flow_.file = root_ / "flows" / "f.json";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The temporary stream is closed at the end of the statement, so the file is on disk before a
  // lookup. One character is enough because nothing here loads the library.
  static void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }
  // Replaces the whole plug-in list with this one name, which is why index 0 is passed and errors
  // speak of plugins[0].
  std::filesystem::path resolve(std::string name, const std::string& searchPath) {
    flow_.plugins = {std::move(name)};
    return resolvePluginPath(flow_, 0, searchPath);
  }

  std::filesystem::path root_;
  FlowDefinition flow_;
};

TEST_F(PluginSearch, BareNamesTryTheSearchPathInOrderThenTheFlowFolder) {
  // The doubled colon leaves an empty entry between a and b. The search has to get past both that
  // entry and the empty folder a, and must still prefer b to the flow's folder.
  const std::string path = (root_ / "a").string() + "::" + (root_ / "b").string();
  EXPECT_EQ(resolve("libp.so", path), root_ / "b" / "libp.so");
  EXPECT_EQ(resolve("libp.so", ""), root_ / "flows" / "libp.so");
}

TEST_F(PluginSearch, PathsAreRelativeToTheFlowFile) {
  // A name with a folder part is taken from the folder of the flow file, while an absolute path
  // comes back unchanged.
  EXPECT_EQ(resolve("lib/libq.so", (root_ / "b").string()), root_ / "flows" / "lib" / "libq.so");
  EXPECT_EQ(resolve((root_ / "b" / "libp.so").string(), ""), root_ / "b" / "libp.so");
}

TEST_F(PluginSearch, AMissingPluginNamesItsEntryAndWhereItLooked) {
  try {
    resolve("libr.so", (root_ / "a").string());
    FAIL() << "found";
  } catch (const FlowFileError& e) {
    EXPECT_EQ(e.key(), "plugins[0]");
    // The message must list the folders tried, both the one from the search path and the flow's
    // own.
    EXPECT_THAT(e.what(), HasSubstr((root_ / "a").string()));
    EXPECT_THAT(e.what(), HasSubstr((root_ / "flows").string()));
  }
  EXPECT_THROW(resolve("lib/libr.so", ""), FlowFileError);
}

}  // namespace
}  // namespace tamrisk::host
