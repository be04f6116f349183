// sqlite_raw: the rate of plain SQLite on this machine, as a yardstick for the flow host's
// figures: one transaction per message that inserts a row (a message's descriptor and body) and
// deletes it again, in WAL mode, with SQLite's own file layer.
//
//   sqlite_raw DIR COUNT [normal|full]     prints "<messages/s> <seconds>"
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool ok(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "sqlite_raw: %s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: sqlite_raw DIR COUNT [normal|full]\n");
    return 64;
  }
  const std::string path = std::string(argv[1]) + "/raw.db";
  const long count = std::atol(argv[2]);
  const bool full = argc > 3 && std::string(argv[3]) == "full";
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  if (!ok(db, sqlite3_open(path.c_str(), &db), "open")) return 1;
  const std::string setup = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") +
                            (full ? "FULL" : "NORMAL") +
                            "; CREATE TABLE messages(id INTEGER PRIMARY KEY, body BLOB NOT NULL);";
  if (!ok(db, sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), "setup")) return 1;
  sqlite3_stmt *begin, *insert, *erase, *commit;
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO messages(body) VALUES(?1)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM messages WHERE id = ?1", -1, &erase, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  // About what the queue store keeps of one small message: its descriptor and body.
  const std::vector<unsigned char> body(420, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (long n = 0; n < count; ++n) {
    sqlite3_bind_blob(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    for (sqlite3_stmt* s : {begin, insert}) {
      if (!ok(db, sqlite3_step(s), "insert")) return 1;
      sqlite3_reset(s);
    }
    sqlite3_bind_int64(erase, 1, sqlite3_last_insert_rowid(db));
    for (sqlite3_stmt* s : {erase, commit}) {
      if (!ok(db, sqlite3_step(s), "delete")) return 1;
      sqlite3_reset(s);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f %.3f\n", static_cast<double>(count) / seconds, seconds);
  for (sqlite3_stmt* s : {begin, insert, erase, commit}) sqlite3_finalize(s);
  sqlite3_close(db);
  std::remove(path.c_str());
  return 0;
}
