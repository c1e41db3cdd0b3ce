// Client: the one HTTP client of the program (reverse proxy, health checks, forward auth,
// providers, ACME, exporters). HTTP/1.1 connections are pooled per event loop and kept alive;
// HTTP/2 is used where a TLS server offers "h2" by ALPN, or with prior knowledge for the
// "h2c" scheme.
//
//   Client client(transport_options);
//   auto req = NewRequest(ctx, "GET", "https://example.internal/health");
//   Result<Response> res = co_await client.RoundTrip(*req);
//   auto body = co_await ReadAll(*res->body);
//
// RoundTrip runs on the calling coroutine's executor and uses that loop's pool, so reuse
// takes no lock. A Client may be shared by every loop and may outlive them: a loop's idle
// connections are closed on the loop when the client ends, or when the loop is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/http/body.h"
#include "platform/http/conn.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/http/tls_config.h"

namespace platform::http {

struct Response {
  int status_code = 0;
  std::string status = {};  // "200 OK"
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header = {};
  // -1 when unknown.
  int64_t content_length = -1;
  // Never null; for a 101 answer it is empty and `upgraded` holds the connection. Trailer
  // fields: body->Trailer() once the body has been read to its end.
  BodyPtr body = {};
  SharedTLSState tls = {};
  // The connection after a "101 Switching Protocols" answer, handed to the caller.
  ConnPtr upgraded = {};
};

// Transport failures carry one of these codes (Error::Code) somewhere in their cause chain,
// so callers such as the reverse proxy can tell them apart.
enum class ClientErrorKind {
  kOther = 0,    // anything else (bad request, protocol violation by the server)
  kEOF = 1001,   // the server closed the connection before answering
  kCanceled,     // the request's context was cancelled
  kTimeout,      // a dial, TLS handshake, response-header or I/O timeout
  kNetwork,      // any other network failure (refused, reset, unreachable, TLS failure)
  kRequestBody,  // the request's own body could not be read (malformed chunks, cut short)
};
ClientErrorKind KindOf(const core::Error& err) noexcept;

// An outgoing proxy for a request, or none to connect directly.
struct ProxyURL {
  std::string scheme = {};  // "http" or "https"
  std::string host = {};    // host:port
  std::string user_info = {};
};
using ProxyFunc = std::function<std::optional<ProxyURL>(const Request&)>;
// Proxies from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (and their lower-case forms), read once.
ProxyFunc ProxyFromEnvironment();

// Makes a new connection on `executor`'s loop to `addr`, the "host:port" the client would have
// dialled; a failure ends the round trip with that error.
using DialFunc =
    std::function<asio::awaitable<core::Result<ConnPtr>>(asio::any_io_executor executor, const std::string& addr)>;

// A proxy's client serves many concurrent requests per loop to the same few hosts; fewer idle
// connections than that would have most requests open (and later close) a connection.
inline constexpr std::size_t kDefaultMaxIdleConnsPerHost = 64;

struct ClientOptions {
  // Zero: no limit.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds tls_handshake_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds response_header_timeout{0};
  std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(90);
  std::chrono::nanoseconds expect_continue_timeout = std::chrono::seconds(1);
  std::chrono::nanoseconds keep_alive_period = std::chrono::seconds(30);
  // Idle connections kept per host and loop; zero: kDefaultMaxIdleConnsPerHost.
  std::size_t max_idle_conns_per_host = 0;
  // Offer "h2" by ALPN on TLS connections and use HTTP/2 when the server picks it.
  bool enable_http2 = true;
  ClientTLSConfig tls = {};
  ProxyFunc proxy = {};  // none: connect directly
  // Set: every connection is dialled to this Unix-domain socket path, whatever the URL's host
  // (which then only names the Host header), as local daemons serve their API.
  std::string unix_socket = {};
  // Set: every connection is made by this function instead (a tunnel through another process,
  // such as ssh to a remote container engine); it comes before `unix_socket` and the dial
  // timeout, which the function keeps itself if it needs one.
  DialFunc dial = {};
};

namespace internal {
class ClientState;
}

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends `req` and returns the answer once its header has arrived; the body streams.
  virtual asio::awaitable<core::Result<Response>> RoundTrip(Request& req) = 0;
};

class Client final : public RoundTripper {
 public:
  explicit Client(ClientOptions options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  asio::awaitable<core::Result<Response>> RoundTrip(Request& req) override;

  // Closes the idle connections of every loop.
  void CloseIdleConnections();
  const ClientOptions& Options() const;

 private:
  std::shared_ptr<internal::ClientState> state_;
};

}  // namespace platform::http
