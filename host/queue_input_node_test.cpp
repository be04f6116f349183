// The input node in one process, on a flow of built-in nodes only: when it tells its instance
// that messages move (the moment a queue manager outage is over for the log).
#include "host/queue_input_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/queue_output_node.h"
#include "host/queue_session.h"
#include "testing/queue_test_support.h"

namespace tamrisk::host {
namespace {

using queue::QueueInfo;
using namespace queue::testing;

TEST(QueueInputNode, SaysMessagesMoveOnceAtTheFirstMessageNotAtTheConnection) {
  TempDataDir dir;
  QueueInfo in, out;
  in.name = "IN.Q";
  out.name = "OUT.Q";
  createManagerWithQueues("QM.MOVE", {in, out});
  QueueInputSettings settings;
  settings.queueName = "IN.Q";
  settings.waitIntervalMs = 20;
  QueueInputNode input("IN", settings);
  QueueOutputNode output("OUT", "OUT.Q");
  broker::Flow flow(broker::Identity{"B", "default", "F", "QM.MOVE"});
  input.deploy(flow);
  output.deploy(flow);
  flow.connect(*flow.find("IN"), "out", *flow.find("OUT"), "in");

  std::atomic<bool> stopping{false};
  std::atomic<int> moving{0};
  std::atomic<long> committed{0};  // (counted after the commit: not looked at here)
  std::atomic<bool> running{false};
  std::thread instance([&] {
    // (A connection belongs to the thread that made it.)
    QueueSession session("QM.MOVE");
    session.openInput("IN.Q");
    session.openOutput("OUT.Q");
    running = true;
    input.run(session, stopping, committed, [&] { ++moving; });
  });
  // Whatever the outcome, the thread ends before the test does.
  struct Join {
    std::atomic<bool>& stopping;
    std::thread& thread;
    ~Join() {
      stopping = true;
      thread.join();
    }
  } join{stopping, instance};
  while (!running) std::this_thread::yield();
  // Connected, queues open, gets answered empty: nothing has moved yet. (A slow machine makes
  // fewer empty gets here, never a wrong answer.)
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(moving.load(), 0);

  ScopedConnection c("QM.MOVE");
  MQHOBJ put = openQueue(c.h, "IN.Q", MQOO_OUTPUT);
  MQHOBJ get = openQueue(c.h, "OUT.Q", MQOO_INPUT_AS_Q_DEF);
  std::string body;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(putText(c.h, put, "message").rc, MQRC_NONE);
    ASSERT_EQ(getText(c.h, get, body, MQGMO_WAIT, 20000).rc, MQRC_NONE);
    EXPECT_EQ(moving.load(), 1) << "after message " << i + 1;
  }
}

}  // namespace
}  // namespace tamrisk::host
