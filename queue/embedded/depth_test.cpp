// Each queue's depth counter is kept by the code that adds and removes messages: whatever path
// a message takes in or out (puts alone or in units, gets, take-ahead, expiry, purge, a dead
// owner's unit returned, a failed commit), the counter equals the messages in the queue's
// range, and stores made when triggers kept it lose the triggers and stay exact.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "queue/embedded/store_db.h"
#include "testing/queue_test_support.h"

namespace tamrisk::queue::testing {
namespace {

constexpr const char* kQm = "QM.DEPTH";

std::map<std::string, std::int64_t> depths() {
  std::vector<QueueInfo> queues;
  Status listed = listQueues(kQm, queues);
  EXPECT_TRUE(listed.ok()) << listed.text();
  std::map<std::string, std::int64_t> out;
  for (const QueueInfo& q : queues) {
    if (q.name != kDeadLetterQueue) out[q.name] = q.depth;
  }
  return out;
}

// The store's own check: every counter against the messages in its queue's range.
void expectCountersExact(const std::string& after) {
  std::vector<std::string> problems;
  Status checked = checkManager(kQm, problems);
  ASSERT_TRUE(checked.ok()) << checked.text();
  std::string all;
  for (const std::string& p : problems) all += p + "; ";
  EXPECT_TRUE(problems.empty()) << "after " << after << ": " << all;
}

Codes commit(MQHCONN h) {
  Codes c;
  MQCMIT(h, &c.cc, &c.rc);
  return c;
}

Codes backout(MQHCONN h) {
  Codes c;
  MQBACK(h, &c.cc, &c.rc);
  return c;
}

void putN(MQHCONN h, MQHOBJ o, int n, MQLONG options, MQLONG priority = 5) {
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(putText(h, o, "m" + std::to_string(i), options, nullptr, priority).rc, MQRC_NONE);
  }
}

void getN(MQHCONN h, MQHOBJ o, int n, MQLONG options) {
  std::string body;
  for (int i = 0; i < n; ++i) ASSERT_EQ(getText(h, o, body, options).rc, MQRC_NONE) << i;
}

// The store's connection layer, for what the queuing calls cannot do (a store of the earlier
// layout, a message returned behind its unit's back).
void execOnStore(const char* sql) {
  embedded::Paths paths;
  ASSERT_TRUE(embedded::pathsFor(kQm, paths).ok());
  embedded::Db db;
  ASSERT_EQ(embedded::openDatabase(paths, db), SQLITE_OK);
  ASSERT_EQ(db.exec(sql), SQLITE_OK) << db.error();
}

int triggersInStore() {
  embedded::Paths paths;
  if (!embedded::pathsFor(kQm, paths).ok()) return -1;
  embedded::Db db;
  if (embedded::openDatabase(paths, db) != SQLITE_OK) return -1;
  embedded::Stmt s;
  if (s.prepare(db.db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'") != SQLITE_OK ||
      s.step() != SQLITE_ROW) {
    return -1;
  }
  return static_cast<int>(s.col64(0));
}

class QueueDepth : public ::testing::Test {
 protected:
  void SetUp() override {
    QueueInfo a, b, small;
    a.name = "A.Q";
    b.name = "B.Q";
    small.name = "SMALL.Q";
    small.maxDepth = 2;
    createManagerWithQueues(kQm, {a, b, small});
  }
  TempDataDir dir;
};

struct Step {
  const char* what;
  std::function<void(MQHCONN, MQHOBJ a, MQHOBJ b)> run;
  std::int64_t a, b;  // the depths after it
};

TEST_F(QueueDepth, StaysExactThroughEveryWayInAndOut) {
  const MQLONG sp = MQPMO_SYNCPOINT, nsp = MQPMO_NO_SYNCPOINT;
  const MQLONG gsp = MQGMO_SYNCPOINT, gnsp = MQGMO_NO_SYNCPOINT;
  const std::vector<Step> steps = {
      {"puts outside syncpoint", [&](MQHCONN h, MQHOBJ a, MQHOBJ) { putN(h, a, 3, nsp); }, 3, 0},
      {"a unit of 70 puts to two priorities and another queue (32-row statements and single)",
       [&](MQHCONN h, MQHOBJ a, MQHOBJ b) {
         putN(h, a, 40, sp);
         putN(h, a, 25, sp, 2);
         putN(h, b, 5, sp);
         EXPECT_EQ(commit(h).rc, MQRC_NONE);
       },
       68, 5},
      {"a unit of one put",
       [&](MQHCONN h, MQHOBJ a, MQHOBJ) {
         putN(h, a, 1, sp);
         EXPECT_EQ(commit(h).rc, MQRC_NONE);
       },
       69, 5},
      {"puts backed out",
       [&](MQHCONN h, MQHOBJ a, MQHOBJ) {
         putN(h, a, 4, sp);
         EXPECT_EQ(backout(h).rc, MQRC_NONE);
       },
       69, 5},
      {"gets outside syncpoint", [&](MQHCONN h, MQHOBJ a, MQHOBJ) { getN(h, a, 2, gnsp); }, 67, 5},
      {"gets under syncpoint held, then backed out",
       [&](MQHCONN h, MQHOBJ a, MQHOBJ) {
         getN(h, a, 3, gsp);
         EXPECT_EQ(depths()["A.Q"], 67) << "held messages still count";
         EXPECT_EQ(backout(h).rc, MQRC_NONE);
       },
       67, 5},
      {"a unit moving one message from A to B",
       [&](MQHCONN h, MQHOBJ a, MQHOBJ b) {
         getN(h, a, 1, gsp);
         putN(h, b, 1, sp);
         EXPECT_EQ(commit(h).rc, MQRC_NONE);
       },
       66, 6},
      {"units of 5 gets in a loop (taken ahead at each commit), then the rest given back",
       [&](MQHCONN h, MQHOBJ a, MQHOBJ) {
         for (int u = 0; u < 4; ++u) {
           getN(h, a, 5, gsp);
           EXPECT_EQ(commit(h).rc, MQRC_NONE);
         }
         getN(h, a, 1, gnsp);  // gives back what was taken ahead first
       },
       45, 6},
      {"a unit getting from both queues and putting to both",
       [&](MQHCONN h, MQHOBJ a, MQHOBJ b) {
         getN(h, a, 2, gsp);
         getN(h, b, 2, gsp);
         putN(h, a, 33, sp);
         putN(h, b, 1, sp);
         EXPECT_EQ(commit(h).rc, MQRC_NONE);
       },
       76, 5},
  };
  ScopedConnection h(kQm);
  MQHOBJ a = openQueue(h, "A.Q", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  MQHOBJ b = openQueue(h, "B.Q", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  for (const Step& s : steps) {
    s.run(h, a, b);
    auto d = depths();
    EXPECT_EQ(d["A.Q"], s.a) << s.what;
    EXPECT_EQ(d["B.Q"], s.b) << s.what;
    expectCountersExact(s.what);
  }
}

TEST_F(QueueDepth, AFullQueueRefusesThePutAndKeepsItsCount) {
  ScopedConnection h(kQm);
  MQHOBJ o = openQueue(h, "SMALL.Q", MQOO_OUTPUT);
  putN(h, o, 2, MQPMO_NO_SYNCPOINT);
  EXPECT_EQ(putText(h, o, "one too many", MQPMO_NO_SYNCPOINT).rc, MQRC_Q_FULL);
  EXPECT_EQ(putText(h, o, "one too many", MQPMO_SYNCPOINT).rc, MQRC_Q_FULL);
  EXPECT_EQ(depths()["SMALL.Q"], 2);
  expectCountersExact("a put to a full queue");
}

TEST_F(QueueDepth, ExpiredMessagesLeaveTheCountWhenRemoved) {
  {
    ScopedConnection h(kQm);
    MQHOBJ o = openQueue(h, "A.Q", MQOO_OUTPUT);
    MQMD md = {MQMD_DEFAULT};
    md.Expiry = 1;  // a tenth of a second
    MQPMO pmo = {MQPMO_DEFAULT};
    pmo.Options = MQPMO_NO_SYNCPOINT;
    Codes c;
    for (int i = 0; i < 3; ++i) {
      MQPUT(h, o, &md, &pmo, 1, const_cast<char*>("x"), &c.cc, &c.rc);
      ASSERT_EQ(c.rc, MQRC_NONE);
      md = MQMD{MQMD_DEFAULT};
      md.Expiry = 1;
    }
    putN(h, o, 2, MQPMO_NO_SYNCPOINT);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // (expired once past 100 ms)
  ScopedConnection removes(kQm);  // a connection removes what expired when it opens
  EXPECT_EQ(depths()["A.Q"], 2);
  expectCountersExact("expired messages removed");
}

TEST_F(QueueDepth, PurgeAndDeleteQueueLeaveExactCounts) {
  ScopedConnection h(kQm);
  MQHOBJ a = openQueue(h, "A.Q", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  putN(h, a, 10, MQPMO_NO_SYNCPOINT);
  getN(h, a, 1, MQGMO_SYNCPOINT);  // (a first get takes none ahead)
  std::int64_t removed = -1;
  ASSERT_TRUE(purgeQueue(kQm, "A.Q", &removed).ok());
  EXPECT_EQ(removed, 9);
  EXPECT_EQ(depths()["A.Q"], 1) << "the held message stays, counted";
  expectCountersExact("purge");
  EXPECT_EQ(commit(h).rc, MQRC_NONE);
  EXPECT_EQ(depths()["A.Q"], 0);

  MQHOBJ b = openQueue(h, "B.Q", MQOO_OUTPUT);
  putN(h, b, 4, MQPMO_NO_SYNCPOINT);
  Codes c;
  MQCLOSE(h, &b, MQCO_NONE, &c.cc, &c.rc);
  ASSERT_TRUE(deleteQueue(kQm, "B.Q", true, &removed).ok());
  EXPECT_EQ(removed, 4);
  expectCountersExact("delete-queue");
}

TEST_F(QueueDepth, ADeadOwnersUnitComesBackCountedOnce) {
  {
    ScopedConnection h(kQm);
    putN(h, openQueue(h, "A.Q", MQOO_OUTPUT), 5, MQPMO_NO_SYNCPOINT);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MQHCONN h = connect(kQm);
    MQHOBJ o = openQueue(h, "A.Q", MQOO_INPUT_SHARED);
    std::string body;
    for (int i = 0; i < 2; ++i) {
      if (getText(h, o, body, MQGMO_SYNCPOINT).rc != MQRC_NONE) _exit(1);
    }
    _exit(0);  // dies holding its unit
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ScopedConnection h(kQm);  // returns the dead unit's messages
  EXPECT_EQ(depths()["A.Q"], 5);
  MQHOBJ o = openQueue(h, "A.Q", MQOO_INPUT_SHARED);
  getN(h, o, 5, MQGMO_NO_SYNCPOINT);
  EXPECT_EQ(depths()["A.Q"], 0);
  expectCountersExact("a dead owner's unit returned, then got");
}

// A commit that fails after some of its statements ran (a message it held returned behind
// its back; a queue it puts to deleted meanwhile) is undone whole, its depth changes with it.
TEST_F(QueueDepth, ACommitFailingHalfwayLeavesNoCountBehind) {
  ScopedConnection h(kQm);
  MQHOBJ a = openQueue(h, "A.Q", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  MQHOBJ b = openQueue(h, "B.Q", MQOO_OUTPUT);
  putN(h, a, 6, MQPMO_NO_SYNCPOINT);

  // Lost hold: the unit's removal finds one of its two messages no longer held.
  getN(h, a, 2, MQGMO_SYNCPOINT);
  putN(h, b, 3, MQPMO_SYNCPOINT);
  execOnStore(
      "UPDATE messages SET state = 0, owner = NULL WHERE id = (SELECT max(id) FROM messages"
      " WHERE state = 2)");
  EXPECT_EQ(commit(h).rc, MQRC_BACKED_OUT);
  EXPECT_EQ(depths()["A.Q"], 6);
  EXPECT_EQ(depths()["B.Q"], 0);
  expectCountersExact("a commit that lost a held message");

  // A queue deleted under the unit: its gets and first puts ran before the put that fails.
  QueueInfo gone;
  gone.name = "GONE.Q";
  gone.maxDepth = 100;
  gone.maxLength = 100;
  ASSERT_TRUE(defineQueue(kQm, gone).ok());
  MQHOBJ g = openQueue(h, "GONE.Q", MQOO_OUTPUT);
  getN(h, a, 2, MQGMO_SYNCPOINT);
  putN(h, b, 40, MQPMO_SYNCPOINT);
  putN(h, g, 1, MQPMO_SYNCPOINT);
  Codes c;
  MQCLOSE(h, &g, MQCO_NONE, &c.cc, &c.rc);
  std::int64_t removed = -1;
  ASSERT_TRUE(deleteQueue(kQm, "GONE.Q", false, &removed).ok());
  EXPECT_NE(commit(h).rc, MQRC_NONE);
  EXPECT_EQ(depths()["A.Q"], 6);
  EXPECT_EQ(depths()["B.Q"], 0);
  expectCountersExact("a commit whose queue was deleted");
  EXPECT_EQ(backout(h).rc, MQRC_NONE);
  EXPECT_EQ(depths()["A.Q"], 6);
}

// A store as the earlier layout had it: the triggers that kept the depth, the manager's name
// under its old key, no layout recorded.
constexpr const char* kEarlierLayout = R"sql(
CREATE TRIGGER messages_in AFTER INSERT ON messages WHEN NEW.state != 3 BEGIN
  UPDATE messages SET depth = depth + 1 WHERE id = (NEW.id >> 47) << 47; END;
CREATE TRIGGER messages_out AFTER DELETE ON messages WHEN OLD.state != 3 BEGIN
  UPDATE messages SET depth = depth - 1 WHERE id = (OLD.id >> 47) << 47; END;
UPDATE settings SET key = 'name' WHERE key = 'manager';
DELETE FROM settings WHERE key = 'layout';
)sql";

// Whoever opens such a store first, a connection or the administration, drops them before it
// writes: kept, every put and removal would count twice.
TEST_F(QueueDepth, AStoreOfTheEarlierLayoutLosesItsTriggersAndCountsOnce) {
  const std::vector<std::pair<const char*, std::function<void()>>> firstOpeners = {
      {"a connection", [] { ScopedConnection h(kQm); }},
      {"a purge", [] { ASSERT_TRUE(purgeQueue(kQm, "B.Q", nullptr).ok()); }},
  };
  for (const auto& [who, open] : firstOpeners) {
    SCOPED_TRACE(who);
    {
      ScopedConnection h(kQm);
      MQHOBJ a = openQueue(h, "A.Q", MQOO_OUTPUT | MQOO_INPUT_SHARED);
      getN(h, a, depths()["A.Q"], MQGMO_NO_SYNCPOINT);
      putN(h, a, 3, MQPMO_NO_SYNCPOINT);
    }
    execOnStore(kEarlierLayout);
    ASSERT_EQ(triggersInStore(), 2);
    open();
    EXPECT_EQ(triggersInStore(), 0);
    ScopedConnection h(kQm);
    MQHOBJ a = openQueue(h, "A.Q", MQOO_OUTPUT | MQOO_INPUT_SHARED);
    putN(h, a, 40, MQPMO_SYNCPOINT);
    EXPECT_EQ(commit(h).rc, MQRC_NONE);
    getN(h, a, 2, MQGMO_NO_SYNCPOINT);
    EXPECT_EQ(depths()["A.Q"], 41);
    ASSERT_TRUE(purgeQueue(kQm, "A.Q", nullptr).ok());
    EXPECT_EQ(depths()["A.Q"], 0);
    expectCountersExact(std::string("an earlier store opened by ") + who);
  }
}

// A store a newer version made or upgraded is left untouched: neither a connection nor the
// administration opens it.
TEST_F(QueueDepth, AStoreOfANewerLayoutIsNotOpened) {
  execOnStore("UPDATE settings SET value = '3' WHERE key = 'layout'");
  Codes c;
  MQHCONN h = connect(kQm, &c);
  EXPECT_EQ(c.rc, MQRC_Q_MGR_NOT_AVAILABLE);
  if (h != MQHC_UNUSABLE_HCONN) MQDISC(&h, &c.cc, &c.rc);
  std::int64_t removed = -1;
  Status purged = purgeQueue(kQm, "A.Q", &removed);
  EXPECT_FALSE(purged.ok());
  EXPECT_NE(purged.text().find("newer version"), std::string::npos) << purged.text();
}

}  // namespace
}  // namespace tamrisk::queue::testing
