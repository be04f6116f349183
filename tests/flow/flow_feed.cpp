// flow_feed: the end-to-end tests' and the benchmark's queue tool. Puts numbered messages in
// bulk, drains or browses a queue as JSON lines, waits for a queue to reach a depth, and times
// request/reply round trips through a running flow.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/descriptor.h"
#include "tamrisk/queue_api.h"

namespace {

using tamrisk::host::hexText;
using Clock = std::chrono::steady_clock;

// Runs one queue job per process over a single connection: bulk put, drain or browse, depth
// report, wait for a depth, or timed round trips. main parses the arguments, opens a Connection
// and enters the branch of the chosen subcommand, which works through the Connection methods.
// Queue calls pass their reason code to check, which throws a Failure; main prints it and exits
// with status 1. Results go to standard output, errors to standard error.
struct Failure {
  std::string what;
};

// The test is on the reason, not the completion code, so a call that ends in a warning throws too.
// A caller that can live with some reason must handle it before calling this, as get does.
void check(const char* call, MQLONG cc, MQLONG rc) {
  if (rc != MQRC_NONE)
    throw Failure{std::string(call) + " failed with compcode=" + std::to_string(cc) +
                  ", reason=" + std::to_string(rc)};
}

// N comes from the array itself, so one function serves name fields of different lengths. A
// shorter name is padded with nulls; one of N or more characters is cut to N and has no
// terminating null.
template <std::size_t N>
void setName(MQCHAR (&field)[N], const std::string& name) {
  std::memset(field, 0, N);
  std::memcpy(field, name.data(), std::min(N, name.size()));
}

class Connection {
 public:
  explicit Connection(const std::string& qmgr) {
    MQLONG cc, rc;
    MQCHAR48 name;
    setName(name, qmgr);
    MQCONN(name, &hconn_, &cc, &rc);
    // A throw here leaves the constructor unfinished, so the destructor does not run and no
    // disconnect is tried on a failed connection.
    check("MQCONN", cc, rc);
  }
  ~Connection() {
    MQLONG cc, rc;
    // The codes are left unchecked because a destructor may run while a Failure unwinds, and a
    // second throw would end the process.
    MQDISC(&hconn_, &cc, &rc);
  }
  MQHOBJ open(const std::string& queue, MQLONG options) {
    MQOD od = {MQOD_DEFAULT};
    setName(od.ObjectName, queue);
    MQHOBJ hobj;
    MQLONG cc, rc;
    MQOPEN(hconn_, &od, options, &hobj, &cc, &rc);
    check("MQOPEN", cc, rc);
    return hobj;
  }
  void put(MQHOBJ hobj, MQMD& md, const std::string& body, bool syncpoint) {
    MQPMO pmo = {MQPMO_DEFAULT};
    // Under syncpoint the message stays invisible to other programs until commit() is called;
    // without it the message is available at once.
    pmo.Options = syncpoint ? MQPMO_SYNCPOINT : MQPMO_NO_SYNCPOINT;
    MQLONG cc, rc;
    MQPUT(hconn_, hobj, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc, &rc);
    check("MQPUT", cc, rc);
  }
  // False when no message came within waitMs.
  bool get(MQHOBJ hobj, MQMD& md, std::vector<char>& body, int waitMs, MQLONG browse = 0) {
    // The loop repeats only when the message does not fit. With a 65536-byte buffer and a
    // 200000-byte message, the first call fails but reports the length, body grows to 200000 and
    // the next call can take it. Each try starts a new wait interval.
    for (;;) {
      MQGMO gmo = {MQGMO_DEFAULT};
      gmo.Options = MQGMO_NO_SYNCPOINT | (waitMs > 0 ? MQGMO_WAIT : 0) | browse;
      gmo.WaitInterval = waitMs;
      MQLONG length = 0, cc, rc;
      // MQGET writes into the descriptor, including the ids it matches on. Working on a copy makes
      // a retry ask for the same thing as the first try, and leaves md untouched when no message
      // comes.
      MQMD request = md;
      MQGET(hconn_, hobj, &request, &gmo, static_cast<MQLONG>(body.size()), body.data(), &length,
            &cc, &rc);
      if (rc == MQRC_NO_MSG_AVAILABLE) return false;
      if (rc == MQRC_TRUNCATED_MSG_FAILED) {
        body.resize(static_cast<std::size_t>(length));
        continue;
      }
      check("MQGET", cc, rc);
      md = request;
      // Afterwards body.size() is the message length, so a caller that reuses the vector must
      // enlarge it before the next call.
      body.resize(static_cast<std::size_t>(length));
      return true;
    }
  }
  void commit() {
    MQLONG cc, rc;
    MQCMIT(hconn_, &cc, &rc);
    check("MQCMIT", cc, rc);
  }
  MQLONG depth(const std::string& queue) {
    MQHOBJ hobj = open(queue, MQOO_INQUIRE);
    const MQLONG selector = MQIA_CURRENT_Q_DEPTH;
    MQLONG depth = 0, cc, rc;
    MQINQ(hconn_, hobj, 1, &selector, 1, &depth, 0, nullptr, &cc, &rc);
    check("MQINQ", cc, rc);
    // await calls this every few milliseconds on one connection, so a handle left open here would
    // pile up with each poll.
    MQCLOSE(hconn_, &hobj, MQCO_NONE, &cc, &rc);
    return depth;
  }

 private:
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
};

std::string bodyFor(const std::string& pattern, long n) {
  std::string body = pattern;
  const std::string number = std::to_string(n);
  // The search resumes where the number was put in; digits cannot form a new {n}, so the loop
  // ends. With n = 7, "{n}-{n}" becomes "7-7".
  for (auto at = body.find("{n}"); at != std::string::npos; at = body.find("{n}", at))
    body.replace(at, 3, number);
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Bulk queue tool for the flow tests and benchmark", "flow_feed");
  // Exactly one subcommand is accepted, which is why several of them can bind their options to the
  // same variables below.
  app.require_subcommand(1);
  std::string qmgr, queue, replyQueue;
  std::vector<std::string> queues;
  long count = 0, first = 1, batch = 100;
  // roundtrip uses this pattern too, but has no option to change it.
  std::string pattern = "<message><seq>{n}</seq><uuid></uuid></message>";
  bool persistent = false, browse = false;
  int waitMs = 0;
  double timeoutSeconds = 60;

  auto* put = app.add_subcommand(
      "put",
      "Put COUNT messages; message n has MsgId \"seq\" + n in 8 digits and BODY with {n} "
      "replaced by n");
  put->add_option("QMGR", qmgr)->required();
  put->add_option("QUEUE", queue)->required();
  put->add_option("COUNT", count)->required();
  put->add_option("--first", first, "Number of the first message")->default_val(1);
  put->add_option("--body", pattern, "Body pattern");
  put->add_option("--batch", batch, "Messages per commit")->default_val(100);
  put->add_flag("--persistent", persistent, "Persistent messages");

  auto* get = app.add_subcommand(
      "get", "Get (or browse) every message as one JSON line: msgId, correlId, backoutCount, body");
  get->add_option("QMGR", qmgr)->required();
  get->add_option("QUEUE", queue)->required();
  get->add_option("--wait", waitMs, "Wait this long (ms) for each further message")->default_val(0);
  get->add_flag("--browse", browse, "Leave the messages on the queue");
  long maxMessages = 0;
  get->add_option("--max", maxMessages, "Stop after this many messages (0: no limit)")
      ->default_val(0);

  auto* depth = app.add_subcommand("depth", "Print each queue's depth as QUEUE DEPTH");
  depth->add_option("QMGR", qmgr)->required();
  depth->add_option("QUEUES", queues)->required();

  auto* await = app.add_subcommand(
      "await", "Wait until QUEUE holds COUNT messages; print the seconds it took");
  await->add_option("QMGR", qmgr)->required();
  await->add_option("QUEUE", queue)->required();
  await->add_option("COUNT", count)->required();
  await->add_option("--timeout", timeoutSeconds, "Give up after this many seconds")
      ->default_val(60);

  auto* roundtrip = app.add_subcommand(
      "roundtrip",
      "Send COUNT requests one at a time to QUEUE and wait for each reply on REPLYQ; "
      "print the round-trip percentiles");
  roundtrip->add_option("QMGR", qmgr)->required();
  roundtrip->add_option("QUEUE", queue)->required();
  roundtrip->add_option("REPLYQ", replyQueue)->required();
  roundtrip->add_option("COUNT", count)->required();
  roundtrip->add_flag("--persistent", persistent, "Persistent messages");

  CLI11_PARSE(app, argc, argv);

  try {
    Connection connection(qmgr);
    if (*put) {
      MQHOBJ hobj = connection.open(queue, MQOO_OUTPUT);
      for (long n = first; n < first + count; ++n) {
        MQMD md = {MQMD_DEFAULT};
        md.Persistence = persistent ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
        // Number 42 gives "seq00000042". The padding keeps ids of up to eight digits equally long,
        // so they sort in number order.
        std::snprintf(reinterpret_cast<char*>(md.MsgId), sizeof md.MsgId, "seq%08ld", n);
        connection.put(hobj, md, bodyFor(pattern, n), true);
        // Counting starts from first, so with first = 501 and batch = 100 the first commit follows
        // message 600.
        if ((n - first + 1) % batch == 0) connection.commit();
      }
      // Commits the remainder: of 250 messages in batches of 100, the last 50 are still pending
      // here.
      connection.commit();
    } else if (*get) {
      MQHOBJ hobj = connection.open(queue, browse ? MQOO_BROWSE : MQOO_INPUT_SHARED);
      std::vector<char> body;
      for (long n = 0; maxMessages == 0 || n < maxMessages; ++n) {
        const bool firstBrowse = n == 0;
        // A fresh descriptor for each message, because get returns the ids of the last one in it
        // and they would restrict the next match.
        MQMD md = {MQMD_DEFAULT};
        // get shrank body to the last message. This stretches it back to all the memory it already
        // holds, at least 65536 bytes, so one large message does not cause a retry for each later
        // one of that size.
        body.resize(std::max<std::size_t>(body.capacity(), 64 * 1024));
        MQLONG browseOption = !browse ? 0 : firstBrowse ? MQGMO_BROWSE_FIRST : MQGMO_BROWSE_NEXT;
        if (!connection.get(hobj, md, body, waitMs, browseOption)) break;
        nlohmann::json line = {{"msgId", hexText(md.MsgId, sizeof md.MsgId)},
                               {"correlId", hexText(md.CorrelId, sizeof md.CorrelId)},
                               {"backoutCount", md.BackoutCount},
                               {"persistence", md.Persistence},
                               {"body", std::string(body.data(), body.size())}};
        // A body need not be valid UTF-8. The replace handler substitutes bad bytes, where the
        // default would throw an exception that the Failure handler below does not catch.
        std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      }
    } else if (*depth) {
      for (const auto& q : queues) std::cout << q << " " << connection.depth(q) << "\n";
    } else if (*await) {
      auto start = Clock::now();
      // More than count messages also ends the wait. The time limit is looked at only after a
      // depth that was too low, so a queue that is already full enough succeeds even with a zero
      // timeout.
      while (connection.depth(queue) < count) {
        if (Clock::now() - start > std::chrono::duration<double>(timeoutSeconds)) {
          std::cerr << "flow_feed: " << queue << " holds " << connection.depth(queue) << " of "
                    << count << " messages after " << timeoutSeconds << " s\n";
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::cout << std::chrono::duration<double>(Clock::now() - start).count() << "\n";
    } else if (*roundtrip) {
      MQHOBJ out = connection.open(queue, MQOO_OUTPUT);
      MQHOBJ in = connection.open(replyQueue, MQOO_INPUT_SHARED);
      std::vector<double> micros;
      std::vector<char> body(64 * 1024);
      for (long n = 1; n <= count; ++n) {
        MQMD md = {MQMD_DEFAULT};
        md.Persistence = persistent ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
        auto start = Clock::now();
        // Put outside syncpoint, since the flow must see the request before it can reply and
        // nothing commits in this loop.
        connection.put(out, md, bodyFor(pattern, n), false);
        MQMD reply = {MQMD_DEFAULT};
        body.resize(64 * 1024);
        // The default descriptor matches any message, so replies are paired with requests purely
        // by sending one at a time. A message left on the reply queue beforehand would be counted
        // as the first reply.
        if (!connection.get(in, reply, body, 30000))
          throw Failure{"no reply within 30 s to request " + std::to_string(n)};
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      std::sort(micros.begin(), micros.end());
      auto at = [&](double p) {
        // Takes the sample at p times the size, rounded down and capped at the last index. With 10
        // sorted samples, 0.50 picks index 5 and 0.99 picks index 9, the largest.
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))];
      };
      std::printf("round trips %zu p50 %.0f us p90 %.0f us p99 %.0f us max %.0f us\n",
                  micros.size(), at(0.50), at(0.90), at(0.99), micros.back());
    }
  } catch (const Failure& f) {
    std::cerr << "flow_feed: " << f.what << "\n";
    return 1;
  }
  return 0;
}
