#include "queue/embedded/store_layout.h"

#include <charconv>

namespace tamrisk::queue::embedded {

namespace {

constexpr const char* kLayoutKey = "layout";

// The layout recorded in `db`: 1 for databases made before it was recorded, -1 when it cannot
// be read.
int recordedLayout(Db& db) {
  Stmt s;
  if (s.prepare(db.db, "SELECT value FROM settings WHERE key = ?1") != SQLITE_OK) return -1;
  int rc = s.bind(1, std::string(kLayoutKey)).step();
  if (rc == SQLITE_DONE) return 1;
  if (rc != SQLITE_ROW) return -1;
  const std::string value = s.colText(0);
  int layout = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), layout);
  return ec == std::errc() && end == value.data() + value.size() && layout > 0 ? layout : -1;
}

// The manager's name recorded in `db`, under either layout's key; "" when none can be read.
std::string managerNameIn(Db& db) {
  std::string name = readSetting(db, kNameKey);
  return name.empty() ? readSetting(db, "name") : name;
}

// Brings a database of an earlier layout to this one (see checkManager).
LayoutCheck upgradeLayout(Db& db) {
  int layout = recordedLayout(db);
  if (layout == kStoreLayout) return LayoutCheck::current;
  if (layout > kStoreLayout) return LayoutCheck::newer;
  if (layout < 0 || db.exec("BEGIN IMMEDIATE") != SQLITE_OK) return LayoutCheck::failed;
  // (Another process may have upgraded it meanwhile.)
  layout = recordedLayout(db);
  bool ok = layout > 0;
  if (ok && layout < kStoreLayout) {
    const std::string name = readSetting(db, "name");
    ok = !name.empty() &&
         db.exec(
             "DROP TRIGGER IF EXISTS messages_in; DROP TRIGGER IF EXISTS messages_out;"
             " DELETE FROM settings WHERE key = 'name'") == SQLITE_OK &&
         recordLayout(db, name) == SQLITE_DONE;
  }
  if (ok && db.exec("COMMIT") == SQLITE_OK) {
    return layout > kStoreLayout ? LayoutCheck::newer : LayoutCheck::current;
  }
  if (!sqlite3_get_autocommit(db.db)) db.exec("ROLLBACK");
  return LayoutCheck::failed;
}

}  // namespace

int recordLayout(Db& db, const std::string& manager) {
  Stmt set;
  int rc = set.prepare(db.db, "INSERT OR REPLACE INTO settings(key, value) VALUES(?1, ?2)");
  if (rc != SQLITE_OK) return rc;
  rc = set.bind(1, std::string(kNameKey)).bind(2, manager).run();
  if (rc != SQLITE_DONE) return rc;
  return set.fresh().bind(1, std::string(kLayoutKey)).bind(2, std::to_string(kStoreLayout)).run();
}

LayoutCheck checkManager(Db& db, const std::string& name) {
  return managerNameIn(db) == name ? upgradeLayout(db) : LayoutCheck::failed;
}

}  // namespace tamrisk::queue::embedded
