/*
 * Builds the whole metrics page as one string. The totals are taken once at the start, label sets
 * are escaped and joined up front, and a small writer then appends one metric family after
 * another. Within a family the header must come first and its samples must follow directly, so the
 * order of the calls is the order of the page. Gauges whose value is unknown are left out together
 * with their header.
 */
#include "host/metrics_text.h"

#include <cstdio>

namespace tamrisk::host {
namespace {

// A label value: backslash, double quote and line feed escaped.
std::string labelValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    // A single pass over the input, so a backslash added here is not escaped again: a"b becomes
    // a\"b.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double v) {
  char text[32];
  // Seventeen significant digits let a reader recover the exact double: 12.5 prints as 12.5, but
  // 0.1 as 0.10000000000000001. The longest finite result has 24 characters, so 32 bytes hold it.
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

class Writer {
 public:
  // Call once per name, before its samples. The help text is written as given, so it must hold no
  // line feed or backslash.
  void family(const char* name, const char* type, const char* help) {
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // The labels arrive already joined and escaped; the braces are written even when there are none.
  void sample(const std::string& name, const std::string& labels, const std::string& value) {
    out_ += name + "{" + labels + "} " + value + "\n";
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::string metricsText(const MetricsSubject& subject, const FlowStats& stats,
                        const FlowProbe::Snapshot& probe, const Readiness& readiness) {
  const FlowStats::Totals t = stats.totals();
  const std::string flow = "flow=\"" + labelValue(subject.flow) + "\"";
  const std::string input = flow + ",node=\"" + labelValue(subject.inputNode) + "\"";
  Writer w;
  auto counter = [&](const char* name, const char* help, const std::string& labels,
                     std::uint64_t value) {
    w.family(name, "counter", help);
    w.sample(name, labels, std::to_string(value));
  };
  counter("tamrisk_messages_in_total",
          "Messages the input node got from its queue (again after each backout).", input,
          t[FlowEvent::kIn]);
  w.family("tamrisk_messages_out_total", "counter",
           "Messages an output node put, counted when their unit of work committed.");
  // Position i in t.out belongs to position i in stats.outputs(), so both must keep the same
  // order. With no outputs, only the header is written.
  for (std::size_t i = 0; i < t.out.size(); ++i)
    w.sample("tamrisk_messages_out_total",
             flow + ",node=\"" + labelValue(stats.outputs()[i]) + "\"", std::to_string(t.out[i]));
  counter("tamrisk_messages_failure_total",
          "Messages sent to the input node's failure terminal (a body its parser refused).", input,
          t[FlowEvent::kFailure]);
  counter("tamrisk_messages_committed_total",
          "Messages the flow completed, counted when their unit of work committed.", input,
          t[FlowEvent::kCommitted]);
  counter("tamrisk_messages_backed_out_total", "Messages returned to the input queue by a backout.",
          input, t[FlowEvent::kBackedOut]);
  counter("tamrisk_messages_moved_to_backout_queue_total",
          "Messages moved to the backout or dead-letter queue at their backout threshold.", input,
          t[FlowEvent::kMoved]);
  counter("tamrisk_units_committed_total", "Units of work committed.", flow,
          t[FlowEvent::kUnitsCommitted]);
  counter("tamrisk_units_backed_out_total", "Units of work backed out.", flow,
          t[FlowEvent::kUnitsBackedOut]);
  counter("tamrisk_full_queue_waits_total",
          "Units of work backed out because an output queue was full, each followed by a wait "
          "(their messages' backout counts not held against them).",
          flow, t[FlowEvent::kFullQueueWaits]);

  w.family("tamrisk_evaluation_seconds", "histogram",
           "Time from a message's parse to the flow's return, per message.");
  // Nothing is summed here, so t.le must already hold running totals: 2 observations in the first
  // bucket and 3 in the second have to arrive as 2 and 5. It also needs one entry beyond kBuckets,
  // for +Inf.
  for (std::size_t b = 0; b < FlowStats::kBuckets.size(); ++b)
    w.sample("tamrisk_evaluation_seconds_bucket",
             input + ",le=\"" + number(FlowStats::kBuckets[b]) + "\"", std::to_string(t.le[b]));
  w.sample("tamrisk_evaluation_seconds_bucket", input + ",le=\"+Inf\"",
           std::to_string(t.le.back()));
  w.sample("tamrisk_evaluation_seconds_sum", input, number(t.evaluationSeconds));
  // Taken from the same entry as the +Inf bucket, so the two agree, as the format requires.
  w.sample("tamrisk_evaluation_seconds_count", input, std::to_string(t.le.back()));

  const std::string queue = flow + ",queue=\"" + labelValue(subject.inputQueue) + "\"";
  if (probe.depth) {
    w.family("tamrisk_input_queue_depth", "gauge",
             "Messages on the input queue (committed, or held by a unit of work); absent when "
             "the queue manager refused it or has not given it for 5 s.");
    w.sample("tamrisk_input_queue_depth", queue, std::to_string(*probe.depth));
  }
  // Tested apart from the depth: an age of 12.5 s without a depth gives the age family alone.
  if (probe.depthAge) {
    w.family("tamrisk_input_queue_depth_age_seconds", "gauge",
             "Seconds since the queue manager last gave the input queue's depth.");
    w.sample("tamrisk_input_queue_depth_age_seconds", queue, number(probe.depthAge->count()));
  }
  w.family("tamrisk_ready", "gauge", "1 when /ready answers 200, else 0.");
  w.sample("tamrisk_ready", flow, readiness.ready ? "1" : "0");
  w.family("process_start_time_seconds", "gauge", "Start time of the process since the epoch.");
  const auto started = std::chrono::duration<double>(stats.started().time_since_epoch()).count();
  std::string text = w.take();
  // This sample has no labels, so it is appended by hand after the writer has given up its text.
  text += "process_start_time_seconds " + number(started) + "\n";
  return text;
}

}  // namespace tamrisk::host
