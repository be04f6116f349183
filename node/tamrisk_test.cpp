// The node's own code linked in directly: the entry point's failure paths, node contexts with the
// message-flow registry, the deployed-node list and the broker identity cache, and the refusal of
// foreign node classes.
#include "node/tamrisk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "node/plugin.h"
#include "portability/unicode.h"
#include "runtime/runtime.h"

namespace tb = tamrisk::broker;

namespace {

// Keeps only the low byte of each 16-bit unit, so the result is right for ASCII text alone. Null
// and empty input both give "", so a comparison against "" cannot tell them apart.
std::string narrow(const CciChar* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += static_cast<char>(*s);
  return out;
}

// Contexts made through the recording classes below, newest last.
std::vector<nodeContext_t*> contexts;
// Spelled unit by unit because CciChar is a 16-bit type, with the closing 0 written out.
// FreshContextHoldsItsOwnNameAndDefaults also uses the array's address to show that a context does
// not point at it.
const CciChar kUuidCreateNode[] = {'U', 'u', 'i', 'd', 'C', 'r', 'e', 'a',
                                   't', 'e', 'N', 'o', 'd', 'e', 0};

// The node's functions under other class names: "RecordedNode" records each context it makes for
// a UuidCreateNode; "OtherNode" hands its own name to createNodeContext.
CciContext* recordingCreate(CciFactory* factory, CciChar*, CciNode* node) {
  // The class name the broker passes in is dropped and the real one put in its place; otherwise
  // createNodeContext would refuse "RecordedNode" with message 5.
  CciContext* context = createNodeContext(factory, const_cast<CciChar*>(kUuidCreateNode), node);
  // The pointer is only borrowed. The context is deleted together with its flow, after which the
  // entry dangles, so tests read an entry only while the flow that made it is in scope.
  contexts.push_back(static_cast<nodeContext_t*>(context));
  return context;
}
// Differs from foreignTable only in the create function; the other entries are the plug-in's own,
// so attributes, evaluation and deletion run the real code on recorded contexts.
CniNodeFunctionTable recordingTable = {0,
                                       {'N', 'V', 'F', 'T'},
                                       1,
                                       recordingCreate,
                                       deleteNodeContext,
                                       getAttributeName,
                                       setAttribute,
                                       getAttribute,
                                       evaluate,
                                       nullptr};
// With createNodeContext itself in the create slot, the name "OtherNode" arrives unchanged and
// triggers the refusal.
CniNodeFunctionTable foreignTable = {0,
                                     {'N', 'V', 'F', 'T'},
                                     1,
                                     createNodeContext,
                                     deleteNodeContext,
                                     getAttributeName,
                                     setAttribute,
                                     getAttribute,
                                     evaluate,
                                     nullptr};

// Copies the broker's last exception into strings of its own, so the result can still be checked
// after further broker calls. When the broker cannot supply the data, a default-constructed value
// comes back and the caller's expectations fail on it.
tb::ExceptionData pendingException() {
  CciExceptionData data{};
  int rc = 0;
  cciGetLastExceptionData(&rc, &data);
  tb::ExceptionData out;
  if (rc != 0) return out;
  out.type = data.type;
  out.catalogue = data.catalogue;
  out.function = data.function;
  out.messageNumber = data.messageNumber;
  out.text = data.traceText;
  for (int i = 0; i < data.insertCount; ++i) out.inserts.emplace_back(data.inserts[i]);
  return out;
}

// Sets two names only; the remaining fields keep whatever defaults Identity gives them.
tb::Identity identity(const std::string& broker, const std::string& flow) {
  tb::Identity id;
  id.broker = broker;
  id.flow = flow;
  return id;
}

// 200 characters of two bytes make 400 bytes, more than the 257 of brokerName, and an odd byte
// limit would fall in the middle of a character.
std::string longBroker() {
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\xc3\xa9";  // 200 two-byte characters
  return name;
}

class NodeContexts : public ::testing::Test {
 protected:
  // Runs once, before the first test of the fixture. The entry point comes first so that
  // tamriskMutex exists before any context is made.
  static void SetUpTestSuite() {
    tb::setLogStream(nullptr);
    ASSERT_NE(bipGetMessageflowNodeFactory(), nullptr);
    tb::defineNodeClass("TestFactory", "RecordedNode", &recordingTable);
    tb::defineNodeClass("TestFactory", "OtherNode", &foreignTable);
    // The first context of the process fills the identity cache, with names longer than its
    // fields.
    tb::Identity first = identity(longBroker(), "firstFlow");
    // 100 characters against the 49 bytes of queueManagerName, terminator included.
    first.queueManager = std::string(100, 'Q');
    tb::Flow flow(first);
    // The flow ends with this function, but the cached names are process-wide and stay for the
    // later tests.
    flow.addNode("RecordedNode", "FIRST");
  }
  void SetUp() override {
    // Drops pointers left by earlier flows, so that contexts[0] is the first node made by the
    // running test.
    contexts.clear();
    tb::clearLog();
  }
};

TEST_F(NodeContexts, IdentityCacheKeepsTheFirstNamesCutToTheirFields) {
  // Names unlike those of the first flow, so a cache that was filled again would show up in the
  // comparisons below.
  tb::Flow later(identity("LATER_BROKER", "laterFlow"));
  later.addNode("RecordedNode", "A");
  EXPECT_EQ(brokerInfoObtained, 1);
  // 149 characters reach the plug-in (the 300-byte buffer); 128 of them fit 256 bytes.
  std::string expected;
  // The field's 257 bytes leave 256 for text, and 256 / 2 = 128, so the cut falls between
  // characters.
  for (int i = 0; i < 128; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(std::string(brokerName), expected);
  EXPECT_EQ(std::string(queueManagerName), std::string(48, 'Q'));
  EXPECT_EQ(std::string(executionGroupName), "default");
}

TEST_F(NodeContexts, FreshContextHoldsItsOwnNameAndDefaults) {
  tb::Flow flow(identity("B", "freshFlow"));
  flow.addNode("RecordedNode", "UUID1");
  ASSERT_EQ(contexts.size(), 1u);
  nodeContext_t* context = contexts[0];
  EXPECT_EQ(context->nodeType, 1);
  // Compares addresses, not text: the context must hold a copy of its own.
  // ContextOfAnotherClassIsRefusedByEvaluate depends on this when it frees the name.
  EXPECT_NE(context->nodeName, kUuidCreateNode);
  EXPECT_EQ(narrow(context->nodeName), "UuidCreateNode");
  EXPECT_EQ(narrow(context->label), "UUID1");
  EXPECT_EQ(narrow(context->flowName), "freshFlow");
  ASSERT_NE(context->deployedNode, nullptr);
  EXPECT_EQ(context->deployedNode->copyValueTo, nullptr);
  EXPECT_EQ(context->deployedNode->includeSeparators, 0);
  // The stored 0 reads back through the attribute function as the text "false".
  EXPECT_EQ(flow.find("UUID1")->getAttribute("IncludeSeparators"), "false");
  EXPECT_NE(context->inputTerminals, nullptr);
  EXPECT_NE(context->outputTerminals, nullptr);
}

TEST_F(NodeContexts, FlowsShareRegistryEntriesAndNewFlowsGoFirst) {
  tb::Flow one(identity("B", "registryOne"));
  one.addNode("RecordedNode", "A");
  one.addNode("RecordedNode", "B");
  ASSERT_EQ(contexts.size(), 2u);
  // Pointer equality on purpose: nodes of one flow share a single name string, the one held by the
  // registry entry.
  EXPECT_EQ(contexts[0]->flowName, contexts[1]->flowName);
  messageFlow_t* firstEntry = messageFlowAnchor.next;
  EXPECT_EQ(firstEntry->name, contexts[0]->flowName);

  {
    tb::Flow two(identity("B", "registryTwo"));
    two.addNode("RecordedNode", "C");
    ASSERT_EQ(contexts.size(), 3u);
    EXPECT_EQ(messageFlowAnchor.next->name, contexts[2]->flowName);
    EXPECT_EQ(narrow(messageFlowAnchor.next->name), "registryTwo");
    // The anchor is a fixed head and new entries go directly behind it, giving anchor,
    // registryTwo, registryOne. The back link is checked as well, since both directions must
    // agree.
    EXPECT_EQ(messageFlowAnchor.next->next, firstEntry);
    EXPECT_EQ(firstEntry->prev, messageFlowAnchor.next);
  }
  // The flow's entry outlives its contexts.
  EXPECT_EQ(narrow(messageFlowAnchor.next->name), "registryTwo");
}

TEST_F(NodeContexts, DeployedNodeListAndCountFollowCreationAndDeletion) {
  // Counted from a baseline, so contexts alive elsewhere in the process do not affect the result.
  const int before = numUuidCreateNodes;
  tb::Flow kept(identity("B", "listFlow"));
  kept.addNode("RecordedNode", "A");
  kept.addNode("RecordedNode", "B");
  {
    // A second flow object with the same flow name; its node C is the newest and therefore sits
    // right behind the anchor when it is removed.
    tb::Flow dropped(identity("B", "listFlow"));
    dropped.addNode("RecordedNode", "C");
    EXPECT_EQ(numUuidCreateNodes, before + 3);
    EXPECT_EQ(tamriskAnchorP->next, contexts[2]->deployedNode);
  }
  EXPECT_EQ(numUuidCreateNodes, before + 2);
  // With C unlinked the chain is anchor, B, A. The checks follow it in both directions, because a
  // removal has to repair the next link of one neighbour and the prev link of the other.
  deployedNode_t* newest = tamriskAnchorP->next;
  EXPECT_EQ(newest, contexts[1]->deployedNode);
  EXPECT_EQ(newest->prev, tamriskAnchorP);
  EXPECT_EQ(newest->next, contexts[0]->deployedNode);
  EXPECT_EQ(newest->next->prev, newest);
}

TEST_F(NodeContexts, DeletionLogsWithTheLabelOrNull) {
  {
    // The inner scope ends the flow, and so deletes its context, before the bare one is made; this
    // fixes the order of the two log entries.
    tb::Flow flow(identity("B", "deleteFlow"));
    flow.addNode("RecordedNode", "UUID1");
  }
  // A node whose label the broker never set.
  nodeContext_t* bare = static_cast<nodeContext_t*>(
      createNodeContext(nullptr, const_cast<CciChar*>(kUuidCreateNode), nullptr));
  ASSERT_NE(bare, nullptr);
  // Made without a flow, this context has no owner to delete it, so the test does so itself.
  deleteNodeContext(bare);

  std::vector<tb::LogEntry> entries = tb::logEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].messageNumber, 9);
  EXPECT_EQ(entries[0].text, "Successfully deleted node context for UuidCreateNode (UUID1)");
  EXPECT_EQ(entries[1].text, "Successfully deleted node context for UuidCreateNode (null)");
  // The insert is the plain word "null"; the parentheses in the text belong to the message.
  EXPECT_EQ(entries[1].inserts[2], "null");
}

TEST_F(NodeContexts, ForeignClassIsRefusedWithMessage5AndLeavesNothing) {
  const int before = numUuidCreateNodes;
  tb::Flow flow(identity("B", "foreignFlow"));
  try {
    flow.addNode("OtherNode", "X");
    FAIL() << "accepted";
  } catch (const tb::BrokerException& e) {
    EXPECT_EQ(e.data().type, CCI_FATAL_EXCEPTION);
    EXPECT_EQ(e.data().catalogue, "TRKV2_tamrisk");
    EXPECT_EQ(e.data().messageNumber, 5);
    EXPECT_EQ(e.data().function, "createNodeContext()");
    EXPECT_EQ(e.data().text, "Unrecognised node ('OtherNode') passed to createContext()");
    // The class name is inserted with its quotes. brokerName is the cached name of the suite's
    // first flow, not the "B" used here.
    EXPECT_EQ(e.data().inserts, (std::vector<std::string>{brokerName, "'OtherNode'"}));
  }
  // A refused node must not remain in the count.
  EXPECT_EQ(numUuidCreateNodes, before);
}

TEST_F(NodeContexts, ContextOfAnotherClassIsRefusedByEvaluate) {
  tb::Flow flow(identity("B", "evalFlow"));
  tb::Node& node = flow.addNode("RecordedNode", "X");
  // A foreign name would be refused at creation, so it is swapped in afterwards. CciString
  // allocates with malloc, so the replacement can be released in the same way as the name freed
  // here.
  free(contexts[0]->nodeName);
  contexts[0]->nodeName = CciString("OtherNode");
  try {
    node.evaluate(tb::Message::parse("XML", std::string_view("<a/>")));
    FAIL() << "accepted";
  } catch (const tb::BrokerException& e) {
    EXPECT_EQ(e.data().messageNumber, 4);
    EXPECT_EQ(e.data().function, "evaluate");
    EXPECT_EQ(e.data().text, "Unrecognised node ('OtherNode') passed to evaluate()");
    EXPECT_EQ(e.data().inserts, (std::vector<std::string>{brokerName, "'OtherNode'"}));
  }
}

TEST(EntryPoint, FailuresOfTheBrokerReachTheCaller) {
  tb::setLogStream(nullptr);
  // The check for an empty log further down needs a log without entries from earlier tests.
  tb::clearLog();
  // The factory cannot be made and the broker has an exception pending: it is passed on as is.
  tb::armFault({"cniCreateNodeFactory", 1, 1, CCI_EXCEPTION});
  EXPECT_ANY_THROW(bipGetMessageflowNodeFactory());
  tb::disarmFaults();
  // Read after the fault is disarmed: the exception stays pending in the broker even though the
  // throw has been caught.
  tb::ExceptionData rethrown = pendingException();
  EXPECT_NE(rethrown.text.find("cniCreateNodeFactory"), std::string::npos) << rethrown.text;

  // No factory and no exception: null.
  tb::armFault({"cniCreateNodeFactory", 1, 1, CCI_FAILURE});
  EXPECT_EQ(bipGetMessageflowNodeFactory(), nullptr);
  tb::disarmFaults();

  // The class cannot be defined: message 2.
  tb::armFault({"cniDefineNodeClass", 1, 1, CCI_FAILURE});
  EXPECT_ANY_THROW(bipGetMessageflowNodeFactory());
  tb::disarmFaults();
  tb::ExceptionData refused = pendingException();
  EXPECT_EQ(refused.messageNumber, 2);
  EXPECT_EQ(refused.function, "bipGetMessageflowNodeFactory()");
  EXPECT_EQ(refused.text, "Tamrisk Plugin Factory failed to create UuidCreate node");
  // Comparing with brokerName itself, not a literal, holds whether or not an earlier test has
  // filled the cache.
  EXPECT_EQ(refused.inserts,
            (std::vector<std::string>{brokerName, "TamriskPlugInFactory", "UuidCreateNode"}));
  // The load message is logged only once the node class is defined, so none of the three failed
  // attempts leaves an entry.
  EXPECT_TRUE(tb::logEntries().empty());

  // A later successful load keeps the one mutex: threads may hold it.
  threadMutex_t mutex = tamriskMutex;
  ASSERT_NE(bipGetMessageflowNodeFactory(), nullptr);
  EXPECT_EQ(tamriskMutex, mutex);
  // The single entry is the load message of the one attempt that succeeded.
  EXPECT_EQ(tb::logEntries().size(), 1u);
}

}  // namespace
