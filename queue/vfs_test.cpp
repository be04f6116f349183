// The store's file layer: a log file's held-back frame header always reaches the file, joined
// to its page or on its own, before anything could look at the file; and databases opened
// through the layer work as SQLite's own.
#include "queue/vfs.h"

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
 protected:
  void SetUp() override {
    ASSERT_NE(storeVfs(), nullptr);
    vfs_ = sqlite3_vfs_find(storeVfs());
    ASSERT_NE(vfs_, nullptr);
    char tmpl[] = "/tmp/tamrisk-vfs-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Opens the log file of database `name` in the test directory through the layer.
  sqlite3_file* openLog(const std::string& name) {
    std::ofstream(dir_ + "/" + name);  // SQLite gives a log its database's permissions
    path_ = dir_ + "/" + name + "-wal";
    file_.assign(static_cast<std::size_t>(vfs_->szOsFile), 0);
    auto* f = reinterpret_cast<sqlite3_file*>(file_.data());
    int out = 0;
    int rc = vfs_->xOpen(vfs_, path_.c_str(), f,
                         SQLITE_OPEN_WAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &out);
    return rc == SQLITE_OK ? f : nullptr;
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
  std::vector<unsigned char> file_;
};

const std::string kHeader(24, 'h');

TEST_F(StoreVfs, HeaderFollowedByItsPageArrivesWhole) {
  sqlite3_file* f = openLog("joined");
  ASSERT_NE(f, nullptr);
  const std::string page(4096, 'p');
  ASSERT_EQ(f->pMethods->xWrite(f, kHeader.data(), 24, 32), SQLITE_OK);
  ASSERT_EQ(f->pMethods->xWrite(f, page.data(), 4096, 56), SQLITE_OK);
  EXPECT_EQ(onDisk(), std::string(32, '\0') + kHeader + page);
  f->pMethods->xClose(f);
}

TEST_F(StoreVfs, AHeldHeaderIsWrittenBeforeAnythingElseHappensToTheFile) {
  struct Case {
    const char* what;
    std::function<int(sqlite3_file*)> next;
    std::string expected;
  };
  const Case cases[] = {
      {"a read",
       [](sqlite3_file* f) {
         char back[24];
         int rc = f->pMethods->xRead(f, back, 24, 0);
         return rc == SQLITE_OK && std::string(back, 24) == kHeader ? SQLITE_OK : SQLITE_ERROR;
       },
       kHeader},
      {"a write elsewhere", [](sqlite3_file* f) { return f->pMethods->xWrite(f, "xyz", 3, 100); },
       kHeader + std::string(76, '\0') + "xyz"},
      {"a sync", [](sqlite3_file* f) { return f->pMethods->xSync(f, SQLITE_SYNC_NORMAL); },
       kHeader},
      {"asking the size",
       [](sqlite3_file* f) {
         sqlite3_int64 size = 0;
         int rc = f->pMethods->xFileSize(f, &size);
         return rc == SQLITE_OK && size >= 24 ? SQLITE_OK : SQLITE_ERROR;
       },
       kHeader},
      {"closing", [](sqlite3_file*) { return SQLITE_OK; }, kHeader},
  };
  int n = 0;
  for (const Case& c : cases) {
    sqlite3_file* f = openLog("log" + std::to_string(++n));
    ASSERT_NE(f, nullptr) << c.what;
    ASSERT_EQ(f->pMethods->xWrite(f, kHeader.data(), 24, 0), SQLITE_OK) << c.what;
    EXPECT_EQ(c.next(f), SQLITE_OK) << c.what;
    EXPECT_EQ(f->pMethods->xClose(f), SQLITE_OK) << c.what;
    EXPECT_EQ(onDisk(), c.expected) << c.what;
  }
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
std::string indexObject(const std::string& db) {
  struct stat st {};
  if (stat(db.c_str(), &st) != 0) return {};
  return "/dev/shm/tamrisk-" + std::to_string(geteuid()) + "-" + std::to_string(st.st_dev) + "-" +
         std::to_string(st.st_ino);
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

// A process that died left frames in the log and its index behind, then the index was
// overwritten: the next process to open the database is first, starts the index afresh, and
// SQLite rebuilds it from the log. Nothing of it is kept in the data directory, and the last
// connection to go removes it.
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
    _exit(ok && !std::filesystem::exists(db + "-shm") ? 0 : 1);  // dies holding everything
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
  EXPECT_FALSE(std::filesystem::exists(db + "-shm"));
  sqlite3_close(b);
  EXPECT_TRUE(std::filesystem::exists(index));
  sqlite3_close(a);
  EXPECT_FALSE(std::filesystem::exists(index));
}

}  // namespace
}  // namespace tamrisk::queue
