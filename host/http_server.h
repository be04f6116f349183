// A small HTTP/1.1 server for the host's own endpoints (metrics, health): GET and HEAD of a few
// fixed paths, each answered by a handler that must not block.
//
// Built to keep answering while clients misbehave: every worker thread multiplexes all of its
// connections with epoll, so an idle or slow connection costs a descriptor and a buffer, never a
// thread. A connection must deliver a complete request head (or take its whole answer) within
// `timeout` of being accepted or of its previous answer, or it is closed; each worker holds at
// most its share of `maxConnections` and, when full, closes its oldest connection to make room
// for a new one, so a fresh scrape always gets in.
#ifndef TAMRISK_HOST_HTTP_SERVER_H
#define TAMRISK_HOST_HTTP_SERVER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tamrisk::host {

struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 0;
};

// "PORT", ":PORT", "HOST:PORT" or "[IPv6]:PORT"; the host defaults to the loopback address.
// Throws std::invalid_argument with the reason.
ListenAddress parseListenAddress(const std::string& text);

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// Called on a worker thread, possibly on several at once; must return promptly. An exception
// becomes a 500 answer.
using HttpHandler = std::function<HttpResponse()>;

struct HttpLimits {
  int workers = 2;
  int maxConnections = 256;  // over all workers
  std::chrono::milliseconds timeout{10000};
  std::size_t maxRequestHead = 8192;  // bytes; a longer head is answered 431
};

class HttpServer {
 public:
  // Binds now (throws std::runtime_error naming the address and the reason when it cannot) and
  // serves `routes` (exact paths; the query string is ignored) on `limits.workers` threads.
  HttpServer(const ListenAddress& address, std::map<std::string, HttpHandler> routes,
             HttpLimits limits = {});
  // Stops the workers and closes every connection.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port (the one chosen when the address asked for port 0).
  int port() const { return port_; }

 private:
  struct Shared;
  class Worker;

  std::unique_ptr<Shared> shared_;
  int port_ = 0;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;  // one a worker; joined before the workers go
};

}  // namespace tamrisk::host

#endif
