// LoopClient: the platform HTTP client run on an event loop of its own, for the API clients of
// providers whose tasks block (Marathon, the Consul catalog, the Rancher metadata service).
//
//   LoopClient c(http::ClientOptions{});
//   auto answer = c.Do(ctx, {.url = "http://127.0.0.1:8080/v2/apps"});    // whole body, any status
//   c.Stream(ctx, {.url = ".../v2/events"}, [](std::string_view bytes) { ...; return true; });
//
// Call it from any thread but its own loop; destroy it after the calls have ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/http/header.h"

namespace platform::loopclient {

struct Request {
  std::string method = "GET";
  std::string url{};
  http::Header header{};
  std::optional<std::string> body{};
  // Bounds the whole exchange, body included; zero: only the context bounds it.
  std::chrono::nanoseconds timeout{0};
};

struct Answer {
  int status = 0;
  http::Header header{};
  std::string body{};
};

class LoopClient {
 public:
  explicit LoopClient(http::ClientOptions options);
  ~LoopClient();
  LoopClient(const LoopClient&) = delete;
  LoopClient& operator=(const LoopClient&) = delete;

  // One exchange; the answer's whole body whatever its status. Transport failures (timeouts
  // included, see http::KindOf) are errors.
  core::Result<Answer> Do(const core::Context& ctx, Request req);

  // One exchange whose 2xx body is handed to `on_data` piece by piece on the calling thread as
  // it arrives (first an empty piece once the head has arrived), until the server ends it (the result then has an empty
  // body), `on_data` returns false or the context ends. Any other status gives its whole answer without a call.
  core::Result<Answer> Stream(const core::Context& ctx, Request req,
                              const std::function<bool(std::string_view)>& on_data);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::loopclient
