// With TAMRISK_PLUGIN_TRACE set, one evaluation of the client's request writes the expected trace
// records: entry and return lines of every function on the way, the decisions in between and the
// hex dump of the UUID. Its own executable: the trace starts once per process, at the plug-in's
// first trace point.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/harness.h"

namespace tb = tamrisk::broker;
using tb::harness::Harness;

namespace {

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Pointers (eight hex digits) and the UUID (its text forms and its dump line) differ per run.
std::string mask(std::string line) {
  static const std::regex uuidText(
      "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{32}");
  // Line 0000 of the dump: four groups of four byte columns, then the 16 display characters.
  static const std::regex dumpLine("\\|  0000  ([0-9a-f]{8} ){4}\\t<.{16}>");
  static const std::regex pointer("\\b(0x)?[0-9a-f]{8}\\b");
  line = std::regex_replace(line, uuidText, "<uuid>");
  line = std::regex_replace(line, dumpLine, "|  0000  <16 uuid bytes>");
  return std::regex_replace(line, pointer, "$1<ptr>");
}

// The records from the entry of `evaluate` to its return.
std::vector<std::string> evaluationRecords(const std::vector<std::string>& lines) {
  std::vector<std::string> records;
  bool inside = false;
  for (const std::string& line : lines) {
    if (line.rfind("{  evaluate(", 0) == 0) inside = true;
    if (inside) records.push_back(mask(line));
    if (inside && line.rfind("}  evaluate ", 0) == 0) break;
  }
  return records;
}

TEST(UuidNodeTrace, OneEvaluationWritesTheExpectedRecords) {
  char file[] = "/tmp/tamrisk-node-trace-XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string spec = std::string("-c -f ") + file;
  setenv("TAMRISK_PLUGIN_TRACE", spec.c_str(), 1);

  tb::loadPlugin(TAMRISK_PLUGIN_PATH);
  {
    Harness harness;
    tb::Node& node =
        harness.node("UuidCreateNode", "UUID1",
                     {{"CopyValueTo", "Root.XML.message.uuid"}, {"IncludeSeparators", "true"}});
    harness.capture(node, "out");
    harness.send(node, Harness::xml("<message><uuid></uuid></message>"));
  }
  std::vector<std::string> records = evaluationRecords(readLines(file));
  unlink(file);

  const std::vector<std::string> expected = {
#include "node/node_trace_expected.inc"
  };
  std::ostringstream got;
  for (const std::string& r : records) got << r << "\n";
  ASSERT_EQ(records.size(), expected.size()) << got.str();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(records[i], expected[i]) << "record " << i << "\n" << got.str();
  }
}

}  // namespace
