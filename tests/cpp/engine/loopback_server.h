// A small HTTP/1.1 server on 127.0.0.1 and a free port for tests of the
// object-store client: a thread per connection, keep-alive, GET only. The
// handler answers each request; answers may be cut short or stalled.
#ifndef VELKORA_TESTS_ENGINE_LOOPBACK_SERVER_H_
#define VELKORA_TESTS_ENGINE_LOOPBACK_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkora::testing {
namespace {

// parse() fills the other fields from raw, which holds the head up to and including its blank
// line. serve() reads no request body.
struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string raw;                             // the request's bytes as received
};

// Tells serve() how to answer. A line_interval above zero takes over and leaves stall, endless
// repetition and byte_interval unused; otherwise stall is applied first, then endless, then
// byte_interval.
struct HttpResponse {
  // Not explicit, so a handler can return a braced list of the first five values; the fields after
  // stall are set by name on a finished object.
  HttpResponse(int status_p = 200, std::string body_p = {},
               std::vector<std::pair<std::string, std::string>> headers_p = {}, size_t missing_p = 0,
               std::chrono::milliseconds stall_p = {})
      : status(status_p), body(std::move(body_p)), headers(std::move(headers_p)), missing(missing_p), stall(stall_p) {}

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Announce this many more bytes than are sent, then close.
  size_t missing = 0;
  // Send the head, then nothing for this long.
  std::chrono::milliseconds stall{0};
  // Send the body one byte at a time, this long apart.
  std::chrono::milliseconds byte_interval{0};
  // Send the head one line at a time, this long apart, after `drip_lines`
  // more header lines of filler.
  std::chrono::milliseconds line_interval{0};
  int drip_lines = 0;
  // Announce no length and repeat the body until the client hangs up.
  bool endless = false;
};

// One acceptor thread hands each connection to a worker thread of its own. The handler runs on
// those workers without mu_ held, so it may be called from several at once.
class LoopbackServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname() reads back below, so tests
    // running side by side do not collide.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The acceptor is joined first, so conns_ and workers_ stop growing. Shutting the sockets down
  // then wakes workers blocked in recv() or send(). They are joined after the lock is released
  // because close_conn() takes mu_ on their way out.
  ~LoopbackServer() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<HttpRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t request_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // Waits at most 20 ms, so stop_ is noticed soon even when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // send() may accept part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
  // client's hang-up into a false return instead of a SIGPIPE that would end the test process.
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end;
      // Bytes past the blank line stay in buf for the next round. For a bare "GET / HTTP/1.1" the
      // search stops at 14 and raw gets 18 bytes.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return close_conn(fd);
        buf.append(chunk, static_cast<size_t>(n));
      }
      HttpRequest req;
      req.raw = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      parse(req);
      {
        // Recorded before the answer goes out, so a client that has its answer can count on
        // requests() showing the call.
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      const HttpResponse r = handler_(req);
      std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
      // A 5-byte body with missing at 8 announces 13 bytes; the early close then leaves the client
      // 8 short.
      head += r.endless ? std::string("Connection: close\r\n")
                        : "Content-Length: " + std::to_string(r.body.size() + r.missing) + "\r\n";
      for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
      if (r.line_interval.count() > 0) {
        for (int i = 0; i < r.drip_lines && !stop_; ++i) head += "X-Drip-" + std::to_string(i) + ": d\r\n";
        head += "\r\n";
        for (size_t at = 0; at < head.size() && !stop_;) {
          // head ends in CRLF, so find() succeeds for each start below its size.
          const size_t end = head.find("\r\n", at) + 2;
          if (!send_all(fd, std::string_view(head).substr(at, end - at))) return close_conn(fd);
          at = end;
          std::this_thread::sleep_for(r.line_interval);
        }
        if (!send_all(fd, r.body)) return close_conn(fd);
        continue;
      }
      head += "\r\n";
      if (!send_all(fd, head)) return close_conn(fd);
      if (r.stall.count() > 0) {
        const auto until = std::chrono::steady_clock::now() + r.stall;
        // Sleeps in 10 ms steps so that the destructor need not sit out a long stall.
        while (!stop_ && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      if (r.endless) {
        while (!stop_ && send_all(fd, r.body)) {
        }
        return close_conn(fd);
      }
      if (r.byte_interval.count() > 0) {
        for (size_t i = 0; i < r.body.size() && !stop_; ++i) {
          if (!send_all(fd, std::string_view(r.body).substr(i, 1))) return close_conn(fd);
          std::this_thread::sleep_for(r.byte_interval);
        }
        return close_conn(fd);
      }
      if (!send_all(fd, r.body) || r.missing > 0 || r.stall.count() > 0) return close_conn(fd);
    }
  }

  static void parse(HttpRequest& req) {
    const size_t line_end = req.raw.find("\r\n");
    const std::string line = req.raw.substr(0, line_end);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    // "GET /bkt/x HTTP/1.1" has its spaces at 3 and 10, so path is the 6 characters from 4.
    req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t at = line_end + 2;
    while (at < req.raw.size()) {
      const size_t e = req.raw.find("\r\n", at);
      if (e == std::string::npos || e == at) break;
      const std::string h = req.raw.substr(at, e - at);
      const size_t colon = h.find(':');
      std::string name = h.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      req.headers[name] = h.substr(v);
      at = e + 2;
    }
  }

  // Erase and close share one lock, so the destructor cannot shut down a descriptor number that
  // was closed here and reused elsewhere.
  void close_conn(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    ::shutdown(fd, SHUT_RDWR);
    std::erase(conns_, fd);
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Guards conns_ and requests_, which several threads change.
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<HttpRequest> requests_;
};

}  // namespace
}  // namespace velkora::testing

#endif  // VELKORA_TESTS_ENGINE_LOOPBACK_SERVER_H_
