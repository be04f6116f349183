// Several processes on one queue manager: sharing a queue, dying in the middle of a unit of work.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include "queue/backend.h"
#include "testing/queue_test_support.h"
#include "tests/queue/child_process.h"

namespace tamrisk::queue::testing {
namespace {

constexpr const char* kQm = "QM.PROC";

class QueueProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    QueueInfo a;
    a.name = "A.Q";
    a.maxDepth = 100000;
    QueueInfo b = a;
    b.name = "B.Q";
    createManagerWithQueues(kQm, {a, b});
  }
  std::string file(const char* name) const { return dir.path() + "/" + name; }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Every body on the queue, by browsing, with how often each occurs; adds up backout counts.
  std::map<std::string, int> contents(MQHCONN h, const char* queue, long& backouts) {
    MQHOBJ o = openQueue(h, queue, MQOO_BROWSE);
    std::map<std::string, int> seen;
    std::string body;
    MQMD md = {MQMD_DEFAULT};
    for (MQLONG opt = MQGMO_BROWSE_FIRST; getText(h, o, body, opt, 0, &md).rc == MQRC_NONE;
         opt = MQGMO_BROWSE_NEXT) {
      ++seen[body];
      backouts += md.BackoutCount;
      md = MQMD{MQMD_DEFAULT};
    }
    return seen;
  }

  TempDataDir dir;
};

// Each reader holds back after its first message until both have one (a barrier), so that
// neither can take every message however the two are scheduled; each stops at an "end" message.
TEST_F(QueueProcesses, TwoProcessesReadingOneQueueGetEachMessageOnce) {
  const std::string go = file("go");
  pid_t first = start({TAMRISK_QUEUE_PEER, "share", kQm, "A.Q", go}, file("one"), file("one.err"));
  pid_t second = start({TAMRISK_QUEUE_PEER, "share", kQm, "A.Q", go}, file("two"), file("two.err"));
  // Whatever ends the test, the readers do not outlive it.
  struct Reap {
    std::vector<pid_t> pids;
    ~Reap() {
      for (pid_t p : pids) {
        kill(p, SIGKILL);
        waitFor(p);
      }
    }
  } reap{{first, second}};
  ScopedConnection h(kQm);
  MQHOBJ o = openQueue(h, "A.Q", MQOO_OUTPUT);
  std::multiset<std::string> expected;
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(putText(h, o, "msg" + std::to_string(i)).rc, MQRC_NONE);
    expected.insert("msg" + std::to_string(i));
  }
  for (int i = 0; i < 2; ++i) ASSERT_EQ(putText(h, o, "end").rc, MQRC_NONE);
  auto hasFirst = [&](const char* err) {
    return slurp(file(err)).find("first") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!(hasFirst("one.err") && hasFirst("two.err")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(hasFirst("one.err") && hasFirst("two.err"))
      << "a reader got no message: " << slurp(file("one.err")) << slurp(file("two.err"));
  std::FILE* release = std::fopen(go.c_str(), "w");
  ASSERT_NE(release, nullptr);
  std::fclose(release);
  ASSERT_EQ(waitFor(first), 0);
  ASSERT_EQ(waitFor(second), 0);
  reap.pids.clear();
  auto a = lines(slurp(file("one")));
  auto b = lines(slurp(file("two")));
  std::multiset<std::string> got(a.begin(), a.end());
  got.insert(b.begin(), b.end());
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(a.empty());
  EXPECT_FALSE(b.empty());
}

TEST_F(QueueProcesses, MessageHeldByAKilledProcessReturnsToAWaitingReader) {
  ScopedConnection h(kQm);
  MQHOBJ o = openQueue(h, "A.Q", MQOO_OUTPUT | MQOO_INPUT_AS_Q_DEF);
  putText(h, o, "precious");
  pid_t holder = start({TAMRISK_QUEUE_PEER, "hold", kQm, "A.Q"}, file("held"));
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       slurp(file("held")).empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(slurp(file("held")), "held precious\n");
  std::string body;
  EXPECT_EQ(getText(h, o, body).rc, MQRC_NO_MSG_AVAILABLE) << "held by the live process";

  kill(holder, SIGKILL);
  EXPECT_EQ(waitFor(holder), 128 + SIGKILL);
  MQMD md = {MQMD_DEFAULT};
  Codes got = getText(h, o, body, MQGMO_WAIT, 120000, &md);
  ASSERT_EQ(got.rc, MQRC_NONE);
  EXPECT_EQ(body, "precious");
  EXPECT_EQ(md.BackoutCount, 1);
}

// A process moving messages between two queues under syncpoint is killed at random moments;
// the store stays usable after each kill, and afterwards every message is on exactly one of the
// queues, exactly once.
TEST_F(QueueProcesses, KilledAtRandomMomentsNothingIsLostOrDuplicated) {
  constexpr int kMessages = 300;
  constexpr int kKills = 30;
  {
    ScopedConnection h(kQm);
    MQHOBJ a = openQueue(h, "A.Q", MQOO_OUTPUT);
    for (int i = 0; i < kMessages; ++i)
      ASSERT_EQ(putText(h, a, std::string("m").append(std::to_string(i))).rc, 0);
  }
  // Stays connected throughout, so a dead mover's locks on the store are left for the living to
  // free (rather than forgotten by a process that finds itself alone): each kill must leave the
  // store writable at once.
  // (A store connection of its own: the calls' connection is one per thread.)
  std::unique_ptr<Connection> watcher;
  Status connected = connectLocal(kQm, watcher);
  ASSERT_TRUE(connected.ok()) << connected.reason() << ": " << connected.text();
  QueueInfo dlq;
  ASSERT_EQ(watcher->lookupQueue(kDeadLetterQueue, dlq), MQRC_NONE);
  const std::string alive = "alive";
  const auto aliveBytes = std::as_bytes(std::span(alive));
  long backouts = 0;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayUs(0, 20000);
  for (int k = 0; k < kKills; ++k) {
    std::remove(file("mover.out").c_str());
    pid_t mover = start({TAMRISK_QUEUE_PEER, "shuttle", kQm, "A.Q", "B.Q"}, file("mover.out"),
                        file("mover.err"));
    // Starting a process can take longer than the whole random window on a busy machine.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         slurp(file("mover.out")).empty() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    kill(mover, SIGKILL);
    ASSERT_EQ(waitFor(mover), 128 + SIGKILL) << slurp(file("mover.err"));
    MQMD md = {MQMD_DEFAULT};
    ASSERT_EQ(watcher->put(dlq, md,
                           {reinterpret_cast<const MQBYTE*>(aliveBytes.data()), aliveBytes.size()},
                           false),
              MQRC_NONE)
        << "kill " << k;
    GetRequest take;
    take.queue = &dlq.name;
    MQBYTE buffer[16];
    MQLONG length = 0;
    ASSERT_EQ(watcher->get(take, md, buffer, length), MQRC_NONE) << "kill " << k;
    if (backouts == 0) {  // until a kill is seen to have cut a unit of work short
      ScopedConnection probe(kQm);
      contents(probe, "A.Q", backouts);
      contents(probe, "B.Q", backouts);
    }
  }

  ScopedConnection h(kQm);  // a new connection returns the dead movers' messages
  EXPECT_GT(backouts, 0) << "no kill landed inside a unit of work";
  std::map<std::string, int> seen = contents(h, "A.Q", backouts);
  for (auto& [body, n] : contents(h, "B.Q", backouts)) seen[body] += n;
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(seen["m" + std::to_string(i)], 1) << "m" << i;
  }
  MQHOBJ a = openQueue(h, "A.Q", MQOO_INQUIRE);
  MQHOBJ b = openQueue(h, "B.Q", MQOO_INQUIRE);
  MQLONG sel = MQIA_CURRENT_Q_DEPTH, da = 0, db = 0;
  Codes c;
  MQINQ(h, a, 1, &sel, 1, &da, 0, nullptr, &c.cc, &c.rc);
  MQINQ(h, b, 1, &sel, 1, &db, 0, nullptr, &c.cc, &c.rc);
  EXPECT_EQ(da + db, kMessages) << "the depth counters agree with the contents";
}

}  // namespace
}  // namespace tamrisk::queue::testing
