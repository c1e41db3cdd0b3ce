// Pipelining: in front of every load-balancer service's reverse proxy. Requests other than
// PUT and POST reach the proxy through a writer that offers no close notification, so that a
// pipelined request is not cancelled by the client's next request arriving.
//
//   HandlerPtr h = pipelining::New(ctx, proxy, "pipelining");
#pragma once

#include <string>

#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/http/handler.h"

namespace engine::middlewares::pipelining {

// Never fails; logs "Creating middleware" (type "Pipelining").
platform::http::HandlerPtr New(const platform::core::Context& ctx, platform::http::HandlerPtr next, std::string name);

// Passes every operation to W and offers nothing more.
class writerWithoutCloseNotify final : public platform::http::ResponseWriter {
 public:
  explicit writerWithoutCloseNotify(platform::http::ResponseWriter& w) : W(w) {}
  platform::http::Header& Header() override { return W.Header(); }
  void WriteHeader(int code) override { W.WriteHeader(code); }
  asio::awaitable<platform::http::IoResult> Write(std::string_view data) override { return W.Write(data); }
  std::optional<platform::http::IoResult> TryWrite(std::string_view data) override { return W.TryWrite(data); }
  asio::awaitable<platform::http::ErrorCode> Flush() override { return W.Flush(); }
  platform::core::Result<platform::http::ConnPtr> Hijack() override { return W.Hijack(); }

  platform::http::ResponseWriter& W;
};

}  // namespace engine::middlewares::pipelining
