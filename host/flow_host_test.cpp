// The flow host in one process: a stamped XML message goes from its input queue to its output
// queue without a C++ exception anywhere on the way (exceptions are the failure path, and each
// costs microseconds that a busy host cannot spare).
#include "host/flow_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "testing/queue_test_support.h"

// Every exception thrown in this process passes here first (the executable's definition comes
// before the C++ library's), so a test can count them.
namespace {
std::atomic<long> thrown{0};
}

extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  thrown.fetch_add(1, std::memory_order_relaxed);
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const auto next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  next(object, type, destroy);
  __builtin_unreachable();
}

namespace tamrisk::host {
namespace {

using queue::QueueInfo;
using namespace queue::testing;

constexpr const char* kFlow = R"({
  "broker": "B", "executionGroup": "default", "flow": "F", "queueManager": "QM.HOST",
  "plugins": ["libtamrisk.so"],
  "nodes": [
    {"label": "IN", "class": "QueueInputNode",
     "attributes": {"queueName": "IN.Q", "messageDomain": "XML"}},
    {"label": "STAMP", "class": "UuidCreateNode",
     "attributes": {"CopyValueTo": "Root.MQMD.CorrelId"}},
    {"label": "OUT", "class": "QueueOutputNode", "attributes": {"queueName": "OUT.Q"}},
    {"label": "FAIL", "class": "QueueOutputNode", "attributes": {"queueName": "FAIL.Q"}}
  ],
  "connections": [
    {"from": "IN.out", "to": "STAMP.in"},
    {"from": "STAMP.out", "to": "OUT.in"},
    {"from": "STAMP.failure", "to": "FAIL.in"}
  ]})";

TEST(FlowHostInProcess, StampsCorrelIdOfAnXmlMessageWithoutAnException) {
  // The counter sees exceptions at all (else the test below could not fail).
  const long before = thrown.load();
  try {
    throw std::runtime_error("counted");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(thrown.load(), before + 1);

  TempDataDir dir;
  QueueInfo in;
  in.name = "IN.Q";
  in.backoutQueue = "BACKOUT.Q";
  in.backoutThreshold = 3;
  QueueInfo out, fail, backout;
  out.name = "OUT.Q";
  fail.name = "FAIL.Q";
  backout.name = "BACKOUT.Q";
  createManagerWithQueues("QM.HOST", {in, out, fail, backout});
  FlowHost host(parseFlow(kFlow), TAMRISK_TEST_PLUGIN_DIR);
  host.checkQueues();
  std::atomic<bool> stopping{false};
  std::thread instance([&] { host.runInstance(0, stopping); });
  ASSERT_TRUE(host.waitUntilReady(1, [] { return false; }));

  ScopedConnection c("QM.HOST");
  const long atStart = thrown.load();
  MQHOBJ input = openQueue(c.h, "IN.Q", MQOO_OUTPUT);
  ASSERT_EQ(putText(c.h, input, "<message><uuid/></message>").rc, MQRC_NONE);
  MQHOBJ output = openQueue(c.h, "OUT.Q", MQOO_INPUT_AS_Q_DEF);
  std::string body;
  MQMD md = {MQMD_DEFAULT};
  const Codes got = getText(c.h, output, body, MQGMO_WAIT, 120000, &md);
  const long during = thrown.load() - atStart;
  stopping = true;
  instance.join();

  ASSERT_EQ(got.rc, MQRC_NONE);
  EXPECT_EQ(during, 0) << "exceptions thrown while the message went through";
  EXPECT_EQ(md.CorrelId[6] >> 4, 1) << "a version-1 UUID's bytes";
  const MQBYTE zeros[8] = {};
  EXPECT_EQ(std::memcmp(md.CorrelId + 16, zeros, sizeof zeros), 0) << "padded with zeros";
  EXPECT_NE(body.find("<message>"), std::string::npos) << body;
}

}  // namespace
}  // namespace tamrisk::host
