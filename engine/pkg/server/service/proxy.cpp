#include "engine/pkg/server/service/proxy.h"

#include <array>
#include <string_view>

#include "engine/pkg/log/log.h"
#include "engine/pkg/types/duration.h"
#include "platform/core/copy_into.h"
#include "platform/http/status.h"

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::server::service {
namespace http = platform::http;
namespace core = platform::core;
using namespace std::chrono_literals;

namespace {

// Enough for the requests a loop proxies at once in the common case; beyond it buffers are
// made and dropped.
constexpr std::size_t kCachedBuffersPerThread = 16;

std::vector<std::vector<char>>& ThreadBuffers() {
  thread_local std::vector<std::vector<char>> buffers;
  return buffers;
}

constexpr auto kDefaultFlushInterval = 100ms;

// Canonical spelling -> the spelling WebSocket servers expect.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kWebSocketHeaders = {{
    {"Sec-Websocket-Key", "Sec-WebSocket-Key"},
    {"Sec-Websocket-Extensions", "Sec-WebSocket-Extensions"},
    {"Sec-Websocket-Accept", "Sec-WebSocket-Accept"},
    {"Sec-Websocket-Protocol", "Sec-WebSocket-Protocol"},
    {"Sec-Websocket-Version", "Sec-WebSocket-Version"},
}};

// The path and query of the request-URI on `url`, as ParseRequestURI gives them; the URL is
// left as it is when the request-URI does not parse. An origin-form request-URI ("/path?query",
// nearly every request) is read in place, without building a whole URL.
void setRequestURIPath(http::URL& url, std::string_view uri) {
  if (!uri.starts_with('/')) {
    if (auto u = http::ParseRequestURI(uri)) {
      url.path = std::move(u->path);
      url.raw_path = std::move(u->raw_path);
      url.raw_query = std::move(u->raw_query);
      url.force_query = u->force_query;
    }
    return;
  }
  // As ParseRequestURI: no control character; no scheme or authority before a leading '/'.
  for (unsigned char c : uri) {
    if (c < 0x20 || c == 0x7f) return;
  }
  std::string_view path = uri;
  std::string_view query;
  bool has_query = false;
  if (auto q = uri.find('?'); q != std::string_view::npos) {
    path = uri.substr(0, q);
    query = uri.substr(q + 1);
    has_query = true;
  }
  // Leaves path and raw path as they were when the escaping is malformed.
  if (!url.SetEscapedPath(path)) return;
  core::CopyInto(url.raw_query, query);
  url.force_query = has_query && query.empty();
}

// True when a field's name may be one of kWebSocketHeaders: the header's ids tell, without a
// pass over its fields.
bool hasWebSocketHeaders(const http::Header& h) {
  using http::FieldBit;
  using http::FieldId;
  return h.MayHave(FieldBit(FieldId::kSecWebsocketKey) | FieldBit(FieldId::kSecWebsocketExtensions) |
                   FieldBit(FieldId::kSecWebsocketAccept) | FieldBit(FieldId::kSecWebsocketProtocol) |
                   FieldBit(FieldId::kSecWebsocketVersion));
}

struct failure {
  int code;
  std::string_view text;
};

failure statusFor(const core::Error& err) {
  switch (http::KindOf(err)) {
    case http::ClientErrorKind::kEOF:
      return {http::kStatusBadGateway, http::StatusText(http::kStatusBadGateway)};
    case http::ClientErrorKind::kCanceled:
      return {kStatusClientClosedRequest, "Client Closed Request"};
    case http::ClientErrorKind::kTimeout:
      return {http::kStatusGatewayTimeout, http::StatusText(http::kStatusGatewayTimeout)};
    case http::ClientErrorKind::kNetwork:
      return {http::kStatusBadGateway, http::StatusText(http::kStatusBadGateway)};
    case http::ClientErrorKind::kRequestBody:
      return {http::kStatusBadRequest, http::StatusText(http::kStatusBadRequest)};
    case http::ClientErrorKind::kOther:
      break;
  }
  return {http::kStatusInternalServerError, http::StatusText(http::kStatusInternalServerError)};
}

asio::awaitable<void> errorHandler(http::ResponseWriter& w, http::Request& r, const core::Error& err) {
  auto [code, text] = statusFor(err);
  auto logger = log::FromContext(r.Ctx());
  logger.Debugf("'{} {}' caused by: {}", code, text, err.What());
  w.WriteHeader(code);
  auto written = co_await w.Write(text);
  if (written.ec) logger.WithField("error", written.ec.message()).Debug("Error while writing status code");
}

}  // namespace

std::vector<char> bufferPool::Get() {
  auto& cached = ThreadBuffers();
  if (cached.empty()) return std::vector<char>(kBufferSize);
  std::vector<char> b = std::move(cached.back());
  cached.pop_back();
  return b;
}

void bufferPool::Put(std::vector<char> buffer) {
  if (buffer.size() != kBufferSize) return;
  auto& cached = ThreadBuffers();
  if (cached.size() < kCachedBuffersPerThread) cached.push_back(std::move(buffer));
}

std::shared_ptr<bufferPool> newBufferPool() { return std::make_shared<bufferPool>(); }

void directRequest(http::Request& outReq, std::optional<bool> passHostHeader) {
  if (!outReq.request_uri.empty()) setRequestURIPath(outReq.url, outReq.request_uri);
  outReq.request_uri.clear();
  // Most requests come as HTTP/1.1 (and the reverse proxy set it): no assignment then.
  if (std::string_view(outReq.proto) != "HTTP/1.1") outReq.proto = "HTTP/1.1";
  outReq.proto_major = 1;
  outReq.proto_minor = 1;

  // An empty agent makes the client send none of its own.
  if (!outReq.header.Has(http::FieldId::kUserAgent)) outReq.header.Add(http::FieldId::kUserAgent, "");

  if (passHostHeader.has_value() && !*passHostHeader) outReq.host = outReq.url.host;

  if (!hasWebSocketHeaders(outReq.header)) return;
  for (auto [canonical, spelled] : kWebSocketHeaders) {
    if (!outReq.header.Has(canonical)) continue;
    std::vector<std::string> values;
    for (auto v : outReq.header.Values(canonical)) values.emplace_back(v);
    outReq.header.Del(canonical);
    for (const auto& v : values) outReq.header.AddRaw(spelled, v);
  }
}

core::Result<http::HandlerPtr> buildProxy(std::optional<bool> passHostHeader,
                                          const std::optional<config::dynamic::ResponseForwarding>& responseForwarding,
                                          std::shared_ptr<http::RoundTripper> defaultRoundTripper,
                                          std::shared_ptr<http::BufferPool> bufferPool,
                                          ResponseModifier responseModifier) {
  std::chrono::nanoseconds flushInterval = kDefaultFlushInterval;
  if (responseForwarding) {
    types::Duration d;
    if (auto st = d.Set(responseForwarding->FlushInterval); !st) {
      return core::Failure(core::Error::Wrap("error creating flush interval", st.error()));
    }
    if (d.Nanoseconds() != 0) flushInterval = d.Std();
  }
  return std::make_shared<http::ReverseProxy>(http::ReverseProxyOptions{
      .director = [passHostHeader](http::Request& outReq) { directRequest(outReq, passHostHeader); },
      .transport = std::move(defaultRoundTripper),
      .flush_interval = flushInterval,
      .modify_response = std::move(responseModifier),
      .error_handler = errorHandler,
      .buffer_pool = std::move(bufferPool),
  });
}

}  // namespace engine::server::service
