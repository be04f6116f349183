// What /ready says for each state of the flow and its queue manager.
#include "host/readiness.h"

#include <gtest/gtest.h>

namespace tamrisk::host {
namespace {

using Seconds = FlowProbe::Seconds;

// A negative age leaves depthAge unset, as before the first depth is read. With a depth,
// unanswered is zero; without one it is the age, or 3 s when the age is negative. So
// look(std::nullopt, 12.5, 1) gives an unanswered time of 12.5 s, which the table expects to see
// reported as "12 s".
FlowProbe::Snapshot look(std::optional<long> depth, double age, double sinceProgress,
                         bool failed = false) {
  FlowProbe::Snapshot s;
  s.depth = depth;
  if (age >= 0) s.depthAge = Seconds(age);
  s.unanswered = depth ? Seconds(0) : Seconds(age >= 0 ? age : 3);
  s.lastReadFailed = failed;
  s.sinceProgress = Seconds(sinceProgress);
  return s;
}

TEST(Readiness, JudgesEachCondition) {
  // The "stuck" case's 31 s without progress lies just past these 30 s, while "idle" is expected
  // to be ready after 3600 s with a depth of 0.
  const ReadinessSubject subject{"F", "QM1", "I1.Q", std::chrono::seconds(30)};
  struct Case {
    const char* what;
    bool deployed;
    FlowProbe::Snapshot probe;
    bool ready;
    const char* reason;  // a part of the reason
  };
  const Case cases[] = {
      {"starting", false, look(0, 0.1, 1), false, "flow F is not running"},
      {"no answer yet", true, look(std::nullopt, -1, 1), false, "QM1 has not answered yet"},
      {"stalled queue manager", true, look(std::nullopt, 12.5, 1), false,
       "QM1 has not answered for 12 s"},
      {"failed read", true, look(std::nullopt, 2, 1, true), false, "cannot give the depth of I1.Q"},
      {"idle", true, look(0, 0.5, 3600), true, "flow F is running"},
      {"flowing", true, look(900, 0.5, 1), true, "flow F is running"},
      {"stuck", true, look(900, 0.5, 31), false, "900 message(s) wait on I1.Q"},
  };
  for (const Case& c : cases) {
    const Readiness r = judgeReadiness(subject, c.deployed, c.probe);
    EXPECT_EQ(r.ready, c.ready) << c.what;
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.what << ": " << r.reason;
    // The reason has to stay on one line.
    EXPECT_EQ(r.reason.find('\n'), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace tamrisk::host
