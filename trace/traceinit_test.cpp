// Trace start-up: the specification's options and messages, output selection, per-thread files,
// closing, and tracing from many threads at once. Every case runs in a child process.
#include "trace/traceinit.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/trace_test_support.h"
#include "trace/trace.h"

const char* callersTraceEnvironmentVariable = tracetest::kVariable;

namespace {

using tracetest::runTraced;
using tracetest::splitLines;

// Issues one record of each kind with x in the entry, info and error texts, so a test can tell
// from the output which call wrote a record and which kinds the levels let through.
void traced(int x) {
  TRACE_FUNCTION("traced");
  TRACE_ENTRY("x=%d", x);
  TRACE_INFO_LINE("info %d", x);
  TRACE_ERROR_LINE("error %d", x);
  TRACE_HEX_DUMP("0123456789abcdef", 16);
  TRACE_RETURN_VOID(1);
}

// Calls TraceInit directly because the switches are read here without any trace macro having run
// first. The pairs are switch/value: ts=1/3 is timeStamp 1 with timeStampAccuracy 3, and
// ring=0/1000 is ringBuffer 0 with ringBufferSize 1000.
void printSwitches() {
  TraceInit();
  printf("enabled=%d flags=%x ts=%d/%d id=%d commit=%d append=%d ring=%d/%d perThread=%d",
         traceEnabled, traceFlags, timeStamp, timeStampAccuracy, threadId, commitTrace, appendTrace,
         ringBuffer, ringBufferSize, filePerThread);
}

// The rows pin down defaults and limits as well as plain settings: -t 12 ends with accuracy 4, -r
// 5x falls back to 1000, and -r with -f stderr keeps the size but leaves the ring switch at 0.
// Flag bits combine, so TRACE_ERROR with TRACE_INFO gives c, while TRACE_NONE beside TRACE_ALL
// gives 0. In -f -t the second word is taken as an option, not a file name: ts becomes 1/4
// although the specification is refused.
TEST(TraceSpecification, OptionsSetTheSwitches) {
  struct Case {
    // Null leaves the variable unset, and tracing is then expected to stay off. Words that are no
    // known option do not count as malformed: they still turn tracing on with flags 7ffe.
    const char* spec;
    const char* switches;
    const char* err;
  } cases[] = {
      {nullptr, "enabled=0 flags=0 ts=0/0 id=0 commit=0 append=0 ring=0/0 perThread=0", ""},
      {"", "enabled=1 flags=7ffe ts=0/0 id=0 commit=0 append=0 ring=0/0 perThread=0", ""},
      {"\"-i -c -a\"", "enabled=1 flags=7ffe ts=0/0 id=1 commit=1 append=1 ring=0/0 perThread=0",
       ""},
      {"-t 3", "enabled=1 flags=7ffe ts=1/3 id=0 commit=0 append=0 ring=0/0 perThread=0", ""},
      {"-t 12", "enabled=1 flags=7ffe ts=1/4 id=0 commit=0 append=0 ring=0/0 perThread=0", ""},
      {"-r 500", "enabled=1 flags=7ffe ts=0/0 id=0 commit=0 append=0 ring=1/500 perThread=0", ""},
      {"-r 5x", "enabled=1 flags=7ffe ts=0/0 id=0 commit=0 append=0 ring=1/1000 perThread=0", ""},
      {"-r -f stderr", "enabled=1 flags=7ffe ts=0/0 id=0 commit=0 append=0 ring=0/1000 perThread=0",
       ""},
      {"-l TRACE_ERROR|TRACE_INFO -f stderr",
       "enabled=1 flags=c ts=0/0 id=0 commit=0 append=0 ring=0/0 perThread=0", ""},
      {"-l TRACE_ALL|TRACE_NONE",
       "enabled=1 flags=0 ts=0/0 id=0 commit=0 append=0 ring=0/0 perThread=0", ""},
      {"-l 'TRACE_USER_1_TO_4' -l \"TRACE_USER_10|TRACE_SYSTEM_ALL\"",
       "enabled=1 flags=41fe ts=0/0 id=0 commit=0 append=0 ring=0/0 perThread=0", ""},
      {"-l TRACE_USER_5_TO_8|TRACE_USER_9_TO_10|TRACE_WARNING",
       "enabled=1 flags=7e10 ts=0/0 id=0 commit=0 append=0 ring=0/0 perThread=0", ""},
      {"-f @/t%T.trc", "enabled=1 flags=7ffe ts=0/0 id=0 commit=0 append=0 ring=0/0 perThread=1",
       ""},
      {"unknown words -x",
       "enabled=1 flags=7ffe ts=0/0 id=0 commit=0 append=0 ring=0/0 perThread=0", ""},
      // Malformed specifications: a message each, and tracing stays off for the process.
      {"-l TRACE_INFO|TRACE_BOGUS|trace_error",
       "enabled=0 flags=8 ts=0/0 id=0 commit=0 append=0 ring=0/0 perThread=0",
       "Invalid trace setting 'TRACE_BOGUS' found\nInvalid trace setting 'trace_error' found\n"},
      {"-f -t", "enabled=0 flags=7ffe ts=1/4 id=0 commit=0 append=0 ring=0/0 perThread=0",
       "Invalid trace specification: missing required argument for -f option\n"},
      {"-i -f", "enabled=0 flags=7ffe ts=0/0 id=1 commit=0 append=0 ring=0/0 perThread=0",
       "Invalid trace specification: missing required argument for -f option\n"},
      {"-l", "enabled=0 flags=7ffe ts=0/0 id=0 commit=0 append=0 ring=0/0 perThread=0",
       "Invalid trace specification: missing required argument for -l option\n"},
  };
  // The switches are process-wide globals, so each row needs its own child to start without what
  // the row before it set.
  for (const auto& c : cases) {
    auto t = runTraced(c.spec, printSwitches);
    EXPECT_EQ(t.out, c.switches) << (c.spec ? c.spec : "(unset)");
    EXPECT_EQ(t.err, c.err) << (c.spec ? c.spec : "(unset)");
  }
}

TEST(TraceSpecification, UnsetVariableWritesNothingAndCreatesNoBlock) {
  auto t = runTraced(nullptr, [] {
    traced(1);
    printf("%s", threadControlBlockAnchorP == nullptr ? "no block" : "block");
    TRACE_RESET_INDENTATION();  // the one unguarded call: it does make the block
    printf(", then %s", threadControlBlockAnchorP == nullptr ? "no block" : "block");
  });
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.out, "no block, then block");
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(tracetest::listDirectory(t.dir).size(), 2u);  // only the captured streams
}

TEST(TraceSpecification, LevelsChooseTheRecords) {
  auto t = runTraced("-l TRACE_ERROR|TRACE_INFO -f @/t.trc", [] { traced(1); });
  std::string file = t.file("t.trc");
  EXPECT_NE(file.find("|  info 1\n"), std::string::npos);
  EXPECT_NE(file.find("|  error 1\n"), std::string::npos);
  EXPECT_NE(file.find("0000  30313233"), std::string::npos);
  // The function name occurs only in the entry and exit records, which neither of these two levels
  // lets through.
  EXPECT_EQ(file.find("traced"), std::string::npos);
  EXPECT_EQ(t.err, "");

  // Without -f the records go to stderr. The exact match also shows that TRACE_ERROR alone does
  // not bring the hex dump.
  t = runTraced("-l TRACE_ERROR", [] { traced(2); });
  EXPECT_EQ(t.err, "|  error 2\n");
  t = runTraced("-l TRACE_NONE", [] { traced(3); });
  EXPECT_EQ(t.err, "");
}

TEST(TraceOutput, FileNamesAndStandardStreams) {
  auto t = runTraced("-f @/p%P.trc", [] { TraceMidArgs("one"); });
  char expected[32];
  // %P becomes a dot and the process id padded to five digits, so pid 42 would write p.00042.trc.
  snprintf(expected, sizeof expected, "p.%5.5d.trc", t.pid);
  EXPECT_EQ(t.file(expected), "|  one\n");

  t = runTraced("-f stdout", [] { TraceMidArgs("to stdout"); });
  EXPECT_EQ(t.out, "|  to stdout\n");
  EXPECT_EQ(t.err, "");

  t = runTraced("-f @/missing/dir/x.trc", [] { TraceMidArgs("fallback"); });
  EXPECT_EQ(t.err, "|  fallback\n");

  // A percent sign before any other letter is copied as it stands.
  t = runTraced("-f @/a%xb.trc", [] { TraceMidArgs("kept"); });
  EXPECT_EQ(t.file("a%xb.trc"), "|  kept\n");
}

TEST(TraceOutput, AppendKeepsEarlierRecords) {
  auto first = runTraced("-f @/t.trc", [] { TraceMidArgs("first"); });
  // The later runs are pointed at the first child's file by its path, so all the checks read that
  // one file through first.
  std::string path = first.dir + "/t.trc";
  auto appended = runTraced(("-a -f " + path).c_str(), [] { TraceMidArgs("second"); });
  EXPECT_EQ(first.file("t.trc"), "|  first\n|  second\n");
  auto truncated = runTraced(("-f " + path).c_str(), [] { TraceMidArgs("third"); });
  EXPECT_EQ(first.file("t.trc"), "|  third\n");
}

TEST(TraceOutput, CommitFlushesEveryRecord) {
  auto t = runTraced("-c -f @/t.trc", [] {
    TraceMidArgs("flushed");
    _exit(0);  // no exit handler: only what was flushed is in the file
  });
  EXPECT_EQ(t.file("t.trc"), "|  flushed\n");
}

// Each thread writes records that name it, so its lines can be checked wherever they land.
void traceFromThreads(int threads, int rounds) {
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    // i is copied, since the loop changes it while the workers run.
    workers.emplace_back([i, rounds] {
      for (int r = 0; r < rounds; ++r) {
        TRACE_FUNCTION("worker");
        TRACE_ENTRY("thread=%d, round=%d", i, r);
        TRACE_INFO_LINE("thread %d working", i);
        TRACE_RETURN_INT(1, i);
      }
      // Ties the worker number to the thread ident that the trace uses; threadIdents reads these
      // lines back from the child's stdout.
      printf("%d %d\n", i, threadGetCurrentThreadId());
    });
  }
  for (auto& w : workers) w.join();
}

// The records one worker writes, in order.
std::string workerRecords(int thread, int rounds, const std::string& prefix = "") {
  std::string text;
  for (int r = 0; r < rounds; ++r) {
    text += prefix + "{  worker(thread=" + std::to_string(thread) + ", round=" + std::to_string(r) +
            ")\n";
    // The prefix comes before the indentation, and a record inside the function is indented by two
    // spaces.
    text += prefix + "  |  thread " + std::to_string(thread) + " working\n";
    text += prefix + "}  worker [RSN:1] (" + std::to_string(thread) + " " +
            RetCodeToString(thread) + ")\n";
  }
  return text;
}

std::map<int, int> threadIdents(const std::string& out) {
  std::map<int, int> idents;  // worker number -> thread ident
  for (const auto& line : splitLines(out)) {
    int worker = 0, ident = 0;
    // Lines that do not hold two numbers are skipped; the callers check the map's size, so a lost
    // worker still shows.
    if (sscanf(line.c_str(), "%d %d", &worker, &ident) == 2) idents[worker] = ident;
  }
  return idents;
}

TEST(TraceConcurrency, ThreadsShareOneFileWithoutInterleavingLines) {
  constexpr int kThreads = 8, kRounds = 200;
  auto t = runTraced("-i -f @/all.trc", [] { traceFromThreads(kThreads, kRounds); });
  ASSERT_EQ(t.status, 0);
  auto idents = threadIdents(t.out);
  ASSERT_EQ(idents.size(), static_cast<size_t>(kThreads));
  // Sorted by thread, every thread's lines are whole and in its own order.
  std::map<std::string, std::string> byPrefix;
  for (const auto& line : splitLines(t.file("all.trc"))) {
    // The first match closes the [pid.ident] prefix; exit records hold a second one after RSN:1.
    size_t end = line.find("] ");
    ASSERT_TRUE(line[0] == '[' && end != std::string::npos) << line;
    // Lines are gathered in file order under their thread's prefix, so threads may alternate line
    // by line, but a broken or reordered line within one thread makes the comparison fail.
    byPrefix[line.substr(0, end + 2)] += line;
  }
  ASSERT_EQ(byPrefix.size(), static_cast<size_t>(kThreads));
  for (const auto& [worker, ident] : idents) {
    char head[48];
    // Has to match the -i prefix exactly, with the ident padded to nine digits: 1234 reads
    // 000001234.
    snprintf(head, sizeof head, "[%d.%9.9d] ", t.pid, ident);
    EXPECT_EQ(byPrefix[head], workerRecords(worker, kRounds, head)) << worker;
  }
  EXPECT_EQ(t.err, "");
}

TEST(TraceConcurrency, EachThreadWritesItsOwnFile) {
  constexpr int kThreads = 8, kRounds = 50;
  auto t = runTraced("-f @/t%t.trc", [] { traceFromThreads(kThreads, kRounds); });
  ASSERT_EQ(t.status, 0);
  auto idents = threadIdents(t.out);
  ASSERT_EQ(idents.size(), static_cast<size_t>(kThreads));
  for (const auto& [worker, ident] : idents) {
    EXPECT_EQ(t.file("t." + std::to_string(ident) + ".trc"), workerRecords(worker, kRounds))
        << worker;
  }
  // One file for each worker plus the two captured streams; the main thread traces nothing here,
  // so it must not create a file.
  EXPECT_EQ(tracetest::listDirectory(t.dir).size(), kThreads + 2u);
  EXPECT_EQ(t.err, "");
}

TEST(TraceConcurrency, RecordsAfterCloseTouchNothingClosed) {
  // One thread keeps tracing while another closes the trace; then everyone traces on.
  for (const char* spec : {"-f @/one.trc", "-f @/t%T.trc"}) {
    auto t = runTraced(spec, [] {
      std::atomic<bool> stop{false};
      std::thread writer([&] {
        while (!stop) traced(1);
        traced(2);
      });
      // Written by this thread before it closes the trace, so x=0 must be in the output whatever
      // the writer's timing.
      traced(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      CloseTrace();
      traced(3);
      // Set only after CloseTrace has returned, so the writer's x=2 call is certain to come after
      // the close.
      stop = true;
      writer.join();
      CloseTrace();  // a second close is harmless
    });
    EXPECT_EQ(t.status, 0) << spec;
    // %T spreads the records over several files, so their text is joined before the search. x=1 is
    // not checked, since how many of those records get in depends on timing.
    std::string all;
    for (const auto& leaf : tracetest::listDirectory(t.dir)) {
      if (leaf[0] != '.') all += t.file(leaf);
    }
    EXPECT_NE(all.find("x=0"), std::string::npos) << spec;
    EXPECT_EQ(all.find("x=2"), std::string::npos) << spec;
    EXPECT_EQ(all.find("x=3"), std::string::npos) << spec;
  }
}

}  // namespace
