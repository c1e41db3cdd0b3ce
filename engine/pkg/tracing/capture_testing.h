// Test support: capture servers on loopback that keep what exporters send them. A UDP
// capture keeps datagrams; an HTTP capture answers every request with a fixed status and
// keeps the requests. Used by the tracing backends' tests.
#pragma once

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

#include "platform/core/process_testing.h"

namespace engine::tracing::testing {

// Polls `done` every 50 ms for at most 20 s.
inline bool WaitUntil(const std::function<bool()>& done) {
  // The steady clock keeps the limit unaffected by changes to the system time. The check after the
  // loop catches a condition that became true during the last sleep.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// One background thread receives and appends to packets_, and tests read from their own thread, so
// mu_ guards that vector. The stop flag is atomic because it is read without the lock.
class UdpCapture {
 public:
  UdpCapture() {
    auto s = platform::core::testing::BindLoopback(SOCK_DGRAM, 0, {SO_REUSEADDR});
    fd_ = s.fd;
    port_ = s.port;
    // Started last, once fd_ and port_ are set, because the thread uses fd_ at once.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long the destructor waits for the loop to notice stop_.
        if (poll(&p, 1, 50) <= 0) continue;
        // Larger than the biggest UDP payload over IPv4, 65507 bytes, so a datagram is not cut
        // off.
        std::string buf(65536, '\0');
        auto n = recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        buf.resize(static_cast<size_t>(n));
        std::lock_guard lock(mu_);
        packets_.push_back(std::move(buf));
      }
    });
  }
  ~UdpCapture() {
    stop_ = true;
    // The join comes before the close, so the thread never polls a closed descriptor.
    thread_.join();
    close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Packets() {
    // Returns a copy made under the lock, so the caller can walk it while more datagrams arrive.
    std::lock_guard lock(mu_);
    return packets_;
  }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> packets_;
  std::thread thread_;
};

struct CapturedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Accepts and serves one connection at a time on its own thread. Each connection carries one
// request and is then closed, which the answer announces with "Connection: close".
class HttpCapture {
 public:
  explicit HttpCapture(int status = 200, std::string answer = "{}") : status_(status), answer_(std::move(answer)) {
    auto s = platform::core::testing::BindLoopback(SOCK_STREAM, 16, {SO_REUSEADDR});
    fd_ = s.fd;
    port_ = s.port;
    thread_ = std::thread([this] { Loop(); });
  }
  ~HttpCapture() {
    stop_ = true;
    // Waits for a request still being served as well, so this can take longer than one poll
    // interval.
    thread_.join();
    close(fd_);
  }
  std::string URL(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }
  std::vector<CapturedRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      close(c);
    }
  }
  // Reads until the head and the declared body have arrived, stores the request, then answers. A
  // peer that closes early or stays silent for 5 s is dropped with nothing stored and no answer.
  void Serve(int c) {
    std::string data;
    char buf[65536];
    size_t headerEnd = std::string::npos;
    size_t need = 0;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return;
      auto n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
      if (headerEnd == std::string::npos) {
        headerEnd = data.find("\r\n\r\n");
        // The head can arrive in pieces; the search runs over all the data so far, so a blank line
        // split between two reads is still found.
        if (headerEnd == std::string::npos) continue;
        CapturedRequest r = Parse(data.substr(0, headerEnd));
        // Total bytes to wait for: head, four bytes of separator, body. With headerEnd at 100 and
        // a Content-Length of 20, need is 124. Without that header the body counts as empty.
        need = headerEnd + 4 + (r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0);
      }
      if (data.size() >= need) break;
    }
    CapturedRequest r = Parse(data.substr(0, headerEnd));
    // Cut to the declared length, so bytes received beyond need do not end up in the body.
    r.body = data.substr(headerEnd + 4, need - headerEnd - 4);
    {
      // Stored before the answer goes out, so a client that has its answer can rely on the request
      // being in Requests(). The lock is released before sending.
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
    }
    std::string resp = "HTTP/1.1 " + std::to_string(status_) +
                       " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer_.size()) +
                       "\r\nConnection: close\r\n\r\n" + answer_;
    // MSG_NOSIGNAL stops a peer that has already hung up from killing the test process with
    // SIGPIPE.
    send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
  }
  // Splits the request line at its first two spaces. For "PUT /v0.3/traces HTTP/1.1" these are at
  // 3 and 16, so the target is the 12 characters from position 4.
  static CapturedRequest Parse(const std::string& head) {
    CapturedRequest r;
    auto lineEnd = head.find("\r\n");
    auto first = head.substr(0, lineEnd);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // A head without a line break is a request line alone; pos then starts at the end and the
    // header loop is skipped.
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      auto line = head.substr(pos, end - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string k = line.substr(0, colon);
        // The cast to unsigned char is needed because tolower is undefined for negative values.
        for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        // A repeated header keeps its last value. Lines without a colon are skipped.
        r.headers[k] = v;
      }
      pos = end + 2;
    }
    return r;
  }

  int status_;
  std::string answer_;
  uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<CapturedRequest> requests_;
  std::thread thread_;
};

}  // namespace engine::tracing::testing
