// ServerConn: a blocking connection to one key-value server, over plain TCP or TLS, for the
// backends whose protocol is their own (Redis, ZooKeeper) and whose calls block their thread.
// Both transports take the same path: a non-blocking socket waited on with poll, and with TLS
// an OpenSSL session set up by the platform's client TLS context (SNI and the name or address
// the certificate must hold come from the endpoint's host).
//
//   auto endpoints = ParseEndpoints("redis", {"127.0.0.1:6379"});
//   auto conn = ServerConn::Dial((*endpoints)[0], 3s, tls_context_or_null);
//   (*conn)->Write("PING\r\n", deadline);
//   auto n = (*conn)->ReadSome(buffer, deadline);   // 0: the deadline passed first
//
// One thread may read while others write (writes are serialised here); Shutdown may be called
// from any thread and ends a read or write that waits, which then fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/http/tls_config.h"

namespace platform::kvstore {

struct Endpoint {
  std::string host;  // a name or an address, never empty
  std::uint16_t port = 0;
  std::string text;  // as configured, for messages
};

// "host:port" endpoints ("[v6]:port"; no host: 127.0.0.1); errors start with `backend`.
core::Result<std::vector<Endpoint>> ParseEndpoints(std::string_view backend, const std::vector<std::string>& endpoints);

// The compiled TLS settings of a store, or null without TLS.
core::Result<http::ClientTLSContextPtr> CompileTLS(std::string_view backend,
                                                   const std::optional<http::ClientTLSConfig>& tls);

class ServerConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to `endpoint` (each of its host's addresses in turn) and, with `tls`, shakes hands,
  // all within `timeout`. Errors read "dial tcp <endpoint>: <reason>" or "tls handshake with
  // <endpoint>: <reason>" (a refused certificate says why it was refused).
  static core::Result<std::unique_ptr<ServerConn>> Dial(const Endpoint& endpoint, std::chrono::nanoseconds timeout,
                                                        const http::ClientTLSContextPtr& tls);
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // Writes all of `data` before `deadline`.
  core::Status Write(std::string_view data, Clock::time_point deadline);
  // Reads at least one byte, waiting until `deadline`: the count, or 0 when the deadline passed
  // first. The end of the stream is an error.
  core::Result<std::size_t> ReadSome(std::span<char> buffer, Clock::time_point deadline);
  // Ends the connection for both directions; what waits on it fails. Idempotent.
  void Shutdown();

  const Endpoint& Peer() const noexcept { return endpoint_; }

 private:
  ServerConn(Endpoint endpoint, int fd) : endpoint_(std::move(endpoint)), fd_(fd) {}
  core::Status Handshake(const http::ClientTLSContext& tls, Clock::time_point deadline);
  // Waits until the socket is ready for `events` (POLLIN, POLLOUT): false once `deadline` passed.
  bool WaitFor(short events, Clock::time_point deadline) const;
  // Why a session call failed with SSL_get_error's `err` (errno as the call left it);
  // sessionMu_ held.
  std::string SessionFailure(int err);
  // After a failed write on the session (sessionMu_ held): the alert the server sent before
  // it went, when one is there to read.
  std::optional<std::string> AlertWaiting();
  core::Error Broken(std::string_view what, std::string reason) const;

  const Endpoint endpoint_;
  const int fd_;
  http::SessionPtr session_;  // null: plain TCP
  // Every call on the session: OpenSSL allows one thread at a time on it. Held only while a
  // call runs, never while waiting for the socket. After the handshake a write never reads
  // from the socket (renegotiation is off), so a reader waiting in poll misses no bytes.
  std::mutex sessionMu_;
  std::mutex writeMu_;   // one writer at a time, so that frames do not interleave
  std::string failure_;  // why the session failed first (sessionMu_)
  std::atomic<bool> shut_{false};
};

}  // namespace platform::kvstore
