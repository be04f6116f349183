/*
 * Checks the text, journal and JSON forms of a log entry, and the time that cciLog stamps on one.
 * The format tests share a sample whose text mixes a quote, a backslash, control characters, valid
 * UTF-8 and a stray byte, so the differences in escaping show. The last test goes through cciLog
 * and the process-wide log state, so it clears the kept entries before it counts them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"

namespace tb = tamrisk::broker;
using ::testing::MatchesRegex;

namespace {

tb::LogEntry sampleEntry() {
  tb::LogEntry e;
  // 2026-01-31T12:34:56.007Z
  e.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1769862896007LL));
  e.type = CCI_LOG_WARNING;
  e.file = "node.cpp";
  e.line = 42;
  e.function = "evaluate";
  e.catalogue = "CAT";
  e.messageNumber = 7;
  // A \x escape takes in every hex digit that follows, so the space after \xa9 is needed: without
  // it the "ba" of "bad" would become part of the escape.
  e.text = "quote \" back\\slash\nnew line \x01 caf\xc3\xa9 bad \xff end";
  e.inserts = {"one", "two\ttab"};
  return e;
}

// Control characters are escaped; other bytes are written as they came.
TEST(Log, TextLineHasMillisecondsInUtcAndALevel) {
  tb::LogEntry e = sampleEntry();
  EXPECT_EQ(e.lineText(),
            "2026-01-31T12:34:56.007Z WARNING CAT:7 quote \" back\\slash\\nnew line \\x01 "
            "caf\xc3\xa9 bad \xff end ['one', 'two\\ttab'] (evaluate, node.cpp:42)");
  e.type = CCI_LOG_INFORMATION;
  EXPECT_THAT(e.lineText(), MatchesRegex("^2026-01-31T12:34:56\\.007Z INFO .*"));
  e.type = CCI_LOG_ERROR;
  EXPECT_THAT(e.lineText(), MatchesRegex("^2026-01-31T12:34:56\\.007Z ERROR .*"));
}

// The journal keeps its own time; a line tells it the entry's priority.
TEST(Log, JournalLineIsTheTextLineWithoutTimeBehindItsPriority) {
  tb::LogEntry e = sampleEntry();
  const std::string untimed = e.lineText().substr(std::string("2026-01-31T12:34:56.007Z ").size());
  const std::pair<int, const char*> priorities[] = {
      {CCI_LOG_ERROR, "<3>"}, {CCI_LOG_WARNING, "<4>"}, {CCI_LOG_INFORMATION, "<6>"}};
  for (const auto& [type, priority] : priorities) {
    e.type = type;
    const std::string line = e.lineText();
    // The time contains no space, so the first space in the line marks where it ends.
    EXPECT_EQ(e.journalText(), priority + line.substr(line.find(' ') + 1));
  }
  e.type = CCI_LOG_WARNING;
  EXPECT_EQ(e.journalText(), "<4>" + untimed);
}

TEST(Log, JsonLineParsesWithEveryField) {
  const std::string line = sampleEntry().jsonText();
  // One entry must be one line, so the line feed in the sample text has to be escaped.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j.at("time"), "2026-01-31T12:34:56.007Z");
  EXPECT_EQ(j.at("level"), "WARNING");
  EXPECT_EQ(j.at("catalogue"), "CAT");
  EXPECT_EQ(j.at("number"), 7);
  // Control characters round-trip; a byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(j.at("text"), "quote \" back\\slash\nnew line \x01 caf\xc3\xa9 bad \xef\xbf\xbd end");
  EXPECT_EQ(j.at("inserts"), nlohmann::json::array({"one", "two\ttab"}));
  EXPECT_EQ(j.at("function"), "evaluate");
  EXPECT_EQ(j.at("file"), "node.cpp");
  EXPECT_EQ(j.at("line"), 42);
}

TEST(Log, EntriesCarryTheTimeTheyWereLogged) {
  tb::clearLog();
  const auto before = std::chrono::system_clock::now();
  int rc = 0;
  // Nothing is written with a null stream, yet the entry is still kept for logEntries. The setting
  // stays in force after this test.
  tb::setLogStream(nullptr);
  // The first nullptr is the catalogue, which becomes empty; the last one ends the insert list.
  cciLog(&rc, CCI_LOG_INFORMATION, "f.cpp", 1, "fn", nullptr, 1, "text", nullptr);
  const auto after = std::chrono::system_clock::now();
  auto entries = tb::logEntries();
  ASSERT_EQ(entries.size(), 1u);
  // The bounds are inclusive because the clock may not advance between two readings.
  EXPECT_GE(entries[0].time, before);
  EXPECT_LE(entries[0].time, after);
}

}  // namespace
