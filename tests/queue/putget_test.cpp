// putget as a black box: a queue manager made with tamrisk-qm, and queue_peer standing in for
// the message flow that answers on the get queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/queue_test_support.h"
#include "tests/queue/child_process.h"

namespace tamrisk::queue::testing {
namespace {

// The program paths come from macros. kPutget is also part of the expected output, because the
// usage line is checked to begin with the path putget was run by.
const std::string kPutget = TAMRISK_PUTGET;
const std::string kQm = TAMRISK_QM;
const std::string kPeer = TAMRISK_QUEUE_PEER;
// The request putget sends: 9 + 6 + 7 + 10 = 32 characters for the four tags, with nothing inside
// uuid.
const std::string kRequest = "<message><uuid></uuid></message>";
const std::string kZeros(48, '0');

// GoogleTest builds a new fixture, and so a new dir, for each test. The exact depths expected
// below rely on the queues starting out as SetUp leaves them.
class Putget : public ::testing::Test {
 protected:
  // FULL.Q takes one message and the filler uses up that place, so the next put to it must fail.
  void SetUp() override {
    admin({"create", "NT_QM"});
    admin({"define", "NT_QM", "I1.Q"});
    admin({"define", "NT_QM", "OUT1.Q"});
    admin({"define", "NT_QM", "FULL.Q", "--max-depth", "1"});
    admin({"put", "NT_QM", "FULL.Q", "filler"});
  }
  // ASSERT_EQ needs a function returning void and leaves only this one: after a failed command the
  // test is marked failed, but the caller goes on to its next step.
  void admin(std::vector<std::string> args) {
    args.insert(args.begin(), kQm);
    Finished f = run(args, dir.path());
    ASSERT_EQ(f.status, 0) << f.err;
  }
  // Returns the command's output as printed, newline included, so callers compare with "0\n" and
  // not "0". The exit status isn't checked here; a failed command shows up as a mismatch.
  std::string depth(const std::string& queue) {
    Finished f = run({kQm, "depth", "NT_QM", queue}, dir.path());
    return f.out;
  }
  // An empty list runs putget with no arguments, which makes it use its default names.
  Finished putget(std::vector<std::string> args) {
    args.insert(args.begin(), kPutget);
    return run(args, dir.path());
  }
  // The defaults here are the names putget falls back on when it is given none.
  static std::string banner(const std::string& qm = "NT_QM", const std::string& put = "I1.Q",
                            const std::string& get = "OUT1.Q") {
    return "Queue manager: " + qm + "\nPUT queue: " + put + "\nGET queue: " + get + "\n";
  }
  static std::string putting(const std::string& put = "I1.Q") {
    return "Putting request message '" + kRequest + "' on queue " + put + "\n";
  }
  // This part is expected on standard error, while banner and putting are expected on standard
  // output, so tests compare the two streams separately.
  static std::string replyErr(const std::string& body, const std::string& correlHex,
                              const std::string& get = "OUT1.Q") {
    return "about to read modified message from queue " + get + "\nModified message is:\n'" + body +
           "'\nModified CorrelId value is: 0x" + correlHex + "\n";
  }

  TempDataDir dir;
};

// putget accepts no arguments or exactly three. "-h" is no help option, just a wrong count of one,
// and the status is 0 even so.
TEST_F(Putget, WrongArgumentCountPrintsUsageAndTouchesNoQueue) {
  const std::vector<std::vector<std::string>> cases = {{"NT_QM"},
                                                       {"-h"},
                                                       {"NT_QM", "I1.Q"},
                                                       {"NT_QM", "I1.Q", "OUT1.Q", "extra"},
                                                       {"a", "b", "c", "d", "e"}};
  for (const auto& args : cases) {
    Finished f = putget(args);
    EXPECT_EQ(f.status, 0) << args.size();
    EXPECT_EQ(f.out, "Usage: " + kPutget + " < <queueManagerName> <PUT Queue> <GET Queue> >\n");
    EXPECT_EQ(f.err, "");
  }
  EXPECT_EQ(depth("I1.Q"), "0\n");
}

// --help and --version alone are answered (status 0, no queue touched); the help text starts
// with the usage line.
TEST_F(Putget, HelpAndVersionAnswerAndTouchNoQueue) {
  Finished help = putget({"--help"});
  EXPECT_EQ(help.status, 0);
  // Searching backwards from position 0 can match only at the start, so 0 means the text begins
  // with the usage line.
  EXPECT_EQ(
      help.out.rfind("Usage: " + kPutget + " < <queueManagerName> <PUT Queue> <GET Queue> >\n", 0),
      0u)
      << help.out;
  EXPECT_NE(help.out.find("--version"), std::string::npos);
  Finished version = putget({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("putget ", 0), 0u) << version.out;
  EXPECT_EQ(depth("I1.Q"), "0\n");
}

// The peer waits for the request without a time limit, so it doesn't matter which process gets
// going first. The CorrelId's 24 bytes all differ (00 to 17 hex), so a swapped or dropped byte
// would show.
TEST_F(Putget, DefaultNamesRequestGoesOutAndTheReplyComesBack) {
  const std::string correl = "000102030405060708090a0b0c0d0e0f1011121314151617";
  std::string peerOut = dir.path() + "/peer.out";
  // A reply shorter than the request: printing it must not run on into the request's bytes.
  pid_t peer = start({kPeer, "reply", "NT_QM", "I1.Q", "OUT1.Q", correl, "abc"}, peerOut);
  Finished f = putget({});
  // The peer doesn't flush the request it prints, so its output file is sure to be complete only
  // once it has exited.
  ASSERT_EQ(waitFor(peer), 0);
  EXPECT_EQ(slurp(peerOut), kRequest) << "32 bytes, no terminating NUL";
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, banner() + putting());
  EXPECT_EQ(f.err, replyErr("abc", correl));
}

// No peer runs here. putget takes the message already on the reply queue, though it was put there
// before the request and doesn't answer it.
TEST_F(Putget, NamedQueuesAndAReplyAlreadyWaiting) {
  admin({"create", "QM2"});
  admin({"define", "QM2", "REQ.Q"});
  admin({"define", "QM2", "REPLY.Q"});
  admin({"put", "QM2", "REPLY.Q", "left over"});
  Finished f = putget({"QM2", "REQ.Q", "REPLY.Q"});
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, banner("QM2", "REQ.Q", "REPLY.Q") + putting("REQ.Q"));
  EXPECT_EQ(f.err, replyErr("left over", kZeros, "REPLY.Q"));
  Finished d = run({kQm, "depth", "QM2", "REQ.Q"}, dir.path());
  EXPECT_EQ(d.out, "1\n") << "the request stays for the flow";
}

// The cases follow the order of putget's calls: connect, open for put, open for get, put. The
// banner comes before the connection, so even the first case has it, but the putting line appears
// only once both queues are open.
TEST_F(Putget, EachFailingCallPrintsItsTextAndCodes) {
  struct Case {
    std::vector<std::string> args;
    std::string tail;  // stdout after the banner
  } cases[] = {
      {{"NO_QM", "I1.Q", "OUT1.Q"}, "MQCONN failed with compcode=2, reason=2058\n"},
      {{"NT_QM", "NOPE.Q", "OUT1.Q"},
       "MQOPEN for PUT queue 'NOPE.Q' failed with compcode=2, reason=2085\n"},
      {{"NT_QM", "I1.Q", "NOPE.Q"},
       "MQOPEN for GET queue 'NOPE.Q' failed with compcode=2, reason=2085\n"},
      {{"NT_QM", "FULL.Q", "OUT1.Q"},
       putting("FULL.Q") + "MQPUT failed with compcode=2, reason=2053\n"},
  };
  for (const Case& c : cases) {
    Finished f = putget(c.args);
    EXPECT_EQ(f.status, 1) << c.tail;
    EXPECT_EQ(f.out, banner(c.args[0], c.args[1], c.args[2]) + c.tail);
  }
}

// The peer turns "@10001" into a body of 10001 'x' characters. The expected compcode is 1, a
// warning and not a failure, yet putget must still exit with 1.
TEST_F(Putget, ReplyLongerThanTheBufferFailsWithoutPrintingIt) {
  pid_t peer = start({kPeer, "reply", "NT_QM", "I1.Q", "OUT1.Q", kZeros, "@10001"},
                     dir.path() + "/peer.out");
  Finished f = putget({});
  ASSERT_EQ(waitFor(peer), 0);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, banner() + putting() + "MQGET failed with compcode=1, reason=2080\n");
  EXPECT_EQ(f.err, "about to read modified message from queue OUT1.Q\n");
  EXPECT_EQ(depth("OUT1.Q"), "1\n") << "the reply is left on the queue";
}

// 49 is the first length over the limit. The exact match on the output also shows that the names
// are checked before the banner is printed.
TEST_F(Putget, NameLongerThan48CharactersIsRefusedBeforeAnyCall) {
  const std::string longName(49, 'Q');
  Finished f = putget({"NT_QM", longName, "OUT1.Q"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "PUT queue name '" + longName + "' is longer than 48 characters\n");
  f = putget({std::string(49, 'M'), "I1.Q", "OUT1.Q"});
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.out.find("longer than 48 characters"), std::string::npos);
  EXPECT_EQ(depth("I1.Q"), "0\n");
}

}  // namespace
}  // namespace tamrisk::queue::testing
