// A commit stores its unit's puts in runs of one queue and priority, several rows a statement:
// whatever the runs' lengths and however they are broken up, the messages come back in priority
// then put order, once each, and the queues' depths count them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "queue/names.h"
#include "tamrisk/queue_api.h"
#include "testing/queue_test_support.h"

namespace tamrisk::queue::testing {
namespace {

constexpr const char* kQm = "QM.PUTS";

struct PutRun {
  const char* queue;
  MQLONG priority;
  int count;
};

MQLONG depthOf(MQHCONN h, const char* queue) {
  MQHOBJ o = openQueue(h, queue, MQOO_INQUIRE);
  const MQLONG selector = MQIA_CURRENT_Q_DEPTH;
  MQLONG depth = -1;
  Codes c;
  MQINQ(h, o, 1, &selector, 1, &depth, 0, nullptr, &c.cc, &c.rc);
  EXPECT_EQ(c.rc, MQRC_NONE) << queue;
  MQCLOSE(h, &o, MQCO_NONE, &c.cc, &c.rc);
  return depth;
}

class CommitPuts : public ::testing::Test {
 protected:
  void SetUp() override {
    QueueInfo a, b;
    a.name = "A.Q";
    b.name = "B.Q";
    createManagerWithQueues(kQm, {a, b});
  }
  TempDataDir dir;
};

TEST_F(CommitPuts, RunsOfAnyLengthLandInPriorityThenPutOrder) {
  // Runs shorter, as long as and longer than a statement's rows, broken by another queue or
  // priority; a message already there, and another unit after, to take ids beside them.
  const std::vector<std::vector<PutRun>> units = {
      {{"A.Q", 5, 1}},
      {{"A.Q", 5, 31},
       {"A.Q", 5, 32},
       {"B.Q", 5, 3},
       {"A.Q", 5, 33},
       {"A.Q", 2, 64},
       {"A.Q", 5, 1},
       {"B.Q", 5, 70},
       {"A.Q", 9, 32}},
      {{"A.Q", 5, 40}, {"A.Q", 2, 1}},
  };
  ScopedConnection h(kQm);
  std::map<std::string, MQHOBJ> out;
  for (const char* q : {"A.Q", "B.Q"}) out[q] = openQueue(h, q, MQOO_OUTPUT | MQOO_INPUT_SHARED);
  // What each queue must give back: by priority, highest first, then in put order.
  std::map<std::string, std::map<MQLONG, std::vector<std::string>, std::greater<>>> expected;
  int n = 0;
  for (std::size_t u = 0; u < units.size(); ++u) {
    const MQLONG options = u == 0 ? MQPMO_NO_SYNCPOINT : MQPMO_SYNCPOINT;
    for (const PutRun& r : units[u]) {
      for (int i = 0; i < r.count; ++i) {
        const std::string body = "m" + std::to_string(n++);
        ASSERT_EQ(putText(h, out[r.queue], body, options, nullptr, r.priority).rc, MQRC_NONE);
        expected[r.queue][r.priority].push_back(body);
      }
    }
    if (u == 0) continue;
    Codes c;
    MQCMIT(h, &c.cc, &c.rc);
    ASSERT_EQ(c.rc, MQRC_NONE);
  }
  for (auto& [queue, byPriority] : expected) {
    std::vector<std::string> order;
    for (auto& [priority, bodies] : byPriority)
      order.insert(order.end(), bodies.begin(), bodies.end());
    EXPECT_EQ(depthOf(h, queue.c_str()), static_cast<MQLONG>(order.size())) << queue;
    std::vector<std::string> got;
    std::string body;
    while (getText(h, out[queue], body).rc == MQRC_NONE) got.push_back(body);
    EXPECT_EQ(got, order) << queue;
    EXPECT_EQ(depthOf(h, queue.c_str()), 0) << queue;
  }
}

// A connection remembers the last id it put to a queue from one unit to the next; another
// process's put in between must make it look again, whichever way that put was stored.
TEST_F(CommitPuts, PutsOfAnotherProcessBetweenTwoUnitsAreTakenIntoAccount) {
  ScopedConnection h(kQm);
  MQHOBJ o = openQueue(h, "A.Q", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  // (Two puts: a unit of one put alone is stored without a transaction, and so without ids
  // remembered.)
  auto commitTwo = [&](const std::string& body) {
    for (const char* part : {"a", "b"}) {
      ASSERT_EQ(putText(h, o, body + part, MQPMO_SYNCPOINT).rc, MQRC_NONE) << body;
    }
    Codes c;
    MQCMIT(h, &c.cc, &c.rc);
    ASSERT_EQ(c.rc, MQRC_NONE) << body;
  };
  // The other process's put, under syncpoint or not, while this one waits.
  auto otherProcessPuts = [](const std::string& body, MQLONG options) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = false;
      std::thread([&] {  // (a thread of its own: this one holds the parent's connection)
        MQHCONN other = connect(kQm);
        MQHOBJ q = openQueue(other, "A.Q", MQOO_OUTPUT);
        ok = putText(other, q, body, options).rc == MQRC_NONE;
        Codes c;
        if (options == MQPMO_SYNCPOINT) MQCMIT(other, &c.cc, &c.rc);
        ok = ok && (options != MQPMO_SYNCPOINT || c.rc == MQRC_NONE);
        MQDISC(&other, &c.cc, &c.rc);
      }).join();
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << body;
  };
  commitTwo("1");
  otherProcessPuts("2", MQPMO_SYNCPOINT);
  commitTwo("3");
  otherProcessPuts("4", MQPMO_NO_SYNCPOINT);
  commitTwo("5");
  commitTwo("6");
  std::vector<std::string> got;
  std::string body;
  while (getText(h, o, body).rc == MQRC_NONE) got.push_back(body);
  EXPECT_EQ(got, (std::vector<std::string>{"1a", "1b", "2", "3a", "3b", "4", "5a", "5b", "6a",
                                            "6b"}));
}

// Units of several threads share transactions: each unit's runs take ids after the others'.
// (With full durability they also share the syncs of the writer's syncer.)
void threadsCommitLongUnits() {
  constexpr int kThreads = 4, kUnits = 5, kPerUnit = 70;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      ScopedConnection h(kQm);
      MQHOBJ o = openQueue(h, "A.Q", MQOO_OUTPUT);
      for (int u = 0; u < kUnits; ++u) {
        for (int i = 0; i < kPerUnit; ++i) {
          const std::string body = std::to_string(t) + ":" + std::to_string(u * kPerUnit + i);
          if (putText(h, o, body, MQPMO_SYNCPOINT).rc != MQRC_NONE) ++failures[t];
        }
        Codes c;
        MQCMIT(h, &c.cc, &c.rc);
        if (c.rc != MQRC_NONE) ++failures[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  ScopedConnection h(kQm);
  EXPECT_EQ(depthOf(h, "A.Q"), kThreads * kUnits * kPerUnit);
  MQHOBJ in = openQueue(h, "A.Q", MQOO_INPUT_SHARED);
  std::map<int, int> next;
  int got = 0;
  std::string body;
  while (getText(h, in, body).rc == MQRC_NONE) {
    const int t = std::stoi(body.substr(0, body.find(':')));
    EXPECT_EQ(std::stoi(body.substr(body.find(':') + 1)), next[t]++) << body << " out of order";
    ++got;
  }
  EXPECT_EQ(got, kThreads * kUnits * kPerUnit);
}

TEST_F(CommitPuts, ThreadsCommittingLongUnitsTogetherKeepEachOnesOrder) {
  threadsCommitLongUnits();
}

TEST_F(CommitPuts, ThreadsCommittingLongUnitsAtFullDurabilityKeepEachOnesOrder) {
  setenv("TAMRISK_QUEUE_DURABILITY", "full", 1);
  threadsCommitLongUnits();
  unsetenv("TAMRISK_QUEUE_DURABILITY");
}

}  // namespace
}  // namespace tamrisk::queue::testing
