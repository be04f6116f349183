// Descriptors as rows store them: packed when that is shorter, whole otherwise and in rows of
// earlier versions; every form reads back to the descriptor stored, and bytes that are neither
// are refused rather than read as a descriptor.
#include "queue/embedded/stored_descriptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "queue/embedded/store_db.h"
#include "queue/names.h"
#include "testing/queue_test_support.h"

namespace tamrisk::queue::embedded {
namespace {

MQMD bytesAsDescriptor(const std::vector<std::uint8_t>& bytes) {
  MQMD md;
  std::memcpy(&md, bytes.data(), sizeof md);
  return md;
}

// `runs` of (byte, count) laid end to end, the rest of the descriptor `fill`.
MQMD madeOf(std::initializer_list<std::pair<int, std::size_t>> runs, std::uint8_t fill = 'x') {
  std::vector<std::uint8_t> bytes;
  for (auto [b, n] : runs) bytes.insert(bytes.end(), n, static_cast<std::uint8_t>(b));
  bytes.resize(sizeof(MQMD), fill);
  return bytesAsDescriptor(bytes);
}

MQMD putDescriptor() {
  MQMD md = {MQMD_DEFAULT};
  for (std::size_t i = 0; i < sizeof md.MsgId; ++i) md.MsgId[i] = static_cast<MQBYTE>(0x41 + i);
  padField(md.PutApplName, sizeof md.PutApplName, "tamrisk-broker");
  padField(md.UserIdentifier, sizeof md.UserIdentifier, "flows");
  std::memcpy(md.PutDate, "20261218", 8);
  std::memcpy(md.PutTime, "10522749", 8);
  md.Persistence = MQPER_PERSISTENT;
  md.Expiry = 123456;
  return md;
}

TEST(StoredDescriptor, EveryDescriptorReadsBackAsStored) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> noise(sizeof(MQMD));
  for (auto& b : noise) b = static_cast<std::uint8_t>(random() | 1);  // no zero words
  struct Case {
    const char* name;
    MQMD md;
    bool packs;  // shorter than the whole descriptor
  } cases[] = {
      {"default", MQMD{MQMD_DEFAULT}, true},
      {"as a put leaves it", putDescriptor(), true},
      {"all zeros", madeOf({}, 0), true},
      {"all blanks", madeOf({}, ' '), true},
      {"no zero or blank word", bytesAsDescriptor(noise), false},
      // Words partly zero or blank are kept as they are; runs across words' edges pack only
      // where they fill a word.
      {"zeros and blanks off the words", madeOf({{'a', 1}, {0, 3}, {' ', 5}, {'b', 2}, {0, 9},
                                                 {' ', 2}, {0, 2}, {'c', 1}, {0, 4}},
                                                0),
       true},
      {"blanks then zeros to the end", madeOf({{'d', 6}, {' ', 150}}, 0), true},
      {"one literal word in the last place", madeOf({{0, sizeof(MQMD) - 4}}, 'e'), true},
  };
  for (const Case& c : cases) {
    const StoredDescriptor stored(c.md);
    EXPECT_EQ(stored.bytes().size() < sizeof(MQMD), c.packs) << c.name;
    MQMD back;
    std::memset(&back, 0x5a, sizeof back);
    ASSERT_TRUE(unpackDescriptor(stored.bytes().data(), stored.bytes().size(), back)) << c.name;
    EXPECT_EQ(std::memcmp(&back, &c.md, sizeof back), 0) << c.name;
  }
  // A put's descriptor, the common case, takes well under half a whole one.
  EXPECT_LT(StoredDescriptor(putDescriptor()).bytes().size(), sizeof(MQMD) / 2);
}

TEST(StoredDescriptor, BytesThatAreNeitherFormAreRefused) {
  const StoredDescriptor stored(putDescriptor());
  const std::vector<std::uint8_t> packed(stored.bytes().begin(), stored.bytes().end());
  auto changed = [&](std::size_t at, std::uint8_t value) {
    auto bytes = packed;
    bytes[at] = value;
    return bytes;
  };
  auto longer = packed;
  longer.insert(longer.end(), {1, 2, 3, 4});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"nothing", {}},
      {"shorter than its maps", std::vector<std::uint8_t>(packed.begin(), packed.begin() + 5)},
      {"a literal word short", std::vector<std::uint8_t>(packed.begin(), packed.end() - 4)},
      {"a word past the end", longer},
      {"a byte past the end", std::vector<std::uint8_t>(packed.begin(), packed.end() - 3)},
      // Word 0 ("MD  ") is literal: marking it zero as well leaves a word over.
      {"a literal word also marked zero", changed(0, packed[0] | 1)},
      // Word 2 (Report) is zero: marked blank too.
      {"a word both zero and blank", changed(11, packed[11] | 0x04)},
      {"a word past the descriptor's marked", changed(10, 0x80)},
  };
  for (const Case& c : cases) {
    MQMD md;
    EXPECT_FALSE(unpackDescriptor(c.bytes.data(), c.bytes.size(), md)) << c.name;
  }
}

// A store written by an earlier version holds whole descriptors: its messages are got with them.
TEST(StoredDescriptor, AWholeDescriptorInAnEarlierRowIsGotAsStored) {
  using namespace testing;
  TempDataDir dir;
  QueueInfo queue;
  queue.name = "Q1";
  createManagerWithQueues("QM.ROWS", {queue});
  MQMD put;
  {
    ScopedConnection h("QM.ROWS");
    MQHOBJ o = openQueue(h, "Q1", MQOO_OUTPUT);
    ASSERT_EQ(putText(h, o, "old row", 0, &put).rc, MQRC_NONE);
  }
  {
    Paths paths;
    Db db;
    ASSERT_TRUE(openManager("QM.ROWS", paths, db).ok());
    Stmt whole;
    ASSERT_EQ(whole.prepare(db.db, "UPDATE messages SET md = ?1 WHERE state != 3"), SQLITE_OK);
    ASSERT_EQ(whole.bindBlob(1, &put, sizeof put).run(), SQLITE_DONE);
    ASSERT_EQ(sqlite3_changes(db.db), 1);
  }
  ScopedConnection h("QM.ROWS");
  MQHOBJ o = openQueue(h, "Q1", MQOO_INPUT_AS_Q_DEF);
  std::string body;
  MQMD got = {MQMD_DEFAULT};
  ASSERT_EQ(getText(h, o, body, 0, 0, &got).rc, MQRC_NONE);
  EXPECT_EQ(body, "old row");
  EXPECT_EQ(std::memcmp(got.MsgId, put.MsgId, sizeof put.MsgId), 0);
  EXPECT_EQ(std::memcmp(got.PutDate, put.PutDate, sizeof put.PutDate), 0);
  EXPECT_EQ(std::memcmp(got.PutApplName, put.PutApplName, sizeof put.PutApplName), 0);
  EXPECT_EQ(got.Persistence, put.Persistence);
}

}  // namespace
}  // namespace tamrisk::queue::embedded
