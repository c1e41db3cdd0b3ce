// Mirroring: the handler of a mirroring service. Every request goes to the main service,
// whose answer is the client's; once that answer is complete, copies of a share of the
// requests go to the mirrors in a background task, and their answers are thrown away.
//
//   auto m = mirror::New(mainHandler, pool, /*maxBodySize=*/-1);
//   if (auto s = m->AddMirror(shadowHandler, 10); !s) return s;   // every tenth request
//   co_await m->ServeHTTP(w, r);
//
// Requests run ServeHTTP concurrently; the counters change under their own locks. The pool
// must outlive the handler and the copies it starts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/pkg/safe/pool.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::server::service::loadbalancer::mirror {

// Receives a mirror's answer and keeps nothing.
class blackHoleResponseWriter final : public platform::http::ResponseWriter {
 public:
  // Empty on every call: what a mirror sets is dropped.
  platform::http::Header& Header() override;
  void WriteHeader(int) override {}
  platform::http::asio::awaitable<platform::http::IoResult> Write(std::string_view data) override;
  platform::http::asio::awaitable<platform::http::ErrorCode> Flush() override;
  // Fails with "connection on blackHoleResponseWriter cannot be hijacked".
  platform::core::Result<platform::http::ConnPtr> Hijack() override;

 private:
  platform::http::Header header_;
};

struct mirrorHandler {
  platform::http::HandlerPtr handler;
  int percent = 0;
  std::mutex lock;
  uint64_t count = 0;  // requests chosen for this mirror so far
};

// The incoming request with its body held in memory, so that the main service and every
// mirror read it through their own reader.
struct reusableRequest {
  platform::http::Request req;
  std::shared_ptr<const std::string> body;  // null: the request has no body
  // A copy of the request with `ctx` and a fresh reader over the body.
  platform::http::Request clone(const platform::core::Context& ctx) const;
};

// Why newReusableRequest gave no reusable request.
struct reusableRequestFailure {
  platform::core::Error err;
  bool tooLarge = false;  // the body has more than maxBodySize bytes; `read` holds the start
  std::string read;       // the bytes read so far when too large
};

// Buffers the body: whole when maxBodySize < 0, else at most maxBodySize bytes (one more
// read byte means too large).
platform::http::asio::awaitable<platform::core::expected<reusableRequest, reusableRequestFailure>> newReusableRequest(
    platform::http::Request& req, int64_t maxBodySize);

class Mirroring final : public platform::http::Handler {
 public:
  Mirroring(platform::http::HandlerPtr handler, safe::Pool& routinePool, int64_t maxBodySize);

  // Fails with "percent must be between 0 and 100" outside that range.
  platform::core::Status AddMirror(platform::http::HandlerPtr handler, int64_t percent);

  platform::http::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w,
                                                  platform::http::Request& r) override;

  // Counts the request and returns the mirrors whose share so far is below their percent,
  // counting it for each of them.
  std::vector<platform::http::HandlerPtr> getActiveMirrors();
  // The request's number: the count of requests received, this one included.
  uint64_t inc();

 private:
  platform::http::HandlerPtr handler_;
  std::vector<std::unique_ptr<mirrorHandler>> mirrorHandlers_;
  safe::Pool& routinePool_;
  int64_t maxBodySize_;
  std::mutex lock_;
  uint64_t total_ = 0;
};

std::shared_ptr<Mirroring> New(platform::http::HandlerPtr handler, safe::Pool& routinePool, int64_t maxBodySize);

}  // namespace engine::server::service::loadbalancer::mirror
