// The harness: fault injection by function name and call number, captures that outlive the
// message, and many threads evaluating through one node at once.
#include "testing/harness/harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tamrisk/plugin_api.h"

namespace tb = tamrisk::broker;
using tb::harness::Harness;

namespace {

const CciChar* U(const char16_t* s) { return reinterpret_cast<const CciChar*>(s); }

TEST(FaultInjection, TheNthCallAnswersTheChosenCodeAndOthersWork) {
  Harness h;
  tb::Message m;
  CciMessageContext* context = cniGetMessageContext(nullptr, m.handle());
  h.fail("cniCreateMessage", 2, CCI_FAILURE);
  int rc = -1;
  // The first call falls short of nth = 2 and goes through to the real function.
  EXPECT_NE(cniCreateMessage(&rc, context), nullptr);
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(cniCreateMessage(&rc, context), nullptr);
  EXPECT_EQ(rc, CCI_FAILURE);
  EXPECT_NE(cniCreateMessage(&rc, context), nullptr);  // count 1: only the 2nd call
  // Calls that passed are counted along with the one that failed: 1 passed, 1 failed, 1 passed
  // gives 3.
  EXPECT_EQ(tb::faultCalls("cniCreateMessage"), 3);

  // count 0: every call from the nth on; other operations are untouched.
  h.fail("cniSetElementName", 1, CCI_INVALID_ARGUMENT, 0);
  for (int i = 0; i < 3; ++i) {
    cniSetElementName(&rc, m.root(), U(u"x"));
    EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
  }
  CciChar name[8];
  // The length counts the terminating zero: four letters plus one. That the old name is still
  // there shows that a faulted call has no effect besides its code.
  EXPECT_EQ(cniElementName(&rc, m.root(), name, sizeof name), 5);  // still "Root"
  h.clearFaults();
  cniSetElementName(&rc, m.root(), U(u"x"));
  EXPECT_EQ(rc, CCI_SUCCESS);
  // Calls are numbered from 1, so an nth of 0 is refused at arming time.
  EXPECT_THROW(h.fail("cniRootElement", 0, CCI_FAILURE), tb::Error);
}

TEST(FaultInjection, AnExceptionAnswerLeavesAPendingExceptionNamingTheCall) {
  Harness h;
  tb::Message m;
  h.failWithException("cniRootElement");
  int rc = -1;
  EXPECT_EQ(cniRootElement(&rc, m.handle()), nullptr);
  EXPECT_EQ(rc, CCI_EXCEPTION);
  CciExceptionData data = {};
  cciGetLastExceptionData(&rc, &data);
  ASSERT_EQ(rc, CCI_SUCCESS);
  EXPECT_STREQ(data.traceText, "injected exception in cniRootElement");
  // Reading the exception data above did not use it up: the exception is still pending and can be
  // rethrown.
  EXPECT_ANY_THROW(cciRethrowLastException(nullptr));
}

// A plug-in path: evaluate calls cniPropagate, which the test makes fail in several ways.
struct Forwarder {
  CciTerminal* out;
};
// Per thread because the concurrency test runs fwdEvaluate on eight threads at once. The other
// tests can read it after send, since evaluate runs on the calling thread.
thread_local int lastRc = -1;  // what this thread's last cniPropagate answered
CciContext* fwdCreate(CciFactory*, CciChar*, CciNode* node) {
  auto* f = new Forwarder{nullptr};
  cniCreateInputTerminal(nullptr, node, U(u"in"));
  f->out = cniCreateOutputTerminal(nullptr, node, U(u"out"));
  // The returned pointer is the node's context: fwdEvaluate gets it back on each message, and
  // fwdDelete frees it.
  return f;
}
void fwdDelete(CciContext* c) { delete static_cast<Forwarder*>(c); }
void fwdEvaluate(CciContext* c, CciMessage* d, CciMessage* e, CciMessage* m) {
  auto* f = static_cast<Forwarder*>(c);
  cniPropagate(&lastRc, f->out, d, e, m);
  // Only CCI_EXCEPTION leaves an exception to rethrow. With any other code the function returns
  // normally, so the sender sees no failure and lastRc is the only trace.
  if (lastRc == CCI_EXCEPTION) cciRethrowLastException(nullptr);
}
// Only the create, delete and evaluate slots are filled; the remaining function slots stay null.
CniNodeFunctionTable fwdTable = {
    0,       {'N', 'V', 'F', 'T'}, 1,      fwdCreate, fwdDelete, nullptr, nullptr,
    nullptr, fwdEvaluate,          nullptr};

TEST(FaultInjection, ReachesAPluginsFailurePaths) {
  Harness h;
  h.define("Forwarder", &fwdTable);
  tb::Node& node = h.node("Forwarder", "f");
  tb::harness::Capture& out = h.capture(node, "out");

  // A plain code, not CCI_EXCEPTION, so fwdEvaluate swallows it and send returns without throwing.
  h.fail("cniPropagate", 1, 3);
  h.send(node, Harness::xml("<a/>"));
  EXPECT_EQ(lastRc, 3);
  EXPECT_TRUE(out.empty());  // nothing was propagated

  // Counting starts afresh here, so the propagate call already made above does not use up nth = 1.
  h.failWithException("cniPropagate");
  // The injected answer makes fwdEvaluate rethrow the pending exception, which evaluate hands to
  // the caller as BrokerException.
  EXPECT_THROW(h.send(node, Harness::xml("<a/>")), tb::BrokerException);
  EXPECT_EQ(lastRc, CCI_EXCEPTION);
  EXPECT_TRUE(out.empty());

  h.send(node, Harness::xml("<a/>"));  // the rules have fired
  EXPECT_EQ(lastRc, CCI_SUCCESS);
  EXPECT_EQ(out.size(), 1u);
}

TEST(Capture, KeepsACopyThatOutlivesTheMessage) {
  Harness h;
  h.define("Forwarder", &fwdTable);
  tb::Node& node = h.node("Forwarder", "f");
  tb::harness::Capture& out = h.capture(node, "out");
  tb::Mqmd mqmd;
  // A non-zero byte, so the check below can tell the sent descriptor from a default one.
  mqmd.CorrelId[0] = 0x42;
  {
    // The inner block destroys the message before anything is checked, so the checks can only read
    // the capture's own copy.
    tb::Message m = Harness::xml("<doc><v>1</v></doc>", mqmd);
    h.send(node, m);
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].xml, "<doc><v>1</v></doc>");
  EXPECT_EQ(std::string(out[0].body.begin(), out[0].body.end()), "<doc><v>1</v></doc>");
  EXPECT_EQ(out[0].mqmd.CorrelId[0], 0x42);
  const tb::TreeNode* v = out[0].tree.find("XML.doc.v");
  ASSERT_NE(v, nullptr);
  // The text of an element sits in a child node of its own, not in the element's value.
  EXPECT_EQ(v->children.at(0).value, tb::Value::ofChar("1"));

  h.send(node, Harness::blob("bytes"));
  // Index 1, as captures accumulate in order of arrival until clear().
  EXPECT_EQ(out[1].xml, "");  // not an XML body
  EXPECT_EQ(std::string(out[1].body.begin(), out[1].body.end()), "bytes");
}

// Eight threads share one node and send distinct numbers. The downstream node raises for odd ones
// with the number in the text, so an exception that is lost, or that crosses to another thread,
// shows up as a wrong result.
TEST(Concurrency, ManyThreadsEvaluateThroughOneNodeWithTheirOwnExceptions) {
  Harness h;
  h.define("Forwarder", &fwdTable);
  tb::Node& node = h.node("Forwarder", "f");
  // Downstream, raise for odd ids: each thread must see its own exception text.
  tb::Node& judge = h.flow().addBuiltinNode("judge", {"in"}, {}, [](const tb::Invocation& call) {
    CciElement* body = cniLastChild(nullptr, cniRootElement(nullptr, call.message));
    // From the body element, the first step down reaches <id> and the second the text node inside
    // it, which holds the digits.
    CciElement* id = cniFirstChild(nullptr, cniFirstChild(nullptr, body));
    CciChar text[16];
    cniElementCharacterValue(nullptr, id, text, sizeof text);
    int n = 0;
    // Builds the number digit by digit: "3007" gives 3, 30, 300, 3007. The largest id sent is
    // 7199, so the text fits the buffer easily.
    for (CciChar* c = text; *c != 0; ++c) n = n * 10 + (*c - '0');
    if (n % 2 == 1) {
      tb::ExceptionData d;
      d.text = "odd " + std::to_string(n);
      tb::raiseException(d);
    }
  });
  h.flow().connect(node, "out", judge);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Ids never collide, since i stays below 1000: thread 3 at i = 7 sends 3007. Half of each
        // thread's ids are odd.
        int n = t * 1000 + i;
        tb::Message m = tb::Message::parse("XML", "<id>" + std::to_string(n) + "</id>");
        try {
          node.evaluate(m);
          // Getting here with an odd id means its exception never arrived.
          if (n % 2 == 1) ++wrong;
        } catch (const tb::BrokerException& e) {
          // An even id must not raise at all, and an odd one must carry its own number, not that
          // of another thread.
          if (n % 2 == 0 || e.data().text != "odd " + std::to_string(n)) ++wrong;
        }
      }
    });
  }
  // Joined before the count is read, and before the harness that owns the node goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
