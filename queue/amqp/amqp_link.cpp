#include "queue/amqp/amqp_link.h"

#include <amqp_tcp_socket.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "queue/amqp/amqp_descriptor.h"
#include "queue/amqp/amqp_tls.h"

namespace tamrisk::queue {
namespace {

constexpr amqp_channel_t kData = 1;
constexpr amqp_channel_t kInquiry = 2;
constexpr amqp_channel_t kGet = 3;
// Opened for one depth inquiry at a time and closed after it (see knownDepth).
constexpr amqp_channel_t kProbe = 4;
// Deliveries a consumer may have on its way before the caller gets them: enough to hide the
// round trip between an acknowledgement and the next delivery, few enough that a message does
// not wait long behind a busy instance. A unit of work that holds more messages widens it, up to
// the most.
constexpr int kPrefetch = 16;
constexpr int kMaxWindow = 16384;
constexpr int kDefaultCallTimeoutSeconds = 5;
constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

// The broker to try first: the one after the last one lost, shared by the process's connections;
// unset until the first connection picks one by the process id.
std::atomic<std::size_t> preferredEndpoint{kUnset};

amqp_bytes_t bytesOf(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }

std::string text(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

std::string replyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* c = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return "broker closed the connection: " + text(c->reply_text);
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* c = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return text(c->reply_text);
      }
      return "unexpected answer from the broker";
    default:
      return "no answer from the broker";
  }
}

timeval seconds(long s) { return timeval{s, 0}; }

int heartbeatSeconds() { return (amqpCallTimeoutSeconds() + 1) / 2; }

std::string hostPort(const AmqpEndpoint& e) {
  return (e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host) + ":" +
         std::to_string(e.port);
}

bool isTlsStatus(int status) {
  return status <= AMQP_STATUS_SSL_ERROR && status > _AMQP_STATUS_SSL_NEXT_VALUE;
}

// Why no connection could be opened: a host that is not known, nothing listening, no answer.
std::string unreachable(const AmqpEndpoint& e, int status) {
  const std::string where = hostPort(e);
  switch (status) {
    case AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED:
      return "cannot reach the broker: host '" + e.host + "' is not known";
    case AMQP_STATUS_TIMEOUT:
      return "cannot reach the broker: no answer from " + where + " within " +
             std::to_string(amqpCallTimeoutSeconds()) + " s";
    case AMQP_STATUS_SOCKET_ERROR:
      // The library keeps no errno of the connect.
      return "cannot reach the broker: no connection to " + where +
             " (refused: nothing listens there; or the host or network is unreachable)";
    default:
      return "cannot reach the broker at " + where + ": " + amqp_error_string2(status);
  }
}

// Why the broker refused the login: the user or password, the virtual host missing, or the user
// not allowed on it. The broker's words are added; they never hold the password.
std::string loginFailure(const AmqpEndpoint& e, const std::string& user,
                         const amqp_rpc_reply_t& r) {
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* c = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    const std::string says = " (the broker says: " + text(c->reply_text) + ")";
    if (c->reply_code == AMQP_ACCESS_REFUSED)
      return "login refused: wrong user or password for user '" + user + "'" + says;
    if (c->reply_code == AMQP_NOT_ALLOWED) {
      if (text(c->reply_text).find("not found") != std::string::npos)
        return "virtual host '" + e.vhost + "' does not exist on the broker" + says;
      return "user '" + user + "' may not use virtual host '" + e.vhost + "'" + says;
    }
    return "login failed" + says;
  }
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT)
    return "no answer to the login from " + hostPort(e) + " within " +
           std::to_string(amqpCallTimeoutSeconds()) + " s";
  return "login failed (user '" + user + "', virtual host '" + e.vhost + "'): " + replyText(r);
}

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Marks the owner's send under way for as long as it lives.
class AmqpLink::SendWatch {
 public:
  explicit SendWatch(AmqpLink& link) : link_(link) { link_.sendSince_.store(steadyNanos()); }
  ~SendWatch() { link_.sendSince_.store(0); }
  SendWatch(const SendWatch&) = delete;
  SendWatch& operator=(const SendWatch&) = delete;

 private:
  AmqpLink& link_;
};

int amqpCallTimeoutSeconds() {
  static const int seconds = [] {
    const char* v = std::getenv("TAMRISK_AMQP_TIMEOUT");
    if (v == nullptr || *v == '\0') return kDefaultCallTimeoutSeconds;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return *end == '\0' && n >= 1 && n <= 300 ? static_cast<int>(n) : kDefaultCallTimeoutSeconds;
  }();
  return seconds;
}

std::size_t amqpFirstEndpoint(std::size_t count) {
  std::size_t unset = kUnset;
  preferredEndpoint.compare_exchange_strong(unset, static_cast<std::size_t>(getpid()) % count);
  return preferredEndpoint.load() % count;
}

Status AmqpLink::connect(const AmqpBinding& binding, std::unique_ptr<AmqpLink>& out) {
  const std::size_t n = binding.endpoints.size();
  const std::size_t start = amqpFirstEndpoint(n);
  const long timeout = amqpCallTimeoutSeconds();
  std::string detail;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    const AmqpEndpoint& e = binding.endpoints[i];
    std::unique_ptr<AmqpLink> link(new AmqpLink);
    link->conn_ = amqp_new_connection();
    link->endpointIndex_ = i;
    link->endpointCount_ = n;
    link->endpointText_ = endpointText(e);
    auto failed = [&](const std::string& why) {
      detail += (detail.empty() ? "" : "; ") + endpointText(e) + ": " + why;
    };
    amqp_socket_t* socket = nullptr;
    if (e.tls) {
      if (Status s = newAmqpTlsSocket(link->conn_, e, socket); !s.ok()) {
        failed(s.text());
        continue;
      }
    } else if ((socket = amqp_tcp_socket_new(link->conn_)) == nullptr) {
      failed("out of memory");
      continue;
    }
    timeval connectTimeout = seconds(timeout);
    if (int s = amqp_socket_open_noblock(socket, e.host.c_str(), e.port, &connectTimeout);
        s != AMQP_STATUS_OK) {
      failed(isTlsStatus(s) ? amqpTlsFailure(e, s) : unreachable(e, s));
      continue;
    }
    timeval rpcTimeout = seconds(timeout);
    amqp_set_rpc_timeout(link->conn_, &rpcTimeout);
    amqp_set_handshake_timeout(link->conn_, &rpcTimeout);
    const std::string user = e.user.empty() ? "guest" : e.user;
    amqp_rpc_reply_t login =
        amqp_login(link->conn_, e.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, heartbeatSeconds(),
                   AMQP_SASL_METHOD_PLAIN, user.c_str(), binding.password.c_str());
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
      failed(loginFailure(e, user, login));
      link->broken_ = true;
      continue;
    }
    amqp_channel_open(link->conn_, kData);
    bool ok = link->check(kData, "open a channel") == MQRC_NONE;
    if (ok) {
      amqp_confirm_select(link->conn_, kData);
      ok = link->check(kData, "ask for publisher confirms") == MQRC_NONE;
    }
    if (ok) {
      amqp_channel_open(link->conn_, kInquiry);
      ok = link->check(kInquiry, "open a channel") == MQRC_NONE;
    }
    if (ok) {
      amqp_channel_open(link->conn_, kGet);
      ok = link->check(kGet, "open a channel") == MQRC_NONE;
    }
    if (!ok) {
      failed(link->lastError_);
      continue;
    }
    preferredEndpoint.store(i);
    link->socketFd_ = amqp_get_sockfd(link->conn_);
    link->keeper_ = std::thread([l = link.get()] { l->keepAlive(); });
    out = std::move(link);
    return {};
  }
  return Status::failed(MQRC_Q_MGR_NOT_AVAILABLE, std::move(detail));
}

AmqpLink::~AmqpLink() {
  if (keeper_.joinable()) {
    {
      std::lock_guard stop(stopMutex_);
      stopping_ = true;
    }
    stopKeeper_.notify_all();
    keeper_.join();
  }
  if (conn_ == nullptr) return;
  if (!broken_) {
    // Messages delivered but not acknowledged go back to their queues with the connection.
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(conn_);
}

// Between the owner's calls, reads what the broker sent (deliveries are filed for the next get),
// sends heartbeats when due and notices a broker silent for two heartbeats, which breaks the
// link: the owner's next call answers MQRC_CONNECTION_BROKEN at once instead of waiting. During
// the owner's calls it ends a send that made no progress (the node acknowledged no more bytes)
// for the call timeout: shutting the socket down (the fd stays open, the owner's)
// makes the library's wait for room end in an error. A slow node that takes data is waited for.
void AmqpLink::keepAlive() {
  const auto period = std::chrono::milliseconds(std::max(250, heartbeatSeconds() * 1000 / 4));
  const std::int64_t patience = std::int64_t{amqpCallTimeoutSeconds()} * 1000000000;
  std::int64_t watched = 0;  // the start of the send last looked at
  std::uint64_t acked = 0;   // the bytes the node had acknowledged then
  std::int64_t progressAt = 0;
  for (;;) {
    {
      std::unique_lock stop(stopMutex_);
      if (stopKeeper_.wait_for(stop, period, [this] { return stopping_; })) return;
    }
    if (const std::int64_t since = sendSince_.load(); since != 0) {
      tcp_info info{};
      socklen_t size = sizeof info;
      ::getsockopt(socketFd_, IPPROTO_TCP, TCP_INFO, &info, &size);
      if (since != watched) {
        watched = since;
        progressAt = since;
      } else if (info.tcpi_bytes_acked != acked) {
        progressAt = steadyNanos();
      }
      acked = info.tcpi_bytes_acked;
      if (steadyNanos() - progressAt > patience && !sendTimedOut_.exchange(true))
        ::shutdown(socketFd_, SHUT_RDWR);
    }
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) continue;  // the owner is in a call, which does the same
    if (broken_) return;
    const timeval now{0, 0};
    for (int frames = 0; frames < 256; ++frames) {
      if (pump(&now) != Pumped::frame) break;
    }
  }
}

void AmqpLink::preferNextNode() const {
  preferredEndpoint.store((endpointIndex_ + 1) % endpointCount_);
}

bool AmqpLink::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

std::string AmqpLink::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

std::set<std::string> AmqpLink::refusedQueues() const {
  std::lock_guard lock(mutex_);
  return refusedQueues_;
}

MQLONG AmqpLink::fail(const std::string& why) {
  if (!broken_) {
    broken_ = true;
    lastError_ = why;
    // The next connection of this process tries the next broker first.
    std::size_t mine = endpointIndex_;
    preferredEndpoint.compare_exchange_strong(mine, (endpointIndex_ + 1) % endpointCount_);
  }
  return MQRC_CONNECTION_BROKEN;
}

// The outcome of the last synchronous call on a channel. A channel the broker closed is
// acknowledged and, for the inquiry channel, opened again; the data channel's loss (its consumers
// and unacknowledged messages go with it) counts as a broken connection.
MQLONG AmqpLink::check(amqp_channel_t channel, const char* what) {
  if (broken_) return MQRC_CONNECTION_BROKEN;
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return MQRC_NONE;
  std::string why = std::string("cannot ") + what + ": " + replyText(r);
  if (r.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION) return fail(why);
  if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    amqp_connection_close_ok_t ok{};
    amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    return fail(why);
  }
  if (r.reply.id != AMQP_CHANNEL_CLOSE_METHOD) return fail(why);
  auto* close = static_cast<amqp_channel_close_t*>(r.reply.decoded);
  const int code = close->reply_code;
  amqp_channel_close_ok_t ok{};
  amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
  lastError_ = why;
  if (channel != kInquiry && channel != kProbe) return fail(why);
  if (channel == kInquiry) {
    amqp_channel_open(conn_, kInquiry);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL)
      return fail("cannot open a channel again");
  }
  switch (code) {
    case AMQP_NOT_FOUND:
      return MQRC_UNKNOWN_OBJECT_NAME;
    default:
      return MQRC_RESOURCE_PROBLEM;
  }
}

MQLONG AmqpLink::inspect(const std::string& queue, std::int64_t& ready, std::uint32_t& consumers) {
  std::lock_guard lock(mutex_);
  if (broken_) return MQRC_CONNECTION_BROKEN;
  auto* ok = amqp_queue_declare(conn_, kInquiry, bytesOf(queue), 1, 0, 0, 0, amqp_empty_table);
  if (MQLONG r = check(kInquiry, "inspect the queue"); r != MQRC_NONE) return r;
  ready = ok->message_count;
  consumers = ok->consumer_count;
  return MQRC_NONE;
}

// A quorum queue's node answers a passive declare from the state of the member it takes for the
// leader, and answers 0 ready and 0 consumers when that member does not answer within a fraction
// of a second: an empty queue and an unknown one look alike. So the depth is asked on a channel
// of its own after registering a consumer there that may receive nothing (no credit): the broker
// handles that channel's calls in order, and registering the consumer is a command the queue's
// leader must commit, so the declare runs only once a leader has taken it. Its answer counts
// that consumer only when it came from a member that has it, i.e. one at least as recent as the
// registration; without it (0 consumers) the count is not known. A leader that cannot be
// reached leaves the calls unanswered, or the broker closes the channel or the connection: each
// is a failure within the call timeout, never a count.
MQLONG AmqpLink::knownDepth(const std::string& queue, std::int64_t& ready) {
  std::lock_guard lock(mutex_);
  if (broken_) return MQRC_CONNECTION_BROKEN;
  const std::string unknown = "the broker cannot tell the depth of queue '" + queue + "' now (";
  amqp_channel_open(conn_, kProbe);
  if (MQLONG r = check(kProbe, "open a channel"); r != MQRC_NONE) return r;
  // Were the credit ever ignored, the probe would hold one message, not the queue's first 2000.
  amqp_basic_qos(conn_, kProbe, 0, 1, 0);
  if (MQLONG r = check(kProbe, "set the prefetch"); r != MQRC_NONE) return r;
  amqp_table_entry_t credit[2]{};
  credit[0].key = amqp_cstring_bytes("credit");
  credit[0].value.kind = AMQP_FIELD_KIND_I64;
  credit[0].value.value.i64 = 0;
  credit[1].key = amqp_cstring_bytes("drain");
  credit[1].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  credit[1].value.value.boolean = 0;
  amqp_table_entry_t arg{};
  arg.key = amqp_cstring_bytes("x-credit");
  arg.value.kind = AMQP_FIELD_KIND_TABLE;
  arg.value.value.table = {2, credit};
  amqp_basic_consume(conn_, kProbe, bytesOf(queue), amqp_empty_bytes, 0, 0, 0, {1, &arg});
  MQLONG r = check(kProbe, "register a consumer");
  amqp_queue_declare_ok_t* ok = nullptr;
  if (r == MQRC_NONE) {
    ok = amqp_queue_declare(conn_, kProbe, bytesOf(queue), 1, 0, 0, 0, amqp_empty_table);
    r = check(kProbe, "inspect the queue");
  }
  if (r == MQRC_CONNECTION_BROKEN) {
    lastError_ = unknown + "the node " + endpointText_ + " did not answer: " + lastError_ + ")";
    return r;
  }
  if (r != MQRC_NONE) {  // the broker closed the probe's channel
    if (r != MQRC_UNKNOWN_OBJECT_NAME) lastError_ = unknown + lastError_ + ")";
    return r;
  }
  const bool known = ok->consumer_count > 0;
  const std::int64_t count = ok->message_count;
  amqp_channel_close(conn_, kProbe, AMQP_REPLY_SUCCESS);
  if (MQLONG c = check(kProbe, "close a channel"); c == MQRC_CONNECTION_BROKEN) return c;
  if (!known) {
    lastError_ = unknown + "its leader did not answer " + endpointText_ + ")";
    return MQRC_RESOURCE_PROBLEM;
  }
  ready = count;
  return MQRC_NONE;
}

MQLONG AmqpLink::declare(const std::string& queue, std::int64_t maxDepth) {
  std::lock_guard lock(mutex_);
  // A queue that an earlier version declared without a leader locator would refuse the argument
  // as a change: it keeps the placement it has.
  MQLONG r = declareWith(queue, maxDepth, true);
  return r == MQRC_RESOURCE_PROBLEM ? declareWith(queue, maxDepth, false) : r;
}

MQLONG AmqpLink::declareWith(const std::string& queue, std::int64_t maxDepth, bool balanced) {
  if (broken_) return MQRC_CONNECTION_BROKEN;
  amqp_table_entry_t args[4]{};
  args[0].key = amqp_cstring_bytes("x-queue-type");
  args[0].value.kind = AMQP_FIELD_KIND_UTF8;
  args[0].value.value.bytes = amqp_cstring_bytes("quorum");
  args[1].key = amqp_cstring_bytes("x-max-length");
  args[1].value.kind = AMQP_FIELD_KIND_I64;
  // The broker refuses a publish once the queue holds more than its limit, so one less than the
  // depth wanted.
  args[1].value.value.i64 = maxDepth - 1;
  args[2].key = amqp_cstring_bytes("x-overflow");
  args[2].value.kind = AMQP_FIELD_KIND_UTF8;
  args[2].value.value.bytes = amqp_cstring_bytes("reject-publish");
  args[3].key = amqp_cstring_bytes("x-queue-leader-locator");
  args[3].value.kind = AMQP_FIELD_KIND_UTF8;
  args[3].value.value.bytes = amqp_cstring_bytes("balanced");
  amqp_table_t table{balanced ? 4 : 3, args};
  amqp_queue_declare(conn_, kInquiry, bytesOf(queue), 0, 1, 0, 0, table);
  return check(kInquiry, "declare the queue");
}

MQLONG AmqpLink::purge(const std::string& queue, std::int64_t& removed) {
  std::lock_guard lock(mutex_);
  if (broken_) return MQRC_CONNECTION_BROKEN;
  auto* ok = amqp_queue_purge(conn_, kInquiry, bytesOf(queue));
  if (MQLONG r = check(kInquiry, "purge the queue"); r != MQRC_NONE) return r;
  removed = ok->message_count;
  return MQRC_NONE;
}

MQLONG AmqpLink::remove(const std::string& queue) {
  std::lock_guard lock(mutex_);
  if (broken_) return MQRC_CONNECTION_BROKEN;
  amqp_queue_delete(conn_, kInquiry, bytesOf(queue), 0, 0);
  return check(kInquiry, "delete the queue");
}

MQLONG AmqpLink::publish(const std::string& queue, const amqp_basic_properties_t& properties,
                         std::span<const MQBYTE> body) {
  std::lock_guard lock(mutex_);
  if (broken_) return MQRC_CONNECTION_BROKEN;
  // Mandatory: a publish that reaches no queue comes back rather than vanishing.
  int s;
  {
    SendWatch watch(*this);
    s = amqp_basic_publish(conn_, kData, amqp_empty_bytes, bytesOf(queue), 1, 0, &properties,
                           {body.size(), const_cast<MQBYTE*>(body.data())});
  }
  if (s != AMQP_STATUS_OK) return fail("cannot publish: " + sendFailure(s));
  unconfirmed_.emplace(nextPublish_++, queue);
  return MQRC_NONE;
}

MQLONG AmqpLink::awaitConfirms() {
  std::lock_guard lock(mutex_);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(amqpCallTimeoutSeconds());
  refusedQueues_.clear();
  while (!unconfirmed_.empty() && !broken_) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return fail("the broker confirmed no publish for " +
                  std::to_string(amqpCallTimeoutSeconds()) + " s");
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    pump(&tv);
  }
  if (broken_) return MQRC_CONNECTION_BROKEN;
  MQLONG r = !refusedQueues_.empty() ? MQRC_Q_FULL
             : returned_             ? MQRC_UNKNOWN_OBJECT_NAME
                                     : MQRC_NONE;
  returned_ = false;
  return r;
}

// Reads one frame (waiting up to `timeout`, forever when null) and files what it brings:
// deliveries under their queue, confirms, returns, and the broker closing things.
AmqpLink::Pumped AmqpLink::pump(const struct timeval* timeout) {
  amqp_frame_t frame;
  int s = amqp_simple_wait_frame_noblock(conn_, &frame, const_cast<struct timeval*>(timeout));
  if (s == AMQP_STATUS_TIMEOUT) return Pumped::timeout;
  if (s != AMQP_STATUS_OK) {
    fail(std::string("connection lost: ") + amqp_error_string2(s));
    return Pumped::failed;
  }
  if (frame.frame_type != AMQP_FRAME_METHOD) return Pumped::frame;
  switch (frame.payload.method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      auto* d = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
      AmqpDelivery delivery;
      delivery.receipt = {frame.channel, d->delivery_tag};
      auto q = consumerQueue_.find(text(d->consumer_tag));
      if (!readContent(frame.channel, &delivery)) return Pumped::failed;
      if (q != consumerQueue_.end()) delivered_[q->second].push_back(std::move(delivery));
      break;
    }
    case AMQP_BASIC_ACK_METHOD:
    case AMQP_BASIC_NACK_METHOD: {
      bool nack = frame.payload.method.id == AMQP_BASIC_NACK_METHOD;
      std::uint64_t tag;
      bool multiple;
      if (nack) {
        auto* m = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
        tag = m->delivery_tag;
        multiple = m->multiple != 0;
      } else {
        auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
        tag = m->delivery_tag;
        multiple = m->multiple != 0;
      }
      auto end = multiple ? unconfirmed_.upper_bound(tag) : unconfirmed_.find(tag);
      if (!multiple && end != unconfirmed_.end()) end = std::next(end);
      auto begin = multiple ? unconfirmed_.begin() : unconfirmed_.find(tag);
      if (begin == unconfirmed_.end()) break;
      for (auto it = begin; nack && it != end; ++it) refusedQueues_.insert(it->second);
      unconfirmed_.erase(begin, end);
      break;
    }
    case AMQP_BASIC_RETURN_METHOD:
      returned_ = true;
      if (!readContent(frame.channel, nullptr)) return Pumped::failed;
      break;
    case AMQP_BASIC_CANCEL_METHOD: {  // the broker ended a consumer: its queue was deleted
      auto* c = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
      auto q = consumerQueue_.find(text(c->consumer_tag));
      if (q == consumerQueue_.end()) break;
      window_.erase(q->second);
      std::erase_if(consumerQueue_, [&](const auto& entry) { return entry.second == q->second; });
      break;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* c = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
      std::string why = "the broker closed a channel: " + text(c->reply_text);
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      if (frame.channel != kInquiry) {
        fail(why);
        return Pumped::failed;
      }
      amqp_channel_open(conn_, kInquiry);
      break;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* c = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      std::string why = "the broker closed the connection: " + text(c->reply_text);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      fail(why);
      return Pumped::failed;
    }
    default:
      break;
  }
  amqp_maybe_release_buffers(conn_);
  return Pumped::frame;
}

std::string AmqpLink::sendFailure(int status) const {
  if (sendTimedOut_.load())
    return "the broker took no data for " + std::to_string(amqpCallTimeoutSeconds()) +
           " s (a node that hangs, or a network that holds the packets)";
  return amqp_error_string2(status);
}

bool AmqpLink::readContent(amqp_channel_t channel, AmqpDelivery* into) {
  amqp_message_t message;
  amqp_rpc_reply_t r = amqp_read_message(conn_, channel, &message, 0);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    fail("cannot read a message: " + replyText(r));
    return false;
  }
  if (into != nullptr) {
    descriptorFromProperties(message.properties, into->md);
    const auto* p = static_cast<const MQBYTE*>(message.body.bytes);
    into->body.assign(p, p + message.body.len);
  }
  amqp_destroy_message(&message);
  return true;
}

MQLONG AmqpLink::ensureConsumer(const std::string& queue) {
  if (window_.count(queue) != 0) return MQRC_NONE;
  return addConsumer(queue, kPrefetch);
}

MQLONG AmqpLink::addConsumer(const std::string& queue, int prefetch) {
  // The prefetch applies to the consumers started after it.
  amqp_basic_qos(conn_, kData, 0, static_cast<std::uint16_t>(prefetch), 0);
  if (MQLONG r = check(kData, "set the prefetch"); r != MQRC_NONE) return r;
  const std::string tag = "tamrisk:" + queue + ":" + std::to_string(++consumersStarted_);
  amqp_basic_consume(conn_, kData, bytesOf(queue), bytesOf(tag), 0, 0, 0, amqp_empty_table);
  if (MQLONG r = check(kData, "consume from the queue"); r != MQRC_NONE) return r;
  consumerQueue_[tag] = queue;
  window_[queue] += prefetch;
  return MQRC_NONE;
}

MQLONG AmqpLink::basicGet(const std::string& queue, AmqpDelivery& out, bool& got) {
  amqp_rpc_reply_t r = amqp_basic_get(conn_, kGet, bytesOf(queue), 0);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    if (MQLONG rc = check(kGet, "get from the queue"); rc != MQRC_NONE) return rc;
  }
  if (r.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) return MQRC_NONE;
  out.receipt = {kGet, static_cast<amqp_basic_get_ok_t*>(r.reply.decoded)->delivery_tag};
  if (!readContent(kGet, &out)) return MQRC_CONNECTION_BROKEN;
  got = true;
  return MQRC_NONE;
}

MQLONG AmqpLink::fetch(const std::string& queue, long waitMs, AmqpDelivery& out, bool& got) {
  std::lock_guard lock(mutex_);
  got = false;
  if (broken_) return MQRC_CONNECTION_BROKEN;
  auto take = [&]() {
    auto it = delivered_.find(queue);
    if (it == delivered_.end() || it->second.empty()) return false;
    out = std::move(it->second.front());
    it->second.pop_front();
    if (out.receipt.channel == kData) {
      handedOut_.emplace(out.receipt.tag, queue);
      ++heldOf_[queue];
    }
    got = true;
    return true;
  };
  if (take()) return MQRC_NONE;
  if (waitMs == 0 && window_.count(queue) == 0) return basicGet(queue, out, got);
  if (MQLONG r = ensureConsumer(queue); r != MQRC_NONE) return r;
  // The caller holds as many of the queue's messages as its consumers may have unacknowledged
  // (a unit of work larger than the window), so none would come: another consumer doubles the
  // window. Cancelling the first instead would return what it has on its way, out of order.
  if (auto held = heldOf_.find(queue); held != heldOf_.end() &&
                                       static_cast<int>(held->second) >= window_[queue] &&
                                       window_[queue] < kMaxWindow) {
    if (MQLONG r = addConsumer(queue, window_[queue]); r != MQRC_NONE) return r;
  }
  using Clock = std::chrono::steady_clock;
  const bool forever = waitMs == MQWI_UNLIMITED;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : waitMs);
  for (;;) {
    if (take()) return MQRC_NONE;
    if (broken_) return MQRC_CONNECTION_BROKEN;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() < 0) left = {};
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    Pumped p = pump(forever ? nullptr : &tv);
    if (p == Pumped::failed) return MQRC_CONNECTION_BROKEN;
    if (p == Pumped::timeout) {
      if (take()) return MQRC_NONE;
      if (waitMs != 0) return MQRC_NONE;
      // Nothing here. A message ready on the queue is on its way to a consumer with room in
      // its window, for the next get (a round trip to the queue would cost more than it saves);
      // only a full window leaves a last look at the queue itself.
      auto held = heldOf_.find(queue);
      const bool full = held != heldOf_.end() && static_cast<int>(held->second) >= window_[queue];
      return full ? basicGet(queue, out, got) : MQRC_NONE;
    }
  }
}

void AmqpLink::holdBack(const std::string& queue, AmqpDelivery delivery) {
  std::lock_guard lock(mutex_);
  settled(delivery.receipt);
  delivered_[queue].push_front(std::move(delivery));
}

void AmqpLink::settled(const AmqpReceipt& receipt) {
  if (receipt.channel != kData) return;
  auto it = handedOut_.find(receipt.tag);
  if (it == handedOut_.end()) return;
  auto held = heldOf_.find(it->second);
  if (held != heldOf_.end() && --held->second == 0) heldOf_.erase(held);
  handedOut_.erase(it);
}

MQLONG AmqpLink::ack(const AmqpReceipt& receipt) {
  std::lock_guard lock(mutex_);
  return ackLocked(receipt);
}

MQLONG AmqpLink::ackLocked(const AmqpReceipt& receipt) {
  if (broken_) return MQRC_CONNECTION_BROKEN;
  settled(receipt);
  int s;
  {
    SendWatch watch(*this);
    s = amqp_basic_ack(conn_, receipt.channel, receipt.tag, 0);
  }
  if (s != AMQP_STATUS_OK) return fail("cannot acknowledge: " + sendFailure(s));
  return MQRC_NONE;
}

// The data channel's deliveries of a unit usually are all those unsettled up to the last of
// them (a unit takes its consumers' deliveries in order): one acknowledgement covers them, which
// the broker settles as one. Otherwise each is acknowledged on its own.
MQLONG AmqpLink::ackAll(const std::vector<AmqpReceipt>& receipts) {
  std::lock_guard lock(mutex_);
  if (broken_) return MQRC_CONNECTION_BROKEN;
  std::uint64_t last = 0;
  std::size_t onData = 0;
  for (const AmqpReceipt& r : receipts) {
    if (r.channel != kData) continue;
    last = std::max(last, r.tag);
    ++onData;
  }
  bool together = onData > 1 && static_cast<std::size_t>(std::distance(
                                    handedOut_.begin(), handedOut_.upper_bound(last))) == onData;
  for (const auto& [queue, waiting] : delivered_) {
    for (const AmqpDelivery& d : waiting)
      together = together && !(d.receipt.channel == kData && d.receipt.tag <= last);
  }
  MQLONG result = MQRC_NONE;
  for (const AmqpReceipt& r : receipts) {
    if (together && r.channel == kData) {
      settled(r);
    } else if (MQLONG a = ackLocked(r); a != MQRC_NONE) {
      result = a;
    }
  }
  if (together) {
    int s;
    {
      SendWatch watch(*this);
      s = amqp_basic_ack(conn_, kData, last, 1);
    }
    if (s != AMQP_STATUS_OK) return fail("cannot acknowledge: " + sendFailure(s));
  }
  return result;
}

MQLONG AmqpLink::requeue(const AmqpReceipt& receipt) {
  std::lock_guard lock(mutex_);
  return requeueLocked(receipt);
}

MQLONG AmqpLink::requeueLocked(const AmqpReceipt& receipt) {
  if (broken_) return MQRC_CONNECTION_BROKEN;
  settled(receipt);
  int s;
  {
    SendWatch watch(*this);
    s = amqp_basic_nack(conn_, receipt.channel, receipt.tag, 0, 1);
  }
  if (s != AMQP_STATUS_OK) return fail("cannot return a message: " + sendFailure(s));
  return MQRC_NONE;
}

}  // namespace tamrisk::queue
