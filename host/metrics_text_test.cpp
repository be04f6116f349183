// The metrics page's depth gauges: a depth only when the probe holds a fresh one (never a 0 in
// place of an unknown), its age once one was read, and the ready gauge.
#include "host/metrics_text.h"

#include <gtest/gtest.h>

#include <regex>

namespace tamrisk::host {
namespace {

// The value of the sample whose line starts with `series`, or "" when there is none.
std::string sample(const std::string& page, const std::string& series) {
  std::smatch m;
  const std::regex line("(^|\n)" + std::regex_replace(series, std::regex(R"([{}\\"])"), R"(\$&)") +
                        " (\\S+)\n");
  return std::regex_search(page, m, line) ? m[2].str() : "";
}

TEST(MetricsText, ShowsTheDepthOnlyWhenKnownAndItsAgeOnceRead) {
  const MetricsSubject subject{"F", "IN", "I1.Q"};
  FlowStats stats({"OUT"});
  const std::string depth = R"(tamrisk_input_queue_depth{flow="F",queue="I1.Q"})";
  const std::string age = R"(tamrisk_input_queue_depth_age_seconds{flow="F",queue="I1.Q"})";
  const std::string ready = R"(tamrisk_ready{flow="F"})";

  FlowProbe::Snapshot never;  // the queue manager has not answered yet
  std::string page = metricsText(subject, stats, never, {false, "x"});
  EXPECT_EQ(sample(page, depth), "");
  EXPECT_EQ(page.find("tamrisk_input_queue_depth"), std::string::npos) << page;
  EXPECT_EQ(sample(page, ready), "0");

  FlowProbe::Snapshot stale;
  stale.depthAge = FlowProbe::Seconds(12.5);
  stale.unanswered = FlowProbe::Seconds(12.5);
  page = metricsText(subject, stats, stale, {false, "x"});
  EXPECT_EQ(page.find(depth), std::string::npos) << page;
  EXPECT_EQ(sample(page, age), "12.5");

  FlowProbe::Snapshot fresh;
  fresh.depth = 0;
  fresh.depthAge = FlowProbe::Seconds(0.25);
  page = metricsText(subject, stats, fresh, {true, "x"});
  EXPECT_EQ(sample(page, depth), "0");
  EXPECT_EQ(sample(page, age), "0.25");
  EXPECT_EQ(sample(page, ready), "1");
  // Each family announced once, before its samples.
  for (const char* family :
       {"tamrisk_input_queue_depth", "tamrisk_input_queue_depth_age_seconds", "tamrisk_ready"}) {
    const std::string type = std::string("# TYPE ") + family + " gauge\n";
    const auto at = page.find(type);
    ASSERT_NE(at, std::string::npos) << family;
    EXPECT_EQ(page.find(type, at + 1), std::string::npos) << family;
    EXPECT_LT(at, page.find(std::string("\n") + family + "{")) << family;
  }
}

}  // namespace
}  // namespace tamrisk::host
