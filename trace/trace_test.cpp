// Trace records and hex dumps, byte for byte. Each case runs in a child process (see the support
// header); with an empty specification everything goes to standard error without prefix or time.
#include "trace/trace.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "portability/unicode.h"
#include "testing/trace_test_support.h"
#include "trace/traceinit.h"

// Pins the exact text of trace output by running small traced lambdas and comparing what they
// wrote with literal lines. Some cases go through the TRACE_* macros by way of inner and outer and
// so obey the level bits; others call the operations directly, which lets them leave an entry open
// or nest deeper than real calls would. Results come back through the returned object (err, out,
// status, file), so the expectations stand outside the lambdas. Hex dump cases compose their
// expected text from mid, kFrame and zeroLine. The variable defined here names the environment
// setting that the trace start-up reads.
const char* callersTraceEnvironmentVariable = tracetest::kVariable;

namespace {

using tracetest::runTraced;

// Yields three records: entry, error line and return. The ring buffer case counts on that number,
// so another trace point here changes its total as well.
int inner(int x) {
  TRACE_FUNCTION("inner");
  TRACE_ENTRY("x=%d", x);
  TRACE_ERROR_LINE("failing %d", x);
  TRACE_RETURN_INT(1, TT_FAILED);
  return TT_FAILED;
}

// Adds three records of its own around those of inner, six in all, with the name passed as CciChar
// to exercise %S next to an ordinary %d.
void outer(const CciChar* name) {
  TRACE_FUNCTION("outer");
  TRACE_ENTRY("name=%S, n=%d", name, 7);
  TRACE_INFO_LINE("calling %s", "inner");
  inner(3);
  TRACE_RETURN_VOID(2);
}

// Its entry arguments run a traced function: those records are dropped, its own entry stays.
void evaluatesTracedArgument() {
  TRACE_FUNCTION("evaluatesTracedArgument");
  // The macro calls TraceEntry before it evaluates the arguments of TraceEntryArgs, so inner(5)
  // runs while this entry is still pending. It returns TT_FAILED, which is 1, hence "inner=1" in
  // the expected text.
  TRACE_ENTRY("inner=%d", inner(5));
  TRACE_RETURN_VOID(1);
}

// One UTF-16 unit above ASCII: U+00E9 must come out as the two UTF-8 bytes C3 A9. Static storage
// keeps the pointer from name() valid.
const std::u16string kName = u"n\u00e9";
const CciChar* name() { return reinterpret_cast<const CciChar*>(kName.c_str()); }

TEST(TraceRecords, EntryAndReturnPairsLineUp) {
  auto t = runTraced("", [] {
    outer(name());
    evaluatesTracedArgument();
  });
  EXPECT_EQ(t.status, 0);
  // Entry and exit of a function share a column, and the lines between them sit two further in:
  // outer at 0, inner at 2, "failing 3" at 4.
  EXPECT_EQ(t.err,
            "{  outer(name=n\xc3\xa9, n=7)\n"
            "  |  calling inner\n"
            "  {  inner(x=3)\n"
            "    |  failing 3\n"
            "  }  inner [RSN:1] (1 TT_FAILED)\n"
            "}  outer [RSN:2]\n"
            "{  evaluatesTracedArgument(inner=1)\n"
            "}  evaluatesTracedArgument [RSN:1]\n");
}

TEST(TraceRecords, PrefixAndTimeStamp) {
  auto t = runTraced("-i -t", [] {
    TraceEntry("f");
    TraceEntryArgs("");
    TraceReturnVoid("f", 3);
  });
  // Read the numbers back and rebuild the lines with the record formats: the texts must match.
  auto lines = tracetest::splitLines(t.err);
  // Fatal on purpose: the code below indexes lines[0] and lines[1].
  ASSERT_EQ(lines.size(), 2u) << t.err;
  int pid = 0, ident = 0;
  long seconds[2] = {};
  unsigned millis[2] = {};
  ASSERT_EQ(sscanf(lines[0].c_str(), "[%d.%d] { %ld.%u", &pid, &ident, &seconds[0], &millis[0]), 4);
  // Fields read with %*d are skipped and not counted, so only the seconds and milliseconds make up
  // the 2.
  ASSERT_EQ(sscanf(lines[1].c_str(), "[%*d.%*d] } %ld.%u", &seconds[1], &millis[1]), 2);
  char expected[2][128];
  // Scanning drops leading zeros, so this step checks the padding: a fraction of "007" is read as
  // 7 and %.3u must restore it.
  snprintf(expected[0], sizeof expected[0], "[%d.%9.9d] { %ld.%.3u f()\n", pid, ident, seconds[0],
           millis[0]);
  snprintf(expected[1], sizeof expected[1], "[%d.%9.9d] } %ld.%.3u f [RSN:3]\n", pid, ident,
           seconds[1], millis[1]);
  EXPECT_EQ(lines[0], expected[0]);
  EXPECT_EQ(lines[1], expected[1]);
  EXPECT_EQ(pid, t.pid);
  EXPECT_GT(ident, 0);
  // The rebuilt line cannot catch this, because %.3u would print 1000 unchanged.
  EXPECT_LT(millis[0], 1000u);
  EXPECT_GT(seconds[0], 1600000000L);
}

TEST(TraceRecords, ReturnValuesPrintByTypeClass) {
  auto t = runTraced("", [] {
    char letter = 'A';
    // Where char is signed this is -1, and widening it to int gives the 0xffffffff expected in the
    // second record.
    char high = static_cast<char>(0xFF);
    // Longer than the 50 characters that the expected records keep.
    const char* text = "0123456789012345678901234567890123456789012345678901234567890";
    int negative = -5;
    unsigned int big = 4000000000u;
    long along = -7;
    unsigned long ulong = ULONG_MAX;
    void* pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1234abcd));
    int yes = 7, no = 0;
    // The value is the address of the variable to print, so for "char *" it points to the pointer,
    // not to the text. Type names are matched by spelling: "char*" without the blank prints empty
    // parentheses.
    struct {
      const char* type;
      const void* value;
    } cases[] = {
        {"char", &letter},       {"unsigned char", &high},
        {"char *", &text},       {"const char *", &text},
        {"int", &negative},      {"unsigned int", &big},
        {"long", &along},        {"unsigned long", &ulong},
        {"void *", &pointer},    {"CciElement *", &pointer},
        {"CciChar *", &pointer}, {"bool_t", &yes},
        {"bool_t", &no},         {"struct node", &yes},
        {"void", &yes},          {"char*", &text},
    };
    unsigned rsn = 0;
    // Counting up from 1 makes the reason number equal to the row's position in the table, so a
    // mismatch points to its row.
    for (const auto& c : cases) TraceReturnType("f", ++rsn, c.type, c.value);
    TraceReturnInteger("g", 1, 100);
    TraceReturnInteger("g", 2, -1);
    // 63 is the last code with a name; 100 and -1 fall outside the range, and -1 prints as
    // unsigned 4294967295.
    TraceReturnInteger("g", 3, 63);
  });
  EXPECT_EQ(t.err,
            "}  f [RSN:1] ('A' 0x41)\n"
            "}  f [RSN:2] ('\xff' 0xffffffff)\n"
            "}  f [RSN:3] ('01234567890123456789012345678901234567890123456789')\n"
            "}  f [RSN:4] ('01234567890123456789012345678901234567890123456789')\n"
            "}  f [RSN:5] (-5)\n"
            "}  f [RSN:6] (4000000000)\n"
            "}  f [RSN:7], (-7)\n"
            "}  f [RSN:8] (18446744073709551615)\n"
            "}  f [RSN:9] (0x1234abcd)\n"
            "}  f [RSN:10] (0x1234abcd)\n"
            "}  f [RSN:11] (0x1234abcd)\n"
            "}  f [RSN:12] (TRUE)\n"
            "}  f [RSN:13] (FALSE)\n"
            "}  f [RSN:14] ()\n"
            "}  f [RSN:15] ()\n"
            "}  f [RSN:16] ()\n"
            "}  g [RSN:1] (100 TRACE_INVALID_RETURN_CODE)\n"
            "}  g [RSN:2] (4294967295 TRACE_INVALID_RETURN_CODE)\n"
            "}  g [RSN:3] (63 TT_FAILED_TO_GET_MESSAGE_FORMAT)\n");
}

TEST(TraceRecords, IndentationStopsAtTwoHundredForEntries) {
  auto t = runTraced("", [] {
    // Each entry moves two columns, so depth 100 reaches column 200 and depth 101 would need 202.
    // Two levels past the limit show where it applies.
    for (int depth = 0; depth < 102; ++depth) {
      TraceEntry("n");
      TraceEntryArgs("%d", depth);
    }
    TraceMidArgs("deep");
    TraceReturnVoid("n", 1);
    TraceSetIndentationValue(250);
    TraceMidArgs("reset");
    TraceSetIndentationValue(-4);
    TraceMidArgs("negative");
  });
  auto lines = tracetest::splitLines(t.err);
  ASSERT_EQ(lines.size(), 106u);
  EXPECT_EQ(lines[99], std::string(198, ' ') + "{  n(99)\n");
  EXPECT_EQ(lines[100], std::string(200, ' ') + "{  n(100)\n");
  EXPECT_EQ(lines[101], std::string(200, ' ') + "{  n(101)\n");
  // The limit holds back the entry lines but not the count: 102 open entries put this line at 204,
  // and the return steps back to 202.
  EXPECT_EQ(lines[102], std::string(204, ' ') + "|  deep\n");
  EXPECT_EQ(lines[103], std::string(202, ' ') + "}  n [RSN:1]\n");
  // Setting the value directly does clamp it: 250 becomes 200, and -4 becomes 0 on the next line.
  EXPECT_EQ(lines[104], std::string(200, ' ') + "|  reset\n");
  EXPECT_EQ(lines[105], "|  negative\n");
}

TEST(TraceRecords, FunctionNamesAreCutAtOneHundred) {
  std::string longName(150, 'n');
  auto t = runTraced("", [&] {
    TraceEntry(longName.c_str());
    TraceEntryArgs("");
    TraceReturnVoid(longName.c_str(), 1);
  });
  std::string cut(100, 'n');
  EXPECT_EQ(t.err, "{  " + cut + "()\n}  " + cut + " [RSN:1]\n");
}

TEST(TraceRecords, OverlongTextIsReportedCutAndTheProcessGoesOn) {
  // Records go to a file here, which leaves standard error holding just the two overflow reports.
  auto t = runTraced("-f @/trace", [] {
    std::string text(5000, 'x');
    TRACE_INFO_LINE("%s", text.c_str());
    std::u16string wide(5000, u'w');
    TRACE_INFO_LINE("%S", reinterpret_cast<const CciChar*>(wide.c_str()));
    TRACE_INFO_LINE("after");
  });
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.err, "Blown trace buffer with size 5000\nBlown trace buffer with size 5000\n");
  auto lines = tracetest::splitLines(t.file("trace"));
  ASSERT_EQ(lines.size(), 3u);
  // The argument text is cut at 4,096 characters, the whole line at 4,096 with its newline.
  EXPECT_EQ(lines[0], "|  " + std::string(4092, 'x') + "\n");
  // Three prefix characters, 4092 of text and the newline make 4096, so the line limit cuts
  // further than the argument limit does.
  EXPECT_EQ(lines[1], "|  " + std::string(4092, 'w') + "\n");
  EXPECT_EQ(lines[2], "|  after\n");
}

TEST(TraceRecords, RingBufferModeOnlyAnnouncesEachRecord) {
  auto t = runTraced("-r", [] {
    outer(name());
    TRACE_HEX_DUMP("ab", 2);
  });
  std::string expected;
  // Six records come from outer and inner. The dump adds five: three frame lines, one data line
  // and the closing dashes.
  for (int i = 0; i < 6 + 5; ++i) expected += "TraceRingBufferWrite dummy function called\n";
  EXPECT_EQ(t.err, expected);
  EXPECT_EQ(t.out, "");
}

std::string mid(const std::string& text) { return "|  " + text + "\n"; }

const std::string kDashes = mid("      ----------------------------------- \t------------------");
// Must stay below kDashes: namespace-scope objects in one source are initialised in order of
// definition.
const std::string kFrame =
    kDashes + mid("       0 1 2 3  4 5 6 7  8 9 a b  c d e f \t      ASCII") + kDashes;

std::string zeroLine(int number) {
  char head[8];
  snprintf(head, sizeof head, "%.4x", number);
  return mid(std::string(head) + "  00000000 00000000 00000000 00000000 \t<................>");
}

std::string dump(const std::vector<unsigned char>& bytes) {
  auto t = runTraced("", [&] { TraceHexDump(bytes.data(), static_cast<int>(bytes.size())); });
  return t.err;
}

// The first line and the last two of a run are printed and those between are folded: 80 bytes give
// 5 lines with 2 folded, 160 give 10 with 7. At 64 bytes a single line would be folded, and it is
// printed instead.
TEST(TraceHexDump, FoldsRepeatedLines) {
  struct Case {
    int length;
    std::string body;
  } cases[] = {
      {0, ""},
      {16, zeroLine(0)},
      {32, zeroLine(0) + zeroLine(1)},
      {48, zeroLine(0) + zeroLine(1) + zeroLine(2)},
      {64, zeroLine(0) + zeroLine(1) + zeroLine(2) + zeroLine(3)},
      {80, zeroLine(0) + mid("         2 lines suppressed") + zeroLine(3) + zeroLine(4)},
      {160, zeroLine(0) + mid("         7 lines suppressed") + zeroLine(8) + zeroLine(9)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(std::vector<unsigned char>(c.length, 0)), kFrame + c.body + kDashes) << c.length;
  }
}

TEST(TraceHexDump, DifferentLinesSettleTheRepeatsBeforeThem) {
  std::vector<unsigned char> bytes(96, 0);
  bytes[64] = 1;  // line 4 differs after three repeats of line 0
  std::string line4 = mid("0004  01000000 00000000 00000000 00000000 \t<................>");
  EXPECT_EQ(dump(bytes), kFrame + zeroLine(0) + mid("         2 lines suppressed") + zeroLine(3) +
                             line4 + zeroLine(5) + kDashes);
}

TEST(TraceHexDump, PartialLastLineAndDisplayCharacters) {
  // Twenty bytes fill one line and a quarter of the next. The %S and %d must appear literally,
  // which shows that dumped bytes are not taken as a format. Each of the three absent groups is
  // padded by nine blanks.
  std::vector<unsigned char> bytes = {'A', '\n', '%', 'S', '%', 'd', 0x7F, 0x80, 'x', ' ',
                                      '~', 0,    '0', '1', '2', '3', 'a',  'b',  'c', 'd'};
  EXPECT_EQ(dump(bytes),
            kFrame + mid("0000  410a2553 25647f80 78207e00 30313233 \t<A.%S%d..x ~.0123>") +
                mid("0001  61626364" + std::string(1 + 3 * 9, ' ') + "\t<abcd>") + kDashes);
}

TEST(TraceHexDump, FollowsTheInfoBitAndAPendingEntry) {
  // Only the entry bit is set, so the macro's test of TRACE_INFO fails and the dump is not called.
  auto t = runTraced("-l TRACE_ENTRY_EXIT", [] { TRACE_HEX_DUMP("abc", 3); });
  EXPECT_EQ(t.err, "");
  t = runTraced("", [] {
    TraceEntry("pending");
    TraceEntry("nested");  // inside the pending entry: its dump is dropped
    TraceHexDump("abc", 3);
    TraceReturnVoid("nested", 1);
    // Completes the outer entry after the nested one has returned, so the record carries the name
    // "pending".
    TraceEntryArgs("");
  });
  EXPECT_EQ(t.err, "{  pending()\n");
}

TEST(TraceExit, WritesTheExitRecordAndEnds) {
  auto t = runTraced("-f @/trace", [] {
    TraceEntry("main");
    TraceEntryArgs("");
    // The third argument becomes the process status. The file must already hold both records when
    // the process ends, and a surviving process would add a third line.
    TraceExit("main", 9, 3);
    TraceMidArgs("not reached");
  });
  EXPECT_EQ(t.status, 3);
  EXPECT_EQ(t.file("trace"), "{  main()\n}  !EXIT! main [RSN:9] (3)\n");
}

}  // namespace
