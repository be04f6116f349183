// Propagation to a named output terminal: the log entries 6, 7 and 8, and broker exceptions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "node/tamrisk.h"
#include "testing/harness/harness.h"
#include "testing/utilities_test_support.h"
#include "trace/retcodes.h"
#include "utilities/message.h"

using namespace tamrisk::broker;
using namespace tamrisk::broker::harness;
using namespace tamrisk::utilities::test;

namespace {

// Drives propagateMessage() against a flow of one node and checks the return code, what reaches
// the capture and what the log holds. The fixture attaches a capture to "out" only, so "failure"
// exists without being attached, and it builds by hand the linked terminal list that context_
// hands to the function. A test builds a message, may arm a failure or an exception first, and
// then calls propagate(). Where an entry is expected, expectOneLogEntry() runs last and compares
// it field by field.
class PropagateTest : public ::testing::Test {
 protected:
  PropagateTest()
      : node_(h.flow().addBuiltinNode("N1", {"in"}, {"out", "failure"}, [](const Invocation&) {})),
        out_(h.capture(node_, "out")) {
    // expectOneLogEntry() expects this same text as the first insert of the entry.
    strcpy(brokerName, "TESTBROKER");
    // The node context as the node code keeps it: output terminals "out" and then "failure".
    failureEntry_.handle = node_.outputTerminal("failure");
    // sizeof a u"" literal counts bytes with the terminator: 8 units, so 16 bytes, for "failure".
    std::memcpy(failureEntry_.name, u"failure", sizeof u"failure");
    outEntry_.handle = node_.outputTerminal("out");
    std::memcpy(outEntry_.name, u"out", sizeof u"out");
    // failureEntry_.next stays null from its initialiser and so ends the list.
    outEntry_.next = &failureEntry_;
    context_.outputTerminals = &outEntry_;
  }

  // The environment comes from the same message as the body, so a test needs to build only one
  // message.
  int propagate(const std::u16string& terminal, const Message& m) {
    int rc = 0;
    return propagateMessage(&context_, U(terminal), m.handle(),
                            cniGetEnvironmentMessage(&rc, m.handle()), nullptr, TRUE);
  }

  void expectOneLogEntry(int number, const std::string& text, const std::string& insert) {
    const std::vector<LogEntry> log = h.log();
    // ASSERT leaves this helper, not the calling test, and keeps log[0] from being read when the
    // log is empty.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].type, CCI_LOG_ERROR);
    EXPECT_EQ(log[0].function, "propagateMessage()");
    EXPECT_EQ(log[0].catalogue, "TRKV2_tamrisk");
    EXPECT_EQ(log[0].messageNumber, number);
    EXPECT_EQ(log[0].text, text);
    EXPECT_EQ(log[0].inserts, (std::vector<std::string>{"TESTBROKER", insert}));
    EXPECT_NE(log[0].file.find("propagate.cpp"), std::string::npos) << log[0].file;
    EXPECT_GT(log[0].line, 0);
  }

  // Must stay declared before node_ and out_: members are initialised in declaration order, and
  // both references are obtained through h.
  Harness h;
  Node& node_;
  Capture& out_;
  terminalListEntry_t outEntry_{};
  terminalListEntry_t failureEntry_{};
  nodeContext_t context_{};
};

TEST_F(PropagateTest, AttachedTerminalReceivesTheMessage) {
  Message m = Harness::xml("<message>hello</message>");
  EXPECT_EQ(propagate(u"out", m), TT_SUCCESS);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].xml, "<message>hello</message>");
  EXPECT_TRUE(h.log().empty());
}

TEST_F(PropagateTest, UnknownTerminalLogsSixAndSendsNothing) {
  Message m = Harness::xml("<message/>");
  EXPECT_EQ(propagate(u"nosuch", m), TT_TERMINAL_DOES_NOT_EXIST);
  EXPECT_TRUE(out_.empty());
  expectOneLogEntry(6, "Requested terminal nosuch does not exist in message flow", "nosuch");
}

// The terminal is in the context's list, so the lookup succeeds and the missing attachment is what
// gets reported.
TEST_F(PropagateTest, UnattachedTerminalLogsSeven) {
  Message m = Harness::xml("<message/>");
  EXPECT_EQ(propagate(u"failure", m), TT_TERMINAL_NOT_ATTACHED);
  expectOneLogEntry(7, "Requested terminal failure is not attached in message flow", "failure");
}

// The caller sees success although nothing arrived; the injected code 3 shows up only in the log
// entry, in its text and as its second insert.
TEST_F(PropagateTest, BrokerFailureLogsEightAndCountsAsPropagated) {
  Message m = Harness::xml("<message/>");
  h.fail("cniPropagate", 1, 3);
  EXPECT_EQ(propagate(u"out", m), TT_SUCCESS);
  EXPECT_TRUE(out_.empty());
  expectOneLogEntry(8, "Failed to propagate message (rc=3)", "3");
}

TEST_F(PropagateTest, ExceptionDownstreamStaysPendingWithoutALogEntry) {
  Message m = Harness::xml("<message/>");
  ExceptionData raised;
  raised.text = "downstream failed";
  raised.messageNumber = 99;
  out_.raise(raised);
  // The exception does not leave the call: the return code announces it, and its data is then
  // fetched with cciGetLastExceptionData().
  EXPECT_EQ(propagate(u"out", m), TT_PROPAGATION_EXCEPTION);
  EXPECT_TRUE(h.log().empty());
  CciExceptionData pending{};
  int rc = 0;
  cciGetLastExceptionData(&rc, &pending);
  EXPECT_EQ(rc, CCI_SUCCESS);
  ASSERT_NE(pending.traceText, nullptr);
  EXPECT_STREQ(pending.traceText, "downstream failed");
}

TEST_F(PropagateTest, ExceptionFromTheAttachmentTestIsRethrown) {
  Message m = Harness::xml("<message/>");
  h.failWithException("cniIsTerminalAttached");
  // The runtime's own raise: it becomes a broker exception where it leaves the node.
  EXPECT_ANY_THROW(propagate(u"out", m));
  CciExceptionData pending{};
  int rc = 0;
  cciGetLastExceptionData(&rc, &pending);
  EXPECT_EQ(rc, CCI_SUCCESS);
  // Building a std::string from a null pointer is undefined, so the test has to stop here.
  ASSERT_NE(pending.traceText, nullptr);
  EXPECT_NE(std::string(pending.traceText).find("cniIsTerminalAttached"), std::string::npos);
  EXPECT_TRUE(out_.empty());
  EXPECT_TRUE(h.log().empty());
}

TEST_F(PropagateTest, OtherFailureOfTheAttachmentTestLogsEightWithoutPropagating) {
  Message m = Harness::xml("<message/>");
  h.fail("cniIsTerminalAttached", 1, CCI_FAILURE);
  // Same outcome as a failed cniPropagate: success for the caller, entry 8 with the code in the
  // log.
  EXPECT_EQ(propagate(u"out", m), TT_SUCCESS);
  EXPECT_TRUE(out_.empty());
  expectOneLogEntry(8, "Failed to propagate message (rc=1)", "1");
}

}  // namespace
