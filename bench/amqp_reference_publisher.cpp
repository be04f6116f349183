// amqp_reference_publisher: a plain publisher written by hand with librabbitmq, the yardstick of
// `tamrisk-qm put --count` on a broker-bound manager. One connection, one channel in confirm
// mode; publishes --count persistent copies of a body to a queue in batches of --batch, waiting
// for every confirm of a batch before the next. The password comes from $TAMRISK_AMQP_PASSWORD.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// Connects, logs in and turns on confirms, then alternates between sending a batch and reading
// frames until the broker has answered for it. Two running totals, published and confirmed, tie
// the halves together: the next batch starts only when they are equal. Every failure is thrown to
// the one catch in main, which prints it and returns 1. bytesOf lends a string's bytes to the
// library without copying, so the string must outlive the call.
amqp_bytes_t bytesOf(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }

void check(amqp_rpc_reply_t reply, const char* what) {
  if (reply.reply_type != AMQP_RESPONSE_NORMAL)
    throw std::runtime_error(std::string("cannot ") + what);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 5672;
  std::string vhost = "/";
  std::string user = "guest";
  std::string queue;
  std::string body = "message";
  long count = 10000;
  int batch = 100;
  CLI::App app{"Publishes persistent messages with confirms in batches (a benchmark yardstick)"};
  app.add_option("--host", host);
  app.add_option("--port", port);
  app.add_option("--vhost", vhost);
  app.add_option("--user", user);
  app.add_option("--queue", queue)->required();
  app.add_option("--body", body);
  app.add_option("--count", count)->check(CLI::PositiveNumber);
  app.add_option("--batch", batch)->check(CLI::Range(1, 65535));
  CLI11_PARSE(app, argc, argv);
  const char* password = std::getenv("TAMRISK_AMQP_PASSWORD");
  try {
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (socket == nullptr || amqp_socket_open(socket, host.c_str(), port) != AMQP_STATUS_OK)
      throw std::runtime_error("cannot connect");
    // The zeros ask for no channel limit of our own and no heartbeats. An unset password variable
    // falls back to "guest".
    check(amqp_login(conn, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                     user.c_str(), password == nullptr ? "guest" : password),
          "log in");
    amqp_channel_open(conn, 1);
    // The call above reports failure only through the connection's last RPC reply, so it is read
    // before the next request replaces it.
    check(amqp_get_rpc_reply(conn), "open a channel");
    amqp_confirm_select(conn, 1);
    check(amqp_get_rpc_reply(conn), "ask for publisher confirms");
    amqp_basic_properties_t properties{};
    // The flag marks the field as present; without it delivery_mode would not be sent.
    properties._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    std::uint64_t published = 0;
    std::uint64_t confirmed = 0;
    for (long done = 0; done < count;) {
      // The second condition cuts the last batch short: a count of 250 with batches of 100 sends
      // 100, 100 and 50.
      for (int i = 0; i < batch && done < count; ++i, ++done) {
        // The empty exchange name is the default exchange, which routes by queue name. The 1 is
        // the mandatory flag: a message that no queue takes comes back as a return, which the wait
        // below turns into an error.
        if (amqp_basic_publish(conn, 1, amqp_empty_bytes, bytesOf(queue), 1, 0, &properties,
                               bytesOf(body)) != AMQP_STATUS_OK)
          throw std::runtime_error("cannot publish");
        ++published;
      }
      while (confirmed < published) {
        amqp_frame_t frame;
        if (amqp_simple_wait_frame(conn, &frame) != AMQP_STATUS_OK)
          throw std::runtime_error("connection lost");
        if (frame.frame_type != AMQP_FRAME_METHOD) continue;
        if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
          auto* a = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
          // Tags on a confirm channel count from 1, so one multiple ack for tag 100 confirms the
          // whole first batch.
          confirmed = a->multiple != 0 ? a->delivery_tag : confirmed + 1;
        } else if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD) {
          throw std::runtime_error("the broker refused a publish");
        } else if (frame.payload.method.id == AMQP_BASIC_RETURN_METHOD) {
          throw std::runtime_error("a publish reached no queue");
        }
      }
      // Comes after the wait because the decoded ack lives in the buffers this may recycle.
      amqp_maybe_release_buffers(conn);
    }
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    std::printf("%ld message(s) published to '%s'\n", count, queue.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "amqp_reference_publisher: %s\n", e.what());
    return 1;
  }
  return 0;
}
