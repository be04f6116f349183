// The store among its neighbours: code in the same process that opens and closes the database
// file, many short-lived processes opening one manager at once.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "queue/embedded/files/vfs.h"
#include "testing/queue_test_support.h"
#include "tests/queue/child_process.h"

namespace tamrisk::queue::testing {
namespace {

constexpr const char* kQm = "QM.NEIGHBOUR";

class Neighbours : public ::testing::Test {
 protected:
  void SetUp() override {
    QueueInfo a;
    a.name = "A.Q";
    a.maxDepth = 1000000;
    QueueInfo b = a;
    b.name = "B.Q";
    createManagerWithQueues(kQm, {a, b});
    database = managerBasePath(dir.path(), kQm) + ".db";
  }

  // Every body on `queue`, with how often it occurs.
  static std::map<std::string, int> drain(MQHCONN h, const char* queue) {
    MQHOBJ o = openQueue(h, queue, MQOO_INPUT_SHARED);
    std::map<std::string, int> seen;
    std::string body;
    while (getText(h, o, body, MQGMO_NO_SYNCPOINT).rc == MQRC_NONE) ++seen[body];
    return seen;
  }

  std::string integrity() const {
    sqlite3* c = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(database.c_str(), &c, SQLITE_OPEN_READWRITE, storeVfs()) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(c, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW) {
        result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      }
      sqlite3_finalize(s);
    }
    sqlite3_close(c);
    return result;
  }

  TempDataDir dir;
  std::string database;
};

// Code elsewhere in the process (a backup, a monitor) opens and closes the database and lock
// files over and over while this process commits units of work and other processes start, put
// and end: with process-wide record locks the first close dropped them all, a later process took
// itself for the first and set the lock table up afresh under this one, and the store was lost.
TEST_F(Neighbours, StrayClosesOfTheStoresFilesInTheProcessLoseNothing) {
  std::atomic<bool> stop{false};
  std::thread stray([&] {
    const std::string files[] = {database, database + kLockTableSuffix, database + "-shm",
                                 database + "-wal"};
    while (!stop.load()) {
      for (const auto& f : files) {
        int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) close(fd);
      }
      usleep(500);
    }
  });

  // Producers start one after the other, each after many stray closes.
  constexpr int kProducers = 4;
  std::vector<std::string> outputs;
  std::thread producers([&] {
    for (int i = 0; i < kProducers; ++i) {
      const std::string out = dir.path() + "/producer" + std::to_string(i);
      outputs.push_back(out);
      waitFor(start({TAMRISK_QUEUE_PEER, "produce", kQm, "B.Q", "1"}, out, out + ".err"));
    }
  });

  std::set<std::string> committed;
  std::map<std::string, int> consumed;
  {
    ScopedConnection h(kQm);
    ASSERT_NE(h.h, MQHC_UNUSABLE_HCONN);
    MQHOBJ out = openQueue(h, "A.Q", MQOO_OUTPUT);
    MQHOBJ in = openQueue(h, "B.Q", MQOO_INPUT_SHARED);
    for (int unit = 0; unit < 400; ++unit) {
      std::vector<std::string> bodies;
      bool ok = true;
      for (int i = 0; i < 10 && ok; ++i) {
        bodies.push_back("self-" + std::to_string(unit) + "-" + std::to_string(i));
        ok = putText(h, out, bodies.back(), MQPMO_SYNCPOINT).cc != MQCC_FAILED;
      }
      std::string got;
      std::vector<std::string> gotten;
      for (int i = 0; i < 5 && ok; ++i) {
        Codes c = getText(h, in, got, MQGMO_SYNCPOINT);
        if (c.rc == MQRC_NONE) gotten.push_back(got);
      }
      Codes c;
      MQCMIT(h, &c.cc, &c.rc);
      ASSERT_EQ(c.rc, MQRC_NONE) << "unit " << unit;
      ASSERT_TRUE(ok) << "unit " << unit;
      committed.insert(bodies.begin(), bodies.end());
      for (const auto& g : gotten) ++consumed[g];
      usleep(2000);
    }
    producers.join();
    stop = true;
    stray.join();

    std::map<std::string, int> onA = drain(h, "A.Q");
    EXPECT_EQ(onA.size(), committed.size());
    for (const auto& body : committed) EXPECT_EQ(onA[body], 1) << body;
    // What the producers confirmed, each exactly as often as confirmed, either left on B.Q or
    // consumed by this process.
    std::map<std::string, int> confirmed;
    for (const auto& o : outputs) {
      std::istringstream lines(slurp(o));
      for (std::string n; std::getline(lines, n);) {
        ++confirmed["<message><seq>" + n + "</seq><uuid></uuid></message>"];
      }
    }
    EXPECT_FALSE(confirmed.empty());
    for (const auto& [body, n] : drain(h, "B.Q")) consumed[body] += n;
    EXPECT_EQ(consumed, confirmed);
  }
  EXPECT_EQ(integrity(), "ok");
}

// Many short-lived processes open one manager at once, each a few times: none fails.
TEST_F(Neighbours, ManyShortLivedProcessesOpeningOneManagerAtOnceNeverFail) {
  constexpr int kProcesses = 40;
  constexpr int kOpens = 4;
  std::vector<pid_t> children;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);  // all start together
      for (int i = 0; i < kOpens; ++i) {
        MQHCONN h = MQHC_UNUSABLE_HCONN;
        MQLONG cc, rc;
        MQCONN(kQm, &h, &cc, &rc);
        if (cc == MQCC_FAILED) {
          std::fprintf(stderr, "MQCONN failed: %d\n", rc);
          _exit(1);
        }
        MQHOBJ o = openQueue(h, "A.Q", MQOO_OUTPUT);
        Codes put = putText(h, o, "p" + std::to_string(p) + "-" + std::to_string(i));
        if (put.cc == MQCC_FAILED) {
          std::fprintf(stderr, "MQPUT failed: %d\n", put.rc);
          _exit(1);
        }
        MQDISC(&h, &cc, &rc);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // (end of file: go)
  int failed = 0;
  for (pid_t pid : children) failed += waitFor(pid) != 0;
  EXPECT_EQ(failed, 0);
  ScopedConnection h(kQm);
  EXPECT_EQ(drain(h, "A.Q").size(), static_cast<std::size_t>(kProcesses * kOpens));
}

}  // namespace
}  // namespace tamrisk::queue::testing
