/*
 * Maps the store calls onto single JSON POSTs, with keys and values in base64. Each ordinary call
 * goes through Call, which walks the endpoints, gets a token from Token and sorts the outcome into
 * answer, retry, next endpoint or error. WatchTree runs RunWatch through ThreadWatch instead; it
 * reads a long-lived stream line by line and reports only that something changed, not what. Both
 * paths share the endpoint order and one cached token; ForgetToken empties that cache when etcd
 * refuses it, so the next Token call authenticates again.
 */
#include "platform/kvstore/etcdv3/etcdv3.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "platform/core/deferred.h"
#include "platform/core/encoding.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/kvstore/changes.h"
#include "platform/kvstore/http_endpoints.h"
#include "platform/loopclient/loopclient.h"

namespace platform::kvstore::etcdv3 {

using core::Context;
using core::Error;
using core::Failf;
using core::Failure;
using core::Ok;
using core::Result;
using core::Status;

namespace {

// An ordinary call that has not been answered in this time has failed; watches are not bound.
constexpr auto kAnswerTimeout = std::chrono::seconds(30);

// The first key after every key that begins with `prefix`: the range end of a prefix.
std::string PrefixEnd(std::string prefix) {
  // Raises the last byte that can be raised and drops the 0xff bytes behind it: "app/" gives
  // "app0", since '0' follows '/', and "a\xff" gives "b".
  while (!prefix.empty()) {
    // Read as unsigned, because with a signed char a byte of 0xff would be -1 and pass the
    // comparison below.
    auto& last = reinterpret_cast<unsigned char&>(prefix.back());
    if (last < 0xff) {
      ++last;
      return prefix;
    }
    prefix.pop_back();
  }
  // Reached for an empty prefix or one made of 0xff bytes alone, which has no upper bound; etcd
  // reads a range end of one zero byte as no end.
  return std::string(1, '\0');  // every key
}

// A field that is absent and one that is not a string both give "", so callers need a single test
// for either.
std::string Str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// etcd's error answers: {"error": ..., "message": ..., "code": N}.
std::string ErrorMessage(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    if (auto m = Str(v.as_object(), "message"); !m.empty()) return m;
    if (auto m = Str(v.as_object(), "error"); !m.empty()) return m;
  }
  // A body that is not JSON, such as a proxy's plain text, or that has neither field is shown as
  // it came, without the blanks around it.
  return std::string(core::TrimSpace(body));
}

// Either sign is enough: the status alone, or the text when the refusal comes under another
// status.
bool IsTokenRefused(int status, const std::string& message) {
  return status == 401 || message.find("invalid auth token") != std::string::npos;
}

class EtcdStore final : public Store {
 public:
  EtcdStore(HTTPEndpoints endpoints, const Config& config, std::shared_ptr<loopclient::LoopClient> runner)
      : endpoints_(std::move(endpoints)), config_(config), runner_(std::move(runner)) {}

  // Asks for the number of matching keys only, so the value is not transferred.
  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    json::object req{{"key", core::Base64Encode(NormalizeKey(key))}, {"count_only", true}};
    auto answer = Call(ctx, "/v3/kv/range", req);
    if (!answer) return Failure(answer.error());
    // The gateway writes 64-bit numbers as JSON strings and leaves out zero ones, so a missing key
    // shows as an empty count rather than "0".
    const std::string count = Str(*answer, "count");
    return !count.empty() && count != "0";
  }

  Result<std::vector<KVPair>> List(const Context& ctx, const std::string& prefix) override {
    // The slash limits the range to keys below the prefix: for "app" it runs from "app/" up to but
    // not including "app0", which leaves out "app" itself and "apple".
    const std::string from = NormalizeKey(prefix) + "/";
    json::object req{{"key", core::Base64Encode(from)}, {"range_end", core::Base64Encode(PrefixEnd(from))}};
    auto answer = Call(ctx, "/v3/kv/range", req);
    if (!answer) return Failure(answer.error());
    std::vector<KVPair> pairs;
    auto* kvs = answer->if_contains("kvs");
    // An empty range comes back without "kvs"; that is an empty listing, not a failure.
    if (!kvs || !kvs->is_array()) return pairs;
    for (const auto& item : kvs->get_array()) {
      if (!item.is_object()) continue;
      auto k = core::Base64Decode(Str(item.get_object(), "key"));
      auto v = core::Base64Decode(Str(item.get_object(), "value"));
      // One pair that cannot be decoded fails the whole listing, so a caller does not mistake a
      // partial tree for the full one.
      if (!k || !v) return Failf("etcd: malformed key or value in the listing of {:?}", prefix);
      pairs.push_back({std::move(*k), std::move(*v)});
    }
    return pairs;
  }

  Status Put(const Context& ctx, const std::string& key, const std::string& value) override {
    json::object req{{"key", core::Base64Encode(NormalizeKey(key))}, {"value", core::Base64Encode(value)}};
    auto answer = Call(ctx, "/v3/kv/put", req);
    if (!answer) return Failure(answer.error());
    return Ok();
  }

  Status Delete(const Context& ctx, const std::string& key) override {
    // Without a range end the request names exactly one key. The number of deleted keys is not
    // looked at, so deleting an absent key succeeds too.
    json::object req{{"key", core::Base64Encode(NormalizeKey(key))}};
    auto answer = Call(ctx, "/v3/kv/deleterange", req);
    if (!answer) return Failure(answer.error());
    return Ok();
  }

  Result<std::unique_ptr<Watch>> WatchTree(const Context& ctx, const std::string& prefix) override {
    const std::string from = NormalizeKey(prefix) + "/";
    json::object create{{"key", core::Base64Encode(from)}, {"range_end", core::Base64Encode(PrefixEnd(from))}};
    const std::string body = json::serialize(json::object{{"create_request", std::move(create)}});
    // The lambda keeps a plain pointer to the store, so the store must outlive the watch. The body
    // is copied in, because the locals here are gone once WatchTree returns.
    return ThreadWatch::Start(ctx, [this, body](const Context& c, ChangeQueue& queue, const ThreadWatch::Ready& ready) {
      RunWatch(c, body, queue, ready);
    });
  }

 private:
  // The JSON answer of a 2xx exchange; an endpoint that cannot be reached hands the call to
  // the next one, a refused token is fetched again once.
  Result<json::object> Call(const Context& parent, std::string_view path, const json::object& request) {
    // One budget of 30 seconds covers the whole call: all endpoints, both attempts and any
    // authentication in between.
    auto [ctx, cancel] = core::WithTimeout(parent, kAnswerTimeout);
    core::Deferred cancel_on_exit(cancel);
    const std::string body = json::serialize(request);
    std::optional<Error> last;
    for (std::size_t at : endpoints_.Order()) {
      // The second attempt is reached only through the continue below, after a refused token; each
      // other outcome returns or leaves this loop.
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto token = Token(ctx, at);
        // A failed authentication moves on to the next endpoint, even when the server did answer
        // and said no.
        if (!token) {
          last = token.error();
          break;
        }
        loopclient::Request call{.method = "POST", .url = endpoints_.Base(at) + std::string(path), .body = body};
        call.header.Set("Content-Type", "application/json");
        if (!token->empty()) call.header.Set("Authorization", *token);
        auto answer = runner_->Do(ctx, call);
        if (!answer) {
          last = Error::Wrap(fmt::format("etcd: POST {}", call.url), answer.error());
          break;  // unreachable: the next endpoint
        }
        // Any HTTP answer counts, an error status included: the endpoint is reachable, so later
        // calls start with it.
        endpoints_.Answered(at);
        if (answer->status / 100 == 2) {
          boost::system::error_code ec;
          json::value v = json::parse(answer->body, ec);
          if (ec || !v.is_object()) return Failf("etcd: POST {}: malformed answer: {:?}", call.url, answer->body);
          return std::move(v.as_object());
        }
        const std::string message = ErrorMessage(answer->body);
        // Only a token that was really sent can be stale, and only the first refusal is retried; a
        // second one is returned as an error, which keeps a bad token from looping.
        if (!token->empty() && attempt == 0 && IsTokenRefused(answer->status, message)) {
          ForgetToken();
          continue;
        }
        // An error status is final and is not tried elsewhere, unlike a failed connection.
        return Failf("etcd: POST {}: {} ({})", call.url, message, answer->status);
      }
    }
    return Failure(last ? *last : Error("etcd: no endpoint configured"));
  }

  // The token to send to endpoint `at` (empty without a user), fetched when none is held.
  Result<std::string> Token(const Context& ctx, std::size_t at) {
    if (config_.Username.empty()) return std::string();
    {
      // The lock covers only the look at the cache, not the request below, so a slow server does
      // not block other threads. Two threads may then both authenticate; the later one's token
      // stays.
      std::lock_guard lock(mu_);
      if (!token_.empty()) return token_;
    }
    loopclient::Request call{
        .method = "POST",
        .url = endpoints_.Base(at) + "/v3/auth/authenticate",
        .body = json::serialize(json::object{{"name", config_.Username}, {"password", config_.Password}})};
    call.header.Set("Content-Type", "application/json");
    auto answer = runner_->Do(ctx, call);
    if (!answer) return Failure(Error::Wrap(fmt::format("etcd: POST {}", call.url), answer.error()));
    if (answer->status / 100 != 2) {
      return Failf("etcd: authenticating as {:?}: {} ({})", config_.Username, ErrorMessage(answer->body),
                   answer->status);
    }
    boost::system::error_code ec;
    json::value v = json::parse(answer->body, ec);
    std::string token = !ec && v.is_object() ? Str(v.as_object(), "token") : std::string();
    // Covers an unreadable body as well as a missing field. An empty token must not be passed on,
    // since callers take it to mean that no user is configured.
    if (token.empty()) return Failf("etcd: authenticating as {:?}: no token in the answer", config_.Username);
    std::lock_guard lock(mu_);
    token_ = token;
    return token;
  }

  void ForgetToken() {
    std::lock_guard lock(mu_);
    token_.clear();
  }

  // One watch stream: ready once etcd says the watch is created, a change for every message
  // with events; returns when the stream ends, etcd cancels the watch or the context ends.
  void RunWatch(const Context& ctx, const std::string& body, ChangeQueue& queue, const ThreadWatch::Ready& ready) {
    std::optional<Error> last;
    for (std::size_t at : endpoints_.Order()) {
      // Checked before each endpoint, so a cancelled watch does not go on dialling the rest of the
      // list.
      if (ctx.Done()) break;
      auto token = Token(ctx, at);
      if (!token) {
        last = token.error();
        continue;
      }
      loopclient::Request call{.method = "POST", .url = endpoints_.Base(at) + "/v3/watch", .body = body};
      call.header.Set("Content-Type", "application/json");
      if (!token->empty()) call.header.Set("Authorization", *token);
      // Holds the tail of a message whose newline has not arrived yet: a piece ending in {"res
      // waits here until the next piece completes the line. It is declared per endpoint, so half a
      // line from one stream is not joined to another.
      std::string pending;
      // The callback can only say stop, so it leaves the reason here for the code after Stream.
      std::optional<Error> refused;
      auto answer = runner_->Stream(ctx, call, [&](std::string_view piece) {
        pending.append(piece);
        // The gateway writes one JSON message per line.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (core::TrimSpace(line).empty()) continue;
          boost::system::error_code ec;
          json::value v = json::parse(line, ec);
          if (ec || !v.is_object()) {
            refused = Error(fmt::format("etcd: malformed watch message {:?}", line));
            return false;
          }
          const auto& o = v.as_object();
          const auto* result = o.if_contains("result");
          if (!result || !result->is_object()) {
            // A line without a "result" object is an error message in the stream, although the
            // HTTP status was 2xx.
            refused = Error(fmt::format("etcd: watch: {}", ErrorMessage(line)));
            return false;
          }
          const auto& r = result->as_object();
          const auto* canceled = r.if_contains("canceled");
          if (canceled && canceled->is_bool() && canceled->get_bool()) {
            refused = Error(fmt::format("etcd: watch canceled: {}", Str(r, "cancel_reason")));
            return false;
          }
          const auto* created = r.if_contains("created");
          if (created && created->is_bool() && created->get_bool()) ready(Ok());
          const auto* events = r.if_contains("events");
          // Messages without events, such as the creation notice, are no change. Several events in
          // one message give a single Notify.
          if (events && events->is_array() && !events->get_array().empty()) queue.Notify();
        }
        return true;
      });
      if (!answer) {
        last = Error::Wrap(fmt::format("etcd: POST {}", call.url), answer.error());
        continue;  // unreachable: the next endpoint
      }
      endpoints_.Answered(at);
      // The status is tested before the reason left by the callback, because a refused request has
      // its message in the body.
      if (answer->status / 100 != 2) {
        const std::string message = ErrorMessage(answer->body);
        if (IsTokenRefused(answer->status, message)) ForgetToken();
        last = Error(fmt::format("etcd: POST {}: {} ({})", call.url, message, answer->status));
      } else if (refused) {
        if (refused->What().find("invalid auth token") != std::string::npos) ForgetToken();
        last = *refused;
      } else {
        last = Error(fmt::format("etcd: the watch stream of {} ended", endpoints_.Base(at)));
      }
      // An endpoint that answered ends the watch whatever the outcome; only a failed token or a
      // failed stream leads on to the next one.
      break;
    }
    if (last) ready(Failure(*last));
  }

  HTTPEndpoints endpoints_;
  const Config config_;
  std::shared_ptr<loopclient::LoopClient> runner_;
  // Guards token_ alone; no request is made while it is held.
  std::mutex mu_;
  // One token serves all endpoints; empty means that none is held.
  std::string token_;
};

}  // namespace

// Sends nothing to etcd itself: a malformed endpoint list fails here, a wrong password only at the
// first call.
Result<std::unique_ptr<Store>> New(const std::vector<std::string>& endpoints, const Config& config) {
  // An endpoint with a scheme is read without the blanks around it.
  std::vector<std::string> trimmed;
  for (const auto& e : endpoints) {
    trimmed.push_back(e.find("://") != std::string::npos ? std::string(core::TrimSpace(e)) : e);
  }
  auto parsed = HTTPEndpoints::Parse("etcd", trimmed, config);
  if (!parsed) return Failure(parsed.error());
  return std::make_unique<EtcdStore>(std::move(*parsed), config,
                                     std::make_shared<loopclient::LoopClient>(HTTPClientOptions(config)));
}

}  // namespace platform::kvstore::etcdv3
