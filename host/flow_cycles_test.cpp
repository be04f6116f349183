/*
 * Runs findCycle on flows built by hand: some without a loop, some with a loop whose report is
 * compared exactly, and one very long chain. The search reads nothing but the connections, so
 * these flows leave their nodes empty and never pass through parseFlow.
 */
#include "host/flow_cycles.h"

#include <gtest/gtest.h>

namespace tamrisk::host {
namespace {

// "A.out>B.in" entries become the flow's connections in order.
FlowDefinition flowWith(std::initializer_list<std::pair<const char*, const char*>> links) {
  FlowDefinition flow;
  auto ref = [](std::string s) {
    // Split at the last dot, as TerminalRef describes.
    auto dot = s.rfind('.');
    return TerminalRef{s.substr(0, dot), s.substr(dot + 1)};
  };
  for (auto [from, to] : links) flow.connections.push_back({ref(from), ref(to)});
  return flow;
}

TEST(FlowCycles, AcyclicFlowsPass) {
  EXPECT_FALSE(findCycle(flowWith({})));
  EXPECT_FALSE(findCycle(flowWith({{"IN.out", "U.in"}, {"U.out", "OUT.in"}})));
  // Two paths meeting again (a diamond) are no loop.
  EXPECT_FALSE(findCycle(flowWith({{"IN.out", "A.in"},
                                   {"IN.failure", "B.in"},
                                   {"A.out", "OUT.in"},
                                   {"B.out", "OUT.in"},
                                   {"A.failure", "B.in"}})));
}

TEST(FlowCycles, NamesTheLoopAndItsFirstConnection) {
  struct Case {
    FlowDefinition flow;
    std::size_t first;
    std::string path;
  };
  const Case cases[] = {
      {flowWith({{"IN.out", "U.in"}, {"U.out", "U.in"}}), 1, "U.out -> U.in"},
      {flowWith({{"IN.out", "A.in"}, {"A.out", "B.in"}, {"B.failure", "A.in"}}), 1,
       "A.out -> B.in, B.failure -> A.in"},
      // The loop does not pass the input node; an earlier branch leads into it.
      {flowWith({{"IN.out", "OUT.in"},
                 {"IN.failure", "A.in"},
                 {"A.out", "B.in"},
                 {"B.out", "C.in"},
                 {"C.out", "B.in"}}),
       3, "B.out -> C.in, C.out -> B.in"},
  };
  for (const Case& c : cases) {
    auto cycle = findCycle(c.flow);
    ASSERT_TRUE(cycle) << c.path;
    // The index is that of the loop's own first connection. In the last case connection 2, A.out
    // to B.in, leads into the loop without being part of it, so 3 is expected.
    EXPECT_EQ(cycle->firstConnection, c.first) << c.path;
    EXPECT_EQ(cycle->path, c.path);
  }
}

TEST(FlowCycles, ALongChainNeedsNoDeepStack) {
  FlowDefinition flow;
  constexpr int kNodes = 200000;
  for (int i = 0; i < kNodes; ++i)
    flow.connections.push_back(
        {{"N" + std::to_string(i), "out"}, {"N" + std::to_string(i + 1), "in"}});
  EXPECT_FALSE(findCycle(flow));
  // One link from the last node back to N0 closes the chain, so the search must hold the whole
  // path before it finds the loop.
  flow.connections.push_back({{"N" + std::to_string(kNodes), "out"}, {"N0", "in"}});
  ASSERT_TRUE(findCycle(flow));
}

}  // namespace
}  // namespace tamrisk::host
