// GCC 12 reports coroutine frames freed by Asio's frame allocator as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "platform/kvstore/http_runner.h"

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "platform/asio/asio.h"

namespace platform::kvstore {

using core::Context;
using core::Failf;
using core::Failure;
using core::Result;

// Lives on the heap at a fixed address, since the loop's thread keeps a pointer to io.
struct HTTPRunner::State {
  asio::io_context io{1};
  std::unique_ptr<http::Client> client;
  std::thread thread;
};

namespace {

Result<http::Request> MakeRequest(const Context& ctx, const HTTPRunner::Call& call) {
  http::BodyPtr body;
  if (call.body) body = http::NewStringBody(*call.body);
  auto req = http::NewRequest(ctx, call.method, call.url, body);
  if (!req) return Failure(req.error());
  // Set from the text's size, so the length is known before the body is sent.
  if (call.body) req->content_length = static_cast<int64_t>(call.body->size());
  for (const auto& [name, value] : call.header) req->header.Set(name, value);
  return req;
}

// Runs on the loop. The context and the call are copied into the coroutine; client and on_data are
// plain pointers, valid because the caller blocks until it is done.
asio::awaitable<Result<HTTPRunner::Answer>> Exchange(http::Client* client, Context ctx, HTTPRunner::Call call,
                                                     std::size_t limit, const HTTPRunner::OnData* on_data) {
  auto req = MakeRequest(ctx, call);
  if (!req) co_return Failure(req.error());
  auto res = co_await client->RoundTrip(*req);
  if (!res) co_return Failure(res.error());
  HTTPRunner::Answer answer{.status = res->status_code, .header = res->header};
  if (on_data == nullptr || res->status_code / 100 != 2) {
    auto text = co_await http::ReadAll(*res->body, limit);
    if (!text) co_return Failure(text.error());
    answer.body = std::move(*text);
    co_return answer;
  }
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await res->body->Read(buf);
    // The bytes are handed over before the error is looked at, so data that arrives together with
    // the end of the stream is not lost.
    if (n > 0 && !(*on_data)(std::string_view(buf.data(), n))) break;
    // A context that ended counts as a normal end, even when the read failed because of it.
    if (ctx.Done() || ec == asio::error::eof) break;
    if (ec) co_return Failf("reading the answer of {} {}: {}", call.method, call.url, ec.message());
  }
  res->body->Close();
  co_return answer;
}

}  // namespace

HTTPRunner::HTTPRunner(http::ClientOptions options) : state_(std::make_unique<State>()) {
  state_->client = std::make_unique<http::Client>(std::move(options));
  state_->thread = std::thread([io = &state_->io] {
    // Keeps run() from returning while no exchange is pending.
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
}

HTTPRunner::~HTTPRunner() {
  // The client closes its idle connections on the loop they belong to.
  asio::post(state_->io, asio::use_future([s = state_.get()] { s->client.reset(); })).get();
  // Only after the client is gone: a stopped loop would not run the posted reset, and the wait for
  // it would not end.
  state_->io.stop();
  state_->thread.join();
}

Result<HTTPRunner::Answer> HTTPRunner::Do(const Context& ctx, const Call& call, std::size_t limit) {
  return asio::co_spawn(state_->io, Exchange(state_->client.get(), ctx, call, limit, nullptr), asio::use_future).get();
}

Result<HTTPRunner::Answer> HTTPRunner::Stream(const Context& ctx, const Call& call, const OnData& on_data) {
  // The 1 MiB limit applies only to an answer that is not 2xx; a streamed body has none.
  return asio::co_spawn(state_->io, Exchange(state_->client.get(), ctx, call, 1 << 20, &on_data), asio::use_future)
      .get();
}

}  // namespace platform::kvstore
