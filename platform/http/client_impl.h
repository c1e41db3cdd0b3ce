// Internals of the client shared by its HTTP/1.1 and HTTP/2 halves; only this package
// includes it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/asio/asio.h"
#include "platform/http/client.h"

namespace platform::http::internal {

// A client failure of `kind`. Cold: the paths to it leave the round trip's hot code.
[[gnu::cold]] core::Error ClientError(ClientErrorKind kind, std::string text);

// A multiplexed HTTP/2 connection to one server, used from its event loop only.
class H2ClientConn {
 public:
  virtual ~H2ClientConn() = default;
  // False once the connection is closing or cannot open more streams.
  virtual bool Usable() const = 0;
  virtual asio::awaitable<core::Result<Response>> RoundTrip(Request& req) = 0;
  virtual void Close() = 0;
};

// Makes `out` "host:port" of `u`'s host (whose name without the port is `host`, u.Hostname())
// with `scheme`'s default port filled in, IPv6 names in brackets, in its own room: where a
// round trip dials, and its pool key's.
void CanonicalAddr(std::string& out, const URL& u, std::string_view host, std::string_view scheme);

// Starts the session over `conn` (the preface is sent at once).
std::shared_ptr<H2ClientConn> StartH2ClientConn(ConnPtr conn, const ClientOptions& options);

}  // namespace platform::http::internal
