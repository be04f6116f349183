/*
 * Carries queue traffic over one connection. After openInput, get and put work under syncpoint and
 * add their body sizes to a shared byte count, until commit or backout ends the unit and resets
 * it. Failures become QueueError in check, except that get handles an empty queue and a too small
 * buffer itself. The name of a full queue outlives the exception, so a caller must read it before
 * backout clears it.
 */
#include "host/queue_session.h"

#include <algorithm>
#include <cstring>

#include "queue/names.h"

namespace tamrisk::host {
namespace {

template <std::size_t N>
void setName(MQCHAR (&field)[N], const std::string& name) {
  // A 4-character name leaves 44 nulls in a 48-byte field; one of 48 characters fills it with no
  // terminator, and a longer one is cut silently.
  std::memset(field, 0, N);
  std::memcpy(field, name.data(), std::min(N, name.size()));
}

std::string trimmed(const char* text, std::size_t size) {
  std::string out(text, size);
  // The explicit length 2 keeps the null in the set, since names may be padded with either
  // character. An all-padding field finds nothing and becomes "", which stands for "none named".
  auto end = out.find_last_not_of(std::string(" \0", 2));
  out.erase(end == std::string::npos ? 0 : end + 1);
  return out;
}

}  // namespace

QueueSession::QueueSession(const std::string& queueManager) : queueManager_(queueManager) {
  MQLONG cc = 0, rc = 0;
  MQCHAR48 name;
  setName(name, queueManager);
  MQCONN(name, &hconn_, &cc, &rc);
  check("MQCONN", queueManager, cc, rc);
}

QueueSession::~QueueSession() {
  MQLONG cc = 0, rc = 0;
  if (hconn_ != MQHC_UNUSABLE_HCONN) MQDISC(&hconn_, &cc, &rc);
}

void QueueSession::check(const char* call, const std::string& object, MQLONG compCode,
                         MQLONG reason) const {
  // Tests the reason, not the completion code, so a call that ends with a mere warning throws too.
  if (reason == MQRC_NONE) return;
  std::string what = std::string(call) + " of '" + object + "' on queue manager '" + queueManager_ +
                     "' failed with completion code " + std::to_string(compCode) + ", reason " +
                     std::to_string(reason);
  if (reason == MQRC_UNKNOWN_OBJECT_NAME) what += " (no such queue)";
  if (reason == MQRC_Q_MGR_NAME_ERROR)
    what += " (no such queue manager in " + queue::dataDirectory() + ")";
  throw QueueError(what, compCode, reason);
}

MQHOBJ QueueSession::open(const std::string& queue, MQLONG options, MQLONG objectType) {
  MQOD od = {MQOD_DEFAULT};
  od.ObjectType = objectType;
  // For the queue manager the object name stays blank, which means the one connected to; `queue`
  // then serves only the error text.
  if (objectType == MQOT_Q) setName(od.ObjectName, queue);
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQLONG cc = 0, rc = 0;
  MQOPEN(hconn_, &od, options, &hobj, &cc, &rc);
  check("MQOPEN", queue, cc, rc);
  return hobj;
}

void QueueSession::openInput(const std::string& queue) {
  input_ = open(queue, MQOO_INPUT_AS_Q_DEF | MQOO_INQUIRE | MQOO_FAIL_IF_QUIESCING);
  inputName_ = queue;
  MQLONG cc = 0, rc = 0;
  {
    const MQLONG selectors[] = {MQIA_BACKOUT_THRESHOLD, MQCA_BACKOUT_REQ_Q_NAME};
    MQLONG threshold = 0;
    MQCHAR48 name;
    MQINQ(hconn_, input_, 2, selectors, 1, &threshold, sizeof name, name, &cc, &rc);
    check("MQINQ", queue, cc, rc);
    backout_.threshold = threshold;
    backout_.backoutQueue = trimmed(name, sizeof name);
  }
  MQHOBJ qmgr = open(queueManager_, MQOO_INQUIRE, MQOT_Q_MGR);
  const MQLONG selector = MQCA_DEAD_LETTER_Q_NAME;
  MQCHAR48 name;
  MQINQ(hconn_, qmgr, 1, &selector, 0, nullptr, sizeof name, name, &cc, &rc);
  check("MQINQ", queueManager_, cc, rc);
  backout_.deadLetterQueue = trimmed(name, sizeof name);
  MQCLOSE(hconn_, &qmgr, MQCO_NONE, &cc, &rc);
}

void QueueSession::openOutput(const std::string& queue) {
  // Looked up first because emplace's argument would open a second handle even for a known queue.
  // A failed open stores nothing, so the next put tries again.
  if (outputs_.find(queue) == outputs_.end())
    outputs_.emplace(queue, open(queue, MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING));
}

std::optional<QueueMessage> QueueSession::get(int waitMs) {
  if (buffer_.empty()) buffer_.resize(64 * 1024);
  for (;;) {
    // Fresh on each pass: MQGET fills in the message and correlation ids, and by default would
    // match on them if the descriptor were reused.
    QueueMessage message{{MQMD_DEFAULT}, {}};
    MQGMO gmo = {MQGMO_DEFAULT};
    gmo.Options = MQGMO_SYNCPOINT | MQGMO_WAIT | MQGMO_FAIL_IF_QUIESCING;
    gmo.WaitInterval = waitMs;
    MQLONG length = 0, cc = 0, rc = 0;
    MQGET(hconn_, input_, &message.md, &gmo, static_cast<MQLONG>(buffer_.size()), buffer_.data(),
          &length, &cc, &rc);
    if (rc == MQRC_NO_MSG_AVAILABLE) return std::nullopt;
    // Retries only when the buffer will really grow: a 100000-byte message fails against 65536
    // bytes, then fits. Otherwise check below throws instead of looping for ever.
    if (rc == MQRC_TRUNCATED_MSG_FAILED && length > static_cast<MQLONG>(buffer_.size())) {
      // The message stayed on the queue; try again with room for it (another instance may take
      // it meanwhile, which is fine).
      buffer_.resize(static_cast<std::size_t>(length));
      continue;
    }
    check("MQGET", inputName_, cc, rc);
    message.body.assign(buffer_.begin(), buffer_.begin() + length);
    unitBytes_ += static_cast<std::size_t>(length);
    return message;
  }
}

void QueueSession::put(const std::string& queue, MQMD md, std::span<const uint8_t> body) {
  openOutput(queue);
  MQPMO pmo = {MQPMO_DEFAULT};
  pmo.Options = MQPMO_SYNCPOINT | MQPMO_FAIL_IF_QUIESCING;
  MQLONG cc = 0, rc = 0;
  MQPUT(hconn_, outputs_.find(queue)->second, &md, &pmo, static_cast<MQLONG>(body.size()),
        body.data(), &cc, &rc);
  // Must precede check, which throws.
  if (rc == MQRC_Q_FULL) fullQueue_ = queue;
  check("MQPUT", queue, cc, rc);
  unitBytes_ += body.size();
}

void QueueSession::commit() {
  MQLONG cc = 0, rc = 0;
  MQCMIT(hconn_, &cc, &rc);
  unitBytes_ = 0;
  // A name recorded by an earlier refused put is kept in preference to the placeholder; any other
  // result clears it, even a failed commit.
  if (rc != MQRC_Q_FULL) {
    fullQueue_.clear();
  } else if (fullQueue_.empty()) {
    fullQueue_ = kFullAtCommit;
  }
  check("MQCMIT", queueManager_, cc, rc);
}

void QueueSession::backout() {
  MQLONG cc = 0, rc = 0;
  MQBACK(hconn_, &cc, &rc);
  unitBytes_ = 0;
  fullQueue_.clear();
  check("MQBACK", queueManager_, cc, rc);
}

}  // namespace tamrisk::host
