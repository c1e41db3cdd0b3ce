// FakeAPI: a small JSON API server on a loopback port for the tests of the providers whose
// orchestrators Debian does not ship (Marathon, Consul, the Rancher metadata service). Tests
// give each path a route; a route may hold its request (long polls), and a path may serve a
// stream of server-sent events. Every request is recorded.
//
//   FakeAPI api;
//   api.Set("/v2/apps", R"({"apps":[]})");
//   api.Handle("/version", [&](const FakeAPI::Recorded& r) { return FakeAPI::Answer{.Body = "\"1\""}; });
//   api.ServeEvents("/v2/events");  api.Emit("event: status_update_event\ndata: {}\n\n");
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/support_testing.h"

namespace engine::provider::testing {

class FakeAPI {
 public:
  struct Recorded {
    std::string Method;
    std::string Path;
    std::string Query;  // raw, without "?"
    platform::http::Header Header;
    // The first value of a query parameter, or empty.
    std::string Param(std::string_view name) const {
      for (const auto& [k, v] : platform::http::ParseQuery(Query)) {
        if (k == name) return v;
      }
      return {};
    }
  };
  struct Answer {
    int Status = 200;
    std::string Body{};
    std::string ContentType = "application/json";
    // Set: the route is asked again every 10 ms until it stops holding or HoldFor has passed;
    // the last answer is sent then.
    bool Hold = false;
    std::chrono::milliseconds HoldFor{0};
  };
  using Route = std::function<Answer(const Recorded&)>;

  FakeAPI()
      : server_(std::make_unique<platform::http::testing::TestServer>(platform::http::HandlerFunc(
            [this](platform::http::ResponseWriter& w, platform::http::Request& r) { return Serve(w, r); }))) {}
  ~FakeAPI() {
    stopping_ = true;
    server_.reset();
  }
  FakeAPI(const FakeAPI&) = delete;
  FakeAPI& operator=(const FakeAPI&) = delete;

  std::string URL() const { return fmt::format("http://127.0.0.1:{}", server_->Port()); }
  std::string HostPort() const { return fmt::format("127.0.0.1:{}", server_->Port()); }

  void Handle(std::string path, Route route) {
    std::lock_guard l(mu_);
    routes_[std::move(path)] = std::move(route);
  }
  // A fixed answer.
  void Set(std::string path, std::string body, int status = 200) {
    Handle(std::move(path), [body = std::move(body), status](const Recorded&) { return Answer{status, body}; });
  }
  // The next `count` requests to `path` get `status` with a JSON message.
  void FailNext(std::string path, int status, int count = 1) {
    std::lock_guard l(mu_);
    failures_[std::move(path)] = {status, count};
  }

  // `path` serves an event stream that stays open until CloseStreams or the end of the server.
  void ServeEvents(std::string path) {
    std::lock_guard l(mu_);
    streamPaths_.push_back(std::move(path));
  }
  // Bytes for every stream open now.
  void Emit(std::string text) {
    std::lock_guard l(mu_);
    emitted_.push_back(std::move(text));
  }
  void CloseStreams() { ++streamGeneration_; }
  bool WaitForStreams(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitUntil([&] { return openStreams_.load() >= n; }, timeout);
  }
  int OpenStreams() const { return openStreams_.load(); }

  std::vector<Recorded> Requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::vector<Recorded> RequestsTo(std::string_view path) const {
    std::vector<Recorded> out;
    for (auto& r : Requests()) {
      if (r.Path == path) out.push_back(r);
    }
    return out;
  }
  bool WaitForRequests(std::string_view path, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitUntil([&] { return RequestsTo(path).size() >= n; }, timeout);
  }

  static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  // Kept out of the coroutine: GCC 12 miscompiles some lambdas and braced literals in frames.
  std::optional<Answer> Decide(const Recorded& rec) {
    std::lock_guard l(mu_);
    if (auto f = failures_.find(rec.Path); f != failures_.end() && f->second.second > 0) {
      --f->second.second;
      return Answer{f->second.first, R"({"message":"injected failure"})"};
    }
    auto it = routes_.find(rec.Path);
    if (it == routes_.end()) return std::nullopt;
    Route route = it->second;
    return route(rec);
  }
  bool IsStream(const std::string& path) const {
    std::lock_guard l(mu_);
    return std::find(streamPaths_.begin(), streamPaths_.end(), path) != streamPaths_.end();
  }

  asio::awaitable<void> Serve(platform::http::ResponseWriter& w, platform::http::Request& r) {
    Recorded rec{r.method, r.url.path, r.url.raw_query, r.header};
    {
      std::lock_guard l(mu_);
      requests_.push_back(rec);
    }
    if (IsStream(rec.Path) && !HasFailure(rec.Path)) {
      co_await Events(w);
      co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto answer = Decide(rec);
    const auto until = std::chrono::steady_clock::now() + (answer ? answer->HoldFor : std::chrono::milliseconds(0));
    while (answer && answer->Hold && !stopping_ && std::chrono::steady_clock::now() < until) {
      timer.expires_after(std::chrono::milliseconds(10));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      answer = Decide(rec);
    }
    if (!answer) answer = Answer{404, R"({"message":"page not found"})"};
    w.Header().Set("Content-Type", answer->ContentType);
    w.WriteHeader(answer->Status);
    co_await w.Write(answer->Body);
  }

  bool HasFailure(const std::string& path) {
    std::lock_guard l(mu_);
    auto f = failures_.find(path);
    if (f == failures_.end() || f->second.second <= 0) return false;
    return true;
  }

  asio::awaitable<void> Events(platform::http::ResponseWriter& w) {
    const int generation = streamGeneration_;
    size_t from = 0;
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    if (auto ec = co_await w.Flush(); ec) co_return;
    {
      std::lock_guard l(mu_);
      from = emitted_.size();
    }
    ++openStreams_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stopping_ && generation == streamGeneration_) {
      std::vector<std::string> pieces;
      {
        std::lock_guard l(mu_);
        for (; from < emitted_.size(); ++from) pieces.push_back(emitted_[from]);
      }
      bool failed = false;
      for (const auto& p : pieces) failed |= bool((co_await w.Write(p)).ec);
      if (!pieces.empty() && !failed) failed = bool(co_await w.Flush());
      if (failed) break;
      timer.expires_after(std::chrono::milliseconds(10));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    --openStreams_;
  }

  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::pair<int, int>> failures_;
  std::vector<std::string> streamPaths_;
  std::vector<std::string> emitted_;
  std::vector<Recorded> requests_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> streamGeneration_{0};
  std::atomic<int> openStreams_{0};
  std::unique_ptr<platform::http::testing::TestServer> server_;
};

}  // namespace engine::provider::testing
