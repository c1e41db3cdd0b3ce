// ReverseProxy: a Handler that forwards the request through a RoundTripper (normally the
// Client) and writes the answer back: hop-by-hop fields removed, the client's address
// appended to X-Forwarded-For, bodies and trailers streamed, protocol upgrades (101) passed
// through as a two-way byte stream.
//
//   auto proxy = std::make_shared<ReverseProxy>(ReverseProxyOptions{
//       .director = [url](Request& r) { r.url.scheme = url.scheme; r.url.host = url.host; },
//       .transport = client});
//   co_await proxy->ServeHTTP(w, req);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/handler.h"

namespace platform::core {
struct FramesFromBlocks;
}  // namespace platform::core

namespace platform::http {

// Reusable copy buffers; safe for concurrent Get and Put.
class BufferPool {
 public:
  virtual ~BufferPool() = default;
  virtual std::vector<char> Get() = 0;
  virtual void Put(std::vector<char> buffer) = 0;
};

// Changes a server's answer in place before it is written; `outgoing` is the request that was
// sent (its context is the incoming request's). A failure goes to the error handler.
using ResponseModifier = std::function<core::Status(Response& res, const Request& outgoing)>;

struct ReverseProxyOptions {
  // Rewrites the outgoing request (a copy of the incoming one sharing its body, whose URL is
  // the incoming request's upstream when a balancer chose one): at least the URL's scheme and
  // host without an upstream. It still sees the incoming request-URI, which is cleared after
  // it ran.
  std::function<void(Request&)> director = {};
  std::shared_ptr<RoundTripper> transport = {};
  // Zero: flush when the answer is complete or the server pauses; negative: after every
  // write; positive: at least that often while the body streams.
  std::chrono::nanoseconds flush_interval{0};
  // May change the server's answer before it is written; a failure goes to error_handler.
  ResponseModifier modify_response = {};
  // Answers a failed round trip (or modify_response failure); by default 502 "Bad Gateway".
  std::function<asio::awaitable<void>(ResponseWriter&, Request&, const core::Error&)> error_handler = {};
  // Buffers of 32 KiB are made per request when unset.
  std::shared_ptr<BufferPool> buffer_pool = {};
};

class ReverseProxy final : public Handler {
 public:
  explicit ReverseProxy(ReverseProxyOptions options) : options_(std::move(options)) {}
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  // ServeHTTP's coroutine, with its frame from this thread's blocks (one a request).
  asio::awaitable<void> Serve(core::FramesFromBlocks, ResponseWriter& w, Request& r);
  asio::awaitable<void> Upgrade(ResponseWriter& w, Request& r, Response& res);
  ReverseProxyOptions options_;
};

// Removes the hop-by-hop fields (and those named by Connection) from `h`; "Te: trailers"
// stays.
void RemoveHopByHopHeaders(Header& h);

}  // namespace platform::http
