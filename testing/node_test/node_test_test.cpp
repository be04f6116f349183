// The node test helper as a node author uses it: a library loaded by path, a node compiled into
// the test and given by its entry point, every terminal recorded, log and exceptions per run.
#include "tamrisk/node_test.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nt = tamrisk::node_test;

namespace {

// A node compiled into the test: each message is logged and sent twice to "out", and "spare"
// says in the log whether something is attached to it.
const CciChar kTwiceClass[] = {'T', 'w', 'i', 'c', 'e', 0};
// twiceCreate fills both pointers and twiceEvaluate reads them, because the context carries no
// state. Every call of twiceCreate overwrites them, so they belong to the Twice node created last:
// finish with one node before creating the next.
CciTerminal* twiceOut = nullptr;
CciTerminal* twiceSpare = nullptr;

CciContext* twiceCreate(CciFactory*, CciChar*, CciNode* node) {
  const CciChar in[] = {'i', 'n', 0}, out[] = {'o', 'u', 't', 0},
                spare[] = {'s', 'p', 'a', 'r', 'e', 0};
  cniCreateInputTerminal(nullptr, node, in);
  twiceOut = cniCreateOutputTerminal(nullptr, node, out);
  twiceSpare = cniCreateOutputTerminal(nullptr, node, spare);
  // The address of a static int serves as the context: it is non-null and nothing has to be
  // released, so twiceDelete can stay empty. The functions below ignore it.
  static int context;
  return &context;
}
void twiceDelete(CciContext*) {}
// Accepts every name and value, so no attribute given to a Twice node is refused.
int twiceSet(CciContext*, CciChar*, CciChar*) { return 0; }
void twiceEvaluate(CciContext*, CciMessage* destinations, CciMessage* exceptions,
                   CciMessage* message) {
  int rc = CCI_SUCCESS;
  // Nothing is sent to "spare", so the log insert is what shows whether the terminal was attached.
  const char* spare = cniIsTerminalAttached(&rc, twiceSpare) ? "attached" : "unattached";
  // The closing nullptr ends the variable list of inserts. "twice" is the text and `spare` the
  // only insert, which is why the tests expect exactly one string.
  cciLog(nullptr, CCI_LOG_WARNING, __FILE__, __LINE__, "evaluate", kTwiceClass, 7, "twice", spare,
         nullptr);
  for (int i = 0; i < 2; ++i) cniPropagate(&rc, twiceOut, destinations, exceptions, message);
}
// The slots are positional. The two nullptr entries around twiceSet are those where EchoNode's
// table has getAttributeName and getAttribute: this node lists no attributes and returns none.
CniNodeFunctionTable twiceTable = {0,
                                   {'N', 'V', 'F', 'T'},
                                   CNI_FUNCTION_TABLE_VERSION,
                                   twiceCreate,
                                   twiceDelete,
                                   nullptr,
                                   twiceSet,
                                   nullptr,
                                   twiceEvaluate,
                                   nullptr};
CciFactory* twiceEntryPoint() {
  CciFactory* factory = cniCreateNodeFactory(nullptr, kTwiceClass);
  cniDefineNodeClass(nullptr, factory, kTwiceClass, &twiceTable);
  return factory;
}
CciFactory* noFactory() { return nullptr; }
// Has no return statement because cciThrowException leaves by an exception; load must turn that
// into a std::runtime_error carrying the text.
CciFactory* raisingEntryPoint() {
  cciThrowException(nullptr, CCI_FATAL_EXCEPTION, __FILE__, __LINE__, "entry", kTwiceClass, 1,
                    "cannot start", nullptr);
}

TEST(NodeTestHelper, RunsALoadedLibraryAndRecordsEveryTerminal) {
  nt::NodeTest test;
  EXPECT_EQ(test.load(ECHO_PLUGIN), std::vector<std::string>{"EchoNode"});
  nt::NodeOptions options;
  options.label = "E1";
  auto& node = test.node("EchoNode", {{"Mode", "copy"}}, options);
  EXPECT_EQ(node.label(), "E1");
  EXPECT_EQ(node.attribute("Mode"), "copy");
  EXPECT_EQ(node.attributeNames(), std::vector<std::string>{"Mode"});

  nt::Result xml = node.sendXml("<a><b>1</b></a>");
  ASSERT_EQ(xml.at("out").size(), 1u);
  // The stamp is the broker name, a slash and the label from the options, added as the last child
  // of the root tag, hence after <b>.
  EXPECT_EQ(xml.at("out")[0].xml, "<a><b>1</b><echoedBy>TAMRISK_BROKER/E1</echoedBy></a>");
  EXPECT_EQ(xml.at("out")[0].bytes, xml.at("out")[0].xml);
  EXPECT_TRUE(xml.at("failure").empty());
  EXPECT_FALSE(xml.exception);
  // An unknown terminal name throws instead of giving an empty list, so a misspelt name cannot
  // pass for "nothing was sent".
  EXPECT_THROW(xml.at("nonesuch"), std::out_of_range);

  // Bytes go in as a BLOB body and come out unchanged, NUL included; each result is its own run.
  nt::Result blob = node.sendBytes(std::string("x\0y", 3));
  // A BLOB body has no XML root tag to stamp, so the node takes its failure branch.
  EXPECT_TRUE(blob.at("out").empty());
  ASSERT_EQ(blob.at("failure").size(), 1u);
  // The length 3 is given on both sides: built from the literal alone, the string would end at the
  // NUL and hold just "x".
  EXPECT_EQ(blob.at("failure")[0].bytes, std::string("x\0y", 3));
  EXPECT_EQ(blob.at("failure")[0].xml, "");

  EXPECT_THROW(node.sendXml("<a>"), std::runtime_error);
}

TEST(NodeTestHelper, ReportsRaisedExceptionsAndRefusedAttributes) {
  nt::NodeTest test;
  test.load(ECHO_PLUGIN);
  // An exception raised in evaluate does not escape from sendXml; it comes back in the result.
  // Refusals while a node is being built are thrown, as shown below.
  nt::Result r = test.node("EchoNode", {{"Mode", "raise"}}).sendXml("<a/>");
  ASSERT_TRUE(r.exception);
  EXPECT_EQ(r.exception->type, CCI_RECOVERABLE_EXCEPTION);
  EXPECT_EQ(r.exception->catalogue, "ECHO");
  EXPECT_EQ(r.exception->messageNumber, 42);
  EXPECT_EQ(r.exception->text, "echo refused the message");
  // The insert is the node's label. No options were given here, so it is the helper's default,
  // "NODE".
  EXPECT_EQ(r.exception->inserts, std::vector<std::string>{"NODE"});
  EXPECT_TRUE(r.at("out").empty());

  nt::NodeOptions second;
  second.label = "E2";
  try {
    test.node("EchoNode", {{"Mode", "loud"}}, second);
    ADD_FAILURE() << "a refused attribute must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Mode must be copy or raise"), std::string::npos)
        << e.what();
  }
  EXPECT_THROW(test.node("NoSuchClass"), std::runtime_error);
  EXPECT_THROW(test.load("/nonexistent/libnode.so"), std::runtime_error);
  EXPECT_THROW(nt::NodeTest(), std::logic_error);  // one at a time
}

TEST(NodeTestHelper, TakesAnEntryPointAndKeepsTheLogPerRun) {
  nt::NodeTest test;
  EXPECT_EQ(test.load(twiceEntryPoint), std::vector<std::string>{"Twice"});
  EXPECT_THROW(test.load(noFactory), std::runtime_error);
  try {
    test.load(raisingEntryPoint);
    ADD_FAILURE() << "an entry point that raises must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot start"), std::string::npos) << e.what();
  }

  // The class from the first load is still usable after the two refused loads.
  auto& all = test.node("Twice");
  nt::Result r = all.sendXml("<m>1</m>");
  EXPECT_EQ(r.at("out").size(), 2u);
  EXPECT_TRUE(r.at("spare").empty());
  // One entry for two sent messages, since the node logs before its loop.
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0].type, CCI_LOG_WARNING);
  EXPECT_EQ(r.log[0].catalogue, "Twice");
  EXPECT_EQ(r.log[0].messageNumber, 7);
  EXPECT_EQ(r.log[0].inserts, std::vector<std::string>{"attached"});

  nt::NodeOptions options;
  options.label = "T2";
  options.unattached = {"spare"};
  nt::Result lone = test.node("Twice", {}, options).sendBytes("b");
  // An unattached terminal has no entry at all, unlike an attached one that received nothing. It
  // is counted here because at() would throw.
  EXPECT_EQ(lone.terminals.count("spare"), 0u);
  ASSERT_EQ(lone.log.size(), 1u);  // only this run's entry
  EXPECT_EQ(lone.log[0].inserts, std::vector<std::string>{"unattached"});
  EXPECT_EQ(test.log().size(), 2u);  // both runs
}

}  // namespace
