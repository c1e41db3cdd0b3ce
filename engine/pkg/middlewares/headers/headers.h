// The headers middleware: custom request and response headers, CORS preflight answers and CORS
// response headers, and security headers with host checks and HTTPS redirects.
//
//   auto h = headers::New(ctx, next, {.AccessControlAllowOriginList = {"*"}}, "cors@file");
//   // response side, per answer (response modifier):
//   headers::NewHeader(nullptr, record).PostRequestModifyResponseHeaders(res_header, &request);
//   headers::ModifySecureResponseHeaders(record, res_header, request);
#pragma once

#include <string>
#include <utility>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::headers {

namespace dynamic = config::dynamic;

// Fails with "headers configuration not valid" when the record sets no custom, CORS or
// security header.
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, dynamic::Headers config,
                                                       std::string name);

// Custom headers and CORS, in front of `next` (which may be absent on the response side).
class Header final : public platform::http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override;

  // Applies the custom response headers and the CORS response headers to an answer. Never
  // fails. `request` is the request answered, when known.
  platform::core::Status PostRequestModifyResponseHeaders(platform::http::Header& response,
                                                          const platform::http::Request* request) const;

  // The first origin-list entry that is "*" or equals `origin`.
  std::pair<bool, std::string> isOriginAllowed(std::string_view origin) const;

 private:
  friend Header NewHeader(platform::http::HandlerPtr next, const dynamic::Headers& config);
  void modifyCustomRequestHeaders(platform::http::Request& r) const;
  bool processCorsHeaders(platform::http::ResponseWriter& w, const platform::http::Request& r) const;

  platform::http::HandlerPtr next;
  bool hasCustomHeaders = false;
  bool hasCorsHeaders = false;
  dynamic::Headers headers;
};

Header NewHeader(platform::http::HandlerPtr next, const dynamic::Headers& config);

// The response step of the security handler: sets the security headers that its request step
// decided for `request`, and for a request over TLS with SSLHost set turns an answer's
// "http://<SSLHost>" Location into https.
void ModifySecureResponseHeaders(const dynamic::Headers& config, platform::http::Header& response,
                                 const platform::http::Request& request);

}  // namespace engine::middlewares::headers
