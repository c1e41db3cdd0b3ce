/*
 * Turns "host:port" texts into endpoints, dials one as a non-blocking socket with an optional TLS
 * session on top, and moves bytes under a deadline. Dial resolves the host, tries its addresses in
 * order through ConnectOne, and hands out the connection only after the handshake. Write and
 * ReadSome then run one loop: try the call first, and wait in WaitFor only when the socket or
 * session asks for it. Session calls and the first failure reason share sessionMu_, which is
 * released before each wait, so a waiting reader does not hold up a writer.
 */
#include "platform/kvstore/server_conn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/core/hostport.h"

namespace platform::kvstore {

using core::Error;
using core::Failf;
using core::Failure;
using core::Ok;
using core::Result;
using core::Status;

namespace {

constexpr const char* kClosedByServer = "connection closed by the server";

// poll's wait in milliseconds until `deadline` (rounded up, so that a wait never ends early);
// -1: no deadline.
int PollTimeout(ServerConn::Clock::time_point deadline) {
  if (deadline == ServerConn::Clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ServerConn::Clock::now()).count();
  // A deadline already passed clamps to 0, so poll looks once and returns; 2.1 ms left becomes 3.
  // The upper bound, one day or 86,400,000 ms, keeps the value within an int.
  return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

// The descriptor travels as an integer inside the BIO's data pointer, where Handshake puts it; it
// is never dereferenced.
int FdOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// The socket under a session: OpenSSL's own socket BIO writes with write(), which raises
// SIGPIPE in this process once the server has gone; this one sends with MSG_NOSIGNAL.
const BIO_METHOD* SocketBioMethod() {
  // Built once, on first use, and shared by the sessions of the whole process, so it is not freed
  // with any of them.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kvstore socket");
    BIO_meth_set_write_ex(m, [](BIO* bio, const char* data, std::size_t len, std::size_t* written) {
      // SSL_get_error tells "wait" from "failed" by these flags; one left from an earlier call
      // would make a dead socket look merely busy.
      BIO_clear_retry_flags(bio);
      const ssize_t n = ::send(FdOf(bio), data, len, MSG_NOSIGNAL);
      if (n >= 0) {
        *written = static_cast<std::size_t>(n);
        return 1;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
      return 0;
    });
    BIO_meth_set_read_ex(m, [](BIO* bio, char* out, std::size_t len, std::size_t* read) {
      BIO_clear_retry_flags(bio);
      const ssize_t n = ::recv(FdOf(bio), out, len, 0);
      if (n > 0) {
        *read = static_cast<std::size_t>(n);
        return 1;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
      return 0;  // the end of the stream, or an error in errno
    });
    // OpenSSL flushes the BIO during the handshake and takes a 0 as failure. Nothing is buffered
    // here, so answering 1 is enough.
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    return m;
  }();
  return method;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// A non-blocking socket connected to `address` before `deadline`, or why not.
Result<int> ConnectOne(const addrinfo& address, ServerConn::Clock::time_point deadline) {
  // Non-blocking from birth, so that connect returns at once with EINPROGRESS and the deadline,
  // not the kernel's own timeout, bounds the attempt.
  int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return Failf("{}", std::strerror(errno));
  auto fail = [fd](std::string reason) {
    ::close(fd);
    return Failure(Error(std::move(reason)));
  };
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(std::strerror(errno));
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    int n = 0;
    do {
      // The timeout is computed anew on each pass, so signals cannot stretch the wait beyond the
      // deadline.
      n = ::poll(&p, 1, PollTimeout(deadline));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return fail("i/o timeout");
    // Writable means only that the attempt has ended; SO_ERROR says whether it succeeded or, say,
    // was refused.
    int err = 0;
    socklen_t len = sizeof err;
    if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(std::strerror(errno));
    if (err != 0) return fail(std::strerror(err));
  }
  // Without this, a small command could be held back until earlier data is acknowledged. The
  // result is ignored: the connection works either way.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Result<std::vector<Endpoint>> ParseEndpoints(std::string_view backend, const std::vector<std::string>& endpoints) {
  if (endpoints.empty()) return Failf("{}: no endpoint", backend);
  std::vector<Endpoint> parsed;
  for (const auto& e : endpoints) {
    auto hp = core::SplitHostPort(e);
    if (!hp) return Failure(Error::Wrap(fmt::format("{}: endpoint {:?}", backend, e), hp.error()));
    int port = 0;
    const auto& text = hp->second;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be the number: "6379x" stops before the end and fails, "70000" parses
    // but exceeds 65535, and an empty port gives an error code.
    if (ec != std::errc() || p != text.data() + text.size() || port <= 0 || port > 65535) {
      return Failf("{}: endpoint {:?}: invalid port", backend, e);
    }
    parsed.push_back({hp->first.empty() ? "127.0.0.1" : hp->first, static_cast<std::uint16_t>(port), e});
  }
  return parsed;
}

Result<http::ClientTLSContextPtr> CompileTLS(std::string_view backend,
                                             const std::optional<http::ClientTLSConfig>& tls) {
  // A null context is a success here, and Dial takes it to mean plain TCP.
  if (!tls) return http::ClientTLSContextPtr();
  auto ctx = http::ClientTLSContext::New(*tls);
  if (!ctx) return Failure(Error::Wrap(fmt::format("{}: TLS settings", backend), ctx.error()));
  return *ctx;
}

Result<std::unique_ptr<ServerConn>> ServerConn::Dial(const Endpoint& endpoint, std::chrono::nanoseconds timeout,
                                                     const http::ClientTLSContextPtr& tls) {
  // One deadline for all addresses and the handshake: time spent on a slow first address is gone
  // for the next.
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  if (int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Failf("dial tcp {}: {}", endpoint.text, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);
  std::string last = "no address";
  for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
    auto fd = ConnectOne(*a, deadline);
    if (!fd) {
      last = fd.error().What();
      continue;
    }
    // From here the connection owns the descriptor, so a failed handshake closes it through the
    // destructor.
    std::unique_ptr<ServerConn> conn(new ServerConn(endpoint, *fd));
    if (tls) {
      // A handshake failure ends the dial; only failed connects move on to the next address.
      if (auto st = conn->Handshake(*tls, deadline); !st) return Failure(st.error());
    }
    return conn;
  }
  return Failf("dial tcp {}: {}", endpoint.text, last);
}

ServerConn::~ServerConn() {
  // The session goes first, while its descriptor is still open. Its BIO has no destroy callback,
  // so the descriptor is closed just once, below.
  session_.reset();
  ::close(fd_);
}

Status ServerConn::Handshake(const http::ClientTLSContext& tls, Clock::time_point deadline) {
  session_ = http::NewClientSession(tls, endpoint_.host);
  BIO* bio = BIO_new(SocketBioMethod());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)));
  BIO_set_init(bio, 1);
  // The same BIO serves both directions, and the session takes over its single reference and frees
  // it.
  SSL_set_bio(session_.get(), bio, bio);
  for (;;) {
    // Both are cleared before each session call: SSL_get_error consults the thread's error queue,
    // and SessionFailure reads an errno of 0 as the server having closed.
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(session_.get());
    if (r == 1) return Ok();
    const int err = SSL_get_error(session_.get(), r);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) return Failf("tls handshake with {}: {}", endpoint_.text, SessionFailure(err));
    if (!WaitFor(events, deadline)) return Failf("tls handshake with {}: i/o timeout", endpoint_.text);
  }
}

bool ServerConn::WaitFor(short events, Clock::time_point deadline) const {
  pollfd p{.fd = fd_, .events = events, .revents = 0};
  for (;;) {
    const int n = ::poll(&p, 1, PollTimeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    // An error or a hang-up is for the next read or write to tell.
    return n != 0;
  }
}

std::string ServerConn::SessionFailure(int err) {
  // A session that failed once fails every call after it: with its first reason, not
  // OpenSSL's "unknown" of the later ones.
  if (failure_.empty()) {
    failure_ = err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 ? (errno != 0 ? std::strerror(errno) : kClosedByServer)
                                                                 : http::SessionError(session_.get());
  }
  return failure_;
}

std::optional<std::string> ServerConn::AlertWaiting() {
  ERR_clear_error();
  char byte = 0;
  std::size_t n = 0;
  if (SSL_read_ex(session_.get(), &byte, 1, &n) == 1) return std::nullopt;
  if (SSL_get_error(session_.get(), 0) != SSL_ERROR_SSL) return std::nullopt;
  return http::SessionError(session_.get());
}

Error ServerConn::Broken(std::string_view what, std::string reason) const {
  // After a local Shutdown the socket reports an end of stream or a broken pipe, which would
  // otherwise be blamed on the server.
  if (shut_) reason = "connection closed";
  return Error(fmt::format("{} {}: {}", what, endpoint_.text, reason));
}

Status ServerConn::Write(std::string_view data, Clock::time_point deadline) {
  // Held for the whole of `data`, waits included, whereas sessionMu_ covers one call at a time.
  std::lock_guard writing(writeMu_);
  while (!data.empty()) {
    if (shut_) return Failure(Broken("write to", ""));
    short wait = 0;
    if (session_) {
      std::unique_lock lock(sessionMu_);
      ERR_clear_error();
      errno = 0;
      std::size_t n = 0;
      // `data` moves only on success, so a retry after a wait passes the same pointer and length,
      // as OpenSSL requires.
      if (SSL_write_ex(session_.get(), data.data(), data.size(), &n) == 1) {
        data.remove_prefix(n);
        continue;
      }
      const int err = SSL_get_error(session_.get(), 0);
      if (err == SSL_ERROR_WANT_WRITE) {
        wait = POLLOUT;
      } else if (err == SSL_ERROR_WANT_READ) {
        // A write may need incoming bytes first, so the wait follows what the session asks for,
        // not the direction of the call.
        wait = POLLIN;
      } else {
        // A TLS 1.3 server refuses a client (its certificate) only after the client's side of
        // the handshake has ended, and may have reset the connection by now: its alert says why.
        if (auto alert = AlertWaiting(); alert && failure_.empty()) failure_ = *alert;
        return Failure(Broken("write to", SessionFailure(err)));
      }
    } else {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        // The kernel may take only a part: of 10 bytes with 4 accepted, the next pass sends the
        // other 6.
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure(Broken("write to", std::strerror(errno)));
      wait = POLLOUT;
    }
    // Part of `data` may have gone out by now, leaving the stream in the middle of a frame.
    if (!WaitFor(wait, deadline)) return Failure(Broken("write to", "i/o timeout"));
  }
  return Ok();
}

// `buffer` must not be empty: a plain recv of zero bytes returns 0, which reads as the end of the
// stream.
Result<std::size_t> ServerConn::ReadSome(std::span<char> buffer, Clock::time_point deadline) {
  for (;;) {
    if (shut_) return Failure(Broken("read from", ""));
    short wait = 0;
    if (session_) {
      std::unique_lock lock(sessionMu_);
      ERR_clear_error();
      errno = 0;
      std::size_t n = 0;
      // Tried before any poll, because the session may already hold decrypted bytes that the
      // socket no longer shows as readable.
      if (SSL_read_ex(session_.get(), buffer.data(), buffer.size(), &n) == 1) return n;
      const int err = SSL_get_error(session_.get(), 0);
      if (err == SSL_ERROR_WANT_READ) {
        wait = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        wait = POLLOUT;
      } else {
        // The server's orderly TLS close gets the same wording as the end of a plain stream.
        if (err == SSL_ERROR_ZERO_RETURN && failure_.empty()) failure_ = kClosedByServer;
        return Failure(Broken("read from", SessionFailure(err)));
      }
    } else {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Failure(Broken("read from", kClosedByServer));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure(Broken("read from", std::strerror(errno)));
      wait = POLLIN;
    }
    if (!WaitFor(wait, deadline)) return std::size_t{0};
  }
}

void ServerConn::Shutdown() {
  // The flag is set before the socket is shut, so a thread woken by it finds the flag and reports
  // a local close. The descriptor stays open until the destructor, so its number cannot be reused
  // under a thread still waiting on it.
  if (shut_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace platform::kvstore
