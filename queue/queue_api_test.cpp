/*
 * Exercises the queuing calls and the administrative interface against a queue manager created
 * afresh for each fixture test. The fixture makes three queues, connects the test's own thread and
 * disconnects it at the end; a test that needs a second party connects from another thread,
 * because a second connect on the same thread returns the first handle. Tests put known bodies,
 * get or browse them back, and compare order, backout counts and reason codes. Others run units of
 * work side by side and pin down which messages a commit, backout, close or disconnect removes,
 * holds or gives back.
 */
#include "tamrisk/queue_api.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "queue/admin.h"
#include "queue/names.h"
#include "testing/queue_test_support.h"

namespace tamrisk::queue::testing {
namespace {

constexpr const char* kQm = "QM.TEST";

// Gets every message left on a queue: its body and backout count, in order.
using Drained = std::vector<std::pair<std::string, MQLONG>>;
// The descriptor is reset before each get because a get fills in the MsgId and CorrelId of what it
// returned, and the next get would then look for that same message. Any reason other than
// MQRC_NONE ends the loop.
Drained drainWithBackoutCounts(MQHCONN h, MQHOBJ o) {
  Drained left;
  std::string body;
  for (MQMD md = {MQMD_DEFAULT}; getText(h, o, body, 0, 0, &md).rc == MQRC_NONE;
       md = MQMD{MQMD_DEFAULT}) {
    left.emplace_back(body, md.BackoutCount);
  }
  return left;
}

// The dir member is constructed before SetUp runs and destroyed after TearDown, so it is there
// from the creation of the manager until after the disconnect.
class QueueApi : public ::testing::Test {
 protected:
  // SMALL.Q takes two messages of at most ten bytes, so tests can reach both limits with a few
  // short puts. The threshold of 3 and the name IN.BACKOUT are read back by the MQINQ test. A
  // failed connect is a fatal assertion here, so the test body does not run.
  void SetUp() override {
    QueueInfo small;
    small.name = "SMALL.Q";
    small.maxDepth = 2;
    small.maxLength = 10;
    QueueInfo in;
    in.name = "IN.Q";
    in.backoutQueue = "IN.BACKOUT";
    in.backoutThreshold = 3;
    QueueInfo out;
    out.name = "OUT.Q";
    createManagerWithQueues(kQm, {in, small, out});
    hconn = connect(kQm, &codes);
    ASSERT_EQ(codes.rc, MQRC_NONE);
  }
  // Skips the disconnect when a test has already ended the connection. MQDISC resets the variable
  // it is given, so a test that disconnects through a copy of the handle must reset hconn itself.
  void TearDown() override {
    if (hconn != MQHC_UNUSABLE_HCONN) {
      Codes c;
      MQDISC(&hconn, &c.cc, &c.rc);
    }
  }
  // A failed open is recorded but does not stop the test, since a fatal assertion cannot be used
  // in a function that returns a value. The calls that follow then run with whatever handle came
  // back.
  MQHOBJ open(const char* queue, MQLONG options = MQOO_INPUT_AS_Q_DEF | MQOO_OUTPUT) {
    Codes c;
    MQHOBJ o = openQueue(hconn, queue, options, &c);
    EXPECT_EQ(c.rc, MQRC_NONE) << queue;
    return o;
  }
  // Connects from another thread, which is a separate connection.
  MQHCONN otherConnection() {
    // The join makes the write to this variable visible before it is returned. The handle goes on
    // being used from the calling thread after the connecting thread has ended, and the test must
    // disconnect it, as TearDown handles hconn alone.
    MQHCONN other = MQHC_UNUSABLE_HCONN;
    std::thread([&] { other = connect(kQm); }).join();
    return other;
  }

  TempDataDir dir;
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  Codes codes;
};

// The defaults are checked as literal values, because programs initialise their structures from
// these macros and other tests build on them. The priority of -1, for instance, is what a put
// without a given priority sends.
TEST(QueueApiDefaults, StructuresStartWithThePublishedDefaults) {
  MQOD od = {MQOD_DEFAULT};
  EXPECT_EQ(std::string(od.StrucId, 4), "OD  ");
  EXPECT_EQ(od.Version, 1);
  EXPECT_EQ(od.ObjectType, MQOT_Q);
  EXPECT_STREQ(od.DynamicQName, "AMQ.*");
  EXPECT_EQ(od.ObjectName[0], '\0');

  MQMD md = {MQMD_DEFAULT};
  EXPECT_EQ(std::string(md.StrucId, 4), "MD  ");
  EXPECT_EQ(md.Version, 1);
  EXPECT_EQ(md.MsgType, 8);
  EXPECT_EQ(std::string(md.Format, 8), "        ");
  EXPECT_EQ(md.Encoding, 546);
  EXPECT_EQ(md.CodedCharSetId, 0);
  EXPECT_EQ(md.Persistence, 2);
  EXPECT_EQ(md.Priority, -1);
  EXPECT_EQ(md.Expiry, -1);
  EXPECT_EQ(md.BackoutCount, 0);
  EXPECT_EQ(md.ReplyToQ[0], '\0');
  // Zero ids are what lets a get with a fresh descriptor take the first message, whatever its ids
  // are.
  const MQBYTE zeros[24] = {};
  EXPECT_EQ(std::memcmp(md.MsgId, zeros, 24), 0);
  EXPECT_EQ(std::memcmp(md.CorrelId, zeros, 24), 0);

  MQPMO pmo = {MQPMO_DEFAULT};
  EXPECT_EQ(std::string(pmo.StrucId, 4), "PMO ");
  EXPECT_EQ(pmo.Version, 1);
  EXPECT_EQ(pmo.Options, 0);

  MQGMO gmo = {MQGMO_DEFAULT};
  EXPECT_EQ(std::string(gmo.StrucId, 4), "GMO ");
  EXPECT_EQ(gmo.Version, 1);
  EXPECT_EQ(gmo.Options, MQGMO_NO_WAIT);
  EXPECT_EQ(gmo.WaitInterval, 0);
}

TEST_F(QueueApi, ConnectReportsUnknownAndInvalidManagers) {
  struct Case {
    const char* name;
    MQLONG reason;
  } cases[] = {
      {"NO.SUCH.QM", MQRC_Q_MGR_NAME_ERROR},
      {"bad name", MQRC_Q_MGR_NAME_ERROR},
      {"../QM.TEST", MQRC_Q_MGR_NAME_ERROR},
      {"", MQRC_Q_MGR_NAME_ERROR},
  };
  // Removed so that the results do not depend on the environment the tests are run in.
  unsetenv("TAMRISK_DEFAULT_QMGR");
  // Each thread is joined before the next case starts, so the references it captures stay valid
  // and the failures are reported in table order.
  for (const Case& c : cases) {
    std::thread([&] {  // a thread of its own: this one is already connected
      Codes got;
      MQHCONN h = connect(c.name, &got);
      EXPECT_EQ(got.cc, MQCC_FAILED) << c.name;
      EXPECT_EQ(got.rc, c.reason) << c.name;
      EXPECT_EQ(h, MQHC_UNUSABLE_HCONN) << c.name;
    })
        .join();
  }
}

TEST_F(QueueApi, AFailedConnectKeepsWhyForItsThreadUntilTheNextConnect) {
  std::unique_ptr<Connection> none;
  // Connecting directly gives the expected sentence, which the thread below compares with what
  // connectFailureText keeps after the same failure through the queuing call.
  Status direct = connectLocal("NO.SUCH.QM", none);
  EXPECT_EQ(direct.code(), Status::Code::failed);
  EXPECT_EQ(direct.reason(), MQRC_Q_MGR_NAME_ERROR);
  EXPECT_EQ(direct.text(), "queue manager 'NO.SUCH.QM' does not exist");
  EXPECT_EQ(none, nullptr);

  std::thread([&] {  // a thread of its own: this one is already connected
    Codes failed;
    connect("NO.SUCH.QM", &failed);
    EXPECT_EQ(failed.rc, MQRC_Q_MGR_NAME_ERROR);
    EXPECT_EQ(connectFailureText(), direct.text());
    // Another thread's calls leave it alone.
    std::thread([] { EXPECT_EQ(connectFailureText(), ""); }).join();
    // Refused before any backend is asked: nothing stale is left.
    connect("bad name", &failed);
    EXPECT_EQ(failed.rc, MQRC_Q_MGR_NAME_ERROR);
    EXPECT_EQ(connectFailureText(), "");
    // Fails once more so that there is a text for the successful connect to clear; after the
    // refused name above it was already empty.
    connect("NO.SUCH.QM", &failed);
    Codes ok;
    MQHCONN h = connect(kQm, &ok);
    EXPECT_EQ(ok.rc, MQRC_NONE);
    EXPECT_EQ(connectFailureText(), "");
    MQDISC(&h, &ok.cc, &ok.rc);
  })
      .join();
}

// The calls are made while the table is being built, in row order, and the loop afterwards only
// compares the stored results. They share n and queues as output arguments, whose contents are not
// checked.
TEST_F(QueueApi, AdminFailuresCarryTheReasonTheQueuingCallsWouldGive) {
  std::unique_ptr<Admin> admin = adminOf(kQm);
  std::unique_ptr<Admin> missing = adminOf("NO.SUCH.QM");
  std::int64_t n = 0;
  std::vector<QueueInfo> queues;
  QueueInfo tooDeep;
  tooDeep.name = "DEEP.Q";
  // One below the smallest depth accepted, so the define fails on the setting and not on the
  // queue's name.
  tooDeep.maxDepth = 0;
  struct Case {
    const char* what;
    Status got;
    Status::Code code;
    MQLONG reason;
    const char* text;
  } cases[] = {
      {"purge", admin->purgeQueue("NO.SUCH.Q", n), Status::Code::failed, MQRC_UNKNOWN_OBJECT_NAME,
       "queue 'NO.SUCH.Q' does not exist on queue manager 'QM.TEST'"},
      {"delete-queue", admin->deleteQueue("NO.SUCH.Q", false, n), Status::Code::failed,
       MQRC_UNKNOWN_OBJECT_NAME, "queue 'NO.SUCH.Q' does not exist on queue manager 'QM.TEST'"},
      {"list of a missing manager", missing->listQueues(queues), Status::Code::failed,
       MQRC_Q_MGR_NAME_ERROR, "queue manager 'NO.SUCH.QM' does not exist"},
      // A setting no queuing call checks: no reason, only the sentence.
      {"define", admin->defineQueue(tooDeep), Status::Code::failed, MQRC_NONE,
       "max depth must be between 1 and 999999999"},
      {"depth", admin->queueDepth("IN.Q", n), Status::Code::notSupported, MQRC_NONE,
       "the embedded store's depth is read through the queuing calls"},
      {"purge", admin->purgeQueue("IN.Q", n), Status::Code::ok, MQRC_NONE, ""},
  };
  // The ok flag is compared as well as the code, so that the two cannot drift apart.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.code(), c.code) << c.what;
    EXPECT_EQ(c.got.ok(), c.code == Status::Code::ok) << c.what;
    EXPECT_EQ(c.got.reason(), c.reason) << c.what;
    EXPECT_EQ(c.got.text(), c.text) << c.what;
  }
}

// The second connect counts as a warning and hands back a usable handle, whereas asking for a
// different manager on the same thread is refused.
TEST_F(QueueApi, SecondConnectOnAThreadWarnsAndReturnsTheSameHandle) {
  Codes again;
  EXPECT_EQ(connect(kQm, &again), hconn);
  EXPECT_EQ(again.cc, MQCC_WARNING);
  EXPECT_EQ(again.rc, MQRC_ALREADY_CONNECTED);

  // The other manager must exist, so that the refusal below can be put down to the present
  // connection and not to an unknown name.
  ASSERT_TRUE(embeddedAdmin("QM.OTHER")->create({}).ok());
  Codes other;
  connect("QM.OTHER", &other);
  EXPECT_EQ(other.rc, MQRC_ANOTHER_Q_MGR_CONNECTED);
}

// Handles are tried both as numbers that were not handed out and as values that were good until a
// close or disconnect. Each must be refused by the reason for its own kind.
TEST_F(QueueApi, StaleAndUnknownHandlesAreRefused) {
  MQHOBJ o = open("IN.Q");
  EXPECT_EQ(putText(hconn + 1000, o, "x").rc, MQRC_HCONN_ERROR);
  EXPECT_EQ(putText(hconn, o + 1000, "x").rc, MQRC_HOBJ_ERROR);

  // MQCLOSE overwrites the variable it is given, so a copy is closed and o keeps the old number
  // for the put that must fail.
  MQHOBJ closed = o;
  Codes c;
  MQCLOSE(hconn, &closed, MQCO_NONE, &c.cc, &c.rc);
  EXPECT_EQ(c.rc, MQRC_NONE);
  EXPECT_EQ(closed, MQHO_UNUSABLE_HOBJ);
  EXPECT_EQ(putText(hconn, o, "x").rc, MQRC_HOBJ_ERROR);

  // The same device as with the closed queue: gone is reset by the disconnect, while hconn still
  // holds the stale value for MQCMIT.
  MQHCONN gone = hconn;
  MQDISC(&gone, &c.cc, &c.rc);
  EXPECT_EQ(c.rc, MQRC_NONE);
  EXPECT_EQ(gone, MQHC_UNUSABLE_HCONN);
  MQCMIT(hconn, &c.cc, &c.rc);
  EXPECT_EQ(c.cc, MQCC_FAILED);
  EXPECT_EQ(c.rc, MQRC_HCONN_ERROR);
  // Stops TearDown from disconnecting a handle that has already ended.
  hconn = MQHC_UNUSABLE_HCONN;
}

// Every row starts from a valid descriptor for IN.Q and spoils one thing, either a field through
// edit or the options, so the reason can have no other cause.
TEST_F(QueueApi, OpenReportsEachKindOfError) {
  struct Case {
    const char* what;
    void (*edit)(MQOD&);
    MQLONG options;
    MQLONG reason;
  } cases[] = {
      {"unknown queue", [](MQOD& od) { std::strcpy(od.ObjectName, "NO.SUCH.Q"); }, MQOO_OUTPUT,
       MQRC_UNKNOWN_OBJECT_NAME},
      {"invalid name", [](MQOD& od) { std::strcpy(od.ObjectName, "IN Q"); }, MQOO_OUTPUT,
       MQRC_UNKNOWN_OBJECT_NAME},
      {"empty name", [](MQOD& od) { od.ObjectName[0] = '\0'; }, MQOO_OUTPUT,
       MQRC_UNKNOWN_OBJECT_NAME},
      {"bad descriptor", [](MQOD& od) { od.StrucId[0] = 'X'; }, MQOO_OUTPUT, MQRC_OD_ERROR},
      {"bad object type", [](MQOD& od) { od.ObjectType = 99; }, MQOO_OUTPUT,
       MQRC_OBJECT_TYPE_ERROR},
      {"remote manager", [](MQOD& od) { std::strcpy(od.ObjectQMgrName, "ELSEWHERE"); }, MQOO_OUTPUT,
       MQRC_UNKNOWN_OBJECT_Q_MGR},
      {"no access option", [](MQOD&) {}, MQOO_FAIL_IF_QUIESCING, MQRC_OPTIONS_ERROR},
      {"two input options", [](MQOD&) {}, MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED,
       MQRC_OPTIONS_ERROR},
      {"unknown option bit", [](MQOD&) {}, MQOO_OUTPUT | 0x40000000, MQRC_OPTIONS_ERROR},
  };
  for (const Case& c : cases) {
    MQOD od = {MQOD_DEFAULT};
    std::strcpy(od.ObjectName, "IN.Q");
    c.edit(od);
    // Starts as the unusable value, so a refused open leaves no stray handle number behind.
    MQHOBJ o = MQHO_UNUSABLE_HOBJ;
    Codes got;
    MQOPEN(hconn, &od, c.options, &o, &got.cc, &got.rc);
    EXPECT_EQ(got.cc, MQCC_FAILED) << c.what;
    EXPECT_EQ(got.rc, c.reason) << c.what;
  }
  // Blank padding is as good as a NUL terminator.
  MQOD od = {MQOD_DEFAULT};
  // The whole field is overwritten, and memcpy then writes four characters without a terminator,
  // so the name ends at a blank and the field contains no NUL at all.
  std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
  std::memcpy(od.ObjectName, "IN.Q", 4);
  MQHOBJ o;
  Codes got;
  MQOPEN(hconn, &od, MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING, &o, &got.cc, &got.rc);
  EXPECT_EQ(got.rc, MQRC_NONE);
}

// Follows one message through a put and a get. The put must complete the caller's own descriptor,
// and the get must return those same values to a descriptor that started from the defaults.
TEST_F(QueueApi, PutFillsTheDescriptorAndGetReturnsIt) {
  MQHOBJ o = open("IN.Q");
  MQMD md = {MQMD_DEFAULT};
  // The text is exactly 24 characters, so it fills the id and its terminator is not copied.
  std::memcpy(md.CorrelId, "correlation-id-24-bytes!", 24);
  md.Priority = 4;
  MQPMO pmo = {MQPMO_DEFAULT};
  Codes c;
  MQPUT(hconn, o, &md, &pmo, 5, "hello", &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  const MQBYTE zeros[24] = {};
  EXPECT_NE(std::memcmp(md.MsgId, zeros, 24), 0) << "MsgId generated";
  EXPECT_NE(md.PutDate[0], '\0');
  EXPECT_NE(md.PutTime[0], '\0');
  EXPECT_EQ(fieldText(md.PutApplName, 28), program_invocation_short_name);
  EXPECT_EQ(fieldText(pmo.ResolvedQName, 48), "IN.Q");

  MQMD got = {MQMD_DEFAULT};
  std::string body;
  ASSERT_EQ(getText(hconn, o, body, 0, 0, &got).rc, MQRC_NONE);
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(std::memcmp(got.MsgId, md.MsgId, 24), 0);
  EXPECT_EQ(std::memcmp(got.CorrelId, md.CorrelId, 24), 0);
  EXPECT_EQ(std::memcmp(got.PutDate, md.PutDate, 8), 0);
  EXPECT_EQ(got.Priority, 4);
  // The put left persistence at the default checked above, 2, which stands for the queue's
  // setting; the get must return the resolved value instead.
  EXPECT_EQ(got.Persistence, MQPER_PERSISTENT) << "resolved from the queue's default";
  EXPECT_EQ(getText(hconn, o, body).rc, MQRC_NO_MSG_AVAILABLE);
}

TEST_F(QueueApi, GeneratedMessageIdsAreUniqueAndGivenOnesKept) {
  MQHOBJ o = open("IN.Q");
  std::set<std::string> ids;
  // The set keeps one entry per distinct id, so 50 puts leave 50 entries only if no id was
  // repeated.
  for (int i = 0; i < 50; ++i) {
    MQMD md;
    ASSERT_EQ(putText(hconn, o, "m", 0, &md).rc, MQRC_NONE);
    ids.emplace(reinterpret_cast<const char*>(md.MsgId), 24);
  }
  EXPECT_EQ(ids.size(), 50u);

  MQMD md = {MQMD_DEFAULT};
  std::memcpy(md.MsgId, "my-own-message-id-24byte", 24);
  MQPMO pmo = {MQPMO_DEFAULT};
  Codes c;
  // A MsgId that is already filled in must come back unchanged, where the zero one in the previous
  // test was replaced by a generated id.
  MQPUT(hconn, o, &md, &pmo, 1, "m", &c.cc, &c.rc);
  EXPECT_EQ(std::memcmp(md.MsgId, "my-own-message-id-24byte", 24), 0);
}

TEST_F(QueueApi, GetMatchesMsgIdAndCorrelIdWhenGiven) {
  MQHOBJ o = open("IN.Q");
  MQMD first, second;
  putText(hconn, o, "first", 0, &first);
  // Asking for a new correlation id gives the second message one that the first does not share, so
  // a match on it can only find "second" although "first" arrived earlier.
  putText(hconn, o, "second", MQPMO_NEW_CORREL_ID, &second);

  MQMD want = {MQMD_DEFAULT};
  std::memcpy(want.CorrelId, second.CorrelId, 24);
  std::string body;
  ASSERT_EQ(getText(hconn, o, body, 0, 0, &want).rc, MQRC_NONE);
  EXPECT_EQ(body, "second");

  // Resetting clears the correlation id, leaving the MsgId as the sole condition. "second" is
  // already gone, so there is no match even though "first" is waiting: a get by id does not fall
  // back to another message.
  want = MQMD{MQMD_DEFAULT};
  std::memcpy(want.MsgId, second.MsgId, 24);
  EXPECT_EQ(getText(hconn, o, body, 0, 0, &want).rc, MQRC_NO_MSG_AVAILABLE);
  std::memcpy(want.MsgId, first.MsgId, 24);
  ASSERT_EQ(getText(hconn, o, body, 0, 0, &want).rc, MQRC_NONE);
  EXPECT_EQ(body, "first");
}

// Singly, and as one unit whose puts to two queues interleave (its commit numbers a queue's
// and priority's puts one after the other).
TEST_F(QueueApi, HigherPriorityFirstThenArrivalOrder) {
  // The names carry letter and priority. By priority this gives d9, then b5 before e5, then a0
  // before c0; f-default was sent with -1, takes the queue's default, and comes last among the
  // zeros because it arrived last.
  const std::pair<const char*, MQLONG> puts[] = {{"a0", 0}, {"b5", 5}, {"c0", 0},
                                                 {"d9", 9}, {"e5", 5}, {"f-default", -1}};
  const std::vector<std::string> expected = {"x", "d9", "b5", "e5", "a0", "c0", "f-default"};
  for (MQLONG options : {MQLONG{MQPMO_NO_SYNCPOINT}, MQLONG{MQPMO_SYNCPOINT}}) {
    MQHOBJ in = open("IN.Q");
    MQHOBJ out = open("OUT.Q");
    // Stored at priority 9 before the unit begins, so "x" must stay ahead of the unit's own d9
    // when its puts are numbered at commit.
    for (MQHOBJ o : {in, out}) ASSERT_EQ(putText(hconn, o, "x", 0, nullptr, 9).rc, MQRC_NONE);
    for (auto [body, priority] : puts) {
      for (MQHOBJ o : {in, out}) {
        ASSERT_EQ(putText(hconn, o, body, options, nullptr, priority).rc, MQRC_NONE);
      }
    }
    Codes c;
    // On the first pass nothing is pending and the commit has nothing to store; on the second it
    // makes all the interleaved puts visible. Both queues are then drained, so the next pass
    // starts empty.
    MQCMIT(hconn, &c.cc, &c.rc);
    ASSERT_EQ(c.rc, MQRC_NONE);
    for (MQHOBJ o : {in, out}) {
      std::vector<std::string> order;
      std::string body;
      while (getText(hconn, o, body).rc == MQRC_NONE) order.push_back(body);
      EXPECT_EQ(order, expected) << "options " << options;
    }
  }
}

TEST_F(QueueApi, PutRejectsBadArgumentsAndLimits) {
  MQHOBJ small = open("SMALL.Q");
  MQHOBJ inputOnly = open("IN.Q", MQOO_INPUT_AS_Q_DEF);
  // Eleven characters against a limit of ten; the ten-character put further down is the longest
  // that fits.
  EXPECT_EQ(putText(hconn, small, "01234567890").rc, MQRC_MSG_TOO_BIG_FOR_Q);
  EXPECT_EQ(putText(hconn, inputOnly, "x").rc, MQRC_NOT_OPEN_FOR_OUTPUT);
  EXPECT_EQ(putText(hconn, small, "x", MQPMO_SYNCPOINT | MQPMO_NO_SYNCPOINT).rc,
            MQRC_OPTIONS_ERROR);
  EXPECT_EQ(putText(hconn, small, "x", 0, nullptr, -2).rc, MQRC_PRIORITY_ERROR);
  // The message is stored despite the warning, so it takes one of the two places. The ten-byte put
  // takes the second, and the next put finds the queue full.
  Codes high = putText(hconn, small, "x", 0, nullptr, 12);
  EXPECT_EQ(high.cc, MQCC_WARNING);
  EXPECT_EQ(high.rc, MQRC_PRIORITY_EXCEEDS_MAXIMUM);
  EXPECT_EQ(putText(hconn, small, "0123456789").rc, MQRC_NONE);
  Codes full = putText(hconn, small, "x");
  EXPECT_EQ(full.cc, MQCC_FAILED);
  EXPECT_EQ(full.rc, MQRC_Q_FULL);

  MQMD md = {MQMD_DEFAULT};
  MQPMO pmo = {MQPMO_DEFAULT};
  Codes c;
  // The queue is full from here on, yet each call must give the reason for its bad argument, so
  // the arguments are judged before the depth is.
  MQPUT(hconn, small, &md, &pmo, -1, "x", &c.cc, &c.rc);
  EXPECT_EQ(c.rc, MQRC_BUFFER_LENGTH_ERROR);
  MQPUT(hconn, small, &md, &pmo, 1, nullptr, &c.cc, &c.rc);
  EXPECT_EQ(c.rc, MQRC_BUFFER_ERROR);
  md.StrucId[0] = '?';
  MQPUT(hconn, small, &md, &pmo, 1, "x", &c.cc, &c.rc);
  EXPECT_EQ(c.rc, MQRC_MD_ERROR);
  // The descriptor is repaired before the put options are spoiled, as otherwise the call could
  // still fail for the descriptor.
  md = MQMD{MQMD_DEFAULT};
  pmo.Version = 7;
  MQPUT(hconn, small, &md, &pmo, 1, "x", &c.cc, &c.rc);
  EXPECT_EQ(c.rc, MQRC_PMO_ERROR);
}

// Reads a ten-byte message into a four-byte buffer twice. Both calls report the full length of 10,
// which tells a caller how large a buffer to bring; the refused one leaves the message in place,
// which is why the second can still find it.
TEST_F(QueueApi, TruncatedMessageStaysUnlessTruncationIsAccepted) {
  MQHOBJ o = open("IN.Q");
  putText(hconn, o, "0123456789");
  std::string body;
  MQLONG length = 0;
  Codes refused = getText(hconn, o, body, 0, 0, nullptr, 4, &length);
  EXPECT_EQ(refused.cc, MQCC_WARNING);
  EXPECT_EQ(refused.rc, MQRC_TRUNCATED_MSG_FAILED);
  EXPECT_EQ(length, 10);

  Codes accepted = getText(hconn, o, body, MQGMO_ACCEPT_TRUNCATED_MSG, 0, nullptr, 4, &length);
  EXPECT_EQ(accepted.cc, MQCC_WARNING);
  EXPECT_EQ(accepted.rc, MQRC_TRUNCATED_MSG_ACCEPTED);
  EXPECT_EQ(body, "0123");
  EXPECT_EQ(length, 10);
  EXPECT_EQ(getText(hconn, o, body).rc, MQRC_NO_MSG_AVAILABLE) << "accepted means removed";
}

TEST_F(QueueApi, GetRejectsBadArguments) {
  // This handle can put and inquire but neither get nor browse, so both kinds of get must be
  // refused, each with its own reason.
  MQHOBJ o = open("IN.Q", MQOO_OUTPUT | MQOO_INQUIRE);
  std::string body;
  EXPECT_EQ(getText(hconn, o, body).rc, MQRC_NOT_OPEN_FOR_INPUT);
  EXPECT_EQ(getText(hconn, o, body, MQGMO_BROWSE_FIRST).rc, MQRC_NOT_OPEN_FOR_BROWSE);
  MQHOBJ in = open("IN.Q");
  EXPECT_EQ(getText(hconn, in, body, MQGMO_SYNCPOINT | MQGMO_NO_SYNCPOINT).rc, MQRC_OPTIONS_ERROR);
  // A negative interval is an error unless it is MQWI_UNLIMITED.
  EXPECT_EQ(getText(hconn, in, body, MQGMO_WAIT, -5).rc, MQRC_WAIT_INTERVAL_ERROR);

  MQMD md = {MQMD_DEFAULT};
  MQGMO gmo = {MQGMO_DEFAULT};
  char buf[4];
  Codes c;
  // The length pointer is null while everything else is valid. The next call supplies it and
  // spoils the options structure instead.
  MQGET(hconn, in, &md, &gmo, sizeof buf, buf, nullptr, &c.cc, &c.rc);
  EXPECT_EQ(c.rc, MQRC_DATA_LENGTH_ERROR);
  gmo.StrucId[0] = 'X';
  MQLONG len;
  MQGET(hconn, in, &md, &gmo, sizeof buf, buf, &len, &c.cc, &c.rc);
  EXPECT_EQ(c.rc, MQRC_GMO_ERROR);
}

// Whether thread `tid` of this process sleeps in a futex wait (as a waiting get does), as the
// system records the call it is in.
bool sleepsInFutex(pid_t tid) {
  // The file starts with the number of the system call the thread is blocked in. For a thread that
  // is running it holds a word instead, so reading a number fails and the result is false, as it
  // is when the file cannot be opened.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  return static_cast<bool>(in >> call) && call == SYS_futex;
}

// Waits until `condition` holds, for a minute at most; false if it never did.
bool eventually(const std::function<bool()>& condition) {
  // The condition is tried before the deadline is looked at, so one that already holds returns at
  // once, even on a slow machine. The steady clock keeps changes to the system time from moving
  // the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(QueueApi, WaitTimesOutAndWakesOnAPutFromAnotherConnection) {
  MQHOBJ o = open("IN.Q");
  std::string body;
  auto start = std::chrono::steady_clock::now();
  // Only a lower bound is checked: a loaded machine may return late, but returning before 100
  // milliseconds would mean that the wait was cut short.
  EXPECT_EQ(getText(hconn, o, body, MQGMO_WAIT, 100).rc, MQRC_NO_MSG_AVAILABLE);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  // An unlimited wait looks at the queue again at least once a second, so only the put's
  // wake-up can end it within a second of its start: without one, every wait here would last
  // at least that long. A round that load made slower proves nothing either way, and is run
  // again.
  MQHCONN other = otherConnection();
  MQHOBJ out = openQueue(other, "IN.Q", MQOO_OUTPUT);
  // Taken here because this is the thread that will wait; inside the putter the same call would
  // name the putter.
  const pid_t waiter = gettid();
  bool wokenWithinASecond = false;
  // One round under a second is proof enough, so the loop ends with it. Ten slow rounds in a row
  // count as a failure.
  for (int round = 0; round < 10 && !wokenWithinASecond; ++round) {
    std::atomic<bool> waiting{false};
    std::thread putter([&] {
      while (!waiting) std::this_thread::yield();
      // Put only once the get found the queue empty and sleeps.
      EXPECT_TRUE(eventually([&] { return sleepsInFutex(waiter); })) << "the get never slept";
      // Runs even if the sleep was not seen within the minute, because that check is not fatal;
      // otherwise the unlimited get would have nothing to end it.
      putText(other, out, "woken");
    });
    start = std::chrono::steady_clock::now();
    // Released after the clock is read, so the putter does not start looking while this thread is
    // still setting up the round.
    waiting = true;
    Codes got = getText(hconn, o, body, MQGMO_WAIT, MQWI_UNLIMITED);
    // Read before the join, so the time the putter takes to finish is not counted as waiting.
    const auto waited = std::chrono::steady_clock::now() - start;
    // The join must come before the fatal assertions: returning from the test with a thread still
    // joinable would terminate the program.
    putter.join();
    ASSERT_EQ(got.rc, MQRC_NONE);
    ASSERT_EQ(body, "woken");
    wokenWithinASecond = waited < std::chrono::seconds(1);
  }
  EXPECT_TRUE(wokenWithinASecond) << "every wait lasted a full second: the put woke none";
  Codes c;
  MQDISC(&other, &c.cc, &c.rc);
}

// One message is got in a unit three times. It arrives with a count of 0, then 1 after the first
// backout, then 2 after the second, and the final commit removes it.
TEST_F(QueueApi, SyncpointGetIsHiddenUntilCommitAndReturnsOnBackout) {
  MQHOBJ o = open("IN.Q");
  putText(hconn, o, "work");
  MQHCONN other = otherConnection();
  MQHOBJ otherIn = openQueue(other, "IN.Q", MQOO_INPUT_AS_Q_DEF);
  std::string body;
  MQMD md = {MQMD_DEFAULT};

  ASSERT_EQ(getText(hconn, o, body, MQGMO_SYNCPOINT, 0, &md).rc, MQRC_NONE);
  EXPECT_EQ(md.BackoutCount, 0);
  // While the unit is open the other connection finds the queue empty; it is not made to wait for
  // the unit to end.
  EXPECT_EQ(getText(other, otherIn, body).rc, MQRC_NO_MSG_AVAILABLE) << "held by the unit";

  Codes c;
  MQBACK(hconn, &c.cc, &c.rc);
  EXPECT_EQ(c.rc, MQRC_NONE);
  md = MQMD{MQMD_DEFAULT};
  ASSERT_EQ(getText(hconn, o, body, MQGMO_SYNCPOINT, 0, &md).rc, MQRC_NONE);
  EXPECT_EQ(md.BackoutCount, 1);
  MQBACK(hconn, &c.cc, &c.rc);

  // The count is stored with the message: a new connection sees it too.
  md = MQMD{MQMD_DEFAULT};
  // Got through the other connection, which made neither backout, so the 2 cannot come from
  // anything that hconn remembers.
  ASSERT_EQ(getText(other, otherIn, body, MQGMO_SYNCPOINT, 0, &md).rc, MQRC_NONE);
  EXPECT_EQ(md.BackoutCount, 2);
  MQCMIT(other, &c.cc, &c.rc);
  EXPECT_EQ(c.rc, MQRC_NONE);
  EXPECT_EQ(getText(hconn, o, body).rc, MQRC_NO_MSG_AVAILABLE) << "committed means gone";
  MQDISC(&other, &c.cc, &c.rc);
}

TEST_F(QueueApi, SyncpointPutIsHiddenUntilCommitAndDroppedOnBackout) {
  MQHOBJ o = open("IN.Q");
  MQHCONN other = otherConnection();
  MQHOBJ otherIn = openQueue(other, "IN.Q", MQOO_INPUT_AS_Q_DEF | MQOO_INQUIRE);
  std::string body;
  Codes c;

  putText(hconn, o, "dropped", MQPMO_SYNCPOINT);
  EXPECT_EQ(getText(other, otherIn, body).rc, MQRC_NO_MSG_AVAILABLE);
  // "dropped" must leave no trace: the later commit on the same connection covers "kept" and
  // nothing from the unit before it.
  MQBACK(hconn, &c.cc, &c.rc);
  putText(hconn, o, "kept", MQPMO_SYNCPOINT);
  MQCMIT(hconn, &c.cc, &c.rc);
  ASSERT_EQ(getText(other, otherIn, body).rc, MQRC_NONE);
  EXPECT_EQ(body, "kept");
  EXPECT_EQ(getText(other, otherIn, body).rc, MQRC_NO_MSG_AVAILABLE);

  // Disconnecting with an open unit of work backs it out.
  putText(other, openQueue(other, "IN.Q", MQOO_OUTPUT), "uncommitted", MQPMO_SYNCPOINT);
  // The other connection now has both an uncommitted put and, with the next get, a message it
  // holds. Disconnecting must drop the first and return the second, so "held" is found and then
  // nothing more.
  putText(hconn, o, "held");
  ASSERT_EQ(getText(other, otherIn, body, MQGMO_SYNCPOINT).rc, MQRC_NONE);
  MQDISC(&other, &c.cc, &c.rc);
  ASSERT_EQ(getText(hconn, o, body).rc, MQRC_NONE);
  EXPECT_EQ(body, "held");
  EXPECT_EQ(getText(hconn, o, body).rc, MQRC_NO_MSG_AVAILABLE);
}

// Units of one put (stored by their commits), puts outside syncpoint from another thread and
// puts from another process, all to one queue at once: every message lands once, each
// sender's in the order sent. (A transaction's puts take the ids after the one before: never
// one that another put took meanwhile, in the same transaction or another process.)
TEST_F(QueueApi, PutsInUnitsOutsideThemAndFromAnotherProcessAllLandOnceInOrder) {
  constexpr int kEach = 300;
  // Each sender connects on its own thread. With MQPMO_SYNCPOINT every put is committed as a unit
  // by itself; the others skip the commit. Failures are counted instead of asserted, because the
  // lambda also runs in the child process, where a test failure would not reach the parent.
  auto send = [](const std::string& prefix, MQLONG options, std::atomic<int>& failures) {
    ScopedConnection h(kQm);
    MQHOBJ o = openQueue(h, "OUT.Q", MQOO_OUTPUT);
    for (int i = 0; i < kEach; ++i) {
      if (putText(h, o, prefix + std::to_string(i), options).rc != MQRC_NONE) ++failures;
      if ((options & MQPMO_SYNCPOINT) == 0) continue;
      Codes c;
      MQCMIT(h, &c.cc, &c.rc);
      if (c.rc != MQRC_NONE) ++failures;
    }
  };
  std::atomic<int> failures{0};
  // Forked before the sender threads exist, since a fork copies just the calling thread and would
  // leave behind whatever locks the others held at that moment.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A new thread is used because the child's only thread inherited the state of one that is
    // already connected. Its failures counter is the child's own copy, so the result goes back
    // through the exit status.
    std::thread(send, "p", MQPMO_NO_SYNCPOINT, std::ref(failures)).join();
    // Leaves without running destructors or exit handlers, so the child does not tear down the
    // fixture that the parent is still using.
    _exit(failures == 0 ? 0 : 1);
  }
  std::vector<std::thread> senders;
  senders.emplace_back(send, "u", MQPMO_SYNCPOINT, std::ref(failures));
  senders.emplace_back(send, "v", MQPMO_SYNCPOINT, std::ref(failures));
  senders.emplace_back(send, "n", MQPMO_NO_SYNCPOINT, std::ref(failures));
  for (auto& t : senders) t.join();
  int status = 0;
  // The child must have ended before the queue is drained, or some of its puts could still be
  // missing.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's puts failed";
  EXPECT_EQ(failures, 0);
  std::map<char, int> next;
  int landed = 0;
  // The first letter names the sender and the rest is its running number: "u12" is accepted only
  // when twelve messages starting with u came before it. Senders may interleave freely, but a gap,
  // a repeat or a swap within one sender shows up.
  for (const auto& [body, backouts] : drainWithBackoutCounts(hconn, open("OUT.Q"))) {
    EXPECT_EQ(std::stoi(body.substr(1)), next[body[0]]++) << body << " out of order";
    ++landed;
  }
  // Three threads and one child with 300 puts each make 1200.
  EXPECT_EQ(landed, 4 * kEach);
}

// A unit that spans three queues: its get and the puts to two other queues must take effect
// together at the commit.
TEST_F(QueueApi, UnitWithAGetAndSeveralPutsCommitsThemTogether) {
  MQHOBJ in = open("IN.Q");
  MQHOBJ out = open("OUT.Q");
  MQHOBJ small = open("SMALL.Q");
  putText(hconn, in, "request");
  std::string body;
  Codes c;

  ASSERT_EQ(getText(hconn, in, body, MQGMO_SYNCPOINT).rc, MQRC_NONE);
  EXPECT_EQ(putText(hconn, out, "r1", MQPMO_SYNCPOINT).rc, MQRC_NONE);
  EXPECT_EQ(putText(hconn, small, "s1", MQPMO_SYNCPOINT).rc, MQRC_NONE);
  EXPECT_EQ(putText(hconn, out, "r2", MQPMO_SYNCPOINT).rc, MQRC_NONE);
  EXPECT_EQ(putText(hconn, small, "s2", MQPMO_SYNCPOINT).rc, MQRC_NONE);
  // s1 and s2 are not committed yet but already fill the two places of SMALL.Q. The refused put
  // does not spoil the unit, which still commits the other four.
  EXPECT_EQ(putText(hconn, small, "s3", MQPMO_SYNCPOINT).rc, MQRC_Q_FULL)
      << "the unit's own puts count towards the depth limit";
  MQCMIT(hconn, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);

  // OUT.Q is drained completely before SMALL.Q, so the result is grouped by queue and not in the
  // order of the puts.
  std::vector<std::string> got;
  for (MQHOBJ q : {out, small}) {
    while (getText(hconn, q, body).rc == MQRC_NONE) got.push_back(body);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"r1", "r2", "s1", "s2"}));
  EXPECT_EQ(getText(hconn, in, body).rc, MQRC_NO_MSG_AVAILABLE) << "the get was committed";

  // A backed-out unit leaves its puts nowhere and frees their room.
  EXPECT_EQ(putText(hconn, small, "x1", MQPMO_SYNCPOINT).rc, MQRC_NONE);
  // x1 and x2 fill the queue. If the backout did not free their places, y1 and y2 would be refused
  // as s3 was.
  EXPECT_EQ(putText(hconn, small, "x2", MQPMO_SYNCPOINT).rc, MQRC_NONE);
  MQBACK(hconn, &c.cc, &c.rc);
  EXPECT_EQ(getText(hconn, small, body).rc, MQRC_NO_MSG_AVAILABLE);
  EXPECT_EQ(putText(hconn, small, "y1", MQPMO_SYNCPOINT).rc, MQRC_NONE);
  EXPECT_EQ(putText(hconn, small, "y2", MQPMO_SYNCPOINT).rc, MQRC_NONE);
  MQCMIT(hconn, &c.cc, &c.rc);
  EXPECT_EQ(getText(hconn, small, body).rc, MQRC_NONE);
  EXPECT_EQ(body, "y1");
}

// The urgent message was put last but has priority 7, so it is shown first, followed by the other
// two in order of arrival.
TEST_F(QueueApi, BrowseWalksTheQueueWithoutRemoving) {
  MQHOBJ o = open("IN.Q", MQOO_BROWSE | MQOO_INPUT_AS_Q_DEF | MQOO_OUTPUT);
  putText(hconn, o, "one");
  putText(hconn, o, "two");
  putText(hconn, o, "urgent", 0, nullptr, 7);
  std::vector<std::string> seen;
  std::string body;
  for (MQLONG opt = MQGMO_BROWSE_FIRST; getText(hconn, o, body, opt).rc == MQRC_NONE;
       opt = MQGMO_BROWSE_NEXT) {
    seen.push_back(body);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"urgent", "one", "two"}));
  ASSERT_EQ(getText(hconn, o, body, MQGMO_BROWSE_FIRST).rc, MQRC_NONE);
  EXPECT_EQ(body, "urgent") << "browse-first starts again";
  ASSERT_EQ(getText(hconn, o, body).rc, MQRC_NONE);
  EXPECT_EQ(body, "urgent") << "browsing removed nothing";
  // A browse takes nothing, so combining it with a unit of work is refused.
  EXPECT_EQ(getText(hconn, o, body, MQGMO_BROWSE_FIRST | MQGMO_SYNCPOINT).rc, MQRC_OPTIONS_ERROR);
}

// The cursor stands on a message that is gone when "new" arrives. Browse-next must show it even if
// both were stored in the same place, so that place alone cannot serve as the cursor.
TEST_F(QueueApi, BrowseNextSeesAMessagePutAfterTheBrowsedOneWasRemoved) {
  MQHOBJ o = open("IN.Q", MQOO_BROWSE | MQOO_INPUT_AS_Q_DEF | MQOO_OUTPUT);
  putText(hconn, o, "old");
  std::string body;
  ASSERT_EQ(getText(hconn, o, body, MQGMO_BROWSE_FIRST).rc, MQRC_NONE);
  ASSERT_EQ(getText(hconn, o, body).rc, MQRC_NONE);  // removes the browsed message
  putText(hconn, o, "new");  // the store may give it the removed message's place
  ASSERT_EQ(getText(hconn, o, body, MQGMO_BROWSE_NEXT).rc, MQRC_NONE);
  EXPECT_EQ(body, "new");
}

// The cursor holds its place in priority then arrival order while the queue changes around it:
// what is removed or held is not shown, what arrives behind the cursor is, what arrives ahead
// of it (a higher priority) waits for the next walk.
TEST_F(QueueApi, BrowseKeepsItsPlaceAcrossPrioritiesWhileTheQueueChanges) {
  MQHOBJ o = open("IN.Q", MQOO_BROWSE | MQOO_INPUT_AS_Q_DEF | MQOO_OUTPUT);
  // Keeps the descriptor each put completed, so that getById can later pick out a message by its
  // generated MsgId.
  std::map<std::string, MQMD> sent;
  for (const auto& [body, priority] : std::vector<std::pair<std::string, MQLONG>>{
           {"a5", 5}, {"b5", 5}, {"a3", 3}, {"b3", 3}, {"a1", 1}, {"b1", 1}}) {
    ASSERT_EQ(putText(hconn, o, body, 0, &sent[body], priority).rc, MQRC_NONE);
  }
  std::vector<std::string> seen;
  std::string body;
  // Records the body only for a successful browse and returns the reason, which is what lets the
  // loops below stop at the end of the queue.
  auto browse = [&](MQLONG options) {
    Codes c = getText(hconn, o, body, options);
    if (c.rc == MQRC_NONE) seen.push_back(body);
    return c.rc;
  };
  // The fatal assertion leaves only this lambda, not the test, so the steps after a failed get
  // still run.
  auto getById = [&](const std::string& which, MQLONG options) {
    MQMD md = {MQMD_DEFAULT};
    std::memcpy(md.MsgId, sent.at(which).MsgId, sizeof md.MsgId);
    ASSERT_EQ(getText(hconn, o, body, options, 0, &md).rc, MQRC_NONE) << which;
    EXPECT_EQ(body, which);
  };
  ASSERT_EQ(browse(MQGMO_BROWSE_FIRST), MQRC_NONE);
  ASSERT_EQ(browse(MQGMO_BROWSE_NEXT), MQRC_NONE);
  ASSERT_EQ(browse(MQGMO_BROWSE_NEXT), MQRC_NONE);  // the cursor is at a3

  getById("a5", 0);                       // behind the cursor
  getById("a3", 0);                       // the cursor's own message
  getById("b1", 0);                       // ahead of it
  putText(hconn, o, "x7", 0, nullptr, 7);  // a higher priority: ahead of the cursor
  putText(hconn, o, "c3", 0, &sent["c3"], 3);
  putText(hconn, o, "z0", 0, nullptr, 0);
  getById("c3", MQGMO_SYNCPOINT);  // held by a unit of work: not shown
  while (browse(MQGMO_BROWSE_NEXT) == MQRC_NONE) {
  }
  // Three were seen before the changes. After a3 come b3, then a1, then the new z0; b1 was
  // removed, c3 is held by the unit, and x7 has a higher priority than the cursor's place.
  EXPECT_EQ(seen, (std::vector<std::string>{"a5", "b5", "a3", "b3", "a1", "z0"}));

  Codes c;
  // Returns c3, the one message got within the unit. The gets of a5, a3 and b1 were outside it and
  // stay done.
  MQBACK(hconn, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  seen.clear();
  for (MQLONG opt = MQGMO_BROWSE_FIRST; browse(opt) == MQRC_NONE; opt = MQGMO_BROWSE_NEXT) {
  }
  // The fresh walk starts with x7, which the first one could not reach, and shows c3 behind b3
  // because the backout put it back in its old place.
  EXPECT_EQ(seen, (std::vector<std::string>{"x7", "b5", "b3", "c3", "a1", "z0"}));
}

TEST_F(QueueApi, InquireGivesBackoutSettingsDepthAndDeadLetterQueue) {
  MQHOBJ o = open("IN.Q", MQOO_OUTPUT | MQOO_INQUIRE);
  putText(hconn, o, "a");
  putText(hconn, o, "b");
  // Integer and character results go to separate arrays, each filled in the order of its own
  // selectors. The threshold lands in ints[0], the depth in ints[1] although its selector is
  // third, and the queue name in chars.
  const MQLONG selectors[] = {MQIA_BACKOUT_THRESHOLD, MQCA_BACKOUT_REQ_Q_NAME,
                              MQIA_CURRENT_Q_DEPTH};
  MQLONG ints[2] = {};
  char chars[48];
  Codes c;
  MQINQ(hconn, o, 3, selectors, 2, ints, sizeof chars, chars, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  EXPECT_EQ(ints[0], 3);
  EXPECT_EQ(ints[1], 2);
  // Character values come back padded with blanks and unterminated: 10 characters of name and 38
  // blanks make 48.
  EXPECT_EQ(std::string(chars, 48), std::string("IN.BACKOUT") + std::string(38, ' '));

  MQOD od = {MQOD_DEFAULT};
  // The manager itself is opened by its type, with the object name left empty.
  od.ObjectType = MQOT_Q_MGR;
  MQHOBJ qm;
  MQOPEN(hconn, &od, MQOO_INQUIRE, &qm, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  const MQLONG dlq = MQCA_DEAD_LETTER_Q_NAME;
  MQINQ(hconn, qm, 1, &dlq, 0, nullptr, sizeof chars, chars, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  EXPECT_EQ(fieldText(chars, 48), kDeadLetterQueue);

  // The backout threshold belongs to a queue, so asking the manager's handle for it is refused.
  MQINQ(hconn, qm, 1, selectors, 2, ints, 0, nullptr, &c.cc, &c.rc);
  EXPECT_EQ(c.rc, MQRC_SELECTOR_NOT_FOR_TYPE);
  const MQLONG unknown = 1999;
  MQINQ(hconn, o, 1, &unknown, 2, ints, 0, nullptr, &c.cc, &c.rc);
  EXPECT_EQ(c.rc, MQRC_SELECTOR_ERROR);
  // Ten bytes cannot take the 48-byte name, which is a warning here and not a failure.
  MQINQ(hconn, o, 3, selectors, 2, ints, 10, chars, &c.cc, &c.rc);
  EXPECT_EQ(c.cc, MQCC_WARNING);
  EXPECT_EQ(c.rc, MQRC_CHAR_ATTRS_TOO_SHORT);
  MQHOBJ noInquire = open("IN.Q", MQOO_OUTPUT);
  MQINQ(hconn, noInquire, 1, selectors, 2, ints, 0, nullptr, &c.cc, &c.rc);
  EXPECT_EQ(c.rc, MQRC_NOT_OPEN_FOR_INQUIRE);
}

TEST_F(QueueApi, ThreadsSharingAQueueGetEveryMessageOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  // Sized before the threads start, so each one appends to its own vector without a lock.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t, &got] {
      MQHCONN h = connect(kQm);
      MQHOBJ out = openQueue(h, "IN.Q", MQOO_OUTPUT);
      MQHOBJ in = openQueue(h, "IN.Q", MQOO_INPUT_SHARED);
      // The numbers do not overlap between threads: thread 2 sends 2000 to 2049. The comparison at
      // the end would therefore show a message that was lost or got twice.
      for (int i = 0; i < kPerThread; ++i) putText(h, out, std::to_string(t * 1000 + i));
      std::string body;
      // A thread may stop on finding the queue empty while others still put. Nothing is stranded
      // by that, as each thread starts getting only after its own puts are done, and takes
      // whatever is left.
      while (getText(h, in, body, MQGMO_SYNCPOINT).rc == MQRC_NONE) {
        got[t].push_back(body);
        Codes c;
        MQCMIT(h, &c.cc, &c.rc);
      }
      Codes c;
      MQDISC(&h, &c.cc, &c.rc);
    });
  }
  for (auto& w : workers) w.join();
  std::multiset<std::string> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) expected.insert(std::to_string(t * 1000 + i));
  }
  EXPECT_EQ(all, expected);
}

// Threads of one process share write transactions; each unit must still commit or back out
// alone: every message moves exactly once, and carries exactly the backouts it went through.
TEST_F(QueueApi, ConcurrentUnitsCommitAndBackOutIndependently) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 120;
  MQHOBJ feed = open("IN.Q");
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(putText(hconn, feed, std::to_string(i)).rc, 0);
  // Each thread fills its own entry, and the entries are added up after the joins. The bodies are
  // distinct numbers, so they can serve as keys.
  struct Seen {
    std::map<std::string, int> backouts;   // body -> times this thread backed it out
    std::map<std::string, int> committed;  // body -> its BackoutCount when committed
    int failures = 0;
  };
  std::vector<Seen> seen(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t, &seen] {
      Seen& mine = seen[t];
      MQHCONN h = connect(kQm);
      MQHOBJ in = openQueue(h, "IN.Q", MQOO_INPUT_SHARED);
      MQHOBJ out = openQueue(h, "OUT.Q", MQOO_OUTPUT);
      std::string body;
      MQMD md = {MQMD_DEFAULT};
      // The wait of 300 milliseconds gives messages held by another thread's unit time to come
      // back through a backout before this thread decides that the queue is empty. The descriptor
      // is reset for each unit so that the ids of the last message do not restrict the next get.
      for (int unit = 0; getText(h, in, body, MQGMO_SYNCPOINT | MQGMO_WAIT, 300, &md).rc == 0;
           ++unit, md = MQMD{MQMD_DEFAULT}) {
        // The get and this put form one unit: a backout must return the message to IN.Q and drop
        // its copy in OUT.Q.
        Codes c = putText(h, out, body, MQPMO_SYNCPOINT);
        // Every third unit of each thread backs out; so do its first two of each message, so
        // that some messages go round more than once.
        if ((unit + t) % 3 == 0 && md.BackoutCount < 2) {
          MQBACK(h, &c.cc, &c.rc);
          ++mine.backouts[body];
        } else {
          MQCMIT(h, &c.cc, &c.rc);
          mine.committed[body] = md.BackoutCount;
        }
        if (c.rc != MQRC_NONE) ++mine.failures;
      }
      Codes c;
      MQDISC(&h, &c.cc, &c.rc);
    });
  }
  for (auto& w : workers) w.join();

  std::map<std::string, int> backouts, committedWith;
  int commits = 0;
  // Backouts are summed over the threads, because a message may be backed out by one and committed
  // by another.
  for (const Seen& s : seen) {
    EXPECT_EQ(s.failures, 0);
    for (const auto& [body, n] : s.backouts) backouts[body] += n;
    for (const auto& [body, count] : s.committed) {
      committedWith[body] = count;
      ++commits;
    }
  }
  // Counts one entry per thread and body, so a message committed by two threads would give more
  // than 120. A second commit by the same thread would show in the contents of OUT.Q instead.
  EXPECT_EQ(commits, kMessages);  // no message committed twice
  ASSERT_EQ(committedWith.size(), static_cast<std::size_t>(kMessages));
  // A message backed out once by thread 0 and once by thread 2 must have been committed with a
  // count of 2. One that was not backed out has no entry, and the lookup then yields 0.
  for (const auto& [body, count] : committedWith) EXPECT_EQ(count, backouts[body]) << body;
  std::multiset<std::string> moved;
  MQHOBJ drain = open("OUT.Q");
  std::string body;
  while (getText(hconn, drain, body).rc == MQRC_NONE) moved.insert(body);
  std::multiset<std::string> expected;
  for (int i = 0; i < kMessages; ++i) expected.insert(std::to_string(i));
  EXPECT_EQ(moved, expected);
  EXPECT_EQ(getText(hconn, feed, body).rc, MQRC_NO_MSG_AVAILABLE);
}

// A unit that gets several messages takes the next ones ahead with its first get (as many as
// its last unit got). What it does not get goes back as it was: no backout counted, order kept,
// and a get that the messages taken ahead cannot serve still sees them.
TEST_F(QueueApi, UnitsTakeMessagesAheadAndGiveBackUntouchedWhatTheyDidNotGet) {
  MQHOBJ in = open("IN.Q");
  // Holds the descriptors for the get by MsgId further down.
  std::vector<MQMD> put(10);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(putText(hconn, in, "m" + std::to_string(i), 0, &put[i]).rc, MQRC_NONE);
  }
  MQHCONN other = otherConnection();
  MQHOBJ otherIn = openQueue(other, "IN.Q", MQOO_INPUT_AS_Q_DEF);
  std::string body;
  Codes c;
  // Uses non-fatal checks because it returns a value. The body comes back as a copy, so the next
  // get cannot change it before it is compared.
  auto getInUnit = [&](MQLONG* backouts = nullptr) {
    MQMD md = {MQMD_DEFAULT};
    EXPECT_EQ(getText(hconn, in, body, MQGMO_SYNCPOINT, 0, &md).rc, MQRC_NONE);
    if (backouts != nullptr) *backouts = md.BackoutCount;
    return body;
  };

  // Four gets in this unit set the number that the next unit takes ahead with its first get.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(getInUnit(), "m" + std::to_string(i));
  MQCMIT(hconn, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);

  // Takes m4-m7; a get by MsgId outside the unit still finds m7, and the unit goes on in order.
  EXPECT_EQ(getInUnit(), "m4");
  EXPECT_EQ(getText(other, otherIn, body).rc, MQRC_NONE) << "m5-m7 are held, m8 is not";
  EXPECT_EQ(body, "m8");
  MQMD byId = {MQMD_DEFAULT};
  std::memcpy(byId.MsgId, put[7].MsgId, sizeof byId.MsgId);
  // m7 was taken ahead but not got, so it must still be available to a get outside the unit. The
  // unit then continues with m5, as if m7 had not been touched.
  ASSERT_EQ(getText(hconn, in, body, 0, 0, &byId).rc, MQRC_NONE);
  EXPECT_EQ(body, "m7");
  EXPECT_EQ(getInUnit(), "m5");
  MQCMIT(hconn, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);

  // Takes m6 and m9 ahead of the next get, then backs out: only m6 was got and counts it.
  MQLONG backouts = -1;
  // m7 and m8 are gone by now, so m6 and m9 are all that is left. The count of 0 shows that being
  // taken ahead earlier and given back was not counted as a backout.
  EXPECT_EQ(getInUnit(&backouts), "m6");
  EXPECT_EQ(backouts, 0);
  MQBACK(hconn, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  // Drained through the other connection, which can see the messages only if the backout released
  // both of them, including m9, which was not got.
  EXPECT_EQ(drainWithBackoutCounts(other, otherIn), (Drained{{"m6", 1}, {"m9", 0}}));
  MQDISC(&other, &c.cc, &c.rc);
}

// A unit's commit removes the messages it got, and only those: another unit's message that
// lies between them stays held by that unit, and comes back when it backs out.
TEST_F(QueueApi, ACommitRemovesItsOwnMessagesNotAnotherUnitsBetweenThem) {
  // The first unit ends up with m0 and m2, and the other with m1 between them. Removing everything
  // from the first to the last message got would lose m1.
  MQHOBJ in = open("IN.Q");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(putText(hconn, in, "m" + std::to_string(i)).rc, MQRC_NONE);
  MQHCONN other = otherConnection();
  MQHOBJ otherIn = openQueue(other, "IN.Q", MQOO_INPUT_AS_Q_DEF);
  std::string body;
  Codes c;
  EXPECT_EQ(getText(hconn, in, body, MQGMO_SYNCPOINT).rc, MQRC_NONE);
  EXPECT_EQ(body, "m0");
  EXPECT_EQ(getText(other, otherIn, body, MQGMO_SYNCPOINT).rc, MQRC_NONE);
  EXPECT_EQ(body, "m1");
  // The get passes over m1, which the other unit holds, and does not wait for it.
  EXPECT_EQ(getText(hconn, in, body, MQGMO_SYNCPOINT).rc, MQRC_NONE);
  EXPECT_EQ(body, "m2");
  MQCMIT(hconn, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  MQBACK(other, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  // m1 returns ahead of m3 with one backout counted, while m3 and m4 were not got by either unit
  // and still show 0.
  EXPECT_EQ(drainWithBackoutCounts(other, otherIn), (Drained{{"m1", 1}, {"m3", 0}, {"m4", 0}}));
  MQDISC(&other, &c.cc, &c.rc);
}

// A connection that commits unit after unit of gets from one queue has its commit take the
// next unit's message ahead; a single unit holds nothing back, and what was taken ahead goes
// back untouched when the queue is closed or the connection ends.
TEST_F(QueueApi, CommitsInALoopTakeTheNextMessageAheadAndGiveItBackOnClose) {
  MQHOBJ in = open("IN.Q");
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(putText(hconn, in, "m" + std::to_string(i)).rc, MQRC_NONE);
  }
  MQHCONN other = otherConnection();
  MQHOBJ otherIn = openQueue(other, "IN.Q", MQOO_INPUT_AS_Q_DEF);
  std::string body;
  Codes c;
  // One get and its commit make a complete unit, so calling this repeatedly forms the run of units
  // that the commit watches for.
  auto unitOfOne = [&] {
    EXPECT_EQ(getText(hconn, in, body, MQGMO_SYNCPOINT).rc, MQRC_NONE);
    MQCMIT(hconn, &c.cc, &c.rc);
    EXPECT_EQ(c.rc, MQRC_NONE);
    return body;
  };
  // Gets outside a unit, so what it takes is gone for good and the next call shows the next free
  // message. The check for a zero count proves that messages given back were not treated as backed
  // out.
  auto otherGets = [&] {
    MQMD md = {MQMD_DEFAULT};
    EXPECT_EQ(getText(other, otherIn, body, 0, 0, &md).rc, MQRC_NONE);
    EXPECT_EQ(md.BackoutCount, 0) << body;
    return body;
  };

  // Trace: the first unit gets m0 and the other connection m1. The second unit gets m2 and holds
  // m3, so the other connection passes over it and gets m4.
  EXPECT_EQ(unitOfOne(), "m0");
  EXPECT_EQ(otherGets(), "m1") << "a single unit took nothing ahead";
  EXPECT_EQ(unitOfOne(), "m2");  // the second unit in a row takes m3 ahead
  EXPECT_EQ(otherGets(), "m4");
  EXPECT_EQ(unitOfOne(), "m3");  // takes m5 ahead
  Codes closed;
  MQCLOSE(hconn, &in, MQCO_NONE, &closed.cc, &closed.rc);
  ASSERT_EQ(closed.rc, MQRC_NONE);
  EXPECT_EQ(otherGets(), "m5") << "closing gave it back";

  in = open("IN.Q");
  EXPECT_EQ(unitOfOne(), "m6");  // still a loop on IN.Q: takes m7 ahead
  // m7 was taken ahead by the commit before and is now got in the open unit, so closing the queue
  // must not give it back; the commit that follows removes it.
  EXPECT_EQ(getText(hconn, in, body, MQGMO_SYNCPOINT).rc, MQRC_NONE);
  EXPECT_EQ(body, "m7");
  MQCLOSE(hconn, &in, MQCO_NONE, &closed.cc, &closed.rc);  // inside the unit
  ASSERT_EQ(closed.rc, MQRC_NONE);
  MQCMIT(hconn, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  EXPECT_EQ(otherGets(), "m8") << "a unit whose queue was closed took nothing ahead";

  in = open("IN.Q");
  EXPECT_EQ(unitOfOne(), "m9");
  EXPECT_EQ(unitOfOne(), "m10");  // a loop again: takes m11 ahead
  // Disconnects through hconn itself, which is reset by the call, so TearDown does not try again.
  MQDISC(&hconn, &c.cc, &c.rc);
  ASSERT_EQ(c.rc, MQRC_NONE);
  EXPECT_EQ(otherGets(), "m11") << "the connection's end gave it back";
  MQDISC(&other, &c.cc, &c.rc);
}

}  // namespace
}  // namespace tamrisk::queue::testing
