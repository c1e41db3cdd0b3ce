// The outgoing HTTP exchanges of the authentication middlewares (key set fetches, token
// introspection, OpenID Connect discovery and token requests): a client that connects
// directly (no proxy, whatever the environment says), dials within 30 s with TCP keep-alive
// every 30 s, finishes TLS handshakes within 10 s and keeps idle connections, and an
// exchange bounded by 5 s in all that follows up to 10 redirects.
//
//   auto client = auth::NewClient();
//   auto res = co_await auth::Fetch(ctx, *client, {.method = "GET", .url = jwks_url});
//   if (res && res->status_code == 200) parse(res->body);
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/http/header.h"

namespace ombrix::auth {

inline constexpr auto kExchangeLimit = std::chrono::seconds(5);
// Bodies read into memory stop here.
inline constexpr std::size_t kMaxFetchBody = 8 << 20;

std::shared_ptr<platform::http::Client> NewClient();

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  platform::http::Header header;
  std::string body;  // sent when not empty
};

struct FetchResponse {
  int status_code = 0;
  std::string status;  // "200 OK"
  platform::http::Header header;
  std::string body;
};

// One exchange under `ctx` and the 5 s limit, following redirects (a 303, or a 301 or 302 of a
// POST, continues as a GET without body). A request that cannot be built fails with the URL
// parser's error; transport failures keep the client's error.
asio::awaitable<platform::core::Result<FetchResponse>> Fetch(platform::core::Context ctx,
                                                             platform::http::Client& client, FetchRequest req);

}  // namespace ombrix::auth
