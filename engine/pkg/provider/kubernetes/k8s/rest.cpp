// GCC 12 reports coroutine frames freed by Asio's frame allocator as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/pkg/provider/kubernetes/k8s/rest.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "engine/pkg/provider/kubernetes/k8s/errors.h"
#include "platform/core/context_asio.h"
#include "platform/core/strings.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/json/json.h"
#include "platform/ratelimit/token_bucket.h"

namespace engine::provider::kubernetes::k8s {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

namespace {

// Sends requests to a Kubernetes API server from an event loop that runs on a single thread owned
// by the client. New checks the configuration and fills in defaults before that thread starts. Do
// places DoAsync on the loop and blocks for its result; DoAsync takes a rate limiter token, sends
// the request, reads the whole answer and turns any status outside 2xx into a status error.
// WatchAsync takes no token and hands a stream of JSON lines to a callback, one event at a time.
constexpr double kDefaultQPS = 5;
constexpr int kDefaultBurst = 10;

// The status error of a failed answer: the message of its Status object when it has one.
Error StatusErrorFrom(int code, std::string_view body) {
  // The error code overload keeps a body that is not JSON from throwing; such a body ends in the
  // general message below.
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    const auto& o = v.get_object();
    auto it = o.find("message");
    if (it != o.end() && it->value().is_string()) {
      int status_code = code;
      // An integer code in the body wins over the HTTP status: a 500 whose body says 409 is
      // reported as 409.
      if (auto c = o.find("code"); c != o.end() && c->value().is_int64()) {
        status_code = static_cast<int>(c->value().get_int64());
      }
      return NewStatusError(status_code, std::string_view(it->value().get_string()));
    }
  }
  return NewStatusError(
      code, fmt::format("the server responded with the status code {} but did not return more information", code));
}

// Fractions of a second are cut off: 1500 ms gives "1s".
std::string DurationText(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(s) + "s";
}

}  // namespace

// A limiter already set is kept. QPS 20 with Burst 0 fails, while a QPS of zero or less sets no
// limiter and leaves the choice to New.
Status ApplyRateLimiter(RESTConfig& cfg) {
  if (cfg.RateLimiter) return Ok();
  if (cfg.QPS > 0 && cfg.Burst <= 0) {
    return Failf("Burst is required to be greater than 0 when RateLimiter is not set and QPS is set to greater than 0");
  }
  if (cfg.QPS > 0) cfg.RateLimiter = std::make_shared<platform::ratelimit::TokenBucket>(cfg.QPS, cfg.Burst);
  return Ok();
}

// Every check that can fail comes before the constructor, which starts a thread.
Result<std::shared_ptr<RESTClient>> RESTClient::New(RESTConfig cfg) {
  // A bare "host:port" is an HTTPS server, as the API servers are.
  if (cfg.Host.find("://") == std::string::npos && !cfg.Host.empty()) cfg.Host = "https://" + cfg.Host;
  auto url = platform::http::ParseURL(cfg.Host);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return Failf("host must be a URL or a host:port pair: {:?}", cfg.Host);
  }
  platform::http::ClientOptions options;
  options.enable_http2 = false;
  options.response_header_timeout = std::chrono::nanoseconds(0);
  options.tls.insecure_skip_verify = cfg.TLS.Insecure;
  options.tls.server_name = cfg.TLS.ServerName;
  // Zero means that no certificate was found in the given data. Without CAData the root set is
  // left as it is.
  if (!cfg.TLS.CAData.empty() && options.tls.root_cas.AppendPEM(cfg.TLS.CAData) == 0) {
    return Failf("unable to load root certificates: unable to parse bytes as PEM block");
  }
  // Either half is enough to enter, so a certificate without its key reaches LoadKeyPair instead
  // of being silently ignored.
  if (!cfg.TLS.CertData.empty() || !cfg.TLS.KeyData.empty()) {
    auto pair = platform::http::LoadKeyPair(cfg.TLS.CertData, cfg.TLS.KeyData);
    if (!pair) return Failure(Error::Wrap("unable to load client certificate", pair.error()));
    options.tls.certificates.push_back(*pair);
  }
  if (cfg.UserAgent.empty()) cfg.UserAgent = DefaultUserAgent();
  // Each value falls back on its own: QPS 50 with Burst 0 gives 50 and 10, where ApplyRateLimiter
  // would refuse.
  if (!cfg.RateLimiter) {
    cfg.RateLimiter = std::make_shared<platform::ratelimit::TokenBucket>(cfg.QPS > 0 ? cfg.QPS : kDefaultQPS,
                                                                         cfg.Burst > 0 ? cfg.Burst : kDefaultBurst);
  }
  // The loop is already running here but has no work, so nothing can use `http_` before the next
  // line sets it.
  std::shared_ptr<RESTClient> client(new RESTClient(std::move(cfg)));
  client->http_ = std::make_unique<platform::http::Client>(std::move(options));
  return client;
}

RESTClient::RESTClient(RESTConfig cfg) : config_(std::move(cfg)), io_(std::make_unique<asio::io_context>(1)) {
  // The thread captures the loop's address and not `this`, so it stays valid when the destructor
  // moves `io_` to another owner.
  thread_ = std::thread([io = io_.get()] {
    // Without the guard, run() would return at once, as there is no work before the first request.
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
}

RESTClient::~RESTClient() {
  if (std::this_thread::get_id() == thread_.get_id()) {
    // Released by a task of the client's own loop, which cannot join itself: the loop is
    // stopped and a helper thread joins it and frees what it ran on.
    io_->stop();
    // Moving the members out leaves `thread_` empty, so its destructor does not terminate the
    // program. The join comes first because the loop may still be running this very task; the HTTP
    // client goes before the loop it uses.
    std::thread([thread = std::move(thread_), http = std::move(http_), io = std::move(io_)]() mutable {
      thread.join();
      http.reset();
      io.reset();
    }).detach();
    return;
  }
  // The HTTP client closes its idle connections on the loop they belong to.
  std::promise<void> done;
  // Capturing by reference holds because this thread waits for the promise before leaving.
  asio::post(*io_, [&] {
    http_.reset();
    done.set_value();
  });
  // The wait must precede stop(): a stopped loop would never run the posted task, and the wait
  // would not end.
  done.get_future().wait();
  io_->stop();
  thread_.join();
}

// Trailing slashes of the host are removed because request paths begin with one. A query of
// watch=true with a 30 second timeout ends the URL in "?watch=true&timeout=30s".
std::string RESTClient::URLFor(const APIRequest& req) const {
  std::string url = config_.Host;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += req.Path;
  std::string query;
  auto add = [&](std::string_view k, std::string_view v) {
    query += query.empty() ? "?" : "&";
    query += platform::http::QueryEscape(k) + "=" + platform::http::QueryEscape(v);
  };
  for (const auto& [k, v] : req.Query) add(k, v);
  if (req.Timeout.count() > 0) add("timeout", DurationText(req.Timeout));
  return url + query;
}

// Reserve claims a token at once and tells how long to wait for it. With the defaults and a full
// bucket, ten requests go immediately and the eleventh waits about 200 ms.
asio::awaitable<void> RESTClient::WaitForToken(const Context& ctx) {
  auto r = config_.RateLimiter->Reserve();
  if (r.delay.count() > 0) co_await platform::core::AsyncSleep(ctx, r.delay);
}

asio::awaitable<Result<std::string>> RESTClient::DoAsync(APIRequest req, Context ctx) {
  co_await WaitForToken(ctx);
  // The wait for a token may have been cut short by cancellation, so the context is checked before
  // anything is sent.
  if (ctx.Done()) co_return Failure(*ctx.Err());
  platform::core::CancelFunc cancel;
  // The deadline starts only now, so time spent waiting for a token does not count against it.
  if (req.Timeout.count() > 0) std::tie(ctx, cancel) = platform::core::WithTimeout(ctx, req.Timeout);
  platform::http::BodyPtr body;
  if (req.Body) body = platform::http::NewStringBody(*req.Body);
  auto http_req = platform::http::NewRequest(ctx, req.Verb, URLFor(req), body);
  if (!http_req) co_return Failure(http_req.error());
  if (req.Body) {
    http_req->content_length = static_cast<int64_t>(req.Body->size());
    http_req->header.Set("Content-Type", req.ContentType);
  }
  http_req->header.Set("Accept", "application/json, */*");
  http_req->header.Set("User-Agent", config_.UserAgent);
  if (!config_.BearerToken.empty()) http_req->header.Set("Authorization", "Bearer " + config_.BearerToken);
  auto res = co_await http_->RoundTrip(*http_req);
  if (cancel) cancel();
  if (!res) co_return Failure(Error::Wrap(fmt::format("{} {}", req.Verb, req.Path), res.error()));
  auto text = co_await platform::http::ReadAll(*res->body);
  if (!text) co_return Failure(Error::Wrap(fmt::format("{} {}", req.Verb, req.Path), text.error()));
  // Integer division keeps the class of the status: 204 gives 2, 404 gives 4. The status error is
  // returned unwrapped, unlike the transport errors above.
  if (res->status_code / 100 != 2) co_return Failure(StatusErrorFrom(res->status_code, *text));
  co_return std::move(*text);
}

Result<std::string> RESTClient::Do(APIRequest req, const Context& ctx) {
  // Blocking here would deadlock: the only thread that could run the coroutine would be waiting
  // for it.
  if (std::this_thread::get_id() == thread_.get_id()) {
    return Failf("blocking request {} {} made on the client's own loop", req.Verb, req.Path);
  }
  auto fut = asio::co_spawn(*io_, DoAsync(std::move(req), ctx), asio::use_future);
  return fut.get();
}

// The request's timeout only reaches the server as a URL parameter; on this side the stream ends
// through the context, the callback or the connection.
asio::awaitable<Status> RESTClient::WatchAsync(APIRequest req, Context ctx, EventFn fn) {
  req.Query.emplace_back("watch", "true");
  auto http_req = platform::http::NewRequest(ctx, req.Verb, URLFor(req));
  if (!http_req) co_return Failure(http_req.error());
  http_req->header.Set("Accept", "application/json, */*");
  http_req->header.Set("User-Agent", config_.UserAgent);
  if (!config_.BearerToken.empty()) http_req->header.Set("Authorization", "Bearer " + config_.BearerToken);
  auto res = co_await http_->RoundTrip(*http_req);
  if (!res) co_return Failure(Error::Wrap(fmt::format("watch {}", req.Path), res.error()));
  if (res->status_code / 100 != 2) {
    // At most 1 MiB of the error body is read; if reading fails, an empty body still yields an
    // error with the status code.
    auto text = co_await platform::http::ReadAll(*res->body, 1 << 20);
    co_return Failure(StatusErrorFrom(res->status_code, text ? *text : std::string()));
  }
  // Holds the unfinished line between reads, since an event may span several reads and one read
  // may bring several events.
  std::string pending;
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await res->body->Read(buf);
    // Appended before `ec` is looked at, because the last read can deliver bytes together with an
    // error.
    pending.append(buf.data(), n);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Blank lines are not events and would fail to parse.
      if (platform::core::TrimSpace(line).empty()) continue;
      boost::system::error_code perr;
      json::value event = json::parse(line, perr);
      if (perr) {
        res->body->Close();
        co_return Failf("watch {}: malformed event: {}", req.Path, perr.message());
      }
      // A stop asked for by the callback counts as success; the body is closed because the server
      // may still be sending.
      if (!fn(event)) {
        res->body->Close();
        co_return Ok();
      }
    }
    // The server ending the stream is normal, for example when its timeout runs out, and the
    // caller decides whether to watch again.
    if (ec == asio::error::eof) co_return Ok();
    if (ec) {
      // Cancellation shows up as a read error but is reported as Ok, so a caller must check its
      // context to tell it from a normal end.
      if (ctx.Done()) co_return Ok();
      co_return Failf("watch {}: {}", req.Path, ec.message());
    }
  }
}

}  // namespace engine::provider::kubernetes::k8s
