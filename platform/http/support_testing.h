// Helpers for this package's tests: a server on a loopback port with its own event loop, and
// a blocking raw client for byte-exact exchanges.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/http/server.h"
#include "platform/http/tcp_conn.h"
#include "platform/http/tls_config.h"

namespace platform::http::testing {

class TestServer {
 public:
  // `wrap`, when set, puts a layer of the test's own around each accepted stream (under TLS).
  explicit TestServer(HandlerPtr handler, ServerOptions options = {}, ServerTLSContextPtr tls = nullptr,
                      std::function<ConnPtr(ConnPtr)> wrap = {})
      : server_(std::move(handler), std::move(options)),
        tls_(std::move(tls)),
        wrap_(std::move(wrap)),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      server_.Close();
    });
    // Give connections a moment to see the close before the loop stops.
    for (int i = 0; i < 200 && server_.ActiveConnections() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  Server& GetServer() { return server_; }
  asio::io_context& Loop() { return io_; }
  // Appended in place: GCC 12 warns wrongly (-Warray-bounds) about the moved temporaries of a
  // chain of operator+ once it inlines them.
  std::string URL(std::string_view scheme = "http") const {
    std::string url(scheme);
    url += "://127.0.0.1:";
    url += std::to_string(port_);
    return url;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      // A socket of the loop's own executor, as an entry point accepts them.
      LoopTCPSocket sock(io_.get_executor());
      co_await acceptor_.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ConnPtr conn = NewTCPConn(std::move(sock));
      if (wrap_) conn = wrap_(std::move(conn));
      // The server runs the handshake of a TLS connection itself.
      if (tls_) conn = NewTLSServerConn(std::move(conn), tls_);
      asio::co_spawn(io_, server_.ServeConn(std::move(conn)), asio::detached);
    }
  }

  asio::io_context io_{1};
  Server server_;
  ServerTLSContextPtr tls_;
  std::function<ConnPtr(ConnPtr)> wrap_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A blocking loopback client socket with a receive timeout.
// A blocking client that sends and reads raw bytes, in the clear or, given a client context
// (which must outlive it), over TLS without checking the server's certificate.
class RawClient {
 public:
  explicit RawClient(uint16_t port, SSL_CTX* tls = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (connected_ && tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      connected_ = SSL_connect(ssl_) == 1;
    }
  }
  ~RawClient() { Close(); }
  bool Connected() const { return connected_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n =
          ssl_ ? SSL_write(ssl_, data.data(), int(data.size())) : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(std::size_t(n));
    }
    return true;
  }
  // Reads until the peer closes (or the timeout); returns everything read.
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = Recv(buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, std::size_t(n));
    }
    return out;
  }
  // Reads until `out` contains `needle` (or close/timeout).
  std::string ReadUntil(std::string_view needle) {
    char buf[65536];
    while (pending_.find(needle) == std::string::npos) {
      ssize_t n = Recv(buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, std::size_t(n));
    }
    auto pos = pending_.find(needle);
    std::size_t cut = pos == std::string::npos ? pending_.size() : pos + needle.size();
    std::string out = pending_.substr(0, cut);
    pending_.erase(0, cut);
    return out;
  }
  // What arrives within `wait` (empty when nothing did); none once the peer closed.
  std::optional<std::string> ReadFor(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) return std::string();
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return std::string(buf, std::size_t(n));
  }
  // True when the peer closed the connection (reads the end of the stream).
  bool PeerClosed() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Over TLS: the reads met the server's close_notify (an end without it is a truncation).
  bool ClosedWithNotify() const { return ssl_ && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }
  // Closes the socket without a TLS close_notify, as a client that goes away does.
  void Close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  ssize_t Recv(char* buf, std::size_t size) {
    return ssl_ ? SSL_read(ssl_, buf, int(size)) : ::recv(fd_, buf, size, 0);
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  std::string pending_;
};

// A layer over a stream that counts the writes reaching it (each TryWrite and each Write) and,
// with a `limit`, takes at most that many bytes a TryWrite and says would_block for the rest, as
// a socket whose send buffer is full does: the Write after it sends the rest.
class CountedWrites final : public Conn {
 public:
  CountedWrites(ConnPtr inner, std::size_t limit, std::shared_ptr<std::atomic<int>> writes)
      : inner_(std::move(inner)), limit_(limit), writes_(std::move(writes)) {}
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  asio::awaitable<IoResult> ReadSome(std::span<char> buffer) override { return inner_->ReadSome(buffer); }
  asio::awaitable<ErrorCode> WaitReadable() override { return inner_->WaitReadable(); }
  void WatchReadable(std::shared_ptr<ReadableListener> listener) override {
    inner_->WatchReadable(std::move(listener));
  }
  IoResult TryReadSome(std::span<char> buffer) override { return inner_->TryReadSome(buffer); }
  asio::awaitable<IoResult> Write(std::span<const std::string_view> buffers) override {
    ++*writes_;
    return inner_->Write(buffers);
  }
  IoResult TryWrite(std::span<const std::string_view> buffers) override {
    ++*writes_;
    std::size_t total = 0;
    for (auto b : buffers) total += b.size();
    if (limit_ == 0 || total <= limit_ || buffers.empty()) return inner_->TryWrite(buffers);
    const std::string_view part[1] = {buffers[0].substr(0, limit_)};
    IoResult r = inner_->TryWrite(part);
    if (!r.ec) r.ec = asio::error::would_block;
    return r;
  }
  asio::awaitable<ErrorCode> CloseWrite() override { return inner_->CloseWrite(); }
  void Cancel() override { inner_->Cancel(); }
  void Close() override { inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  ConnPtr inner_;
  std::size_t limit_;
  std::shared_ptr<std::atomic<int>> writes_;
};

// Polls `cond` every 10 ms for up to `limit`.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// How often each of the first `letters` letters from 'p' on occurs in `body`. A test writes
// its i-th block of body bytes in the letter 'p' + i: no chunk size line holds such a letter.
inline std::vector<std::size_t> LetterCounts(std::string_view body, std::size_t letters) {
  std::vector<std::size_t> counts(letters);
  for (char c : body) {
    const auto i = static_cast<std::size_t>(c - 'p');
    if (c >= 'p' && i < letters) ++counts[i];
  }
  return counts;
}

}  // namespace platform::http::testing
