/*
 * Keeps a key-value store in Consul over its HTTP API. Each operation builds an escaped path and
 * sends it through Call, which tries the endpoints in order and fails only when none answers; the
 * operation then judges the HTTP status itself. A watch runs on a ThreadWatch thread, repeating a
 * blocking query with the last index seen and queuing a notice when the index moves. Notices carry
 * no data, only the fact of a change.
 */
#include "platform/kvstore/consul/consul.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "platform/core/deferred.h"
#include "platform/core/encoding.h"
#include "platform/core/strings.h"
#include "platform/http/url.h"
#include "platform/json/json.h"
#include "platform/kvstore/changes.h"
#include "platform/kvstore/http_endpoints.h"
#include "platform/loopclient/loopclient.h"

namespace platform::kvstore::consul {

using core::Context;
using core::Error;
using core::Failf;
using core::Failure;
using core::Ok;
using core::Result;
using core::Status;

namespace {

// An ordinary call that has not been answered in this time has failed.
constexpr auto kAnswerTimeout = std::chrono::seconds(30);
// How long one blocking query of a watch waits for a change; Consul answers by then anyway.
constexpr auto kWatchWait = std::chrono::minutes(5);

// The API path of a key, each segment escaped.
std::string KeyPath(std::string_view key) {
  // Escaping segment by segment keeps the slashes between them literal. An empty normalized key
  // gives just "/v1/kv".
  std::string out = "/v1/kv";
  const std::string normal = NormalizeKey(key);
  std::string_view rest = normal;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    out += "/" + http::PathEscape(rest.substr(0, slash));
    // The last segment has no slash, and substr has already taken all of it.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// from_chars leaves n alone when there are no digits or the number overflows, so a missing or
// unreadable header gives 0. RunWatch raises that to 1 before using it.
std::uint64_t IndexOf(const http::Header& header) {
  std::string_view text = header.Get("X-Consul-Index");
  std::uint64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// Ordinary callers and the threads of watches go through the same endpoints_ and runner_, so both
// must allow concurrent use.
class ConsulStore final : public Store {
 public:
  ConsulStore(HTTPEndpoints endpoints, const Config& config, std::shared_ptr<loopclient::LoopClient> runner)
      : endpoints_(std::move(endpoints)), config_(config), runner_(std::move(runner)) {}

  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    auto answer = Call(ctx, "GET", KeyPath(key), std::nullopt, kAnswerTimeout);
    if (!answer) return Failure(answer.error());
    // Consul answers 404 for a missing key, which is a plain "no" here and not an error.
    if (answer->status == 404) return false;
    if (answer->status != 200) return Failure(StatusError("GET", KeyPath(key), *answer));
    return true;
  }

  Result<std::vector<KVPair>> List(const Context& ctx, const std::string& prefix) override {
    // Consul matches a recursive listing by string prefix, so the slash keeps "app" from also
    // listing "apple". The query string already begins here, which lets RunWatch add its
    // parameters with "&".
    const std::string path = KeyPath(prefix) + "/?recurse=true";
    auto answer = Call(ctx, "GET", path, std::nullopt, kAnswerTimeout);
    if (!answer) return Failure(answer.error());
    return Pairs(path, *answer);
  }

  Status Put(const Context& ctx, const std::string& key, const std::string& value) override {
    auto answer = Call(ctx, "PUT", KeyPath(key), value, kAnswerTimeout);
    if (!answer) return Failure(answer.error());
    if (answer->status != 200) return Failure(StatusError("PUT", KeyPath(key), *answer));
    return Ok();
  }

  Status Delete(const Context& ctx, const std::string& key) override {
    auto answer = Call(ctx, "DELETE", KeyPath(key), std::nullopt, kAnswerTimeout);
    if (!answer) return Failure(answer.error());
    if (answer->status != 200) return Failure(StatusError("DELETE", KeyPath(key), *answer));
    return Ok();
  }

  Result<std::unique_ptr<Watch>> WatchTree(const Context& ctx, const std::string& prefix) override {
    const std::string path = KeyPath(prefix) + "/?recurse=true";
    // The path is copied because the loop outlives this call. The store is held by plain pointer
    // and must outlive its watches.
    return ThreadWatch::Start(ctx, [this, path](const Context& c, ChangeQueue& queue, const ThreadWatch::Ready& ready) {
      RunWatch(c, path, queue, ready);
    });
  }

 private:
  static Error StatusError(std::string_view method, const std::string& path, const loopclient::Answer& answer) {
    return Error(fmt::format("consul: {} {}: {} ({})", method, path, core::TrimSpace(answer.body), answer.status));
  }

  // The pairs of a listing's answer: 404 is an empty prefix.
  Result<std::vector<KVPair>> Pairs(const std::string& path, const loopclient::Answer& answer) {
    std::vector<KVPair> pairs;
    if (answer.status == 404) return pairs;
    if (answer.status != 200) return Failure(StatusError("GET", path, answer));
    boost::system::error_code ec;
    // This overload reports bad JSON through ec, where the one without it would throw.
    json::value v = json::parse(answer.body, ec);
    if (ec || !v.is_array()) return Failf("consul: GET {}: malformed answer", path);
    for (const auto& item : v.get_array()) {
      // Entries without a usable key are passed over, while a value that is not valid base64 fails
      // the whole listing.
      if (!item.is_object()) continue;
      const auto* key = item.get_object().if_contains("Key");
      const auto* value = item.get_object().if_contains("Value");
      if (!key || !key->is_string()) continue;
      std::string k(key->get_string());
      // A "folder" key (ending in "/") holds no value of the tree.
      if (k.ends_with('/')) continue;
      std::string decoded;
      // A null or absent value leaves the string empty, and the pair is still listed.
      if (value && value->is_string()) {
        auto d = core::Base64Decode(value->get_string());
        if (!d) return Failf("consul: GET {}: malformed value of {:?}", path, k);
        decoded = std::move(*d);
      }
      pairs.push_back({std::move(k), std::move(decoded)});
    }
    std::sort(pairs.begin(), pairs.end(), [](const KVPair& a, const KVPair& b) { return a.Key < b.Key; });
    return pairs;
  }

  // The answer of the first endpoint reached, starting with the one that answered last.
  Result<loopclient::Answer> Call(const Context& parent, std::string_view method, const std::string& path_query,
                                  std::optional<std::string> body, std::chrono::nanoseconds limit) {
    // One limit covers the whole round of endpoints, so time spent on a slow one is taken from
    // those after it.
    auto [ctx, cancel] = core::WithTimeout(parent, limit);
    core::Deferred cancel_on_exit(cancel);
    std::optional<Error> last;
    for (std::size_t at : endpoints_.Order()) {
      // The body is copied into each request, so the next endpoint gets it whole after a failed
      // try.
      loopclient::Request call{.method = std::string(method), .url = endpoints_.Base(at) + path_query, .body = body};
      if (!config_.Username.empty() || !config_.Password.empty()) {
        call.header.Set("Authorization", "Basic " + core::Base64Encode(config_.Username + ":" + config_.Password));
      }
      auto answer = runner_->Do(ctx, call);
      // An answer with any status ends the search, even a 500; only a call that got no answer
      // moves on to the next endpoint.
      if (answer) {
        endpoints_.Answered(at);
        return answer;
      }
      last = Error::Wrap(fmt::format("consul: {} {}", method, call.url), answer.error());
      // With the context over, the remaining endpoints could not be given any time.
      if (ctx.Done()) break;
    }
    // No error has been kept only when the order held no endpoint at all.
    return Failure(last ? *last : Error("consul: no endpoint configured"));
  }

  // Runs on the watch's own thread until the context ends or a query fails; returning closes the
  // queue.
  void RunWatch(const Context& ctx, const std::string& path, ChangeQueue& queue, const ThreadWatch::Ready& ready) {
    // The first query does not block: it shows that the listing can be read and supplies the index
    // to wait on, both needed before the watch is reported ready.
    auto answer = Call(ctx, "GET", path, std::nullopt, kAnswerTimeout);
    if (answer && answer->status != 200 && answer->status != 404) {
      // Turning a bad status into a failure lets one check below report both kinds.
      answer = Failure(StatusError("GET", path, *answer));
    }
    if (!answer) return ready(Failure(answer.error()));
    std::uint64_t index = std::max<std::uint64_t>(IndexOf(answer->header), 1);
    ready(Ok());
    // Five minutes becomes "300s".
    const std::string wait = fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(kWatchWait).count());
    while (!ctx.Done()) {
      // The limit is 30 seconds longer than the wait asked of the server, so a wait that ends
      // without a change can still be answered in time.
      auto next = Call(ctx, "GET", fmt::format("{}&index={}&wait={}", path, index, wait), std::nullopt,
                       kWatchWait + kAnswerTimeout);
      // A failed query ends the watch without a retry: the reader takes the notices still queued
      // and then gets kClosed, or kStopped if the context ended.
      if (!next || (next->status != 200 && next->status != 404)) return;
      const std::uint64_t now = IndexOf(next->header);
      if (now == index) continue;  // the wait ended without a change
      // An index that goes backwards (a restored server) starts the count again; Consul's
      // indexes start at 1, and asking with 0 would not block.
      index = std::max<std::uint64_t>(now < index ? 1 : now, 1);
      // A fall from index 50 to 7 sets the index to 1 and queues this notice; the next query is
      // then answered at once with 7, which queues another.
      queue.Notify();
    }
  }

  HTTPEndpoints endpoints_;
  const Config config_;
  std::shared_ptr<loopclient::LoopClient> runner_;
};

}  // namespace

// An endpoint list that does not parse fails here, before the client is made. The store's calls
// and watches share that one client.
Result<std::unique_ptr<Store>> New(const std::vector<std::string>& endpoints, const Config& config) {
  auto parsed = HTTPEndpoints::Parse("consul", endpoints, config);
  if (!parsed) return Failure(parsed.error());
  return std::make_unique<ConsulStore>(std::move(*parsed), config,
                                       std::make_shared<loopclient::LoopClient>(HTTPClientOptions(config)));
}

}  // namespace platform::kvstore::consul
