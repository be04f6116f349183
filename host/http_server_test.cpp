// The host's HTTP server against well-behaved and misbehaving clients: answers, errors, keep-alive
// and pipelining, and a request still answered while hundreds of idle and slow connections are
// open.
#include "host/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tamrisk::host {
namespace {

// A client socket with generous receive and send limits, so that a server that never answers
// fails the test instead of hanging it.
class Client {
 public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { close(fd_); }
  Client(Client&& other) noexcept : fd_(other.fd_), connected_(other.connected_) { other.fd_ = -1; }
  Client(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything until the peer closes (or the limit passes).
  std::string readAll() {
    std::string all;
    char buffer[4096];
    for (ssize_t got; (got = recv(fd_, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, got);
    return all;
  }
  // At least `count` answers' heads and their bodies, going by Content-Length.
  std::string readAnswers(int count) {
    std::string all;
    char buffer[4096];
    for (;;) {
      int complete = 0;
      std::size_t at = 0;
      for (std::size_t end; (end = all.find("\r\n\r\n", at)) != std::string::npos;) {
        const auto length = all.find("Content-Length: ", at);
        const std::size_t body = std::stoul(all.substr(length + 16));
        if (all.size() < end + 4 + body) break;
        at = end + 4 + body;
        ++complete;
      }
      if (complete >= count) return all;
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return all;
      all.append(buffer, got);
    }
  }
  std::string get(const std::string& path) {
    send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return readAnswers(1);
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::map<std::string, HttpHandler> pages() {
  return {{"/metrics",
           [] {
             return HttpResponse{200, "text/plain", "m 1\n"};
           }},
          {"/ready",
           [] {
             return HttpResponse{503, "text/plain", "not ready: why\n"};
           }},
          {"/throws", []() -> HttpResponse { throw std::runtime_error("broken page"); }}};
}

TEST(HttpServer, AnswersRoutesAndRefusesWhatItDoesNotServe) {
  HttpServer server({"127.0.0.1", 0}, pages());
  ASSERT_GT(server.port(), 0);
  struct Case {
    std::string request;
    std::string statusLine;
    std::string body;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "m 1\n"},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "m 1\n"},
      {"GET /ready HTTP/1.1\r\n\r\n", "HTTP/1.1 503 Service Unavailable", "not ready: why\n"},
      {"GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 405 Method Not Allowed",
       ""},
      {"GET /throws HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Internal Server Error", "broken page\n"},
      {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", ""},
      {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(10000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
  };
  for (const Case& c : cases) {
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.request + "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const std::string all = client.readAll();
    EXPECT_EQ(all.substr(0, c.statusLine.size()), c.statusLine) << c.request.substr(0, 40);
    if (!c.body.empty()) {
      const std::string first = all.substr(0, all.find("HTTP/1.1", 1));
      EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), c.body) << c.request.substr(0, 40);
    }
  }
  // HEAD: the head only, with the length the body would have.
  Client head(server.port());
  head.send("HEAD /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string headAnswer = head.readAll();
  EXPECT_NE(headAnswer.find("Content-Length: 4\r\n"), std::string::npos);
  EXPECT_EQ(headAnswer.substr(headAnswer.size() - 4), "\r\n\r\n");
}

TEST(HttpServer, KeepsAConnectionForPipelinedAndLaterRequests) {
  HttpServer server({"127.0.0.1", 0}, pages());
  Client client(server.port());
  ASSERT_TRUE(client.send("GET /metrics HTTP/1.1\r\n\r\nGET /ready HTTP/1.1\r\n\r\n"));
  const std::string both = client.readAnswers(2);
  EXPECT_NE(both.find("200 OK"), std::string::npos);
  EXPECT_NE(both.find("not ready: why"), std::string::npos);
  EXPECT_NE(client.get("/metrics").find("m 1\n"), std::string::npos);
}

TEST(HttpServer, ClosesAConnectionThatSendsNoCompleteRequestInTime) {
  HttpLimits limits;
  limits.timeout = std::chrono::milliseconds(200);
  HttpServer server({"127.0.0.1", 0}, pages(), limits);
  Client idle(server.port());
  Client partial(server.port());
  partial.send("GET /metr");
  // Closed by the server, not answered (readAll returns at the close; 30 s at worst).
  EXPECT_EQ(idle.readAll(), "");
  EXPECT_EQ(partial.readAll(), "");
}

TEST(HttpServer, AnswersWhileHundredsOfIdleAndSlowConnectionsAreOpen) {
  // The clients' descriptors and the server's share this process.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2048 && files.rlim_max >= 2048) {
    files.rlim_cur = 2048;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // More than the server keeps (256), so that it must make room; the end-to-end test of the host
  // opens 500 and 200 from another process.
  HttpServer server({"127.0.0.1", 0}, pages());
  std::vector<Client> idle;
  for (int i = 0; i < 300; ++i) idle.emplace_back(server.port());
  std::vector<Client> slow;
  for (int i = 0; i < 100; ++i) {
    slow.emplace_back(server.port());
    slow.back().send("GET /metrics HTTP/1.1\r\nX-Slow: ");
  }
  // The slow ones go on trickling a byte each while the request is made.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (Client& c : slow) c.send("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  Client scrape(server.port());
  ASSERT_TRUE(scrape.connected());
  const std::string answer = scrape.get("/metrics");
  done = true;
  trickle.join();
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("m 1\n"), std::string::npos);
}

}  // namespace
}  // namespace tamrisk::host
