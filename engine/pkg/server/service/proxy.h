// The reverse proxy of a load-balancer service: forwards a request to the server its balancer
// chose (the request's URL already holds that server) and writes the answer back, with the
// response modifier of the router's headers middlewares, the configured flush interval and
// the engine's answers to upstream failures (502, 504, 499, 500).
//
//   auto pool = service::newBufferPool();
//   auto proxy = service::buildProxy(lb.PassHostHeader, lb.ResponseForwarding, round_tripper,
//                                    pool, modifier);
//   if (!proxy) return Wrap(..., proxy.error());
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/pkg/config/dynamic/http_config.h"
#include "platform/asio/asio.h"
#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/http/handler.h"
#include "platform/http/reverse_proxy.h"

namespace engine::server::service {

// Changes an upstream answer in place before it is written (the response part of headers
// middlewares); the request is the one sent upstream. A failure answers 500.
using ResponseModifier = platform::http::ResponseModifier;

// 32,768-byte copy buffers. Get and Put take no lock: buffers are cached per thread (event
// loop), a bounded handful each, and are interchangeable between pools.
class bufferPool final : public platform::http::BufferPool {
 public:
  static constexpr std::size_t kBufferSize = 32 * 1024;
  std::vector<char> Get() override;
  void Put(std::vector<char> buffer) override;
};

std::shared_ptr<bufferPool> newBufferPool();

// The status code written for "Client Closed Request".
inline constexpr int kStatusClientClosedRequest = 499;

// Builds the proxy handler. `passHostHeader` none or true keeps the client's Host; false sends
// the server's host. The flush interval is ResponseForwarding's FlushInterval (duration text,
// a bare integer counting seconds; zero or no record: 100 ms; negative: flush after every
// write); a text that does not parse fails with "error creating flush interval: ...".
platform::core::Result<platform::http::HandlerPtr> buildProxy(
    std::optional<bool> passHostHeader, const std::optional<config::dynamic::ResponseForwarding>& responseForwarding,
    std::shared_ptr<platform::http::RoundTripper> defaultRoundTripper,
    std::shared_ptr<platform::http::BufferPool> bufferPool, ResponseModifier responseModifier);

// The director applied to every outgoing request (exposed for tests): path and query from the
// request-URI, protocol HTTP/1.1, no agent of the client's own, the Host by `passHostHeader`,
// and the WebSocket header names spelled as servers expect.
void directRequest(platform::http::Request& outReq, std::optional<bool> passHostHeader);

}  // namespace engine::server::service
