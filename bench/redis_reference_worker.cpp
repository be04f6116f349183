// redis_reference_worker: the flow's job written by hand on Redis Streams with hiredis, as a
// careful user would, to hold the flow host's figures against. Each worker has its own connection
// and is a consumer of one group on the input stream: it reads up to --batch entries at a time
// (XREADGROUP, blocking for the first), stamps a version-1 UUID into each body (between <uuid>
// and </uuid>), and in one MULTI/EXEC adds the stamped bodies to the output stream, acknowledges
// the entries read and deletes them from the input. A unit is whatever has arrived, up to --batch
// entries: it never waits for a unit to fill. What Redis keeps on disk, and when it syncs, is the
// server's configuration (its append-only file), not the worker's.
//
//   redis_reference_worker run INPUT OUTPUT [--workers N] [--batch K]   until SIGINT or SIGTERM
//   redis_reference_worker put STREAM COUNT [--body PATTERN]            the benchmark's input
//   redis_reference_worker await STREAM COUNT [--timeout SECONDS]       until STREAM holds COUNT
// The password, when the server asks for one, comes from TAMRISK_REDIS_PASSWORD.
#include <hiredis/hiredis.h>
#include <uuid/uuid.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopping{false};
const char* const kGroup = "tamrisk-bench";

struct Options {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string input;
  std::string output;
  int workers = 1;
  int batch = 1;
};

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

class Connection {
 public:
  Connection(const std::string& host, int port) : c_(redisConnect(host.c_str(), port)) {
    if (c_ == nullptr || c_->err != 0)
      throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port) +
                               (c_ != nullptr ? std::string(": ") + c_->errstr : std::string()));
    if (const char* password = std::getenv("TAMRISK_REDIS_PASSWORD");
        password != nullptr && *password != '\0')
      command({"AUTH", password});
  }
  ~Connection() { redisFree(c_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command now; throws on a lost connection or an error reply.
  Reply command(const std::vector<std::string>& args) {
    append(args);
    return next();
  }
  // Queues one command; its reply is read by next(), in order.
  void append(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
        REDIS_OK)
      throw std::runtime_error(std::string("cannot send a command: ") + c_->errstr);
  }
  Reply next() {
    void* raw = nullptr;
    if (redisGetReply(c_, &raw) != REDIS_OK || raw == nullptr)
      throw std::runtime_error(std::string("connection lost: ") + c_->errstr);
    Reply reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR)
      throw std::runtime_error("refused by the server: " + std::string(reply->str, reply->len));
    return reply;
  }

 private:
  redisContext* c_;
};

void stamp(std::string& body) {
  static const std::string element = "<uuid>";
  auto at = body.find(element + "</uuid>");
  if (at == std::string::npos) return;
  uuid_t u;
  uuid_generate_time(u);
  char text[37];
  uuid_unparse_lower(u, text);
  body.insert(at + element.size(), text);
}

class Worker {
 public:
  Worker(const Options& o, int number)
      : o_(o), connection_(o.host, o.port), consumer_("worker-" + std::to_string(number)) {}

  void run() {
    const std::string count = std::to_string(o_.batch);
    std::vector<std::string> ids;
    std::string body;
    while (!stopping) {
      // Blocks for the first entry (briefly, so that a stop is seen); takes what else is there.
      Reply reply = connection_.command({"XREADGROUP", "GROUP", kGroup, consumer_, "COUNT", count,
                                         "BLOCK", "100", "STREAMS", o_.input, ">"});
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0) continue;
      const redisReply* entries = reply->element[0]->element[1];
      if (entries->elements == 0) continue;
      ids.clear();
      connection_.append({"MULTI"});
      for (std::size_t i = 0; i < entries->elements; ++i) {
        const redisReply* entry = entries->element[i];
        ids.emplace_back(entry->element[0]->str, entry->element[0]->len);
        const redisReply* fields = entry->element[1];
        body.clear();
        for (std::size_t f = 0; f + 1 < fields->elements; f += 2)
          if (std::strcmp(fields->element[f]->str, "body") == 0)
            body.assign(fields->element[f + 1]->str, fields->element[f + 1]->len);
        stamp(body);
        connection_.append({"XADD", o_.output, "*", "body", body});
      }
      std::vector<std::string> ack{"XACK", o_.input, kGroup};
      std::vector<std::string> del{"XDEL", o_.input};
      ack.insert(ack.end(), ids.begin(), ids.end());
      del.insert(del.end(), ids.begin(), ids.end());
      connection_.append(ack);
      connection_.append(del);
      connection_.append({"EXEC"});
      // MULTI, the queued commands' QUEUED replies, then EXEC's.
      for (std::size_t i = 0; i < ids.size() + 3; ++i) connection_.next();
      Reply exec = connection_.next();
      if (exec->type != REDIS_REPLY_ARRAY) throw std::runtime_error("the server dropped a unit");
      for (std::size_t i = 0; i < exec->elements; ++i)
        if (exec->element[i]->type == REDIS_REPLY_ERROR)
          throw std::runtime_error("refused by the server: " + std::string(exec->element[i]->str));
    }
  }

 private:
  const Options& o_;
  Connection connection_;
  std::string consumer_;
};

int run(const Options& o) {
  {
    Connection setup(o.host, o.port);
    try {
      setup.command({"XGROUP", "CREATE", o.input, kGroup, "0", "MKSTREAM"});
    } catch (const std::runtime_error& e) {
      // A group left by an earlier run reads on from where it was.
      if (std::strstr(e.what(), "BUSYGROUP") == nullptr) throw;
    }
  }
  std::signal(SIGINT, [](int) { stopping = true; });
  std::signal(SIGTERM, [](int) { stopping = true; });
  std::latch ready(o.workers);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < o.workers; ++i) {
    threads.emplace_back([&, i] {
      try {
        Worker worker(o, i);
        ready.count_down();
        worker.run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "redis_reference_worker: %s\n", e.what());
        ++failures;
        ready.count_down();
        stopping = true;
      }
    });
  }
  ready.wait();
  if (failures == 0) {
    std::printf("redis_reference_worker: running on %d connection(s), units of up to %d\n",
                o.workers, o.batch);
    std::fflush(stdout);
  }
  for (auto& t : threads) t.join();
  return failures == 0 ? 0 : 1;
}

int put(const Options& o, const std::string& stream, long count, const std::string& pattern) {
  Connection c(o.host, o.port);
  constexpr long kPipeline = 500;
  for (long n = 1; n <= count;) {
    const long end = std::min(count + 1, n + kPipeline);
    for (long i = n; i < end; ++i) {
      std::string body = pattern;
      const std::string number = std::to_string(i);
      for (auto at = body.find("{n}"); at != std::string::npos; at = body.find("{n}", at))
        body.replace(at, 3, number);
      c.append({"XADD", stream, "*", "body", body});
    }
    for (; n < end; ++n) c.next();
  }
  return 0;
}

int await(const Options& o, const std::string& stream, long count, double timeout) {
  Connection c(o.host, o.port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    Reply length = c.command({"XLEN", stream});
    if (length->integer >= count) return 0;
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "redis_reference_worker: %s holds %lld of %ld after %.0f s\n",
                   stream.c_str(), length->integer, count, timeout);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "The flow's job on Redis Streams, written by hand: the benchmark's yardstick. The password "
      "comes from TAMRISK_REDIS_PASSWORD.",
      "redis_reference_worker");
  app.require_subcommand(1);
  app.fallthrough();  // --host and --port may follow the subcommand
  Options o;
  app.add_option("--host", o.host)->default_val(o.host);
  app.add_option("--port", o.port)->default_val(o.port)->check(CLI::Range(1, 65535));

  CLI::App* runCommand = app.add_subcommand(
      "run",
      "Read INPUT as a consumer group, stamp a version-1 UUID into each body, and add it to "
      "OUTPUT, acknowledge and delete the input in one transaction a unit");
  runCommand->add_option("INPUT", o.input)->required();
  runCommand->add_option("OUTPUT", o.output)->required();
  runCommand->add_option("--workers", o.workers, "Connections, one thread each")
      ->default_val(1)
      ->check(CLI::Range(1, 64));
  runCommand->add_option("--batch", o.batch, "Entries a transaction covers at most")
      ->default_val(1)
      ->check(CLI::Range(1, 10000));

  std::string stream;
  long count = 0;
  std::string pattern = "<message><seq>{n}</seq><uuid></uuid></message>";
  CLI::App* putCommand =
      app.add_subcommand("put", "Add COUNT entries to STREAM, entry n with the body PATTERN");
  putCommand->add_option("STREAM", stream)->required();
  putCommand->add_option("COUNT", count)->required()->check(CLI::PositiveNumber);
  putCommand->add_option("--body", pattern, "Body pattern ({n} is the entry's number)")
      ->default_val(pattern);

  double timeout = 600;
  CLI::App* awaitCommand =
      app.add_subcommand("await", "Wait until STREAM holds at least COUNT entries");
  awaitCommand->add_option("STREAM", stream)->required();
  awaitCommand->add_option("COUNT", count)->required()->check(CLI::PositiveNumber);
  awaitCommand->add_option("--timeout", timeout, "Seconds")->default_val(timeout);
  CLI11_PARSE(app, argc, argv);

  try {
    if (runCommand->parsed()) return run(o);
    if (putCommand->parsed()) return put(o, stream, count, pattern);
    return await(o, stream, count, timeout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "redis_reference_worker: %s\n", e.what());
    return 1;
  }
}
