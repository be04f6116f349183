// A second process for the queue tests, standing in for a message flow or a competing reader.
//   queue_peer drain QMGR QUEUE IDLE_MS       say "ready" on standard error, then get until
//                                             IDLE_MS pass without a message; print each body
//                                             on its own line
//   queue_peer share QMGR QUEUE GO_FILE       say "ready" on standard error, get one message,
//                                             say "first", wait until GO_FILE exists, then get
//                                             until a message "end"; print each body but "end"
//                                             on its own line (the readers' barrier: each has
//                                             one message before any takes the rest)
//   queue_peer hold QMGR QUEUE                get one message under syncpoint, print "held BODY",
//                                             then wait to be killed
//   queue_peer shuttle QMGR A B               print "moving", then move messages A -> B under
//                                             syncpoint, one per unit of work, turning round
//                                             whenever the source is empty
//   queue_peer reply QMGR IN OUT CORRELHEX BODY
//                                             get one request from IN (waiting), put BODY on OUT
//                                             with the given 48-digit CorrelId and print the
//                                             request; a BODY of the form @N is N bytes of 'x'
//   queue_peer produce QMGR QUEUE SECONDS [PAUSE_MS]
//                                             put messages <message><seq>N</seq>...</message>
//                                             without a pause (or PAUSE_MS apart) for SECONDS;
//                                             print N of each put
//                                             that was confirmed; a failed put is reported on
//                                             standard error (once per reason code in a row)
//                                             and tried again with the next number
//   queue_peer lock-write QMGR                take the database's write lock (an open write
//                                             transaction), print "locked", and let go when
//                                             standard input ends or has a line
//   queue_peer lock-table QMGR                likewise with the mutex of the database's lock table
// Exit status 0 on success, 3 on a failed call (the call and its codes go to standard error).
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "queue/embedded/files/lock_table.h"
#include "queue/embedded/files/vfs.h"
#include "queue/names.h"
#include "tamrisk/queue_api.h"

namespace {

void check(const char* call, MQLONG cc, MQLONG rc) {
  if (cc == MQCC_FAILED) {
    std::fprintf(stderr, "queue_peer: %s failed with compcode=%d, reason=%d\n", call, cc, rc);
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

// Returns false when no message came within waitMs.
bool get(MQHCONN h, MQHOBJ o, MQLONG options, MQLONG waitMs, std::string& body, MQMD* md) {
  MQMD local = {MQMD_DEFAULT};
  MQGMO gmo = {MQGMO_DEFAULT};
  gmo.Options = options | MQGMO_WAIT;
  gmo.WaitInterval = waitMs;
  static std::vector<char> buf(1 << 20);
  MQLONG len = 0, cc, rc;
  MQGET(h, o, md != nullptr ? md : &local, &gmo, static_cast<MQLONG>(buf.size()), buf.data(), &len,
        &cc, &rc);
  if (rc == MQRC_NO_MSG_AVAILABLE) return false;
  check("MQGET", cc, rc);
  body.assign(buf.data(), static_cast<std::size_t>(len));
  return true;
}

void put(MQHCONN h, MQHOBJ o, const std::string& body, MQLONG options, MQMD* md = nullptr) {
  MQMD local = {MQMD_DEFAULT};
  MQPMO pmo = {MQPMO_DEFAULT};
  pmo.Options = options;
  MQLONG cc, rc;
  MQPUT(h, o, md != nullptr ? md : &local, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc,
        &rc);
  check("MQPUT", cc, rc);
}

// Stands in for a process stopped while it holds one of the store's locks (the test stops it):
// takes it, says so, and lets go only when told.
int holdLock(const char* qmgr, bool table) {
  using namespace tamrisk::queue;
  const std::string database = managerBasePath(dataDirectory(), qmgr) + ".db";
  std::shared_ptr<LockTable> attached;
  if (table) {
    // Attached like any user of the table, so that others join it rather than start afresh.
    attached = LockTable::attach(database + kLockTableSuffix, database);
    int fd =
        attached == nullptr ? -1 : open((database + kLockTableSuffix).c_str(), O_RDWR | O_CLOEXEC);
    void* p = fd < 0 ? MAP_FAILED
                     : mmap(nullptr, LockTable::kMutexOffset + sizeof(pthread_mutex_t),
                            PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      std::perror("queue_peer: lock table");
      return 3;
    }
    auto* mutex =
        reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(p) + LockTable::kMutexOffset);
    int rc = pthread_mutex_lock(mutex);
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(mutex);
    if (rc != 0) return 3;
    std::printf("locked\n");
    std::fflush(stdout);
    std::getchar();
    pthread_mutex_unlock(mutex);
    return 0;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, storeVfs()) != SQLITE_OK ||
      sqlite3_busy_timeout(db, 10000) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "queue_peer: write lock: %s\n", sqlite3_errmsg(db));
    return 3;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  std::getchar();
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_close(db) == SQLITE_OK ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (argc < 4 && std::strncmp(argv[1], "lock-", 5) != 0)) {
    std::fprintf(stderr,
                 "usage: queue_peer drain|share|hold|shuttle|produce|reply|lock-write|lock-table "
                 "QMGR ...\n");
    return 64;
  }
  std::string mode = argv[1];
  if (mode == "lock-write" || mode == "lock-table") return holdLock(argv[2], mode == "lock-table");
  MQHCONN h;
  MQLONG cc, rc;
  MQCONN(argv[2], &h, &cc, &rc);
  check("MQCONN", cc, rc);
  std::string body;

  if (mode == "drain" && argc == 5) {
    MQHOBJ in = openQueue(h, argv[3], MQOO_INPUT_SHARED);
    std::fprintf(stderr, "ready\n");
    while (get(h, in, MQGMO_NO_SYNCPOINT, std::atoi(argv[4]), body, nullptr)) {
      std::printf("%s\n", body.c_str());
    }
  } else if (mode == "share" && argc == 5) {
    MQHOBJ in = openQueue(h, argv[3], MQOO_INPUT_SHARED);
    std::fprintf(stderr, "ready\n");
    for (bool first = true;
         get(h, in, MQGMO_NO_SYNCPOINT, MQWI_UNLIMITED, body, nullptr) && body != "end";
         first = false) {
      std::printf("%s\n", body.c_str());
      if (first) {
        std::fflush(stdout);
        std::fprintf(stderr, "first\n");
        while (access(argv[4], F_OK) != 0) usleep(1000);
      }
    }
  } else if (mode == "hold" && argc == 4) {
    MQHOBJ in = openQueue(h, argv[3], MQOO_INPUT_SHARED);
    if (!get(h, in, MQGMO_SYNCPOINT, MQWI_UNLIMITED, body, nullptr)) return 3;
    std::printf("held %s\n", body.c_str());
    std::fflush(stdout);
    for (;;) pause();
  } else if (mode == "shuttle" && argc == 5) {
    MQHOBJ q[2][2] = {
        {openQueue(h, argv[3], MQOO_INPUT_SHARED), openQueue(h, argv[4], MQOO_OUTPUT)},
        {openQueue(h, argv[4], MQOO_INPUT_SHARED), openQueue(h, argv[3], MQOO_OUTPUT)}};
    std::printf("moving\n");
    std::fflush(stdout);
    for (int dir = 0;; dir ^= 1) {
      while (get(h, q[dir][0], MQGMO_SYNCPOINT, 0, body, nullptr)) {
        put(h, q[dir][1], body, MQPMO_SYNCPOINT);
        MQCMIT(h, &cc, &rc);
        check("MQCMIT", cc, rc);
      }
    }
  } else if (mode == "produce" && (argc == 5 || argc == 6)) {
    const useconds_t pause = argc == 6 ? static_cast<useconds_t>(std::atoi(argv[5])) * 1000 : 0;
    MQHOBJ out = openQueue(h, argv[3], MQOO_OUTPUT);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
    std::vector<MQLONG> reported;
    for (long n = 1; std::chrono::steady_clock::now() < until; ++n) {
      std::string text = "<message><seq>" + std::to_string(n) + "</seq><uuid></uuid></message>";
      MQMD md = {MQMD_DEFAULT};
      md.Persistence = MQPER_PERSISTENT;
      MQPMO pmo = {MQPMO_DEFAULT};
      pmo.Options = MQPMO_NO_SYNCPOINT;
      MQPUT(h, out, &md, &pmo, static_cast<MQLONG>(text.size()), text.data(), &cc, &rc);
      if (cc != MQCC_FAILED) {
        std::printf("%ld\n", n);
        std::fflush(stdout);
        if (pause != 0) usleep(pause);
      } else {
        if (std::find(reported.begin(), reported.end(), rc) == reported.end()) {
          reported.push_back(rc);
          std::fprintf(stderr, "queue_peer: MQPUT failed, reason=%d\n", rc);
        }
        usleep(10000);
      }
    }
  } else if (mode == "reply" && argc == 7) {
    MQHOBJ in = openQueue(h, argv[3], MQOO_INPUT_SHARED);
    MQHOBJ out = openQueue(h, argv[4], MQOO_OUTPUT);
    if (!get(h, in, MQGMO_NO_SYNCPOINT, MQWI_UNLIMITED, body, nullptr)) return 3;
    std::printf("%s", body.c_str());
    MQMD md = {MQMD_DEFAULT};
    const char* hex = argv[5];
    if (std::strlen(hex) != 2 * MQ_CORREL_ID_LENGTH) return 64;
    for (int i = 0; i < MQ_CORREL_ID_LENGTH; ++i) {
      md.CorrelId[i] = static_cast<MQBYTE>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    }
    std::string reply = argv[6];
    if (reply.size() > 1 && reply[0] == '@') reply = std::string(std::stoul(reply.substr(1)), 'x');
    put(h, out, reply, MQPMO_NO_SYNCPOINT, &md);
  } else {
    std::fprintf(stderr, "queue_peer: unknown mode or wrong arguments\n");
    return 64;
  }
  MQDISC(&h, &cc, &rc);
  check("MQDISC", cc, rc);
  return 0;
}
