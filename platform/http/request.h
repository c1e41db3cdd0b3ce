// Request: one HTTP request, as a server received it or as a client will send it.
//
//   co_await handler.ServeHTTP(w, req);
//   req.method;                 // "GET"
//   req.url.EscapedPath();      // the path as received
//   req.host;                   // from the request line or the Host header; not in req.header
//   req.Ctx().Done();           // true once the client went away
//
// A Request is a value: copying it (Clone) copies the header and URL and shares the body, as
// a proxy's outgoing request shares the incoming body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/body.h"
#include "platform/http/header.h"
#include "platform/http/tls_state.h"
#include "platform/http/url.h"

namespace platform::http {

inline constexpr std::string_view kMethodGet = "GET";
inline constexpr std::string_view kMethodHead = "HEAD";
inline constexpr std::string_view kMethodPost = "POST";
inline constexpr std::string_view kMethodPut = "PUT";
inline constexpr std::string_view kMethodPatch = "PATCH";
inline constexpr std::string_view kMethodDelete = "DELETE";
inline constexpr std::string_view kMethodConnect = "CONNECT";
inline constexpr std::string_view kMethodOptions = "OPTIONS";
inline constexpr std::string_view kMethodTrace = "TRACE";

// Every member of a Request but its URL. Request copies it as a whole, so that the copy that
// takes another URL (Request::CloneTo) and the plain copy copy the same members by the one list
// the compiler keeps: a member added here is copied by both. Request itself holds only the URL
// (checked below Request).
class RequestFields {
 public:
  std::string method = "GET";
  // Server side: the request target exactly as received; client side: must stay empty.
  std::string request_uri;
  std::string proto = "HTTP/1.1";  // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0"
  int proto_major = 1;
  int proto_minor = 1;
  // The header fields except Host (HTTP/2: except the pseudo-headers).
  Header header;
  // Server side: the Host header or the :authority; client side: overrides url.host when set.
  std::string host;
  // -1 when unknown (chunked, or a body that ends with the stream); 0 with no body.
  int64_t content_length = 0;
  // Server side: "chunked" when the body was chunked; client side: ignored.
  std::vector<std::string> transfer_encoding;
  // Server side: the client asked to close after this request; client side: ask for it.
  bool close = false;
  // Never null on a server request (NoBody() when there is none); null on a client request
  // means no body.
  BodyPtr body;
  // Server side: the trailer fields, filled in once the body has been read to its end (also
  // available as body->Trailer(), which copies of the request share). Client side: sent
  // after a chunked body, together with body->Trailer().
  Header trailer;
  // "ip:port" of the client (the PROXY-protocol source when one was trusted).
  std::string remote_addr;
  // Set when the request came over TLS (shared with the connection's other requests).
  SharedTLSState tls;
  // Server side, while a balancer hands the request on: the server it chose, to which the
  // reverse proxy sends the request (the outgoing URL is the server's, with the request's path
  // and query); null otherwise, and always on a client request. The balancer's own copy, valid
  // while the call it handed the request to lasts: the dispatch scope gives the one before
  // back when that call ends. The request's own URL stays as it is.
  const URL* upstream = nullptr;

 private:
  friend class Request;
  RequestFields() = default;

  // What Request::Hold keeps; a copy starts empty.
  struct Held {
    Held() = default;
    Held(const Held&) noexcept {}
    Held& operator=(const Held&) noexcept { return *this; }
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) noexcept = default;
    std::shared_ptr<const void> value;
  };

  core::Context ctx_;
  Held held_;
};

class Request : public RequestFields {
 public:
  Request() = default;
  Request(const Request&) = default;
  Request(Request&&) noexcept = default;
  Request& operator=(const Request&) = default;
  Request& operator=(Request&&) noexcept = default;
  // Out of line, the fields' and the URL's destructors in it: one call where a request ends.
  ~Request();

  // Server side: parsed from the request target (origin form gives no scheme or host).
  // Client side: the URL to send to (scheme and host choose the connection).
  URL url;

  // The request's context: cancelled when the client goes away, the connection is closed or
  // the server shuts down hard.
  const core::Context& Ctx() const noexcept { return ctx_; }
  void SetContext(core::Context ctx) { ctx_ = std::move(ctx); }
  // A copy with another context (the body shared).
  Request WithContext(core::Context ctx) const;
  // A copy with the same context (the body shared).
  Request Clone() const { return *this; }
  // The same with `to` as its URL: a proxy's request to a server, made without a copy of this
  // request's URL on the way.
  Request CloneTo(const URL& to) const { return Request(*this, to); }

  // Keeps `held` alive as long as this request: the handler tree that a handler choosing among
  // trees (an entry point's current one) hands the request to, so that it need not wait in a
  // coroutine frame of its own to keep the tree. Copies of the request do not hold it.
  void Hold(std::shared_ptr<const void> held) noexcept { held_.value = std::move(held); }

  // The host to send or to route by: `host` when set, else url.host.
  std::string_view EffectiveHost() const noexcept { return host.empty() ? url.host : host; }
  // The value of the named cookie, or none.
  std::optional<std::string> Cookie(std::string_view name) const;
  // True for "HTTP/1.1" and later at least `major.minor`.
  bool ProtoAtLeast(int major, int minor) const noexcept {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }

 private:
  // The fields copied as the copy constructor copies them, the URL `to`.
  Request(const Request& from, const URL& to);
};

// A member of Request's own would be left out of CloneTo's copy: members go in RequestFields.
static_assert(sizeof(Request) == sizeof(RequestFields) + sizeof(URL),
              "Request holds only its URL: put the new member in RequestFields, which both copies copy");

// Makes a client request; fails when `url` does not parse.
core::Result<Request> NewRequest(core::Context ctx, std::string_view method, std::string_view url,
                                 BodyPtr body = nullptr);

}  // namespace platform::http
