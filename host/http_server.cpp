#include "host/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <stdexcept>
#include <string_view>

namespace tamrisk::host {

ListenAddress parseListenAddress(const std::string& text) {
  ListenAddress address;
  std::string port = text;
  if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    std::string host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (host.find(':') != std::string::npos && text.front() != '[')
      throw std::invalid_argument("write an IPv6 address in brackets: [::1]:9464");
    if (!host.empty()) address.host = host;
  }
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() ||
      address.port < 0 || address.port > 65535)
    throw std::invalid_argument("'" + text + "' is not [HOST:]PORT with a port 0 to 65535");
  return address;
}

namespace {

using Clock = std::chrono::steady_clock;

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// What a request head asks for, and whether the connection may carry another request after it.
struct Request {
  int error = 0;  // a status to answer instead of routing
  bool head = false;
  std::string path;
  bool keepAlive = false;
};

Request parseHead(std::string_view head) {
  Request request;
  const auto lineEnd = head.find('\n');
  std::string_view line = trim(head.substr(0, lineEnd));
  const auto firstSpace = line.find(' ');
  const auto lastSpace = line.rfind(' ');
  if (firstSpace == std::string_view::npos || lastSpace == firstSpace) {
    request.error = 400;
    return request;
  }
  const std::string_view method = line.substr(0, firstSpace);
  const std::string_view target = trim(line.substr(firstSpace + 1, lastSpace - firstSpace - 1));
  const std::string_view version = line.substr(lastSpace + 1);
  if (version.substr(0, 5) != "HTTP/" || target.empty()) {
    request.error = 400;
    return request;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    request.error = 505;
    return request;
  }
  request.keepAlive = version == "HTTP/1.1";
  bool body = false;
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 1);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view field = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trim(field.substr(colon + 1));
    if (equalsIgnoringCase(name, "connection")) {
      if (equalsIgnoringCase(value, "close")) request.keepAlive = false;
      if (equalsIgnoringCase(value, "keep-alive")) request.keepAlive = true;
    } else if (equalsIgnoringCase(name, "transfer-encoding") ||
               (equalsIgnoringCase(name, "content-length") && value != "0")) {
      body = true;
    }
  }
  // A body is never read: the connection ends after the answer rather than take the body for
  // the next request.
  if (body) request.keepAlive = false;
  if (method == "HEAD") {
    request.head = true;
  } else if (method != "GET") {
    request.error = 405;
    return request;
  }
  request.path = std::string(target.substr(0, target.find('?')));
  return request;
}

std::string answer(const HttpResponse& response, bool head, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    reasonPhrase(response.status) + "\r\nContent-Type: " + response.contentType +
                    "\r\nContent-Length: " + std::to_string(response.body.size()) +
                    "\r\nCache-Control: no-store\r\n";
  if (response.status == 405) out += "Allow: GET, HEAD\r\n";
  out += keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
  if (!head) out += response.body;
  return out;
}

}  // namespace

struct HttpServer::Shared {
  std::map<std::string, HttpHandler> routes;
  HttpLimits limits;
  int listenFd = -1;
  int stopFd = -1;  // an eventfd: readable once the server stops

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (stopFd >= 0) ::close(stopFd);
    if (listenFd >= 0) ::close(listenFd);
  }
  void stop() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stopFd, &one, sizeof one);
  }
};

// One thread's epoll set: the shared listening socket (each new connection wakes one worker) and
// the connections that worker accepted. Everything here is touched by its own thread only.
class HttpServer::Worker {
 public:
  // Makes the worker's epoll set (throws std::runtime_error when it cannot); run() serves.
  Worker(const Shared& shared, int maxConnections)
      : shared_(shared), maxConnections_(std::max(1, maxConnections)) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event listen{};
    listen.events = EPOLLIN | EPOLLEXCLUSIVE;
    listen.data.ptr = nullptr;
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.ptr = &stopMark_;
    if (epollFd_ < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, shared_.listenFd, &listen) != 0 ||
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, shared_.stopFd, &stop) != 0) {
      const int error = errno;
      if (epollFd_ >= 0) ::close(epollFd_);
      throw std::runtime_error(std::string("cannot make the server's event set: ") +
                               std::strerror(error));
    }
  }
  ~Worker() {
    while (!connections_.empty()) drop(connections_.front());
    ::close(epollFd_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Serves until the server's stop signal.
  void run() {
    epoll_event events[64];
    for (;;) {
      const int n = epoll_wait(epollFd_, events, 64, waitMs());
      if (n < 0 && errno != EINTR) break;
      bool stop = false;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == &stopMark_) {
          stop = true;
        } else if (events[i].data.ptr == nullptr) {
          acceptSome();
        } else if (auto* c = static_cast<Connection*>(events[i].data.ptr); c->fd >= 0) {
          serve(*c, events[i].events);
        }
      }
      closed_.clear();
      if (stop) break;
      expire();
      closed_.clear();
    }
  }

 private:
  struct Connection {
    int fd = -1;
    Clock::time_point deadline;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool closing = false;   // the answer in `out` is the last one
    bool draining = false;  // answer sent, write side shut: reads and drops until the peer closes
    std::list<Connection>::iterator self;
  };

  // Ordered by deadline: every deadline is the same timeout after the moment it was set, and a
  // connection whose deadline is set again moves to the back.
  void restartClock(Connection& c) {
    c.deadline = Clock::now() + shared_.limits.timeout;
    connections_.splice(connections_.end(), connections_, c.self);
  }

  int waitMs() const {
    if (connections_.empty()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        connections_.front().deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60000));
  }

  void expire() {
    const auto now = Clock::now();
    while (!connections_.empty() && connections_.front().deadline <= now)
      drop(connections_.front());
  }

  // Closes the connection; its memory lives on until the batch of events in hand is done, since
  // a later event of the batch may still point at it.
  void drop(Connection& c) {
    ::close(c.fd);  // also leaves the epoll set
    c.fd = -1;
    closed_.splice(closed_.end(), connections_, c.self);
  }

  void acceptSome() {
    // A few at a time, so that the other workers take their share of a burst.
    for (int i = 0; i < 16; ++i) {
      const int fd = accept4(shared_.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: give one back if this worker holds any, else let the others
          // (or the rest of the process) free some rather than spin on the ready socket.
          if (!connections_.empty())
            drop(connections_.front());
          else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return;
      }
      if (static_cast<int>(connections_.size()) >= maxConnections_) drop(connections_.front());
      connections_.emplace_back();
      Connection& c = connections_.back();
      c.fd = fd;
      c.self = std::prev(connections_.end());
      c.deadline = Clock::now() + shared_.limits.timeout;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = &c;
      if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) drop(c);
    }
  }

  enum class Sent { kGone, kWaiting, kIdle };  // dropped; answer pending or draining; done

  void serve(Connection& c, std::uint32_t events) {
    if (events & (EPOLLERR | EPOLLHUP)) return drop(c);
    if ((events & EPOLLOUT) && !c.out.empty() && flush(c) != Sent::kIdle) return;
    receive(c);
  }

  // Reads what has arrived and answers every complete request in it, in order.
  void receive(Connection& c) {
    char buffer[4096];
    bool peerDone = false;
    for (;;) {
      const ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
      if (got == 0) {
        peerDone = true;
        break;
      }
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return drop(c);
      }
      if (c.draining) continue;
      c.in.append(buffer, static_cast<std::size_t>(got));
      if (c.in.size() > shared_.limits.maxRequestHead + sizeof buffer) break;
    }
    if (c.draining) {
      if (peerDone) drop(c);
      return;
    }
    // A peer that shut its side after its request still gets the answer.
    if (answerRequests(c, peerDone) == Sent::kIdle && peerDone) drop(c);
  }

  Sent answerRequests(Connection& c, bool peerDone) {
    for (;;) {
      auto end = c.in.find("\r\n\r\n");
      std::size_t endLength = 4;
      if (const auto bare = c.in.find("\n\n"); bare < end) {
        end = bare;
        endLength = 2;
      }
      if (end == std::string::npos ? c.in.size() > shared_.limits.maxRequestHead
                                   : end > shared_.limits.maxRequestHead)
        return respond(c, {431, "text/plain; charset=utf-8", "request head too large\n"}, false,
                       false);
      if (end == std::string::npos) return Sent::kIdle;
      const Request request = parseHead(std::string_view(c.in).substr(0, end + endLength));
      c.in.erase(0, end + endLength);
      HttpResponse response;
      if (request.error) {
        response = {request.error, "text/plain; charset=utf-8", "bad request\n"};
      } else if (auto route = shared_.routes.find(request.path); route == shared_.routes.end()) {
        response = {404, "text/plain; charset=utf-8", "not found\n"};
      } else {
        try {
          response = route->second();
        } catch (const std::exception& e) {
          response = {500, "text/plain; charset=utf-8", std::string(e.what()) + "\n"};
        }
      }
      const Sent sent =
          respond(c, response, request.head, request.keepAlive && !request.error && !peerDone);
      if (sent != Sent::kIdle) return sent;
    }
  }

  Sent respond(Connection& c, const HttpResponse& response, bool head, bool keepAlive) {
    c.out = answer(response, head, keepAlive);
    c.sent = 0;
    c.closing = !keepAlive;
    restartClock(c);
    return flush(c);
  }

  // Sends what it can of the answer in hand.
  Sent flush(Connection& c) {
    while (c.sent < c.out.size()) {
      const ssize_t put = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return watch(c, EPOLLOUT, Sent::kWaiting);
        drop(c);
        return Sent::kGone;
      }
      c.sent += static_cast<std::size_t>(put);
    }
    c.out.clear();
    c.sent = 0;
    if (c.closing) {
      // Shut the write side and let the peer close first: closing with its unread bytes still
      // here would reset the connection and could lose the answer on its way.
      shutdown(c.fd, SHUT_WR);
      c.draining = true;
      c.in.clear();
      return watch(c, EPOLLIN | EPOLLRDHUP, Sent::kWaiting);
    }
    restartClock(c);
    return watch(c, EPOLLIN | EPOLLRDHUP, Sent::kIdle);
  }

  Sent watch(Connection& c, std::uint32_t events, Sent result) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev) == 0) return result;
    drop(c);
    return Sent::kGone;
  }

  const Shared& shared_;
  const int maxConnections_;
  int epollFd_ = -1;
  char stopMark_ = 0;
  std::list<Connection> connections_;
  std::list<Connection> closed_;  // dropped during the batch of events in hand
};

namespace {

// A listening socket on `address`, non-blocking; throws with the reason.
int listenOn(const ListenAddress& address, int& port) {
  const std::string where = address.host + ":" + std::to_string(address.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(address.port);
  if (const int r = getaddrinfo(address.host.c_str(), service.c_str(), &hints, &found); r != 0)
    throw std::runtime_error("cannot listen on " + where + ": " + gai_strerror(r));
  int error = 0;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // Address reuse only, not port sharing: a second host given the same port must fail rather
    // than take half of the scrapes.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) throw std::runtime_error("cannot listen on " + where + ": " + std::strerror(error));
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

}  // namespace

HttpServer::HttpServer(const ListenAddress& address, std::map<std::string, HttpHandler> routes,
                       HttpLimits limits)
    : shared_(std::make_unique<Shared>()) {
  shared_->routes = std::move(routes);
  shared_->limits = limits;
  shared_->limits.workers = std::max(1, limits.workers);
  shared_->listenFd = listenOn(address, port_);
  shared_->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared_->stopFd < 0)
    throw std::runtime_error(std::string("cannot make the server's stop signal: ") +
                             std::strerror(errno));
  const int share = shared_->limits.maxConnections / shared_->limits.workers;
  for (int i = 0; i < shared_->limits.workers; ++i)
    workers_.push_back(std::make_unique<Worker>(*shared_, share));
  try {
    for (auto& worker : workers_) threads_.emplace_back([w = worker.get()] { w->run(); });
  } catch (...) {
    shared_->stop();
    for (std::thread& t : threads_) t.join();
    throw;
  }
}

HttpServer::~HttpServer() {
  shared_->stop();
  for (std::thread& t : threads_) t.join();
}

}  // namespace tamrisk::host
