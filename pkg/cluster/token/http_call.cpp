// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "pkg/cluster/token/http_call.h"

#include <cstring>
#include <fstream>

#include "platform/asio/asio.h"
#include "platform/http/client.h"

namespace ombrix::cluster::token::internal {
namespace {

using platform::core::Failure;
using platform::core::Result;

// Parameters are references kept in the coroutine frame, so the client, context and call must
// outlive the exchange; Do ensures this by blocking until the loop has run out.
asio::awaitable<Result<HttpAnswer>> Exchange(platform::http::Client& client, const platform::core::Context& ctx,
                                             const HttpCall& call) {
  auto body = call.body.empty() ? platform::http::NoBody() : platform::http::NewStringBody(call.body);
  auto req = platform::http::NewRequest(ctx, call.method, call.url, body);
  if (!req) co_return Failure(req.error());
  req->content_length = int64_t(call.body.size());
  // One exchange per loop: nothing is kept alive, so the loop ends with the exchange.
  req->header.Set("Connection", "close");
  req->header.Set("Accept", "application/json");
  if (!call.body.empty()) req->header.Set("Content-Type", "application/json");
  // The caller's headers are set last, so one that names Accept or Content-Type is applied over
  // the default above.
  for (const auto& [k, v] : call.headers) req->header.Set(k, v);
  auto resp = co_await client.RoundTrip(*req);
  if (!resp) co_return Failure(resp.error());
  // The reading limit is 16 << 20 = 16777216 bytes, or 16 MiB.
  auto text = co_await platform::http::ReadAll(*resp->body, 16 << 20);
  if (!text) co_return Failure(text.error());
  co_return HttpAnswer{resp->status_code, std::move(*text)};
}

// Stores the result through a reference because the coroutine is spawned detached, with nobody to
// receive a return value.
asio::awaitable<void> Run(platform::http::Client& client, const platform::core::Context& ctx, const HttpCall& call,
                          Result<HttpAnswer>& out) {
  out = co_await Exchange(client, ctx, call);
  client.CloseIdleConnections();
}

}  // namespace

Result<std::string> ReadWhole(const std::string& path) {
  // Binary mode keeps the bytes exactly as stored.
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::core::Failf("open {}: {}", path, std::strerror(errno));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Result<HttpAnswer> Do(const platform::core::Context& ctx, const platform::http::ClientTLSConfig& tls,
                      const HttpCall& call) {
  asio::io_context loop(1);
  // This placeholder is what the caller gets should the coroutine end without storing a result.
  Result<HttpAnswer> out = platform::core::Failf("{} {}: not sent", call.method, call.url);
  // Declared after the loop, so it is destroyed before it.
  platform::http::Client client({.tls = tls, .proxy = {}});
  asio::co_spawn(loop, Run(client, ctx, call, out), asio::detached);
  // Blocks the calling thread until the coroutine is done and no work is left, after which out can
  // be read without synchronization.
  loop.run();
  return out;
}

}  // namespace ombrix::cluster::token::internal
