// The store among its neighbours: code in the same process that opens and closes the database
// file, many short-lived processes opening one manager at once.
#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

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

// SQLite used directly, without the store's layer (as the sqlite3 tool would), on a store in use:
// every attempt to write or checkpoint fails (SQLite gives up after its own retries, about ten
// seconds), and the store carries on with nothing lost.
TEST_F(Neighbours, SqliteWithoutTheStoresLayerCannotHarmALiveStore) {
  ScopedConnection h(kQm);
  ASSERT_NE(h.h, MQHC_UNUSABLE_HCONN);
  MQHOBJ out = openQueue(h, "A.Q", MQOO_OUTPUT);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(putText(h, out, "m" + std::to_string(i)).rc, MQRC_NONE);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* c = nullptr;
    int harmed = 0;
    if (sqlite3_open_v2(database.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      const char* attempts[] = {"INSERT INTO settings VALUES('stray', 'write')",
                                "PRAGMA wal_checkpoint(TRUNCATE)"};
      for (const char* sql : attempts) {
        char* error = nullptr;
        if (sqlite3_exec(c, sql, nullptr, nullptr, &error) == SQLITE_OK) {
          std::fprintf(stderr, "stock SQLite did: %s\n", sql);
          ++harmed;
        }
        sqlite3_free(error);
      }
    }
    sqlite3_close(c);
    _exit(harmed);
  }
  EXPECT_EQ(waitFor(child), 0);
  EXPECT_TRUE(std::filesystem::exists(database + "-wal"));
  for (int i = 100; i < 110; ++i) ASSERT_EQ(putText(h, out, "m" + std::to_string(i)).rc, MQRC_NONE);
  std::map<std::string, int> expected;
  for (int i = 0; i < 110; ++i) expected["m" + std::to_string(i)] = 1;
  EXPECT_EQ(drain(h, "A.Q"), expected);
  EXPECT_EQ(integrity(), "ok");
}

// Runs `body` in a child process as user `uid`; its exit status.
int runAs(uid_t uid, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(126);
    }
    _exit(body());
  }
  return pid < 0 ? -1 : waitFor(pid);
}

// Another local user plants objects in /dev/shm where the store's log index was or might be: at
// the name earlier releases used (predictable from the user, device and inode) and at the name the
// lock table recorded last (as if it had leaked), as garbage, as a symlink, while the owner's
// processes are gone. The owner's next processes carry on: planted objects cost a log line.
TEST(PlantedSharedMemory, ObjectsOfAnotherUserCostTheOwnerNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the owner and the other user apart";
  constexpr uid_t kOwner = 61001, kOther = 61002;
  char tmpl[] = "/tmp/tamrisk-planted-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string data = root + "/data";
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(chown(data.c_str(), kOwner, kOwner), 0);
  setenv("TAMRISK_DATA_DIR", data.c_str(), 1);
  const std::string database = managerBasePath(data, kQm) + ".db";

  auto ownerPuts = [&](const std::string& body, bool create) {
    return runAs(kOwner, [&] {
      if (create) {
        QueueInfo q;
        q.name = "A.Q";
        q.maxDepth = kDefaultMaxDepth;
        q.maxLength = kDefaultMaxLength;
        if (!createManager(kQm, Durability::normal).ok() || !defineQueue(kQm, q).ok()) {
          return 2;
        }
      }
      MQHCONN h = connect(kQm);
      if (h == MQHC_UNUSABLE_HCONN) return 3;
      Codes c = putText(h, openQueue(h, "A.Q", MQOO_OUTPUT), body);
      MQDISC(&h, &c.cc, &c.rc);
      return c.rc == MQRC_NONE ? 0 : 4;
    });
  };
  auto recordedName = [&] {
    std::ifstream in(database + kLockTableSuffix, std::ios::binary);
    const std::string table{std::istreambuf_iterator<char>(in), {}};
    const auto at = table.find("/tamrisk-");
    return at == std::string::npos ? std::string() : std::string(table.c_str() + at);
  };
  ASSERT_EQ(ownerPuts("first", true), 0);
  struct stat st {};
  ASSERT_EQ(stat(database.c_str(), &st), 0);
  const std::string legacy = "/dev/shm/tamrisk-" + std::to_string(kOwner) + "-" +
                             std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);

  // (kind, how the other user plants it at `path`)
  const std::vector<std::pair<std::string, std::function<bool(const std::string&)>>> plants = {
      {"garbage", [](const std::string& path) {
         int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0666);
         bool ok = fd >= 0 && fchmod(fd, 0666) == 0 && write(fd, "planted", 7) == 7;
         if (fd >= 0) close(fd);
         return ok;
       }},
      {"symlink", [](const std::string& path) { return symlink("/etc/passwd", path.c_str()) == 0; }},
      {"empty, private", [](const std::string& path) {
         int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW, 0600);
         bool ok = fd >= 0 && ftruncate(fd, 1 << 16) == 0;
         if (fd >= 0) close(fd);
         return ok;
       }}};
  std::vector<std::string> planted;
  int n = 0;
  for (const auto& [kind, plant] : plants) {
    const std::string recorded = "/dev/shm" + recordedName();
    ASSERT_NE(recorded, "/dev/shm");
    for (const std::string& path : {legacy, recorded}) {
      ASSERT_EQ(runAs(kOther, [&, plant = plant] { return plant(path) ? 0 : 1; }), 0)
          << kind << " at " << path;
      planted.push_back(path);
    }
    EXPECT_EQ(ownerPuts("after " + kind, false), 0) << kind;
    EXPECT_NE("/dev/shm" + recordedName(), recorded) << "the index took a planted name";
    ++n;
    for (const auto& p : planted) unlink(p.c_str());  // (before the next kind is planted)
    planted.clear();
  }
  // Everything put is there, once.
  std::map<std::string, int> got;
  ASSERT_EQ(runAs(kOwner, [&] {
              MQHCONN h = connect(kQm);
              MQHOBJ in = openQueue(h, "A.Q", MQOO_INPUT_SHARED);
              std::string body;
              int count = 0;
              while (getText(h, in, body).rc == MQRC_NONE) ++count;
              return count == n + 1 ? 0 : 5;
            }),
            0);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace tamrisk::queue::testing
