// amqp_reference_worker: the flow's job written by hand with librabbitmq, as a careful user
// would, to measure what the queuing layer and the flow host cost on a broker. Each worker has
// its own connection and one channel in confirm mode; it consumes the input queue, stamps a
// version-1 UUID into each body (between <uuid> and </uuid>), publishes it persistent to the
// output queue with the input's properties, and once a batch's publishes are confirmed,
// acknowledges the batch's inputs with one multiple acknowledgement. A batch is whatever has
// arrived, up to --batch messages: it never waits for a batch to fill. Runs until SIGINT or
// SIGTERM; prints "running" once every worker consumes.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <uuid/uuid.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopping{false};

struct Options {
  std::string host = "127.0.0.1";
  int port = 5672;
  std::string vhost = "/";
  std::string user = "guest";
  std::string password;
  std::string input;
  std::string output;
  int workers = 1;
  int batch = 1;
};

amqp_bytes_t bytesOf(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }

void check(amqp_rpc_reply_t reply, const char* what) {
  if (reply.reply_type != AMQP_RESPONSE_NORMAL)
    throw std::runtime_error(std::string("cannot ") + what +
                             (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                                  ? std::string(": ") + amqp_error_string2(reply.library_error)
                                  : std::string(": refused by the broker")));
}

struct Delivery {
  std::uint64_t tag = 0;
  amqp_message_t message{};
};

class Worker {
 public:
  explicit Worker(const Options& o) : o_(o), conn_(amqp_new_connection()) {
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (socket == nullptr || amqp_socket_open(socket, o.host.c_str(), o.port) != AMQP_STATUS_OK)
      throw std::runtime_error("cannot connect to " + o.host + ":" + std::to_string(o.port));
    check(amqp_login(conn_, o.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                     o.user.c_str(), o.password.c_str()),
          "log in");
    amqp_channel_open(conn_, 1);
    check(amqp_get_rpc_reply(conn_), "open a channel");
    amqp_confirm_select(conn_, 1);
    check(amqp_get_rpc_reply(conn_), "ask for publisher confirms");
    // Room for a whole batch on its way, and never less than a small window.
    amqp_basic_qos(conn_, 1, 0, static_cast<std::uint16_t>(std::max(16, o.batch)), 0);
    check(amqp_get_rpc_reply(conn_), "set the prefetch");
    amqp_basic_consume(conn_, 1, bytesOf(o.input), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    check(amqp_get_rpc_reply(conn_), "consume");
  }
  ~Worker() {
    for (Delivery& d : arrived_) amqp_destroy_message(&d.message);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void run() {
    std::vector<Delivery> batch;
    std::string body;
    while (!stopping) {
      // The first message of a batch is waited for; the rest are those already here.
      while (batch.size() < static_cast<std::size_t>(o_.batch)) {
        if (arrived_.empty() && !pump(batch.empty() ? 100000 : 0)) break;
        if (arrived_.empty()) continue;
        batch.push_back(arrived_.front());
        arrived_.pop_front();
      }
      if (batch.empty()) continue;
      for (Delivery& d : batch) {
        const auto& in = d.message.body;
        body.assign(static_cast<const char*>(in.bytes), in.len);
        stamp(body);
        amqp_basic_properties_t properties = d.message.properties;
        properties._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
        properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
        if (amqp_basic_publish(conn_, 1, amqp_empty_bytes, bytesOf(o_.output), 0, 0, &properties,
                               bytesOf(body)) != AMQP_STATUS_OK)
          throw std::runtime_error("cannot publish");
        unconfirmed_.insert(nextPublish_++);
      }
      while (!unconfirmed_.empty()) pump(-1);
      if (amqp_basic_ack(conn_, 1, batch.back().tag, 1) != AMQP_STATUS_OK)
        throw std::runtime_error("cannot acknowledge");
      for (Delivery& d : batch) amqp_destroy_message(&d.message);
      batch.clear();
      amqp_maybe_release_buffers(conn_);
    }
  }

 private:
  static void stamp(std::string& body) {
    static const std::string element = "<uuid>";
    auto at = body.find(element + "</uuid>");
    if (at == std::string::npos) return;
    uuid_t u;
    uuid_generate_time(u);
    char text[37];
    uuid_unparse_lower(u, text);
    body.insert(at + element.size(), text);
  }

  // Reads one frame, waiting up to `micros` (forever when negative); false when none came.
  bool pump(long micros) {
    timeval tv{micros / 1000000, micros % 1000000};
    amqp_frame_t frame;
    int s = amqp_simple_wait_frame_noblock(conn_, &frame, micros < 0 ? nullptr : &tv);
    if (s == AMQP_STATUS_TIMEOUT) return false;
    if (s != AMQP_STATUS_OK)
      throw std::runtime_error(std::string("connection lost: ") + amqp_error_string2(s));
    if (frame.frame_type != AMQP_FRAME_METHOD) return true;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        Delivery d;
        d.tag = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded)->delivery_tag;
        check(amqp_read_message(conn_, frame.channel, &d.message, 0), "read a message");
        arrived_.push_back(d);
        break;
      }
      case AMQP_BASIC_ACK_METHOD: {
        auto* ack = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
        if (ack->multiple)
          unconfirmed_.erase(unconfirmed_.begin(), unconfirmed_.upper_bound(ack->delivery_tag));
        else
          unconfirmed_.erase(ack->delivery_tag);
        break;
      }
      case AMQP_BASIC_NACK_METHOD:
        throw std::runtime_error("the broker refused a publish");
      default:
        throw std::runtime_error("the broker closed the channel or connection");
    }
    return true;
  }

  const Options& o_;
  amqp_connection_state_t conn_;
  std::deque<Delivery> arrived_;
  std::set<std::uint64_t> unconfirmed_;
  std::uint64_t nextPublish_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Consumes INPUT, stamps a version-1 UUID into each body, publishes it persistent to OUTPUT "
      "with publisher confirms and acknowledges the input: the broker benchmark's yardstick. The "
      "password comes from TAMRISK_AMQP_PASSWORD.",
      "amqp_reference_worker");
  Options o;
  app.add_option("INPUT", o.input)->required();
  app.add_option("OUTPUT", o.output)->required();
  app.add_option("--host", o.host)->default_val(o.host);
  app.add_option("--port", o.port)->default_val(o.port);
  app.add_option("--vhost", o.vhost)->default_val(o.vhost);
  app.add_option("--user", o.user)->default_val(o.user);
  app.add_option("--workers", o.workers, "Connections, one thread each")
      ->default_val(1)
      ->check(CLI::Range(1, 64));
  app.add_option("--batch", o.batch, "Messages a confirm wait and an acknowledgement cover")
      ->default_val(1)
      ->check(CLI::Range(1, 10000));
  CLI11_PARSE(app, argc, argv);
  if (const char* p = std::getenv("TAMRISK_AMQP_PASSWORD")) o.password = p;
  if (o.password.empty()) o.password = "guest";

  std::signal(SIGINT, [](int) { stopping = true; });
  std::signal(SIGTERM, [](int) { stopping = true; });
  std::latch ready(o.workers);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < o.workers; ++i) {
    threads.emplace_back([&] {
      try {
        Worker worker(o);
        ready.count_down();
        worker.run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "amqp_reference_worker: %s\n", e.what());
        ++failures;
        ready.count_down();
        stopping = true;
      }
    });
  }
  ready.wait();
  if (failures == 0) {
    std::printf("amqp_reference_worker: running on %d connection(s), batches of %d\n", o.workers,
                o.batch);
    std::fflush(stdout);
  }
  for (auto& t : threads) t.join();
  return failures == 0 ? 0 : 1;
}
