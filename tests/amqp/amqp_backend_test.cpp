// The queuing calls on a queue manager bound to the private RabbitMQ test node.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "queue/amqp/amqp_binding.h"
#include "queue/amqp/amqp_link.h"
#include "testing/queue_test_support.h"
#include "tests/amqp/amqp_test_support.h"
#include "tests/amqp/cuttable_proxy.h"

namespace tamrisk::queue::testing {
namespace {

const std::string kQm = TAMRISK_QM;

class AmqpQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker().up()) << "the test node is not running (fixture amqp_node_start)";
    vhost = broker().newVhost(dir.path());
    auto named = [](const char* name) {
      QueueInfo q;
      q.name = name;
      return q;
    };
    QueueInfo input = named("I1.Q");
    input.backoutQueue = "BO.Q";
    input.backoutThreshold = 2;
    QueueInfo full = named("FULL.Q");
    full.maxDepth = 2;
    QueueInfo small = named("SMALL.Q");
    small.maxLength = 10;
    createBoundManager("QB", broker().url(vhost),
                       {input, named("OUT1.Q"), named("BO.Q"), full, small});
  }
  static const TestBroker& broker() { return testBroker(); }
  MQLONG depth(MQHCONN h, const char* queue) {
    MQHOBJ o = openQueue(h, queue, MQOO_INQUIRE);
    MQLONG selector = MQIA_CURRENT_Q_DEPTH, value = -1;
    Codes c;
    MQINQ(h, o, 1, &selector, 1, &value, 0, nullptr, &c.cc, &c.rc);
    EXPECT_EQ(c.rc, MQRC_NONE);
    MQCLOSE(h, &o, MQCO_NONE, &c.cc, &c.rc);
    return value;
  }
  // Binds `name` to QB's queues through two URLs: the one its connections try first goes through
  // `proxy` (so the test can hang or cut it), the other straight to the node.
  void bindFirstThroughProxy(const char* name, const CuttableProxy& proxy) {
    std::vector<std::string> urls{broker().url(vhost), broker().url(vhost)};
    urls[amqpFirstEndpoint(2)] = "amqp://" + broker().user() + ":" + broker().password +
                                 "@127.0.0.1:" + std::to_string(proxy.port()) + "/" + vhost;
    ASSERT_TRUE(writeAmqpBinding(name, urls).ok());
    std::filesystem::copy_file(amqpBindingBase("QB") + ".amqp-queues",
                               amqpBindingBase(name) + ".amqp-queues");
  }

  TempDataDir dir;
  std::string vhost;
};

TEST_F(AmqpQueue, EveryDescriptorFieldAndTheBodyComeBackIdentical) {
  ScopedConnection h("QB");
  ASSERT_NE(h.h, MQHC_UNUSABLE_HCONN);
  MQHOBJ out = openQueue(h, "OUT1.Q", MQOO_OUTPUT);
  MQHOBJ in = openQueue(h, "OUT1.Q", MQOO_INPUT_AS_Q_DEF);
  MQMD md = {MQMD_DEFAULT};
  md.Report = 0x1234;
  md.MsgType = MQMT_REQUEST;
  md.Expiry = 360000;
  md.Feedback = 77;
  md.Encoding = 0x222;
  md.CodedCharSetId = 1208;
  std::memcpy(md.Format, MQFMT_STRING, 8);
  md.Priority = 0;
  md.Persistence = MQPER_NOT_PERSISTENT;
  for (int i = 0; i < 24; ++i) md.MsgId[i] = static_cast<MQBYTE>(i == 3 ? 0 : 200 + i);
  for (int i = 0; i < 24; ++i) md.CorrelId[i] = static_cast<MQBYTE>(255 - i);
  padField(md.ReplyToQ, sizeof md.ReplyToQ, "REPLY.Q");
  padField(md.ReplyToQMgr, sizeof md.ReplyToQMgr, "OTHER_QM");
  for (int i = 0; i < 32; ++i) md.AccountingToken[i] = static_cast<MQBYTE>(i * 7);
  padField(md.ApplIdentityData, sizeof md.ApplIdentityData, "identity data");
  std::memcpy(md.ApplOriginData, "orig", 4);
  const std::string body("binary\0body\xff with a NUL", 24);
  MQPMO pmo = {MQPMO_DEFAULT};
  pmo.Options = MQPMO_NO_SYNCPOINT;
  Codes c;
  MQPUT(h, out, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);

  MQMD got = {MQMD_DEFAULT};
  std::string gotBody;
  ASSERT_EQ(getText(h, in, gotBody, MQGMO_NO_SYNCPOINT, 0, &got).rc, MQRC_NONE);
  EXPECT_EQ(gotBody, body);
  EXPECT_EQ(std::memcmp(&got, &md, sizeof md), 0) << "a field differs after the round trip";
  EXPECT_EQ(got.PutApplType, md.PutApplType);
  EXPECT_EQ(std::string(got.PutDate, 8), std::string(md.PutDate, 8));
  EXPECT_EQ(std::string(got.UserIdentifier, 12), std::string(md.UserIdentifier, 12));

  // A descriptor left at its defaults (which travel as no header at all) comes back the same.
  MQMD plain = {MQMD_DEFAULT};
  plain.Priority = 0;  // as the queue's (MQPUT leaves "as the queue's" in the caller's copy)
  plain.Persistence = MQPER_PERSISTENT;
  MQPUT(h, out, &plain, &pmo, 5, "plain", &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  got = MQMD{MQMD_DEFAULT};
  ASSERT_EQ(getText(h, in, gotBody, MQGMO_NO_SYNCPOINT, 0, &got).rc, MQRC_NONE);
  EXPECT_EQ(gotBody, "plain");
  EXPECT_EQ(std::memcmp(&got, &plain, sizeof plain), 0) << "a default field differs";
}

TEST_F(AmqpQueue, UnitOfWorkPublishesAtCommitAndReturnsGetsAtBackout) {
  ScopedConnection h("QB");
  MQHOBJ inPut = openQueue(h, "I1.Q", MQOO_OUTPUT);
  MQHOBJ in = openQueue(h, "I1.Q", MQOO_INPUT_AS_Q_DEF);
  MQHOBJ out = openQueue(h, "OUT1.Q", MQOO_OUTPUT);
  Codes c;

  // Puts under syncpoint reach the broker only at MQCMIT; MQBACK drops them.
  ASSERT_EQ(putText(h, inPut, "dropped", MQPMO_SYNCPOINT).rc, MQRC_NONE);
  EXPECT_EQ(depth(h, "I1.Q"), 0);
  MQBACK(h, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  ASSERT_EQ(putText(h, inPut, "kept", MQPMO_SYNCPOINT).rc, MQRC_NONE);
  MQCMIT(h, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  EXPECT_EQ(depth(h, "I1.Q"), 1);

  // A get under syncpoint that is backed out comes again, its backout count raised each time.
  for (MQLONG expected = 0; expected < 3; ++expected) {
    MQMD md = {MQMD_DEFAULT};
    std::string body;
    ASSERT_EQ(getText(h, in, body, MQGMO_SYNCPOINT, 120000, &md).rc, MQRC_NONE);
    EXPECT_EQ(body, "kept");
    EXPECT_EQ(md.BackoutCount, expected);
    MQBACK(h, &c.cc, &c.rc);
    ASSERT_EQ(c.rc, MQRC_NONE);
  }

  // The flow's unit: get the input, put the output, commit: the output is there, the input gone.
  std::string body;
  ASSERT_EQ(getText(h, in, body, MQGMO_SYNCPOINT | MQGMO_WAIT, 120000).rc, MQRC_NONE);
  ASSERT_EQ(putText(h, out, "stamped", MQPMO_SYNCPOINT).rc, MQRC_NONE);
  MQCMIT(h, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  EXPECT_EQ(depth(h, "OUT1.Q"), 1);
  EXPECT_EQ(getText(h, in, body, MQGMO_WAIT, 300).rc, MQRC_NO_MSG_AVAILABLE);
}

// A unit larger than the consumer's window of 16 unacknowledged messages: gets still receive
// every message (the window widens), in order, and the unit's end settles them all. After a
// backout they come again, though not necessarily in their order (the broker returns each
// consumer's messages on their own). Gets without a wait look at the queue itself while the
// consumers' deliveries arrive: neither may be taken for the other.
TEST_F(AmqpQueue, AUnitHoldsMoreMessagesThanTheConsumerWindow) {
  constexpr int kCount = 100;
  ScopedConnection h("QB");
  MQHOBJ inPut = openQueue(h, "I1.Q", MQOO_OUTPUT);
  MQHOBJ in = openQueue(h, "I1.Q", MQOO_INPUT_AS_Q_DEF);
  Codes c;
  std::vector<std::string> sent;
  for (int i = 0; i < kCount; ++i) sent.push_back(std::to_string(1000 + i));
  for (MQLONG waitMs : {120000, 0}) {
    SCOPED_TRACE("gets waiting " + std::to_string(waitMs) + " ms");
    for (const std::string& body : sent)
      ASSERT_EQ(putText(h, inPut, body, MQPMO_SYNCPOINT).rc, MQRC_NONE);
    MQCMIT(h, &c.cc, &c.rc);
    ASSERT_EQ(c.rc, MQRC_NONE);
    for (MQLONG backouts : {0, 1}) {
      std::vector<std::string> got;
      // A get without a wait may miss a message on its way to the consumer: it tries again.
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (got.size() < sent.size() && std::chrono::steady_clock::now() < until) {
        std::string body;
        MQMD md = {MQMD_DEFAULT};
        Codes g =
            getText(h, in, body, MQGMO_SYNCPOINT | (waitMs > 0 ? MQGMO_WAIT : 0), waitMs, &md);
        if (waitMs == 0 && g.rc == MQRC_NO_MSG_AVAILABLE) continue;
        ASSERT_EQ(g.rc, MQRC_NONE) << "message " << got.size() << ", " << backouts << " backout(s)";
        EXPECT_EQ(md.BackoutCount, backouts);
        got.push_back(body);
      }
      if (backouts == 0) {
        EXPECT_EQ(got, sent);
        MQBACK(h, &c.cc, &c.rc);
      } else {
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, sent);
        MQCMIT(h, &c.cc, &c.rc);
      }
      ASSERT_EQ(c.rc, MQRC_NONE);
    }
    std::string body;
    EXPECT_EQ(getText(h, in, body, MQGMO_WAIT, 300).rc, MQRC_NO_MSG_AVAILABLE);
  }
}

TEST_F(AmqpQueue, LimitsAnswerTheirReasonCodes) {
  ScopedConnection h("QB");
  MQHOBJ full = openQueue(h, "FULL.Q", MQOO_OUTPUT);
  EXPECT_EQ(putText(h, full, "1").rc, MQRC_NONE);
  EXPECT_EQ(putText(h, full, "2").rc, MQRC_NONE);
  EXPECT_EQ(putText(h, full, "3").rc, MQRC_Q_FULL);
  Codes c;
  ASSERT_EQ(putText(h, full, "4", MQPMO_SYNCPOINT).rc, MQRC_NONE);
  MQCMIT(h, &c.cc, &c.rc);
  EXPECT_EQ(c.rc, MQRC_Q_FULL) << "a unit's put to a full queue fails at commit";
  EXPECT_EQ(depth(h, "FULL.Q"), 2);

  MQHOBJ small = openQueue(h, "SMALL.Q", MQOO_OUTPUT);
  EXPECT_EQ(putText(h, small, "0123456789").rc, MQRC_NONE);
  EXPECT_EQ(putText(h, small, "0123456789A").rc, MQRC_MSG_TOO_BIG_FOR_Q);
}

TEST_F(AmqpQueue, WhatTheBrokerCannotDoIsRefusedAndLeavesTheMessage) {
  ScopedConnection h("QB");
  MQHOBJ put = openQueue(h, "OUT1.Q", MQOO_OUTPUT);
  MQHOBJ in = openQueue(h, "OUT1.Q", MQOO_INPUT_AS_Q_DEF | MQOO_BROWSE);
  MQMD first = {MQMD_DEFAULT};
  ASSERT_EQ(putText(h, put, "only", 0, &first).rc, MQRC_NONE);
  EXPECT_EQ(putText(h, put, "urgent", 0, nullptr, 5).rc, MQRC_FUNCTION_NOT_SUPPORTED);
  std::string body;
  MQMD byMsgId = {MQMD_DEFAULT};
  std::memcpy(byMsgId.MsgId, first.MsgId, sizeof first.MsgId);
  EXPECT_EQ(getText(h, in, body, 0, 0, &byMsgId).rc, MQRC_FUNCTION_NOT_SUPPORTED);
  MQMD byCorrelId = {MQMD_DEFAULT};
  byCorrelId.CorrelId[0] = 1;
  EXPECT_EQ(getText(h, in, body, 0, 0, &byCorrelId).rc, MQRC_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(getText(h, in, body, MQGMO_BROWSE_FIRST).rc, MQRC_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(depth(h, "OUT1.Q"), 1);
  ASSERT_EQ(getText(h, in, body).rc, MQRC_NONE);
  EXPECT_EQ(body, "only");
}

TEST_F(AmqpQueue, ATooSmallBufferLeavesTheMessageUnlessTruncationIsAccepted) {
  ScopedConnection h("QB");
  MQHOBJ put = openQueue(h, "OUT1.Q", MQOO_OUTPUT);
  MQHOBJ in = openQueue(h, "OUT1.Q", MQOO_INPUT_AS_Q_DEF);
  const std::string hundred(100, 'x');
  ASSERT_EQ(putText(h, put, hundred).rc, MQRC_NONE);
  ASSERT_EQ(putText(h, put, hundred + "y").rc, MQRC_NONE);
  std::string body;
  MQLONG length = 0;
  EXPECT_EQ(getText(h, in, body, 0, 0, nullptr, 10, &length).rc, MQRC_TRUNCATED_MSG_FAILED);
  EXPECT_EQ(length, 100);
  EXPECT_EQ(body, std::string(10, 'x'));
  ASSERT_EQ(getText(h, in, body).rc, MQRC_NONE);
  EXPECT_EQ(body, hundred);
  EXPECT_EQ(getText(h, in, body, MQGMO_ACCEPT_TRUNCATED_MSG, 0, nullptr, 10, &length).rc,
            MQRC_TRUNCATED_MSG_ACCEPTED);
  EXPECT_EQ(length, 101);
  EXPECT_EQ(getText(h, in, body, MQGMO_WAIT, 200).rc, MQRC_NO_MSG_AVAILABLE);
}

TEST_F(AmqpQueue, AWaitingGetReceivesAMessagePutMeanwhile) {
  ScopedConnection h("QB");
  MQHOBJ in = openQueue(h, "OUT1.Q", MQOO_INPUT_AS_Q_DEF);
  std::string body;
  EXPECT_EQ(getText(h, in, body).rc, MQRC_NO_MSG_AVAILABLE);
  std::thread putter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ScopedConnection other("QB");
    MQHOBJ put = openQueue(other, "OUT1.Q", MQOO_OUTPUT);
    EXPECT_EQ(putText(other, put, "late").rc, MQRC_NONE);
  });
  EXPECT_EQ(getText(h, in, body, MQGMO_WAIT, 120000).rc, MQRC_NONE);
  EXPECT_EQ(body, "late");
  putter.join();
}

TEST_F(AmqpQueue, ALostConnectionAnswersConnectionBrokenAndTheNextConnectTriesTheNextBroker) {
  CuttableProxy proxy(std::stoi(broker().port()));
  // Bound to the relay and the node itself, the relay where this process starts.
  std::string viaProxy = "amqp://" + broker().user() + ":" + broker().password +
                         "@127.0.0.1:" + std::to_string(proxy.port()) + "/" + vhost;
  std::vector<std::string> urls{broker().url(vhost), broker().url(vhost)};
  urls[amqpFirstEndpoint(2)] = viaProxy;
  ASSERT_TRUE(writeAmqpBinding("QP", urls).ok());
  std::filesystem::copy_file(amqpBindingBase("QB") + ".amqp-queues",
                             amqpBindingBase("QP") + ".amqp-queues");
  Codes c;
  {
    ScopedConnection h("QP");
    ASSERT_NE(h.h, MQHC_UNUSABLE_HCONN);
    MQHOBJ in = openQueue(h, "I1.Q", MQOO_INPUT_AS_Q_DEF);
    MQHOBJ put = openQueue(h, "I1.Q", MQOO_OUTPUT);
    ASSERT_EQ(putText(h, put, "in flight").rc, MQRC_NONE);
    std::string body;
    ASSERT_EQ(getText(h, in, body, MQGMO_SYNCPOINT | MQGMO_WAIT, 120000).rc, MQRC_NONE);
    proxy.cut();
    EXPECT_EQ(getText(h, in, body, MQGMO_SYNCPOINT | MQGMO_WAIT, 120000).rc,
              MQRC_CONNECTION_BROKEN);
    MQCMIT(h, &c.cc, &c.rc);
    EXPECT_EQ(c.rc, MQRC_CONNECTION_BROKEN);
    EXPECT_EQ(putText(h, put, "after").rc, MQRC_CONNECTION_BROKEN);
  }
  // The broker returned the unacknowledged get; the next connection starts at the other node.
  ScopedConnection again("QP");
  ASSERT_NE(again.h, MQHC_UNUSABLE_HCONN);
  MQHOBJ in = openQueue(again, "I1.Q", MQOO_INPUT_AS_Q_DEF);
  MQMD md = {MQMD_DEFAULT};
  std::string body;
  ASSERT_EQ(getText(again, in, body, MQGMO_WAIT, 120000, &md).rc, MQRC_NONE);
  EXPECT_EQ(body, "in flight");
  // Returned by a lost connection, not backed out: the backout count stays.
  EXPECT_EQ(md.BackoutCount, 0);
}

// A connection idle for longer than the broker tolerates silence (two heartbeats) stays usable:
// the link's own thread answers heartbeats between calls. A node that hangs (the relay stops
// passing bytes, the connection open) is noticed by the missing heartbeats: a get waiting a
// minute answers MQRC_CONNECTION_BROKEN long before, and the next connection uses the other URL.
TEST_F(AmqpQueue, AnIdleConnectionLastsAndAHungNodeIsNoticedWithoutWaitingForTheCall) {
  CuttableProxy proxy(std::stoi(broker().port()));
  ASSERT_NO_FATAL_FAILURE(bindFirstThroughProxy("QH", proxy));
  {
    ScopedConnection h("QH");
    ASSERT_NE(h.h, MQHC_UNUSABLE_HCONN);
    MQHOBJ put = openQueue(h, "OUT1.Q", MQOO_OUTPUT);
    MQHOBJ in = openQueue(h, "I1.Q", MQOO_INPUT_AS_Q_DEF);
    // The heartbeat is 3 s by default: the broker closes a connection silent for about 6-9 s.
    std::this_thread::sleep_for(std::chrono::seconds(4 * ((amqpCallTimeoutSeconds() + 1) / 2)));
    ASSERT_EQ(putText(h, put, "after a pause").rc, MQRC_NONE);

    proxy.freeze();
    std::string body;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(getText(h, in, body, MQGMO_WAIT, 60000).rc, MQRC_CONNECTION_BROKEN);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  }
  ScopedConnection again("QH");
  ASSERT_NE(again.h, MQHC_UNUSABLE_HCONN);
  EXPECT_EQ(depth(again, "OUT1.Q"), 1);
}

// A node that hangs while a commit publishes more than the sockets between hold: the send waits
// for room that never comes, and must end in a failure (a hang here is caught by the test's
// timeout), the next connection using the other URL.
TEST_F(AmqpQueue, ASendToAHungNodeFailsInsteadOfWaitingForRoom) {
  CuttableProxy proxy(std::stoi(broker().port()));
  ASSERT_NO_FATAL_FAILURE(bindFirstThroughProxy("QS", proxy));
  {
    ScopedConnection h("QS");
    ASSERT_NE(h.h, MQHC_UNUSABLE_HCONN);
    MQHOBJ put = openQueue(h, "OUT1.Q", MQOO_OUTPUT);
    // 4 MB each, 256 MB in all: far beyond what the kernel buffers of both relayed sockets take.
    const std::string big(4 * 1024 * 1024 - 1024, 'x');
    for (int i = 0; i < 64; ++i)
      ASSERT_EQ(putText(h, put, big, MQPMO_SYNCPOINT).rc, MQRC_NONE) << i;
    proxy.freeze();
    Codes c;
    MQCMIT(h, &c.cc, &c.rc);
    EXPECT_EQ(c.cc, MQCC_FAILED);
    EXPECT_NE(c.rc, MQRC_NONE);
  }
  ScopedConnection again("QS");
  ASSERT_NE(again.h, MQHC_UNUSABLE_HCONN);
  MQHOBJ put = openQueue(again, "OUT1.Q", MQOO_OUTPUT);
  EXPECT_EQ(putText(again, put, "on the other node").rc, MQRC_NONE);
}

// A backed-out message carries its count with it: it comes back last on its queue, with the count
// raised, and the backout threshold sees it; messages that were only prefetched by a connection
// that closed keep theirs.
TEST_F(AmqpQueue, TheBackoutCountCountsBackoutsNotRedeliveries) {
  {
    ScopedConnection h("QB");
    MQHOBJ put = openQueue(h, "I1.Q", MQOO_OUTPUT);
    for (const char* text : {"first", "second", "third"})
      ASSERT_EQ(putText(h, put, text).rc, MQRC_NONE);
  }
  for (int round = 0; round < 3; ++round) {  // connections that end holding prefetched messages
    ScopedConnection h("QB");
    MQHOBJ in = openQueue(h, "I1.Q", MQOO_INPUT_AS_Q_DEF);
    std::string body;
    ASSERT_EQ(getText(h, in, body, MQGMO_SYNCPOINT | MQGMO_WAIT, 5000).rc, MQRC_NONE);
  }
  ScopedConnection h("QB");
  MQHOBJ in = openQueue(h, "I1.Q", MQOO_INPUT_AS_Q_DEF);
  Codes c;
  MQMD md = {MQMD_DEFAULT};
  std::string body;
  ASSERT_EQ(getText(h, in, body, MQGMO_SYNCPOINT | MQGMO_WAIT, 5000, &md).rc, MQRC_NONE);
  EXPECT_EQ(body, "first");
  EXPECT_EQ(md.BackoutCount, 0);
  MQBACK(h, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  std::vector<std::pair<std::string, MQLONG>> seen;
  for (int i = 0; i < 3; ++i) {
    md = MQMD{MQMD_DEFAULT};
    ASSERT_EQ(getText(h, in, body, MQGMO_SYNCPOINT | MQGMO_WAIT, 5000, &md).rc, MQRC_NONE);
    seen.emplace_back(body, md.BackoutCount);
  }
  MQCMIT(h, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, MQLONG>>{
                      {"second", 0}, {"third", 0}, {"first", 1}}));
}

// tamrisk-qm on a bound manager, and what it keeps of the password.
TEST_F(AmqpQueue, AdminCommandsWorkAndThePasswordStaysInItsOwnFile) {
  const std::string& password = broker().password;
  auto qm = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kQm);
    return run(args, dir.path());
  };
  Finished f = qm({"create", "QC", "--amqp", broker().url(vhost)});
  ASSERT_EQ(f.status, 0) << f.err;
  std::string base = amqpBindingBase("QC");
  EXPECT_EQ(slurp(base + ".amqp").find(password), std::string::npos);
  EXPECT_EQ(slurp(base + ".amqp-password"), password);
  struct stat st {};
  ASSERT_EQ(::stat((base + ".amqp-password").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(qm({"create", "QC"}).status, 1) << "a bound manager exists already";
  ASSERT_EQ(qm({"define", "QC", "A.Q", "--max-depth", "7", "--backout-queue", "B.Q",
                "--backout-threshold", "4"})
                .status,
            0);
  EXPECT_EQ(qm({"define", "QC", "A.Q"}).status, 1);
  ASSERT_EQ(qm({"put", "QC", "A.Q", "one"}).status, 0);
  ASSERT_EQ(qm({"put", "QC", "A.Q", "two"}).status, 0);
  EXPECT_EQ(qm({"depth", "QC", "A.Q"}).out, "2\n");
  f = qm({"list", "QC"});
  EXPECT_NE(f.out.find("A.Q"), std::string::npos);
  EXPECT_NE(f.out.find("B.Q"), std::string::npos);
  EXPECT_EQ(f.out.find(password), std::string::npos);
  f = qm({"get", "QC", "A.Q"});
  EXPECT_EQ(f.out, "one");
  EXPECT_EQ(qm({"purge", "QC", "A.Q"}).out, "1 message(s) removed\n");
  f = qm({"browse", "QC", "A.Q"});
  EXPECT_EQ(f.status, 2);
  EXPECT_NE(f.err.find("browse is not available for queue manager 'QC'"), std::string::npos)
      << f.err;

  // A wrong password: refused, and not shown. The variable overrides the file.
  setenv(kAmqpPasswordVariable, "wrong-password", 1);
  f = qm({"list", "QC"});
  unsetenv(kAmqpPasswordVariable);
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.err.find("login refused"), std::string::npos) << f.err;
  EXPECT_EQ(f.err.find("wrong-password"), std::string::npos);
  EXPECT_EQ(f.err.find(password), std::string::npos);
  // A password file others may read is refused.
  ASSERT_EQ(::chmod((base + ".amqp-password").c_str(), 0644), 0);
  f = qm({"list", "QC"});
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.err.find("chmod 600"), std::string::npos) << f.err;
  ASSERT_EQ(::chmod((base + ".amqp-password").c_str(), 0600), 0);

  ASSERT_EQ(qm({"delete", "QC"}).status, 0);
  EXPECT_FALSE(isAmqpBound("QC"));
  EXPECT_EQ(qm({"list", "QC"}).status, 1);
}

// put --count and --lines commit a batch at a time: every message is confirmed before success,
// and a batch the broker refuses is reported with the count confirmed before it.
TEST_F(AmqpQueue, BulkPutsAreConfirmedABatchAtATimeAndAFailureSaysHowManyWere) {
  auto qm = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kQm);
    return run(args, dir.path());
  };
  Finished f = qm({"put", "QB", "OUT1.Q", "x", "--count", "250"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out.rfind("250 message(s) put to 'OUT1.Q'", 0), 0u) << f.out;
  EXPECT_EQ(qm({"depth", "QB", "OUT1.Q"}).out, "250\n");

  const std::string lines = dir.path() + "/lines.txt";
  {
    std::ofstream out(lines);
    for (int i = 0; i < 150; ++i) out << "line " << i << "\n";
  }
  f = qm({"put", "QB", "I1.Q", "--lines", lines});
  ASSERT_EQ(f.status, 0) << f.err;
  f = qm({"get", "QB", "I1.Q", "--all"});
  EXPECT_EQ(f.out, slurp(lines)) << "every line, in order";

  // A queue that takes 1500: batches of 100 until the broker refuses one; the depth passes the
  // limit by less than a batch.
  ASSERT_EQ(qm({"define", "QB", "LIM.Q", "--max-depth", "1500"}).status, 0);
  f = qm({"put", "QB", "LIM.Q", "x", "--count", "2500"});
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.err.find("the queue is full"), std::string::npos) << f.err;
  auto confirmed = f.err.find(
      " message(s) put and confirmed before them; the 100 of the failed "
      "batch were not all confirmed");
  ASSERT_NE(confirmed, std::string::npos) << f.err;
  const int before = std::stoi(f.err.substr(f.err.rfind('(', confirmed) + 1));
  EXPECT_EQ(before % 100, 0) << f.err;
  EXPECT_GE(before, 1400) << f.err;
  f = qm({"depth", "QB", "LIM.Q"});
  EXPECT_GE(std::stoi(f.out), before) << f.out;
  EXPECT_LT(std::stoi(f.out), 1600) << f.out;
  // A queue of max depth 2 takes one message a batch: exact, the failing line named.
  f = qm({"put", "QB", "FULL.Q", "--lines", lines});
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(
      f.err.find(
          "line 3: cannot put to 'FULL.Q' (2 message(s) put and confirmed before it; it was not)"),
      std::string::npos)
      << f.err;
  EXPECT_EQ(qm({"depth", "QB", "FULL.Q"}).out, "2\n");
}

// Lines written slowly to put --lines reach the queue as they come, not a batch later.
TEST_F(AmqpQueue, LinesFromAPipeAreCommittedBeforeTheInputWaits) {
  const std::string command = kQm + " put QB OUT1.Q --lines - >/dev/null";
  FILE* writer = ::popen(command.c_str(), "w");
  ASSERT_NE(writer, nullptr);
  ASSERT_GT(std::fputs("first\n", writer), 0);
  ASSERT_EQ(std::fflush(writer), 0);
  ScopedConnection h("QB");
  ASSERT_NE(h.h, MQHC_UNUSABLE_HCONN);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (depth(h, "OUT1.Q") < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(depth(h, "OUT1.Q"), 1) << "the first line is on the queue while the input is open";
  ASSERT_GT(std::fputs("second\n", writer), 0);
  EXPECT_EQ(statusOf(::pclose(writer)), 0);
  EXPECT_EQ(depth(h, "OUT1.Q"), 2);
}

}  // namespace
}  // namespace tamrisk::queue::testing
