// HTTPRunner: blocking HTTP exchanges for the stores spoken to over HTTP (etcd's JSON gateway,
// Consul's KV API). The platform client runs on an event loop of its own; the calls block the
// calling thread, which must not be that loop's.
//
//   HTTPRunner runner({.dial_timeout = 3s});
//   auto answer = runner.Do(ctx, {.method = "POST", .url = base + "/v3/kv/range", .body = json});
//   runner.Stream(ctx, {...}, [](std::string_view piece) { feed(piece); return true; });
//
// Destroy it after its calls have returned: the destructor closes the client on its loop,
// then stops and joins the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/client.h"

namespace platform::kvstore {

class HTTPRunner {
 public:
  struct Call {
    std::string method = "GET";
    std::string url{};
    std::optional<std::string> body{};
    std::vector<std::pair<std::string, std::string>> header{};
  };
  struct Answer {
    int status = 0;
    http::Header header{};
    std::string body{};  // for Stream: only that of an answer that is not 2xx
  };
  // Called on the loop's thread with each piece of a streamed body; false stops the stream.
  using OnData = std::function<bool(std::string_view)>;

  explicit HTTPRunner(http::ClientOptions options);
  ~HTTPRunner();
  HTTPRunner(const HTTPRunner&) = delete;
  HTTPRunner& operator=(const HTTPRunner&) = delete;

  // The whole answer (any status); fails when the exchange does, or the body exceeds `limit`.
  core::Result<Answer> Do(const core::Context& ctx, const Call& call, std::size_t limit = 16 << 20);
  // A 2xx answer's body goes to `on_data` piece by piece until it ends (Ok), `on_data` says stop
  // or `ctx` ends (Ok), or the read fails; any other answer is returned whole, unstreamed.
  core::Result<Answer> Stream(const core::Context& ctx, const Call& call, const OnData& on_data);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform::kvstore
