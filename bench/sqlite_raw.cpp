// sqlite_raw: the flow's job written by hand on plain SQLite, as a yardstick for the flow host's
// figures. COUNT messages (the body flow_feed puts) wait in an input table; WORKERS threads, each
// with its own connection, move them to an output table, a unit of up to UNIT messages a
// transaction: BEGIN IMMEDIATE, select the unit, then for each message stamp a version-1 UUID
// into its body, insert it into the output and delete it from the input, and COMMIT. WAL mode,
// synchronous NORMAL or FULL, SQLite's own file layer, a busy timeout as a user would set; a
// single worker holds the database in exclusive locking mode.
//
//   sqlite_raw DIR COUNT [normal|full] [WORKERS] [UNIT]
// prints "<messages/s> <seconds> <processor seconds>" for the moving alone (filling is not timed).
#include <sqlite3.h>
#include <sys/resource.h>
#include <uuid/uuid.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

struct Statement {
  Statement(sqlite3* connection, const char* sql) : db(connection) {
    check(db, sqlite3_prepare_v2(db, sql, -1, &s, nullptr), sql);
  }
  ~Statement() { sqlite3_finalize(s); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Runs a statement that returns no rows, ready to run again.
  void run(const char* what) {
    check(db, sqlite3_step(s), what);
    sqlite3_reset(s);
  }
  sqlite3* db;
  sqlite3_stmt* s = nullptr;
};

sqlite3* open(const std::string& path, bool full, bool exclusive = false) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  sqlite3_busy_timeout(db, 60000);
  const std::string setup = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") +
                            (full ? "FULL" : "NORMAL") + ";" +
                            (exclusive ? "PRAGMA locking_mode=EXCLUSIVE;" : "");
  check(db, sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), "setup");
  return db;
}

void stamp(std::string& body) {
  static const std::string element = "<uuid>";
  auto at = body.find(element + "</uuid>");
  if (at == std::string::npos) return;
  uuid_t u;
  uuid_generate_time(u);
  char text[37];
  uuid_unparse_lower(u, text);
  body.insert(at + element.size(), text);
}

// One worker: moves units until the input is empty. The only worker keeps the database to
// itself, as a single-process user would, and skips the shared-memory locking.
void work(const std::string& path, bool full, int unit, bool alone) {
  sqlite3* db = open(path, full, alone);
  try {
    Statement begin(db, "BEGIN IMMEDIATE");
    Statement select(db, "SELECT id, body FROM input ORDER BY id LIMIT ?1");
    Statement insert(db, "INSERT INTO output(body) VALUES(?1)");
    Statement erase(db, "DELETE FROM input WHERE id = ?1");
    Statement commit(db, "COMMIT");
    sqlite3_bind_int(select.s, 1, unit);
    std::vector<std::pair<sqlite3_int64, std::string>> messages;
    for (;;) {
      begin.run("begin");
      messages.clear();
      int rc;
      while ((rc = sqlite3_step(select.s)) == SQLITE_ROW)
        messages.emplace_back(
            sqlite3_column_int64(select.s, 0),
            std::string(static_cast<const char*>(sqlite3_column_blob(select.s, 1)),
                        static_cast<std::size_t>(sqlite3_column_bytes(select.s, 1))));
      check(db, rc, "select");
      sqlite3_reset(select.s);
      for (auto& [id, body] : messages) {
        stamp(body);
        sqlite3_bind_blob(insert.s, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        insert.run("insert");
        sqlite3_bind_int64(erase.s, 1, id);
        erase.run("delete");
      }
      commit.run("commit");
      if (messages.empty()) break;
    }
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  sqlite3_close_v2(db);
}

double processorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: sqlite_raw DIR COUNT [normal|full] [WORKERS] [UNIT]\n");
    return argc < 3 ? 64 : 0;
  }
  const std::string path = std::string(argv[1]) + "/raw.db";
  const long count = std::atol(argv[2]);
  const bool full = argc > 3 && std::string(argv[3]) == "full";
  const int workers = argc > 4 ? std::atoi(argv[4]) : 1;
  const int unit = argc > 5 ? std::atoi(argv[5]) : 1;
  if (count < 1 || workers < 1 || workers > 64 || unit < 1) {
    std::fprintf(stderr, "sqlite_raw: COUNT, WORKERS (at most 64) and UNIT must be positive\n");
    return 64;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  try {
    sqlite3* db = open(path, full);
    const std::string pattern = "<message><seq>{n}</seq><uuid></uuid></message>";
    check(db,
          sqlite3_exec(db,
                       "CREATE TABLE input(id INTEGER PRIMARY KEY, body BLOB NOT NULL);"
                       "CREATE TABLE output(id INTEGER PRIMARY KEY, body BLOB NOT NULL);"
                       "BEGIN",
                       nullptr, nullptr, nullptr),
          "create");
    {
      Statement fill(db, "INSERT INTO input(body) VALUES(?1)");
      for (long n = 1; n <= count; ++n) {
        std::string body = pattern;
        body.replace(body.find("{n}"), 3, std::to_string(n));
        sqlite3_bind_blob(fill.s, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        fill.run("fill");
      }
    }
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    sqlite3_close(db);

    const double cpuBefore = processorSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i)
      threads.emplace_back([&] {
        try {
          work(path, full, unit, workers == 1);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "sqlite_raw: %s\n", e.what());
          failed = true;
        }
      });
    for (auto& t : threads) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) return 1;
    std::printf("%.0f %.3f %.3f\n", static_cast<double>(count) / seconds, seconds,
                processorSeconds() - cpuBefore);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sqlite_raw: %s\n", e.what());
    return 1;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  return 0;
}
