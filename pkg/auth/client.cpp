// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "pkg/auth/client.h"

#include "engine/pkg/middlewares/auth/auth.h"
#include "platform/http/body.h"

namespace ombrix::auth {

namespace http = platform::http;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;

std::shared_ptr<http::Client> NewClient() {
  http::ClientOptions options;
  options.dial_timeout = std::chrono::seconds(30);
  options.keep_alive_period = std::chrono::seconds(30);
  options.tls_handshake_timeout = std::chrono::seconds(10);
  options.idle_conn_timeout = std::chrono::nanoseconds(0);
  options.proxy = {};
  return std::make_shared<http::Client>(std::move(options));
}

asio::awaitable<Result<FetchResponse>> Fetch(platform::core::Context ctx, http::Client& client, FetchRequest req) {
  // One timeout is created before the loop, so redirects and reading the body share the same limit
  // instead of each hop starting a new one.
  auto [call_ctx, cancel] = platform::core::WithTimeout(ctx, kExchangeLimit);
  // Cancels the call context on every way out of the coroutine, including the early error returns.
  struct cancelOnExit {
    platform::core::CancelFunc& f;
    ~cancelOnExit() { f(); }
  } on_exit{cancel};

  std::string method = req.method;
  std::string url = req.url;
  std::string body = req.body;
  for (int redirects = 0;; ++redirects) {
    // Each hop gets a new body object, because sending a request consumes the previous one.
    http::BodyPtr request_body = body.empty() ? nullptr : http::NewStringBody(body);
    auto made = http::NewRequest(call_ctx, method, url, request_body);
    if (!made) co_return Failure(made.error());
    http::Request& out = *made;
    if (!body.empty()) out.content_length = static_cast<int64_t>(body.size());
    for (const auto& f : req.header) out.header.Add(f.name, f.value);

    auto res = co_await client.RoundTrip(out);
    if (!res) co_return Failure(res.error());
    int code = res->status_code;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    auto location = res->header.Get("Location");
    // A redirect status without a Location falls through and is returned to the caller as an
    // ordinary response.
    if (redirect && !location.empty()) {
      res->body->Close();
      // The counter starts at 0, so ten redirects are followed and the eleventh redirect response
      // fails.
      if (redirects >= 10) co_return Failf("stopped after 10 redirects");
      auto ref = http::ParseURL(location);
      if (!ref) co_return Failure(ref.error());
      // Location may be relative, so it is resolved against the URL just requested, not the first
      // one.
      url = engine::middlewares::auth::ResolveReference(out.url, *ref).String();
      // A 307 or 308 repeats the method and body, and so does a 301 or 302 of a PUT. Content-Type
      // goes together with the body it described.
      if (code == 303 || ((code == 301 || code == 302) && method == "POST")) {
        method = "GET";
        body.clear();
        req.header.Del("Content-Type");
      }
      continue;
    }
    auto data = co_await http::ReadAll(*res->body, kMaxFetchBody);
    res->body->Close();
    if (!data) co_return Failure(data.error());
    co_return FetchResponse{code, res->status, std::move(res->header), std::move(*data)};
  }
}

}  // namespace ombrix::auth
