/*
 * Puts, gets, browses, counts and purges messages for the command line. All but purge open the
 * queue through Open, stop with its status if that failed, and then work on its handles, with get
 * and browse sharing fetch. Purge instead picks an administrative function by whether the manager
 * is AMQP-bound. The notice of an empty queue goes to standard error, so a get's standard output
 * holds nothing but the message.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "queue/amqp_admin.h"
#include "queue/amqp_binding.h"
#include "queue/names.h"
#include "queue/qm_commands.h"
#include "queue/qm_support.h"
#include "queue/store.h"

namespace tamrisk::queue {

int cmdDepth(const std::string& qmgr, const std::string& queue) {
  Open q(qmgr, queue, MQOO_INQUIRE);
  if (!q.ok()) return q.status;
  MQLONG selector = MQIA_CURRENT_Q_DEPTH;
  MQLONG depth = 0;
  MQLONG cc;
  MQLONG rc;
  MQINQ(q.hconn, q.hobj, 1, &selector, 1, &depth, 0, nullptr, &cc, &rc);
  if (cc != MQCC_OK) return failCall("cannot read the depth of '" + queue + "'", cc, rc);
  std::cout << depth << "\n";
  return kExitOk;
}

int cmdPut(const std::string& qmgr, const std::string& queue, const std::string* text,
           const std::string& file) {
  std::string body;
  if (text != nullptr) {
    body = *text;
  } else {
    std::ifstream in;
    std::istream* src = &std::cin;
    if (!file.empty()) {
      in.open(file, std::ios::binary);
      if (!in) return fail("cannot read " + file + ": " + std::strerror(errno));
      src = &in;
    }
    body.assign(std::istreambuf_iterator<char>(*src), std::istreambuf_iterator<char>());
    if (src->bad()) return fail("cannot read the message body");
  }
  // Checked before the queue is opened and before the size is narrowed to MQLONG for MQPUT.
  if (body.size() > static_cast<std::size_t>(kManagerMaxLength)) {
    return fail("the message is longer than any queue accepts");
  }
  Open q(qmgr, queue, MQOO_OUTPUT);
  if (!q.ok()) return q.status;
  MQMD md = {MQMD_DEFAULT};
  MQPMO pmo = {MQPMO_DEFAULT};
  pmo.Options = MQPMO_NO_SYNCPOINT;
  MQLONG cc;
  MQLONG rc;
  MQPUT(q.hconn, q.hobj, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc, &rc);
  // A warning still exits with success here, unlike in cmdDepth, where anything but MQCC_OK is an
  // error.
  if (cc == MQCC_FAILED) return failCall("cannot put to '" + queue + "'", cc, rc);
  return kExitOk;
}

int cmdGet(const std::string& qmgr, const std::string& queue, double waitSeconds) {
  Open q(qmgr, queue, MQOO_INPUT_AS_Q_DEF);
  if (!q.ok()) return q.status;
  // A negative wait means no limit. Otherwise seconds become milliseconds, rounded up so that
  // 0.0005 gives 1 and not 0, and capped at 2147483647 so that the conversion stays within MQLONG.
  MQLONG waitMs = waitSeconds < 0
                      ? MQWI_UNLIMITED
                      : static_cast<MQLONG>(std::min(std::ceil(waitSeconds * 1000), 2147483647.0));
  MQMD md;
  std::string body;
  MQLONG cc;
  MQLONG rc = fetch(q, 0, waitMs, md, body, cc);
  if (rc == MQRC_NO_MSG_AVAILABLE) {
    std::cerr << "tamrisk-qm: no message on '" << queue << "'\n";
    return kExitNoMessage;
  }
  if (rc != MQRC_NONE) return failCall("cannot get from '" + queue + "'", cc, rc);
  std::cout.write(body.data(), static_cast<std::streamsize>(body.size()));
  // Flushing first lets a failed write show in the stream's state, and so in the exit status.
  std::cout.flush();
  return std::cout ? kExitOk : fail("cannot write the message");
}

int cmdBrowse(const std::string& qmgr, const std::string& queue) {
  Open q(qmgr, queue, MQOO_BROWSE);
  if (!q.ok()) return q.status;
  MQLONG option = MQGMO_BROWSE_FIRST;
  for (int n = 1;; ++n) {
    MQMD md;
    std::string body;
    MQLONG cc;
    MQLONG rc = fetch(q, option, 0, md, body, cc);
    if (rc == MQRC_NO_MSG_AVAILABLE) return kExitOk;
    if (rc != MQRC_NONE) return failCall("cannot browse '" + queue + "'", cc, rc);
    // Set after the first success, so that later passes advance the cursor until no message is
    // left.
    option = MQGMO_BROWSE_NEXT;
    // The date and time fields have no terminator, hence the limit of eight characters; the ids
    // are binary and are shown as hex.
    std::printf(
        "message %d: length=%zu priority=%d backouts=%d put=%.8s %.8s msgid=%s correlid=%s\n", n,
        body.size(), md.Priority, md.BackoutCount, md.PutDate, md.PutTime,
        hexText(md.MsgId, sizeof md.MsgId).c_str(),
        hexText(md.CorrelId, sizeof md.CorrelId).c_str());
    std::fwrite(body.data(), 1, body.size(), stdout);
    std::fputc('\n', stdout);
  }
}

int cmdPurge(const std::string& qmgr, const std::string& queue) {
  std::int64_t removed = 0;
  std::string e =
      isAmqpBound(qmgr) ? purgeAmqpQueue(qmgr, queue, &removed) : purgeQueue(qmgr, queue, &removed);
  if (!e.empty()) return fail(e);
  std::cout << removed << " message(s) removed\n";
  return kExitOk;
}

}  // namespace tamrisk::queue
