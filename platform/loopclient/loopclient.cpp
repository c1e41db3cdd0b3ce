// GCC 12 reports coroutine frames freed by Asio's frame allocator as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "platform/loopclient/loopclient.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/asio/asio.h"
#include "platform/http/body.h"
#include "platform/http/request.h"

namespace platform::loopclient {

using core::Context;
using core::Error;
using core::Failf;
using core::Failure;
using core::Result;

// The event loop, its single thread and the HTTP client that runs on it. Callers on other threads
// post coroutines to io and block until these finish.
struct LoopClient::State {
  asio::io_context io{1};
  std::unique_ptr<http::Client> http;
  std::thread thread;

  ~State() {
    // The HTTP client closes its idle connections on the loop they belong to.
    std::promise<void> done;
    asio::post(io, [&] {
      http.reset();
      done.set_value();
    });
    done.get_future().wait();
    // The work guard keeps run() from returning by itself, so join would wait forever without this
    // stop. It comes after the wait above, because a stopped loop would no longer run the posted
    // reset.
    io.stop();
    thread.join();
  }
  // Do and Stream refuse calls for which this is true: they would block the only thread able to
  // complete them.
  bool OnLoop() const { return std::this_thread::get_id() == thread.get_id(); }
};

namespace {

// 64 MiB, the limit passed for bodies read whole; the pieces of a streamed 2xx answer are not
// counted against it.
constexpr size_t kMaxBody = 64 << 20;

// The exchange's context: the caller's, bounded by the request's timeout when it has one.
struct Bounded {
  Context ctx;
  core::CancelFunc cancel;
  std::chrono::steady_clock::time_point deadline;
  bool bounded = false;
};
Bounded bound(const Context& parent, std::chrono::nanoseconds timeout) {
  // A zero or negative timeout sets no limit of its own, but the parent can still cancel the
  // exchange.
  if (timeout <= std::chrono::nanoseconds::zero()) {
    auto [ctx, cancel] = core::WithCancel(parent);
    return {ctx, cancel, {}, false};
  }
  auto [ctx, cancel] = core::WithTimeout(parent, timeout);
  return {ctx, cancel, std::chrono::steady_clock::now() + timeout, true};
}

// An exchange cut short by the request's own timeout reports itself as a timeout.
Error timeoutOr(const Bounded& b, const Context& parent, Error err) {
  // A parent that is done keeps its own error, and so does a failure before the deadline: with a
  // 3s timeout, a connection refused after 1s is still reported as refused.
  if (b.bounded && !parent.Done() && std::chrono::steady_clock::now() >= b.deadline) {
    return Error("net/http: request canceled (Client.Timeout exceeded while awaiting headers)")
        .WithCode(int(http::ClientErrorKind::kTimeout));
  }
  return err;
}

Result<http::Request> makeRequest(const Context& ctx, const Request& r) {
  http::BodyPtr body;
  if (r.body) body = http::NewStringBody(*r.body);
  auto req = http::NewRequest(ctx, r.method, r.url, body);
  if (!req) return Failure(req.error());
  for (const auto& f : r.header) req->header.Add(f.name, f.value);
  if (r.body) req->content_length = static_cast<int64_t>(r.body->size());
  return req;
}

// The context and request are taken by value so that they live in the coroutine frame across
// suspensions; the client is only borrowed and must outlast the exchange.
asio::awaitable<Result<Answer>> exchange(http::Client* client, Context ctx, Request r) {
  auto req = makeRequest(ctx, r);
  if (!req) co_return Failure(req.error());
  auto res = co_await client->RoundTrip(*req);
  if (!res) co_return Failure(res.error());
  auto text = co_await http::ReadAll(*res->body, kMaxBody);
  if (!text) co_return Failure(text.error());
  co_return Answer{res->status_code, std::move(res->header), std::move(*text)};
}

// Body pieces read on the loop and handed to the calling thread.
struct Pieces {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  std::optional<Result<Answer>> end;
  void Push(std::string s) {
    std::lock_guard l(mu);
    queue.push_back(std::move(s));
    cv.notify_one();
  }
  void Finish(Result<Answer> r) {
    std::lock_guard l(mu);
    if (!end) end = std::move(r);
    cv.notify_one();
  }
};

asio::awaitable<void> streamOnLoop(http::Client* client, Context ctx, Request r, std::shared_ptr<Pieces> q) {
  auto req = makeRequest(ctx, r);
  if (!req) co_return q->Finish(Failure(req.error()));
  auto res = co_await client->RoundTrip(*req);
  if (!res) co_return q->Finish(Failure(res.error()));
  // Integer division groups the codes: 204 gives 2 and is streamed, 404 gives 4. Such other
  // answers are read whole and returned in the Answer, without any call to on_data.
  if (res->status_code / 100 != 2) {
    auto text = co_await http::ReadAll(*res->body, kMaxBody);
    if (!text) co_return q->Finish(Failure(text.error()));
    co_return q->Finish(Answer{res->status_code, std::move(res->header), std::move(*text)});
  }
  const int status = res->status_code;
  // The caller's on_data gets this as an empty view before any body bytes, and may already end the
  // stream there by returning false.
  q->Push(std::string());  // the head has arrived
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await res->body->Read(buf);
    // Bytes are queued before the error code is looked at, so data that comes together with the
    // end of the body is kept.
    if (n > 0) q->Push(std::string(buf.data(), n));
    if (ctx.Done()) {
      res->body->Close();
      co_return q->Finish(Failure(Error(std::string(core::kContextCanceled))));
    }
    if (ec == asio::error::eof) co_return q->Finish(Answer{status, std::move(res->header), {}});
    if (ec) {
      res->body->Close();
      co_return q->Finish(Failf("reading the answer of {}: {}", r.url, ec.message()));
    }
  }
}

}  // namespace

LoopClient::LoopClient(http::ClientOptions options) : state_(std::make_shared<State>()) {
  state_->http = std::make_unique<http::Client>(std::move(options));
  state_->thread = std::thread([io = &state_->io] {
    // Without the guard run() would return as soon as the loop had no work, and later requests
    // would never be served.
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
}

LoopClient::~LoopClient() = default;

Result<Answer> LoopClient::Do(const Context& parent, Request req) {
  if (state_->OnLoop()) return Failf("blocking call {} {} made on the client's own loop", req.method, req.url);
  auto b = bound(parent, req.timeout);
  auto fut = asio::co_spawn(state_->io, exchange(state_->http.get(), b.ctx, std::move(req)), asio::use_future);
  auto result = fut.get();
  b.cancel();
  if (!result) return Failure(timeoutOr(b, parent, result.error()));
  return result;
}

Result<Answer> LoopClient::Stream(const Context& parent, Request req,
                                  const std::function<bool(std::string_view)>& on_data) {
  if (state_->OnLoop()) return Failf("blocking stream {} {} made on the client's own loop", req.method, req.url);
  auto b = bound(parent, req.timeout);
  auto q = std::make_shared<Pieces>();
  // Taking the mutex keeps the wake-up from falling between the waiter's test of its condition and
  // its going to sleep, where it would be lost.
  auto reg = b.ctx.OnCancel([q] {
    std::lock_guard l(q->mu);
    q->cv.notify_one();
  });
  auto done = asio::co_spawn(state_->io, streamOnLoop(state_->http.get(), b.ctx, std::move(req), q), asio::use_future);
  std::optional<Result<Answer>> result;
  for (;;) {
    std::unique_lock lock(q->mu);
    q->cv.wait(lock, [&] { return !q->queue.empty() || q->end || b.ctx.Done(); });
    // Queued pieces come before the end and before cancellation, so all that was pushed ahead of
    // Finish reaches on_data first. The lock is released for the callback, letting the loop queue
    // more meanwhile.
    if (!q->queue.empty()) {
      std::string piece = std::move(q->queue.front());
      q->queue.pop_front();
      lock.unlock();
      if (!on_data(piece)) {
        // Stopping by choice counts as success: the status is a fixed 200 and the header is empty,
        // whatever the server sent.
        result = Answer{200, {}, {}};
        break;
      }
      continue;
    }
    if (q->end) {
      result = std::move(*q->end);
      break;
    }
    if (b.ctx.Done()) break;
  }
  // Cancelling first tells a coroutine that may still be reading to stop; waiting for it then
  // keeps the exchange from outliving this call.
  b.cancel();
  done.wait();
  // Only the break on a done context leaves the result empty. If the request's own timeout was the
  // cause, timeoutOr below turns this into the timeout error.
  if (!result) result = Failure(Error(std::string(core::kContextCanceled)));
  if (!*result) return Failure(timeoutOr(b, parent, result->error()));
  return std::move(*result);
}

}  // namespace platform::loopclient
