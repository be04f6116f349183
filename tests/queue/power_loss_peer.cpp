// The processes of the power-loss test (power_loss_test.cpp), each run on its own so that the
// store is opened afresh after every simulated loss:
//   power_loss_peer prepare QMGR normal|full MESSAGES
//       create the manager with queues IN and OUT and put MESSAGES messages p0, p1... on IN
//   power_loss_peer work QMGR UNITS SIZE REPORT [THREADS]
//       over the power-loss layer (power_loss_vfs.h): UNITS units of work, each getting SIZE
//       messages from IN, putting them on OUT, and putting SIZE new messages f<unit>-<i> on
//       OUT; after each commit returns, appends "<unit>\n" to the file REPORT; at the end prints
//       the layer's count of operations. THREADS (1) threads share the units, each on a
//       connection of its own (thread t does units t, t + THREADS, ...), so that their commits
//       share transactions and syncs.
//   power_loss_peer verify QMGR
//       print "IN <name>" and "OUT <name>" for every message left, then "integrity <result>" of
//       SQLite's integrity check of the database
// Bodies are a name, a space and padding. Exit status 0 on success, 3 on a failed call.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "queue/embedded/files/vfs.h"
#include "queue/embedded/store.h"
#include "queue/names.h"
#include "tamrisk/queue_api.h"
#include "tests/queue/power_loss_vfs.h"

namespace {

using namespace tamrisk::queue;

constexpr std::size_t kPadding = 600;

void check(const char* call, MQLONG cc, MQLONG rc) {
  if (cc == MQCC_FAILED) {
    std::fprintf(stderr, "power_loss_peer: %s failed with compcode=%d, reason=%d\n", call, cc, rc);
    std::exit(3);
  }
}

MQHOBJ openQueue(MQHCONN h, const char* name, MQLONG options) {
  MQOD od = {MQOD_DEFAULT};
  std::snprintf(od.ObjectName, sizeof od.ObjectName, "%s", name);
  MQHOBJ o;
  MQLONG cc, rc;
  MQOPEN(h, &od, options, &o, &cc, &rc);
  check("MQOPEN", cc, rc);
  return o;
}

void put(MQHCONN h, MQHOBJ o, const std::string& body, MQLONG options) {
  MQMD md = {MQMD_DEFAULT};
  md.Persistence = MQPER_PERSISTENT;
  MQPMO pmo = {MQPMO_DEFAULT};
  pmo.Options = options;
  MQLONG cc, rc;
  MQPUT(h, o, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc, &rc);
  check("MQPUT", cc, rc);
}

bool get(MQHCONN h, MQHOBJ o, MQLONG options, std::string& body, MQLONG waitMs = 0) {
  MQMD md = {MQMD_DEFAULT};
  MQGMO gmo = {MQGMO_DEFAULT};
  gmo.Options = options | (waitMs > 0 ? MQGMO_WAIT : 0);
  gmo.WaitInterval = waitMs;
  thread_local std::vector<char> buffer(64 << 10);
  MQLONG length = 0, cc, rc;
  MQGET(h, o, &md, &gmo, static_cast<MQLONG>(buffer.size()), buffer.data(), &length, &cc, &rc);
  if (rc == MQRC_NO_MSG_AVAILABLE) return false;
  check("MQGET", cc, rc);
  body.assign(buffer.data(), static_cast<std::size_t>(length));
  return true;
}

std::string body(const std::string& name) { return name + " " + std::string(kPadding, 'x'); }

MQHCONN connect(const char* qmgr) {
  MQHCONN h;
  MQLONG cc, rc;
  MQCONN(qmgr, &h, &cc, &rc);
  check("MQCONN", cc, rc);
  return h;
}

void disconnect(MQHCONN h) {
  MQLONG cc, rc;
  MQDISC(&h, &cc, &rc);
  check("MQDISC", cc, rc);
}

int prepare(const char* qmgr, const std::string& durability, long messages) {
  const auto mode = durability == "full" ? Durability::full : Durability::normal;
  Status made = createManager(qmgr, mode);
  for (const char* name : {"IN", "OUT"}) {
    QueueInfo q;
    q.name = name;
    q.maxDepth = 1'000'000;
    q.maxLength = kDefaultMaxLength;
    if (made.ok()) made = defineQueue(qmgr, q);
  }
  if (!made.ok()) {
    std::fprintf(stderr, "power_loss_peer: %s\n", made.text().c_str());
    return 3;
  }
  MQHCONN h = connect(qmgr);
  MQHOBJ in = openQueue(h, "IN", MQOO_OUTPUT);
  for (long i = 0; i < messages; ++i) put(h, in, body("p" + std::to_string(i)), MQPMO_SYNCPOINT);
  MQLONG cc, rc;
  MQCMIT(h, &cc, &rc);
  check("MQCMIT", cc, rc);
  disconnect(h);
  return 0;
}

// Thread `first`'s share of the work: units first, first + step, ...; false on a failed call.
bool workUnits(const char* qmgr, long first, long step, long units, long size, int out) {
  MQHCONN h = connect(qmgr);
  MQHOBJ from = openQueue(h, "IN", MQOO_INPUT_SHARED);
  MQHOBJ to = openQueue(h, "OUT", MQOO_OUTPUT);
  std::string moved;
  for (long unit = first; unit < units; unit += step) {
    for (long i = 0; i < size; ++i) {
      // (Several threads wait: another's last commit may hold messages taken ahead until it
      // disconnects.)
      if (!get(h, from, MQGMO_SYNCPOINT, moved, step > 1 ? 60000 : 0)) {
        std::fprintf(stderr, "power_loss_peer: IN ran out in unit %ld\n", unit);
        return false;
      }
      put(h, to, moved, MQPMO_SYNCPOINT);
      put(h, to, body("f" + std::to_string(unit) + "-" + std::to_string(i)), MQPMO_SYNCPOINT);
    }
    MQLONG cc, rc;
    MQCMIT(h, &cc, &rc);
    check("MQCMIT", cc, rc);
    const std::string line = std::to_string(unit) + "\n";
    if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  }
  disconnect(h);
  return true;
}

int work(const char* qmgr, long units, long size, const char* report, long threads) {
  if (!tamrisk::queue::testing::installPowerLossLayer()) {
    std::fprintf(stderr, "power_loss_peer: the power-loss layer is not set up\n");
    return 3;
  }
  int out = ::open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (long t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      if (!workUnits(qmgr, t, threads, units, size, out)) ok = false;
    });
  }
  for (auto& w : workers) w.join();
  if (!ok) return 3;
  std::printf("%lld\n", static_cast<long long>(tamrisk::queue::testing::powerLossOperations()));
  return 0;
}

int verify(const char* qmgr) {
  MQHCONN h = connect(qmgr);
  std::string got;
  for (const char* name : {"IN", "OUT"}) {
    MQHOBJ o = openQueue(h, name, MQOO_INPUT_SHARED);
    while (get(h, o, MQGMO_NO_SYNCPOINT, got)) {
      std::printf("%s %s\n", name, got.substr(0, got.find(' ')).c_str());
    }
  }
  disconnect(h);
  const std::string database = managerBasePath(dataDirectory(), qmgr) + ".db";
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, storeVfs()) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    result.clear();
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        result += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        result += ";";
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  std::printf("integrity %s\n", result.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && argc == 5) return prepare(argv[2], argv[3], std::atol(argv[4]));
  if (mode == "work" && (argc == 6 || argc == 7)) {
    const long threads = argc == 7 ? std::atol(argv[6]) : 1;
    if (threads < 1) return 64;
    return work(argv[2], std::atol(argv[3]), std::atol(argv[4]), argv[5], threads);
  }
  if (mode == "verify" && argc == 3) return verify(argv[2]);
  std::fprintf(stderr,
               "usage: power_loss_peer prepare QMGR normal|full MESSAGES | work QMGR UNITS SIZE "
               "REPORT [THREADS] | verify QMGR\n");
  return 64;
}
