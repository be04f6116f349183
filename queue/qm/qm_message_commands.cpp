#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>

#include "queue/admin.h"
#include "queue/names.h"
#include "queue/qm/qm_commands.h"
#include "queue/qm/qm_json.h"
#include "queue/qm/qm_output.h"
#include "queue/qm/qm_support.h"

namespace tamrisk::queue {

namespace {

int printDepth(const std::string& qmgr, const std::string& queue, std::int64_t depth,
               Format format) {
  if (format == Format::text) {
    std::cout << depth << "\n";
  } else if (!writeJson({{"queueManager", qmgr}, {"queue", queue}, {"depth", depth}})) {
    return fail("cannot write the depth");
  }
  return kExitOk;
}

}  // namespace

int cmdDepth(const std::string& qmgr, const std::string& queue, Format format) {
  // A broker says why when it cannot tell, and its other nodes are asked; the embedded store's
  // depth comes exact from the queuing call below.
  if (std::int64_t depth = 0; isAmqpBound(qmgr)) {
    const Status s = adminOf(qmgr)->queueDepth(queue, depth);
    if (!s.ok()) return fail(s.text());
    return printDepth(qmgr, queue, depth, format);
  }
  Open q(qmgr, queue, MQOO_INQUIRE);
  if (!q.ok()) return q.status;
  MQLONG selector = MQIA_CURRENT_Q_DEPTH;
  MQLONG depth = 0;
  MQLONG cc;
  MQLONG rc;
  MQINQ(q.hconn, q.hobj, 1, &selector, 1, &depth, 0, nullptr, &cc, &rc);
  if (cc != MQCC_OK) return failCall("cannot read the depth of '" + queue + "'", cc, rc);
  return printDepth(qmgr, queue, depth, format);
}

namespace {

// Reports the progress of a long put on standard error, when that is a terminal, at most twice
// a second; and the count and rate at the end.
class PutProgress {
 public:
  explicit PutProgress(const std::string& queue)
      : queue_(queue), terminal_(isatty(STDERR_FILENO) == 1) {}

  void onePut() {
    ++count_;
    if (!terminal_ || (count_ & 63) != 0) return;
    auto now = Clock::now();
    if (now - shown_ < std::chrono::milliseconds(500)) return;
    shown_ = now;
    std::fprintf(stderr, "\r%lld message(s) put (%.0f/s)", count_, rate(now));
    shownAny_ = true;
  }

  long long count() const { return count_; }

  // Clears the progress line; prints the summary on standard output when `summary`.
  void finish(bool summary) {
    auto now = Clock::now();
    if (shownAny_) std::fprintf(stderr, "\r\033[K");
    if (!summary) return;
    std::printf("%lld message(s) put to '%s' in %.2f s (%.0f/s)\n", count_, queue_.c_str(),
                seconds(now), rate(now));
  }

 private:
  using Clock = std::chrono::steady_clock;
  double seconds(Clock::time_point now) const {
    return std::chrono::duration<double>(now - start_).count();
  }
  double rate(Clock::time_point now) const {
    double s = seconds(now);
    return s > 0 ? static_cast<double>(count_) / s : 0;
  }

  std::string queue_;
  bool terminal_;
  bool shownAny_ = false;
  long long count_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point shown_ = start_;
};

// Puts one message outside syncpoint: each is kept once the call returns, so that a failure
// part way leaves exactly the messages before it put.
MQLONG putOne(Open& q, const std::string& body, MQLONG& cc) {
  MQMD md = {MQMD_DEFAULT};
  MQPMO pmo = {MQPMO_DEFAULT};
  pmo.Options = MQPMO_NO_SYNCPOINT;
  MQLONG rc = MQRC_NONE;
  MQPUT(q.hconn, q.hobj, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc, &rc);
  return rc;
}

// The puts of put --lines and --count. On a manager bound to a broker they go under syncpoint,
// committed every 100 messages (fewer for a queue of small max depth) and before the input would
// make them wait, so that the
// broker's confirms come back a batch at a time instead of one round trip a message; elsewhere
// each is put outside syncpoint. Either way every message is kept before the command reports
// success, and a failure says how many are known to be kept.
class BulkPut {
 public:
  BulkPut(Open& q, const std::string& qmgr)
      : q_(q), batched_(isAmqpBound(qmgr)) {
    // The broker applies a queue's limit to a batch's publishes once they are on their way, so
    // a batch may pass it by nearly its size: a tenth of the max depth keeps that small.
    MQLONG selector = MQIA_MAX_Q_DEPTH, maxDepth = 0, cc = MQCC_OK, rc = MQRC_NONE;
    if (batched_) MQINQ(q.hconn, q.hobj, 1, &selector, 1, &maxDepth, 0, nullptr, &cc, &rc);
    if (batched_ && cc == MQCC_OK && maxDepth > 0)
      batch_ = std::clamp<long long>(maxDepth / 10, 1, kMostInBatch);
  }

  // Puts one message: MQRC_NONE, or the reason of a failure of this put or of the commit of its
  // batch (cc set); the messages before the failed batch are kept.
  MQLONG put(const std::string& body, MQLONG& cc) {
    if (!batched_) {
      MQLONG rc = putOne(q_, body, cc);
      if (cc != MQCC_FAILED) ++kept_;
      return rc;
    }
    MQMD md = {MQMD_DEFAULT};
    MQPMO pmo = {MQPMO_DEFAULT};
    pmo.Options = MQPMO_SYNCPOINT;
    MQLONG rc = MQRC_NONE;
    MQPUT(q_.hconn, q_.hobj, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc, &rc);
    if (cc == MQCC_FAILED) {
      // The messages before it are kept all the same.
      MQLONG ccCommit = MQCC_OK;
      MQLONG rcCommit = commit(ccCommit);
      if (ccCommit == MQCC_FAILED) {
        cc = ccCommit;
        return rcCommit;
      }
      return rc;
    }
    ++pending_;
    return pending_ >= batch_ ? commit(cc) : MQRC_NONE;
  }

  // Commits the batch in hand: MQRC_NONE, or the reason (cc set) with the batch in doubt.
  MQLONG commit(MQLONG& cc) {
    cc = MQCC_OK;
    if (pending_ == 0) return MQRC_NONE;
    MQLONG rc = MQRC_NONE;
    MQCMIT(q_.hconn, &cc, &rc);
    if (cc == MQCC_FAILED) {
      inDoubt_ = pending_;
      pending_ = 0;
      return rc;
    }
    kept_ += pending_;
    pending_ = 0;
    return MQRC_NONE;
  }

  long long kept() const { return kept_; }

  // What a failure leaves: the messages known kept, and those whose batch failed to commit.
  std::string outcome() const {
    if (inDoubt_ == 0) return std::to_string(kept_) + " message(s) put before it";
    if (inDoubt_ == 1)
      return std::to_string(kept_) + " message(s) put and confirmed before it; it was not";
    return std::to_string(kept_) + " message(s) put and confirmed before them; the " +
           std::to_string(inDoubt_) +
           " of the failed batch were not all confirmed: some may be on the queue";
  }
  long long inDoubt() const { return inDoubt_; }

 private:
  static constexpr long long kMostInBatch = 100;

  Open& q_;
  bool batched_;
  long long batch_ = kMostInBatch;
  long long pending_ = 0;  // put under syncpoint, not yet committed
  long long kept_ = 0;     // put outside syncpoint or committed
  long long inDoubt_ = 0;  // of a batch whose commit failed
};

// True when reading the next line of standard input may wait for the writer (nothing buffered
// and nothing ready on the descriptor): the batch in hand is committed first, so that lines
// written slowly are not held back.
bool inputWouldWait(std::istream* src) {
  if (src != &std::cin || std::cin.rdbuf()->in_avail() > 0) return false;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

bool tooLong(const std::string& body) {
  return body.size() > static_cast<std::size_t>(kManagerMaxLength);
}

int putLines(const std::string& qmgr, const std::string& queue, const std::string& file) {
  std::ifstream in;
  std::istream* src = &std::cin;
  if (file != "-") {
    in.open(file, std::ios::binary);
    if (!in) return fail("cannot read " + file + ": " + std::strerror(errno));
    src = &in;
  }
  Open q(qmgr, queue, MQOO_OUTPUT | MQOO_INQUIRE);
  if (!q.ok()) return q.status;
  PutProgress progress(queue);
  BulkPut bulk(q, qmgr);
  std::string line;
  long long lineNo = 0;
  auto failed = [&](MQLONG cc, MQLONG rc) {
    progress.finish(false);
    std::string where = "line " + std::to_string(lineNo);
    if (bulk.inDoubt() > 1)
      where = "lines " + std::to_string(lineNo - bulk.inDoubt() + 1) + "-" + std::to_string(lineNo);
    return failCall(where + ": cannot put to '" + queue + "' (" + bulk.outcome() + ")", cc, rc);
  };
  for (;;) {
    MQLONG cc = MQCC_OK;
    if (inputWouldWait(src)) {
      if (MQLONG rc = bulk.commit(cc); cc == MQCC_FAILED) return failed(cc, rc);
    }
    if (!std::getline(*src, line)) break;
    ++lineNo;
    MQLONG rc = tooLong(line) ? MQRC_MSG_TOO_BIG_FOR_Q_MGR : bulk.put(line, cc);
    if (rc == MQRC_MSG_TOO_BIG_FOR_Q_MGR) {
      cc = MQCC_FAILED;
      bulk.commit(cc);  // the lines before it are kept
      cc = MQCC_FAILED;
    }
    if (cc == MQCC_FAILED) return failed(cc, rc);
    progress.onePut();
  }
  MQLONG cc = MQCC_OK;
  if (MQLONG rc = bulk.commit(cc); cc == MQCC_FAILED) return failed(cc, rc);
  if (src->bad()) {
    progress.finish(false);
    return fail("cannot read " + (file == "-" ? std::string("standard input") : file) + " (" +
                std::to_string(bulk.kept()) + " message(s) put)");
  }
  progress.finish(true);
  return kExitOk;
}

// A put's time as ISO 8601 UTC ("2026-12-17T18:09:12.34Z"), from the descriptor's date and time
// fields; the fields as they are when they are not digits.
std::string isoPutTime(const MQMD& md) {
  for (char c : std::string_view(md.PutDate, 8)) {
    if (c < '0' || c > '9') return std::string(md.PutDate, 8) + " " + std::string(md.PutTime, 8);
  }
  for (char c : std::string_view(md.PutTime, 8)) {
    if (c < '0' || c > '9') return std::string(md.PutDate, 8) + " " + std::string(md.PutTime, 8);
  }
  const char* d = md.PutDate;
  const char* t = md.PutTime;
  char text[32];
  std::snprintf(text, sizeof text, "%.4s-%.2s-%.2sT%.2s:%.2s:%.2s.%.2sZ", d, d + 4, d + 6, t, t + 2,
                t + 4, t + 6);
  return text;
}

// 16 bytes a line: offset, bytes in hexadecimal, the printable ones as they are.
void hexDump(const std::string& body) {
  for (std::size_t at = 0; at < body.size(); at += 16) {
    std::printf("%08zx ", at);
    for (std::size_t i = at; i < at + 16; ++i) {
      if (i < body.size()) {
        std::printf(" %02x", static_cast<unsigned char>(body[i]));
      } else {
        std::fputs("   ", stdout);
      }
    }
    std::fputs("  |", stdout);
    for (std::size_t i = at; i < at + 16 && i < body.size(); ++i) {
      auto c = static_cast<unsigned char>(body[i]);
      std::fputc(c >= 0x20 && c < 0x7f ? c : '.', stdout);
    }
    std::fputs("|\n", stdout);
  }
}

}  // namespace

int cmdPut(const std::string& qmgr, const std::string& queue, const PutSource& source) {
  if (!source.lines.empty()) return putLines(qmgr, queue, source.lines);
  std::string body;
  if (source.text != nullptr) {
    body = *source.text;
  } else {
    std::ifstream in;
    std::istream* src = &std::cin;
    if (!source.file.empty()) {
      in.open(source.file, std::ios::binary);
      if (!in) return fail("cannot read " + source.file + ": " + std::strerror(errno));
      src = &in;
    }
    body.assign(std::istreambuf_iterator<char>(*src), std::istreambuf_iterator<char>());
    if (src->bad()) return fail("cannot read the message body");
  }
  if (tooLong(body)) return fail("the message is longer than any queue accepts");
  Open q(qmgr, queue, MQOO_OUTPUT | MQOO_INQUIRE);
  if (!q.ok()) return q.status;
  PutProgress progress(queue);
  BulkPut bulk(q, qmgr);
  for (long long i = 0; i <= source.count; ++i) {
    MQLONG cc = MQCC_OK;
    MQLONG rc = i < source.count ? bulk.put(body, cc) : bulk.commit(cc);
    if (cc == MQCC_FAILED) {
      progress.finish(false);
      std::string before = source.count > 1 ? " (" + bulk.outcome() + ")" : std::string();
      return failCall("cannot put to '" + queue + "'" + before, cc, rc);
    }
    if (i < source.count) progress.onePut();
  }
  progress.finish(source.count > 1);
  return kExitOk;
}

int cmdGet(const std::string& qmgr, const std::string& queue, double waitSeconds, bool all) {
  // A reader that went away is reported as a failed write, and the unit in hand backed out.
  std::signal(SIGPIPE, SIG_IGN);
  Open q(qmgr, queue, MQOO_INPUT_AS_Q_DEF);
  if (!q.ok()) return q.status;
  MQLONG waitMs = waitSeconds < 0
                      ? MQWI_UNLIMITED
                      : static_cast<MQLONG>(std::min(std::ceil(waitSeconds * 1000), 2147483647.0));
  // Messages are got under syncpoint and committed only once written out, so that a failed
  // write (a full disk, a reader gone) loses none: those in hand go back to the queue, and the
  // count of those removed is exact. Into a file, a unit of 100 shares one commit.
  MessageOutput out(stdout);
  const long long unitSize = all && !out.oneAtATime() ? 100 : 1;
  long long removed = 0;
  long long inUnit = 0;
  auto outputFailed = [&]() {
    int error = errno;
    MQLONG cc = MQCC_OK;
    MQLONG rc = MQRC_NONE;
    MQBACK(q.hconn, &cc, &rc);
    std::string inHand = cc == MQCC_OK ? "the " + std::to_string(inUnit) + " in hand stay on it"
                                       : "backing out the " + std::to_string(inUnit) +
                                             " in hand failed (reason " + std::to_string(rc) +
                                             "): they return when this process ends";
    return fail("cannot write the messages out: " + std::string(std::strerror(error)) + "; " +
                std::to_string(removed) + " message(s) removed from '" + queue +
                "' (those written out before it), " + inHand);
  };
  auto commit = [&]() {
    if (!out.deliver()) return outputFailed();
    MQLONG cc = MQCC_OK;
    MQLONG rc = MQRC_NONE;
    MQCMIT(q.hconn, &cc, &rc);
    if (cc != MQCC_OK) {
      return failCall("cannot commit the get from '" + queue + "' (" + std::to_string(removed) +
                          " message(s) removed before it)",
                      cc, rc);
    }
    removed += inUnit;
    inUnit = 0;
    return kExitOk;
  };
  for (;;) {
    MQMD md;
    std::string body;
    MQLONG cc;
    MQLONG rc = fetch(q, MQGMO_SYNCPOINT, waitMs, md, body, cc);
    if (rc == MQRC_NO_MSG_AVAILABLE) break;
    if (rc != MQRC_NONE) {
      if (inUnit > 0) {
        if (int status = commit(); status != kExitOk) return status;
      }
      return failCall("cannot get from '" + queue + "'", cc, rc);
    }
    ++inUnit;
    if (!out.write(body, all)) return outputFailed();
    if (inUnit == unitSize) {
      if (int status = commit(); status != kExitOk) return status;
    }
    if (!all) return kExitOk;
  }
  if (inUnit > 0) {
    if (int status = commit(); status != kExitOk) return status;
  }
  if (removed > 0) return kExitOk;
  std::cerr << "tamrisk-qm: no message on '" << queue << "'\n";
  return kExitNoMessage;
}

int cmdBrowse(const std::string& qmgr, const std::string& queue, bool hex, Format format) {
  if (isAmqpBound(qmgr)) {
    // The broker hands out a queue's messages in order only: it cannot show them and keep them.
    std::cerr << "tamrisk-qm: browse is not available for queue manager '" << qmgr
              << "', which is bound to a RabbitMQ broker (the broker cannot show a queue's "
                 "messages without taking them; use get, or the broker's own tools)\n";
    return kExitNotAvailable;
  }
  Open q(qmgr, queue, MQOO_BROWSE);
  if (!q.ok()) return q.status;
  MessageOutput out(stdout);
  MQLONG option = MQGMO_BROWSE_FIRST;
  for (int n = 1;; ++n) {
    MQMD md;
    std::string body;
    MQLONG cc;
    MQLONG rc = fetch(q, option, 0, md, body, cc);
    if (rc == MQRC_NO_MSG_AVAILABLE) return kExitOk;
    if (rc != MQRC_NONE) return failCall("cannot browse '" + queue + "'", cc, rc);
    option = MQGMO_BROWSE_NEXT;
    if (format == Format::json) {
      Json message = {{"index", n},
                      {"length", body.size()},
                      {"priority", md.Priority},
                      {"backouts", md.BackoutCount},
                      {"putTime", isoPutTime(md)},
                      {"msgId", hexText(md.MsgId, sizeof md.MsgId)},
                      {"correlId", hexText(md.CorrelId, sizeof md.CorrelId)}};
      setBody(message, body, hex);
      if (!writeJson(message)) return fail("cannot write the messages out");
      continue;
    }
    std::printf("message %d: length=%zu priority=%d backouts=%d put=%s msgid=%s correlid=%s\n", n,
                body.size(), md.Priority, md.BackoutCount, isoPutTime(md).c_str(),
                hexText(md.MsgId, sizeof md.MsgId).c_str(),
                hexText(md.CorrelId, sizeof md.CorrelId).c_str());
    if (hex) {
      hexDump(body);
    } else {
      out.write(body, true);
    }
  }
}

int cmdPurge(const std::string& qmgr, const std::string& queue) {
  std::int64_t removed = 0;
  if (Status s = adminOf(qmgr)->purgeQueue(queue, removed); !s.ok()) return report(s);
  std::cout << removed << " message(s) removed\n";
  return kExitOk;
}

}  // namespace tamrisk::queue
