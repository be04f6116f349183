// Node classes, node instances and terminals, propagation, broker identity, log, exceptions and
// loading plug-in libraries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "runtime/runtime.h"
#include "tamrisk/plugin_api.h"
#include "testing/harness/harness.h"

namespace tb = tamrisk::broker;
using tb::harness::Harness;

namespace {

// Exercises the runtime from both sides: the C functions a plug-in calls and the C++ objects a
// host holds, such as flows, nodes and exceptions. Several tests share one node class made of the
// probe functions below, which the fixture defines before each test. A test stores a lambda in
// probeEvaluate and sends a message; the table's evaluate entry runs the lambda, which propagates,
// inspects the pending exception or throws. Results return through captured locals, through
// captures attached to terminals, or as an exception out of send. probeEvaluate and probeDeleted
// are globals shared by every probe node, so they must be reset between tests.
const CciChar* U(const char16_t* s) { return reinterpret_cast<const CciChar*>(s); }
// Zero-terminated UTF-16; the host side hands it back as the narrow string "TEST" in exception
// data and log entries.
const CciChar kCatalogue[] = {'T', 'E', 'S', 'T', 0};

// A node class defined in the test: its evaluate runs whatever the test sets.
struct Probe {
  CciNode* node;
  // Kept from creation because propagation and the attachment query take the terminal's handle,
  // not its name.
  CciTerminal* out;
  // A copy of the name, so that it can still be reported when the context is deleted.
  std::u16string className;
};
// The lambdas stored here capture locals of a test by reference, so one left over must not run
// after its test has ended.
std::function<void(Probe*, CciMessage*, CciMessage*, CciMessage*)> probeEvaluate;
// One entry per deleted context, in order of deletion: the trace a Probe leaves once it is freed.
std::vector<std::u16string> probeDeleted;

// The returned Probe is the context that the other table functions receive and cast back.
// Ownership goes with it: probeDelete frees it.
CciContext* probeCreate(CciFactory*, CciChar* name, CciNode* node) {
  auto* p = new Probe{node, nullptr, reinterpret_cast<char16_t*>(name)};
  cniCreateInputTerminal(nullptr, node, U(u"in"));
  p->out = cniCreateOutputTerminal(nullptr, node, U(u"out"));
  return p;
}
void probeDelete(CciContext* c) {
  // The name lives inside the Probe, so it has to be copied out before the delete.
  probeDeleted.push_back(static_cast<Probe*>(c)->className);
  delete static_cast<Probe*>(c);
}
// Gives three kinds of answer: 0 for an accepted value, a code for a name it does not know, and an
// exception for a known name with a bad value.
int probeSetAttribute(CciContext*, CciChar* name, CciChar* value) {
  std::u16string n(reinterpret_cast<char16_t*>(name)), v(reinterpret_cast<char16_t*>(value));
  if (n == u"label") return 0;
  if (n != u"limit") return CNI_ATTRIBUTE_NOT_FOUND;
  if (v == u"bad") {
    // The final nullptr ends the variable list of inserts, so "bad" is the single insert here.
    cciThrowException(nullptr, CCI_CONFIGURATION_EXCEPTION, "probe.cpp", 7, "setAttribute",
                      kCatalogue, 12, "limit must be a number", "bad", nullptr);
  }
  return 0;
}
void probeRun(CciContext* c, CciMessage* d, CciMessage* e, CciMessage* m) {
  // Calling an empty std::function would throw, so a probe with no behaviour set simply ends the
  // message's path.
  if (probeEvaluate) probeEvaluate(static_cast<Probe*>(c), d, e, m);
}
// Filled by position. The leading 0, the eye catcher and the version 1 are checked when the class
// is defined, as is the presence of evaluate; the entries left null here are accepted as absent.
CniNodeFunctionTable probeTable = {0,       {'N', 'V', 'F', 'T'}, 1,       probeCreate, probeDelete,
                                   nullptr, probeSetAttribute,    nullptr, probeRun,    nullptr};

// GoogleTest builds a new fixture, and so a new Harness, for each test, while the probe globals
// outlive it.
class Nodes : public ::testing::Test {
 protected:
  void SetUp() override {
    probeEvaluate = nullptr;
    // Contexts deleted while the previous fixture was torn down are recorded after that test's
    // body has ended, so the list is cleared at the start of a test.
    probeDeleted.clear();
    h.define("ProbeNode", &probeTable);
  }
  tb::Identity identity() {
    tb::Identity id;
    id.broker = "B\u00c9ROKER";  // beyond ASCII
    id.executionGroup = "EG1";
    id.flow = "flow.one";
    id.queueManager = "QM1";
    return id;
  }
  // Built before SetUp runs, which needs it to define the class; identity() reads no member, so it
  // may be called this early.
  Harness h{identity()};
};

TEST_F(Nodes, DefineNodeClassChecksTheFunctionTable) {
  CciFactory* factory = cniCreateNodeFactory(nullptr, U(u"F"));
  ASSERT_NE(factory, nullptr);
  CniNodeFunctionTable bad;
  // Each attempt starts from a new copy of the good table, so a refusal is due to that one change
  // alone.
  auto attempt = [&](void (*spoil)(CniNodeFunctionTable&)) {
    bad = probeTable;
    spoil(bad);
    int rc = -1;
    cniDefineNodeClass(&rc, factory, U(u"BadNode"), &bad);
    return rc;
  };
  // The unchanged copy has to pass, or the refusals that follow would prove nothing.
  EXPECT_EQ(attempt([](CniNodeFunctionTable&) {}), CCI_SUCCESS);
  EXPECT_EQ(attempt([](CniNodeFunctionTable& t) { t.reserved = 1; }), CCI_INVALID_ARGUMENT);
  EXPECT_EQ(attempt([](CniNodeFunctionTable& t) { t.eyeCatcher[3] = 'X'; }), CCI_INVALID_ARGUMENT);
  EXPECT_EQ(attempt([](CniNodeFunctionTable& t) { t.version = 2; }), CCI_INVALID_ARGUMENT);
  EXPECT_EQ(attempt([](CniNodeFunctionTable& t) { t.evaluate = nullptr; }), CCI_INVALID_ARGUMENT);
  // bad still holds the copy from the last attempt. The harness reports the refusal as an
  // exception where the C call sets a return code.
  bad.version = 2;
  EXPECT_THROW(h.define("AlsoBad", &bad), tb::Error);
  EXPECT_THROW(h.node("NoSuchClass", "x"), tb::Error);
}

TEST_F(Nodes, ContextsAreCreatedWithTheClassNameAndDeletedWithTheFlow) {
  {
    // The inner scope destroys the flow before the deletions are checked.
    tb::Flow flow;
    flow.addNode("ProbeNode", "one");
    flow.addNode("ProbeNode", "two");
    EXPECT_THROW(flow.addNode("ProbeNode", "two"), tb::Error);  // labels are unique in a flow
    EXPECT_TRUE(probeDeleted.empty());
  }
  EXPECT_EQ(probeDeleted, (std::vector<std::u16string>{u"ProbeNode", u"ProbeNode"}));
}

TEST_F(Nodes, BrokerInfoComesFromTheFlowAndIsCutToTheBuffers) {
  tb::Node& n = h.node("ProbeNode", "p");
  CciChar names[4][32];
  // Each entry holds a buffer, its size in bytes and a length that the call fills in.
  CniBrokerInfo info = {{names[0], sizeof names[0], 0},
                        {names[1], sizeof names[1], 0},
                        {names[2], sizeof names[2], 0},
                        {names[3], 6, 0}};  // room for 3 units: "QM1" without its terminator
  // Every unit now reads 0x7E7E, so a unit the call did not write can be recognised.
  std::memset(names, 0x7E, sizeof names);
  cniGetBrokerInfo(nullptr, n.handle(), &info);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(names[0])), u"B\u00c9ROKER");
  // Counts UTF-16 units without the terminator: the accented letter is one unit, though it takes
  // two bytes in UTF-8, which would make 8.
  EXPECT_EQ(info.brokerName.dataLength, 7);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(names[1])), u"EG1");
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(names[2])), u"flow.one");
  EXPECT_EQ(info.queueManagerName.dataLength, 3);
  // In a tight buffer the terminator is given up, not the last character.
  EXPECT_EQ(names[3][2], u'1');
  EXPECT_EQ(names[3][3], 0x7E7E);  // nothing past the 6 bytes offered
}

TEST_F(Nodes, RefusedAttributesCarryTheExceptionText) {
  tb::Node& n = h.node("ProbeNode", "p");
  n.setAttribute("limit", "5");
  try {
    n.setAttribute("limit", "bad");
    FAIL() << "accepted";
  } catch (const tb::BrokerException& e) {
    EXPECT_STREQ(e.what(), "limit must be a number");
    EXPECT_EQ(e.data().messageNumber, 12);
    EXPECT_EQ(e.data().catalogue, "TEST");
    EXPECT_EQ(e.data().inserts, std::vector<std::string>{"bad"});
  }
  EXPECT_THROW(n.setAttribute("unknown", "1"), tb::Error);  // answered CNI_ATTRIBUTE_NOT_FOUND
}

TEST_F(Nodes, PropagateRunsAttachedNodesAndIgnoresUnattachedTerminals) {
  tb::Node& first = h.node("ProbeNode", "first");
  // The capture is attached to the terminal, which is what makes the query below answer 1.
  tb::harness::Capture& out = h.capture(first, "out");
  int rcSeen = -1;
  probeEvaluate = [&](Probe* p, CciMessage* d, CciMessage* e, CciMessage* m) {
    EXPECT_EQ(cniIsTerminalAttached(nullptr, p->out), 1);
    cniPropagate(&rcSeen, p->out, d, e, m);
  };
  h.send(first, Harness::xml("<a>1</a>"));
  EXPECT_EQ(rcSeen, CCI_SUCCESS);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].xml, "<a>1</a>");

  tb::Node& lonely = h.node("ProbeNode", "lonely");
  int attached = -1;
  // Replaces the behaviour of the first node too, since all probes share it.
  probeEvaluate = [&](Probe* p, CciMessage* d, CciMessage* e, CciMessage* m) {
    attached = cniIsTerminalAttached(nullptr, p->out);
    cniPropagate(&rcSeen, p->out, d, e, m);
  };
  // Cleared so that the success of the first send cannot pass for this one.
  rcSeen = -1;
  h.send(lonely, Harness::xml("<a/>"));
  EXPECT_EQ(attached, 0);
  EXPECT_EQ(rcSeen, CCI_SUCCESS);
}

TEST_F(Nodes, AnExceptionDownstreamReturnsFromPropagateAsPendingAndCanBeRethrown) {
  tb::Node& first = h.node("ProbeNode", "first");
  tb::harness::Capture& out = h.capture(first, "out");
  tb::ExceptionData raised;
  raised.type = CCI_USER_EXCEPTION;
  raised.catalogue = "DOWN";
  raised.messageNumber = 77;
  raised.text = "downstream said no";
  raised.inserts = {"one", "two"};
  out.raise(raised);

  std::string seenText;
  int seenRc = -1, seenInserts = -1;
  // Propagation returns with a code instead of throwing, which gives the node a chance to read the
  // pending data. The rethrow then leaves the lambda, so the line after it runs only on failure.
  probeEvaluate = [&](Probe* p, CciMessage* d, CciMessage* e, CciMessage* m) {
    cniPropagate(&seenRc, p->out, d, e, m);
    CciExceptionData data = {};
    int rc = -1;
    cciGetLastExceptionData(&rc, &data);
    EXPECT_EQ(rc, CCI_SUCCESS);
    seenText = data.traceText;
    seenInserts = data.insertCount;
    EXPECT_STREQ(data.catalogue, "DOWN");
    EXPECT_STREQ(data.inserts[1], "two");
    cciRethrowLastException(nullptr);
    ADD_FAILURE() << "rethrow returned";
  };
  try {
    h.send(first, Harness::xml("<a/>"));
    FAIL() << "no exception reached the host";
  } catch (const tb::BrokerException& e) {
    EXPECT_EQ(e.data().messageNumber, 77);
    EXPECT_EQ(e.data().type, CCI_USER_EXCEPTION);
    EXPECT_STREQ(e.what(), "downstream said no");
  }
  EXPECT_EQ(seenRc, CCI_EXCEPTION);
  EXPECT_EQ(seenText, "downstream said no");
  EXPECT_EQ(seenInserts, 2);
  // The capture recorded the message even though it raised.
  EXPECT_EQ(out.size(), 1u);

  // Nothing stays pending for the thread once the host has it.
  int rc = -1;
  CciExceptionData data = {};
  cciGetLastExceptionData(&rc, &data);
  EXPECT_EQ(rc, CCI_FAILURE);
  cciRethrowLastException(&rc);  // returns when nothing is pending
  EXPECT_EQ(rc, CCI_FAILURE);
}

TEST_F(Nodes, ACppExceptionInsideANodeBecomesABrokerException) {
  tb::Node& first = h.node("ProbeNode", "first");
  // Throws a plain standard exception, not one of the broker's own, from a node with no output
  // terminal.
  tb::Node& thrower = h.flow().addBuiltinNode(
      "thrower", {"in"}, {}, [](const tb::Invocation&) { throw std::runtime_error("disk full"); });
  h.flow().connect(first, "out", thrower);
  int seenRc = -1;
  probeEvaluate = [&](Probe* p, CciMessage* d, CciMessage* e, CciMessage* m) {
    cniPropagate(&seenRc, p->out, d, e, m);
  };
  h.send(first, Harness::xml("<a/>"));  // the probe swallows the exception
  EXPECT_EQ(seenRc, CCI_EXCEPTION);

  // Here nothing stands between the throwing node and the host, so send itself must throw.
  probeEvaluate = [](Probe*, CciMessage*, CciMessage*, CciMessage*) {
    throw std::logic_error("plug-in bug");
  };
  try {
    h.send(first, Harness::xml("<a/>"));
    FAIL();
  } catch (const tb::BrokerException& e) {
    EXPECT_EQ(e.data().type, CCI_FATAL_EXCEPTION);
    EXPECT_NE(std::string(e.what()).find("plug-in bug"), std::string::npos);
  }
}

TEST_F(Nodes, LogEntriesAreKeptWithAllTheirPartsAndWrittenAsOneLine) {
  std::string path = ::testing::TempDir() + "broker_log_test.log";
  // A file left by an earlier run could add lines and upset the one-line check.
  std::remove(path.c_str());
  tb::setLogFile(path);
  int rc = -1;
  cciLog(&rc, CCI_LOG_ERROR, "unit.cpp", 42, "fn()", kCatalogue, 11, "line one\nline two",
         "insert1", "ins\u00e9rt2", nullptr);
  EXPECT_EQ(rc, CCI_SUCCESS);
  tb::setLogStream(nullptr);

  auto entries = h.log();
  ASSERT_EQ(entries.size(), 1u);
  const tb::LogEntry& e = entries[0];
  EXPECT_EQ(e.type, CCI_LOG_ERROR);
  EXPECT_EQ(e.file, "unit.cpp");
  EXPECT_EQ(e.line, 42);
  EXPECT_EQ(e.function, "fn()");
  EXPECT_EQ(e.catalogue, "TEST");
  EXPECT_EQ(e.messageNumber, 11);
  EXPECT_EQ(e.text, "line one\nline two");
  EXPECT_EQ(e.inserts, (std::vector<std::string>{"insert1", "ins\u00e9rt2"}));

  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  std::string written = content.str();
  ASSERT_FALSE(written.empty());
  // The first newline found must be the last character. The one inside the text is therefore
  // written as a backslash and an n, while the entry kept in memory holds it unchanged.
  EXPECT_EQ(written.find('\n'), written.size() - 1) << written;  // exactly one line
  EXPECT_NE(written.find("ERROR TEST:11 line one\\nline two ['insert1', 'ins\u00e9rt2'] (fn(), "
                         "unit.cpp:42)"),
            std::string::npos)
      << written;
  EXPECT_THROW(tb::setLogFile("/nonexistent-dir/x.log"), tb::Error);
}

TEST_F(Nodes, LoadsAPluginLibraryAndRunsItsNode) {
  std::vector<std::string> classes = h.load(TAMRISK_ECHO_PLUGIN);
  EXPECT_EQ(classes, std::vector<std::string>{"EchoNode"});
  EXPECT_EQ(h.load(TAMRISK_ECHO_PLUGIN), classes);  // a second load is a no-op

  tb::Node& echo = h.node("EchoNode", "E1", {{"Mode", "copy"}});
  EXPECT_EQ(echo.getAttribute("Mode"), "copy");
  EXPECT_EQ(echo.attributeNames(), std::vector<std::string>{"Mode"});
  tb::harness::Capture& out = h.capture(echo, "out");
  tb::harness::Capture& failure = h.capture(echo, "failure");
  h.send(echo, Harness::xml("<m><id>1</id></m>"));
  ASSERT_EQ(out.size(), 1u);
  // The added element joins the broker name and the node's label with a slash.
  EXPECT_EQ(out[0].xml, "<m><id>1</id><echoedBy>B\u00c9ROKER/E1</echoedBy></m>");
  // A body that is not XML leaves by the failure terminal and raises nothing.
  h.send(echo, Harness::blob("raw"));
  EXPECT_EQ(failure.size(), 1u);

  try {
    echo.setAttribute("Mode", "loud");
    FAIL();
  } catch (const tb::BrokerException& e) {
    EXPECT_STREQ(e.what(), "Mode must be copy or raise");
  }
  // The refused value above does not stop the node from taking a valid one.
  echo.setAttribute("Mode", "raise");
  try {
    h.send(echo, Harness::xml("<m/>"));
    FAIL();
  } catch (const tb::BrokerException& e) {
    EXPECT_EQ(e.data().catalogue, "ECHO");
    EXPECT_EQ(e.data().messageNumber, 42);
    EXPECT_EQ(e.data().inserts, std::vector<std::string>{"E1"});
  }
}

TEST_F(Nodes, LoadingReportsAMissingLibraryOrEntryPointClearly) {
  try {
    h.load("/nonexistent/libnothing.so");
    FAIL();
  } catch (const tb::Error& e) {
    EXPECT_EQ(e.code(), CCI_NOT_FOUND);
    EXPECT_NE(
        std::string(e.what()).find("cannot load plug-in library '/nonexistent/libnothing.so'"),
        std::string::npos)
        << e.what();
  }
  try {
    // This library can be opened but lacks the entry point. Both cases give the same code, so the
    // text is what tells them apart.
    h.load(TAMRISK_NO_ENTRY_PLUGIN);
    FAIL();
  } catch (const tb::Error& e) {
    EXPECT_EQ(e.code(), CCI_NOT_FOUND);
    EXPECT_NE(std::string(e.what()).find("does not export bipGetMessageflowNodeFactory"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
