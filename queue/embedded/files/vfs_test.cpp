// The store's file layer: a log file's frames, collected until their transaction's last, always
// reach the file before anything could look at it and before the write lock goes; and databases
// opened through the layer work as SQLite's own.
#include "queue/embedded/files/vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace tamrisk::queue {
namespace {

class StoreVfs : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_NE(storeVfs(), nullptr);
    vfs_ = sqlite3_vfs_find(storeVfs());
    ASSERT_NE(vfs_, nullptr);
    char tmpl[] = "/tmp/tamrisk-vfs-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    closeFiles();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Opens database `name` in the test directory and its log file through the layer, as SQLite
  // does (the log's name leads back to the database's); returns the log file.
  sqlite3_file* openLog(const std::string& name) {
    closeFiles();
    const std::string db = dir_ + "/" + name;
    path_ = db + "-wal";
    names_ =
        sqlite3_create_filename(db.c_str(), (db + "-journal").c_str(), path_.c_str(), 0, nullptr);
    database_.assign(static_cast<std::size_t>(vfs_->szOsFile), 0);
    log_.assign(static_cast<std::size_t>(vfs_->szOsFile), 0);
    int out = 0;
    if (vfs_->xOpen(vfs_, names_, databaseFile(),
                    SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                    &out) != SQLITE_OK) {
      return nullptr;
    }
    databaseOpen_ = true;
    if (vfs_->xOpen(vfs_, sqlite3_filename_wal(names_), logFile(),
                    SQLITE_OPEN_WAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                    &out) != SQLITE_OK) {
      return nullptr;
    }
    logOpen_ = true;
    return logFile();
  }
  sqlite3_file* logFile() { return reinterpret_cast<sqlite3_file*>(log_.data()); }
  sqlite3_file* databaseFile() { return reinterpret_cast<sqlite3_file*>(database_.data()); }
  int closeLog() {
    logOpen_ = false;
    return logFile()->pMethods->xClose(logFile());
  }
  void closeFiles() {
    if (logOpen_) closeLog();
    if (databaseOpen_) {
      databaseFile()->pMethods->xShmUnmap(databaseFile(), 0);
      databaseFile()->pMethods->xClose(databaseFile());
    }
    databaseOpen_ = false;
    sqlite3_free_filename(names_);
    names_ = nullptr;
  }

  // The log file's bytes up to its last one written (a log grows in chunks of zeros).
  std::string onDisk() const {
    std::ifstream in(path_, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    return bytes.substr(0, bytes.find_last_not_of('\0') + 1);
  }

  sqlite3_vfs* vfs_ = nullptr;
  std::string dir_;
  std::string path_;
  sqlite3_filename names_ = nullptr;
  std::vector<unsigned char> database_, log_;
  bool databaseOpen_ = false, logOpen_ = false;
};

// A frame header as SQLite writes it: page number, then the database's size in pages after the
// commit for a transaction's last frame (zero for any other), then salts and checksums.
std::string header(bool last) {
  std::string h(24, 'h');
  h.replace(4, 4, last ? std::string("\0\0\0\x07", 4) : std::string(4, '\0'));
  return h;
}
const std::string kPage(4096, 'p');

// Writes a frame (header, then page) at log offset `at`.
int writeFrame(sqlite3_file* f, sqlite3_int64 at, bool last) {
  const std::string h = header(last);
  if (int rc = f->pMethods->xWrite(f, h.data(), 24, at); rc != SQLITE_OK) return rc;
  return f->pMethods->xWrite(f, kPage.data(), 4096, at + 24);
}

TEST_F(StoreVfs, ATransactionsFramesReachTheLogTogetherWithItsLastFrame) {
  sqlite3_file* f = openLog("together");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(writeFrame(f, 32, false), SQLITE_OK);
  ASSERT_EQ(writeFrame(f, 32 + 4120, false), SQLITE_OK);
  EXPECT_EQ(onDisk(), "");
  ASSERT_EQ(writeFrame(f, 32 + 2 * 4120, true), SQLITE_OK);
  EXPECT_EQ(onDisk(), std::string(32, '\0') + header(false) + kPage + header(false) + kPage +
                          header(true) + kPage);
}

// Frames of no commit yet (SQLite writes some early when its cache is full), and a header still
// waiting for its page, reach the file before anything else happens to it, and before the
// database's write lock is let go; many such frames are written before they pass 60 KiB.
TEST_F(StoreVfs, CollectedFramesAreWrittenBeforeAnythingElseHappensToTheFile) {
  const std::string frame = header(false) + kPage;
  struct Case {
    const char* what;
    std::function<int(StoreVfs&)> next;
    std::string expected;
  };
  const Case cases[] = {
      {"a read",
       [&](StoreVfs& t) {
         char back[24];
         int rc = t.logFile()->pMethods->xRead(t.logFile(), back, 24, 4120);
         return rc == SQLITE_OK && std::string(back, 24) == header(false) ? SQLITE_OK
                                                                          : SQLITE_ERROR;
       },
       frame + header(false)},
      {"a write elsewhere",
       [](StoreVfs& t) { return t.logFile()->pMethods->xWrite(t.logFile(), "xyz", 3, 9000); },
       frame + header(false) + std::string(9000 - 4144, '\0') + "xyz"},
      {"a sync",
       [](StoreVfs& t) { return t.logFile()->pMethods->xSync(t.logFile(), SQLITE_SYNC_NORMAL); },
       frame + header(false)},
      {"asking the size",
       [](StoreVfs& t) {
         sqlite3_int64 size = 0;
         int rc = t.logFile()->pMethods->xFileSize(t.logFile(), &size);
         return rc == SQLITE_OK && size >= 4144 ? SQLITE_OK : SQLITE_ERROR;
       },
       frame + header(false)},
      {"closing", [](StoreVfs& t) { return t.closeLog(); }, frame + header(false)},
      {"letting the write lock go",
       [](StoreVfs& t) {
         sqlite3_file* d = t.databaseFile();
         void volatile* region = nullptr;
         int rc = d->pMethods->xShmMap(d, 0, 32768, 1, &region);
         if (rc == SQLITE_OK)
           rc = d->pMethods->xShmLock(d, 0, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE);
         if (rc == SQLITE_OK) {
           rc = d->pMethods->xShmLock(d, 0, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
         }
         return rc;
       },
       frame + header(false)},
  };
  int n = 0;
  for (const Case& c : cases) {
    sqlite3_file* f = openLog("log" + std::to_string(++n));
    ASSERT_NE(f, nullptr) << c.what;
    ASSERT_EQ(writeFrame(f, 0, false), SQLITE_OK) << c.what;
    ASSERT_EQ(f->pMethods->xWrite(f, header(false).data(), 24, 4120), SQLITE_OK) << c.what;
    EXPECT_EQ(onDisk(), "") << c.what;
    EXPECT_EQ(c.next(*this), SQLITE_OK) << c.what;
    EXPECT_EQ(onDisk(), c.expected) << c.what;
  }

  sqlite3_file* f = openLog("many");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(writeFrame(f, i * 4120, false), SQLITE_OK);
  EXPECT_GE(onDisk().size(), 60u << 10);
}

std::string integrityCheck(sqlite3* c) {
  sqlite3_stmt* check = nullptr;
  std::string result = "no answer";
  if (sqlite3_prepare_v2(c, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
      sqlite3_step(check) == SQLITE_ROW) {
    result = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
  }
  sqlite3_finalize(check);
  return result;
}

// A connection to `db` through the layer that has run `sql`; null when either fails.
sqlite3* openWith(const std::string& db, const char* sql) {
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, storeVfs()) !=
          SQLITE_OK ||
      sqlite3_exec(c, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(c);
    return nullptr;
  }
  return c;
}

TEST_F(StoreVfs, DatabasesWorkThroughTheLayer) {
  const std::string db = dir_ + "/t.db";
  sqlite3* a = nullptr;
  sqlite3* b = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &a, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, storeVfs()),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(a, "PRAGMA journal_mode=WAL; CREATE TABLE t(v); BEGIN;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  for (int i = 0; i < 2000; ++i) {  // several pages, and past a checkpoint
    ASSERT_EQ(sqlite3_exec(a, "INSERT INTO t VALUES(randomblob(300))", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ASSERT_EQ(sqlite3_exec(a, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &b, SQLITE_OPEN_READWRITE, storeVfs()), SQLITE_OK);
  // A write transaction of one connection keeps the other from writing, not from reading.
  ASSERT_EQ(sqlite3_exec(a, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(b, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(b, "SELECT count(*) FROM t", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 2000);
  sqlite3_finalize(count);
  ASSERT_EQ(sqlite3_exec(a, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(integrityCheck(b), "ok");
  sqlite3_close(b);
  sqlite3_close(a);
  EXPECT_TRUE(std::filesystem::exists(db + kLockTableSuffix));
}

// The object holding SQLite's index of the database's log (outside the data directory).
// The log index's object, by the random name the lock table records.
std::string indexObject(const std::string& db) {
  std::ifstream in(db + kLockTableSuffix, std::ios::binary);
  const std::string table{std::istreambuf_iterator<char>(in), {}};
  const auto at = table.find("/tamrisk-");
  if (at == std::string::npos) return {};
  return "/dev/shm" + std::string(table.c_str() + at);
}

int countRows(sqlite3* c) {
  sqlite3_stmt* count = nullptr;
  if (sqlite3_prepare_v2(c, "SELECT count(*) FROM t", -1, &count, nullptr) != SQLITE_OK) return -1;
  int n = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int(count, 0) : -1;
  sqlite3_finalize(count);
  return n;
}

// Two connections append to one log in turns, each past where the other last saw its end, across
// several of the chunks the log grows by: neither's growth may overwrite the other's frames.
// A copy of the files taken before anything is checkpointed (as a crash would leave them) opens
// with every committed row, read back from the log.
TEST_F(StoreVfs, ConnectionsTakingTurnsGrowTheLogWithoutLosingEachOthersFrames) {
  const std::string db = dir_ + "/t.db";
  sqlite3* c[2] = {nullptr, nullptr};
  for (sqlite3*& each : c) {
    ASSERT_EQ(
        sqlite3_open_v2(db.c_str(), &each, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, storeVfs()),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(each, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  ASSERT_EQ(sqlite3_exec(c[0], "CREATE TABLE t(v)", nullptr, nullptr, nullptr), SQLITE_OK);
  constexpr int kTurns = 24;
  for (int turn = 0; turn < kTurns; ++turn) {  // about 300 KB a turn
    ASSERT_EQ(
        sqlite3_exec(c[turn % 2],
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<250)"
                     "INSERT INTO t SELECT randomblob(1000) FROM n",
                     nullptr, nullptr, nullptr),
        SQLITE_OK)
        << "turn " << turn;
  }
  ASSERT_GT(std::filesystem::file_size(db + "-wal"), 4u << 20);
  const std::string copy = dir_ + "/copy.db";
  std::filesystem::copy_file(db, copy);
  std::filesystem::copy_file(db + "-wal", copy + "-wal");
  for (sqlite3* each : c) sqlite3_close(each);

  sqlite3* reopened = nullptr;
  ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &reopened, SQLITE_OPEN_READWRITE, storeVfs()), SQLITE_OK);
  EXPECT_EQ(countRows(reopened), kTurns * 250);
  EXPECT_EQ(integrityCheck(reopened), "ok");
  sqlite3_close(reopened);
}

// A transaction too large for its connection's cache writes frames before it ends, and is then
// rolled back; another connection commits over that part of the log, and the first reads again.
// The rolled-back frames must have reached the file while the first still held the write lock,
// not later over the other's frames.
TEST_F(StoreVfs, FramesOfATransactionRolledBackNeverLandOverAnotherConnectionsCommit) {
  const std::string db = dir_ + "/t.db";
  sqlite3* a = openWith(db,
                        "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                        " PRAGMA cache_size=8; CREATE TABLE t(v)");
  sqlite3* b = openWith(db, "");
  ASSERT_TRUE(a != nullptr && b != nullptr);
  ASSERT_EQ(sqlite3_exec(a,
                         "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n"
                         " WHERE i<40) INSERT INTO t SELECT randomblob(3000) FROM n; ROLLBACK",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(b,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<30)"
                         " INSERT INTO t SELECT randomblob(3000) FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(countRows(a), 30);
  sqlite3_close(a);
  sqlite3* c = openWith(db, "");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(countRows(c), 30);
  EXPECT_EQ(integrityCheck(c), "ok");
  sqlite3_close(c);
  sqlite3_close(b);
}

// A process that died left frames in the log and its index behind, then the index was
// overwritten: the next process to open the database is first, removes the leftover, starts an
// index afresh under a new random name, and SQLite rebuilds it from the log. Nothing of it is
// kept in the data directory (the `-shm` file there only carries locks and stays empty), and the
// last connection to go removes it.
TEST_F(StoreVfs, TheLogsIndexLivesOutsideTheDataDirectoryAndIsRebuiltByTheFirstProcess) {
  const std::string db = dir_ + "/t.db";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* c = nullptr;
    bool ok =
        sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, storeVfs()) ==
            SQLITE_OK &&
        sqlite3_exec(c,
                     "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(v);"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
                     "INSERT INTO t SELECT randomblob(300) FROM n;",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    _exit(ok && std::filesystem::file_size(db + "-shm") == 0 ? 0 : 1);  // dies holding everything
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string index = indexObject(db);
  ASSERT_TRUE(std::filesystem::exists(index));
  {
    std::ofstream garbage(index, std::ios::binary | std::ios::in);
    garbage << std::string(4096, '\x5a');
  }
  sqlite3* a = nullptr;
  sqlite3* b = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &a, SQLITE_OPEN_READWRITE, storeVfs()), SQLITE_OK);
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &b, SQLITE_OPEN_READWRITE, storeVfs()), SQLITE_OK);
  EXPECT_EQ(countRows(a), 3000);
  ASSERT_EQ(sqlite3_exec(b, "INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(countRows(a), 3001);
  EXPECT_FALSE(std::filesystem::exists(index)) << "the dead process's index was left";
  const std::string fresh = indexObject(db);
  ASSERT_NE(fresh, index);
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::file_size(db + "-shm"), 0u);
  sqlite3_close(b);
  EXPECT_TRUE(std::filesystem::exists(fresh));
  sqlite3_close(a);
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

}  // namespace
}  // namespace tamrisk::queue
