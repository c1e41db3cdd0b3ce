#include "platform/kvstore/redis/redis.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "platform/core/hostport.h"
#include "platform/kvstore/changes.h"

namespace platform::kvstore::redis {

using core::Context;
using core::Error;
using core::Failf;
using core::Failure;
using core::Ok;
using core::Result;
using core::Status;

namespace {

// A command that has not been answered in this time has failed.
constexpr auto kAnswerTimeout = std::chrono::seconds(30);
// Keys asked per SCAN step and fetched per MGET.
constexpr std::size_t kBatch = 500;

timeval ToTimeval(std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{.tv_sec = static_cast<time_t>(us / 1000000), .tv_usec = static_cast<suseconds_t>(us % 1000000)};
}

// The glob pattern that matches `text` literally.
std::string GlobEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Connection = std::unique_ptr<redisContext, ContextDeleter>;

struct Endpoint {
  std::string host;
  int port = 0;
  std::string text;
};

// One command on a connection; the connection is broken (and must be dropped) when the reply
// is an I/O error rather than Redis's own error reply.
Result<Reply> Command(redisContext* c, std::initializer_list<std::string_view> args_list,
                      const std::vector<std::string>& more = {}) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto a : args_list) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  for (const auto& a : more) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  Reply reply(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
  if (!reply) return Failf("redis: {}", c->errstr[0] ? c->errstr : "no reply");
  if (reply->type == REDIS_REPLY_ERROR) {
    return Failure(Error(fmt::format("redis: {} {}", *args_list.begin(), std::string(reply->str, reply->len)))
                       .WithCode(REDIS_REPLY_ERROR));
  }
  return reply;
}

bool IsReplyError(const Error& e) { return e.Code() == REDIS_REPLY_ERROR; }

class RedisStore final : public Store {
 public:
  RedisStore(std::vector<Endpoint> endpoints, const Config& config)
      : endpoints_(std::move(endpoints)), config_(config) {}

  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    auto reply = Run(ctx, {"EXISTS", NormalizeKey(key)});
    if (!reply) return Failure(reply.error());
    return (*reply)->type == REDIS_REPLY_INTEGER && (*reply)->integer > 0;
  }

  Result<std::vector<KVPair>> List(const Context& ctx, const std::string& prefix) override {
    std::lock_guard lock(mu_);
    auto c = Connected(ctx);
    if (!c) return Failure(c.error());
    const std::string match = GlobEscape(NormalizeKey(prefix) + "/") + "*";
    std::vector<std::string> keys;
    std::string cursor = "0";
    do {
      auto reply = Checked(Command(*c, {"SCAN", cursor, "MATCH", match, "COUNT", std::to_string(kBatch)}));
      if (!reply) return Failure(reply.error());
      const redisReply* r = reply->get();
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[1]->type != REDIS_REPLY_ARRAY) {
        return Failf("redis: SCAN: unexpected reply");
      }
      cursor.assign(r->element[0]->str, r->element[0]->len);
      for (size_t i = 0; i < r->element[1]->elements; ++i) {
        const redisReply* k = r->element[1]->element[i];
        keys.emplace_back(k->str, k->len);
      }
    } while (cursor != "0");
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<KVPair> pairs;
    for (std::size_t from = 0; from < keys.size(); from += kBatch) {
      std::vector<std::string> batch(keys.begin() + from, keys.begin() + std::min(keys.size(), from + kBatch));
      auto reply = Checked(Command(*c, {"MGET"}, batch));
      if (!reply) return Failure(reply.error());
      const redisReply* r = reply->get();
      if (r->type != REDIS_REPLY_ARRAY || r->elements != batch.size()) return Failf("redis: MGET: unexpected reply");
      for (size_t i = 0; i < r->elements; ++i) {
        // Gone since the scan, or not a string value: not part of the tree.
        if (r->element[i]->type != REDIS_REPLY_STRING) continue;
        pairs.push_back({batch[i], std::string(r->element[i]->str, r->element[i]->len)});
      }
    }
    return pairs;
  }

  Status Put(const Context& ctx, const std::string& key, const std::string& value) override {
    auto reply = Run(ctx, {"SET", NormalizeKey(key), value});
    if (!reply) return Failure(reply.error());
    return Ok();
  }

  Status Delete(const Context& ctx, const std::string& key) override {
    auto reply = Run(ctx, {"DEL", NormalizeKey(key)});
    if (!reply) return Failure(reply.error());
    return Ok();
  }

  Result<std::unique_ptr<Watch>> WatchTree(const Context& ctx, const std::string& prefix) override {
    const std::string pattern = GlobEscape(NormalizeKey(prefix) + "/") + "*";
    return ThreadWatch::Start(ctx,
                              [this, pattern](const Context& c, ChangeQueue& queue, const ThreadWatch::Ready& ready) {
                                RunWatch(c, pattern, queue, ready);
                              });
  }

 private:
  Result<Reply> Run(const Context& ctx, std::initializer_list<std::string_view> args) {
    std::lock_guard lock(mu_);
    auto c = Connected(ctx);
    if (!c) return Failure(c.error());
    return Checked(Command(*c, args));
  }

  // Drops the command connection after an I/O failure, so the next call connects again.
  Result<Reply> Checked(Result<Reply> reply) {
    if (!reply && !IsReplyError(reply.error())) conn_.reset();
    return reply;
  }

  // The command connection, made when there is none (mu_ held).
  Result<redisContext*> Connected(const Context& ctx) {
    if (conn_) return conn_.get();
    auto c = Connect(ctx);
    if (!c) return Failure(c.error());
    redisSetTimeout(c->get(), ToTimeval(kAnswerTimeout));
    conn_ = std::move(*c);
    return conn_.get();
  }

  // A new authenticated connection to the first endpoint that takes one.
  Result<Connection> Connect(const Context& ctx) {
    std::optional<Error> last;
    for (const auto& e : endpoints_) {
      if (ctx.Done()) return Failure(*ctx.Err());
      Connection c(redisConnectWithTimeout(e.host.c_str(), e.port, ToTimeval(config_.ConnectionTimeout)));
      if (!c) return Failf("redis: cannot allocate a connection");
      if (c->err) {
        last = Error(fmt::format("redis: dial tcp {}: {}", e.text, c->errstr));
        continue;
      }
      redisSetTimeout(c.get(), ToTimeval(kAnswerTimeout));
      if (!config_.Password.empty()) {
        auto auth = config_.Username.empty() ? Command(c.get(), {"AUTH", config_.Password})
                                             : Command(c.get(), {"AUTH", config_.Username, config_.Password});
        if (!auth) return Failure(Error::Wrap(fmt::format("redis: authenticating to {}", e.text), auth.error()));
      }
      return c;
    }
    return Failure(*last);
  }

  // Turns keyspace notifications on when the server has them off: the watch needs "K"
  // (keyspace channel) and the string, generic and expiry classes ("$", "g", "x", or "A").
  static Status EnsureNotifications(redisContext* c) {
    auto got = Command(c, {"CONFIG", "GET", "notify-keyspace-events"});
    std::string flags;
    if (got && (*got)->type == REDIS_REPLY_ARRAY && (*got)->elements == 2) {
      flags.assign((*got)->element[1]->str, (*got)->element[1]->len);
    } else if (!got && !IsReplyError(got.error())) {
      return Failure(got.error());
    }
    auto has = [&](char f) { return flags.find(f) != std::string::npos; };
    const bool all = has('A');
    if (has('K') && (all || (has('$') && has('g') && has('x')))) return Ok();
    std::string wanted = flags;
    for (char f : std::string_view(all ? "K" : "K$gx")) {
      if (wanted.find(f) == std::string::npos) wanted += f;
    }
    if (auto set = Command(c, {"CONFIG", "SET", "notify-keyspace-events", wanted}); !set) {
      return Failure(Error::Wrap(
          fmt::format("redis: keyspace notifications are off (notify-keyspace-events {:?}) and cannot be turned on",
                      flags),
          set.error()));
    }
    return Ok();
  }

  void RunWatch(const Context& ctx, const std::string& pattern, ChangeQueue& queue, const ThreadWatch::Ready& ready) {
    auto c = Connect(ctx);
    if (!c) return ready(Failure(c.error()));
    if (auto st = EnsureNotifications(c->get()); !st) return ready(st);
    auto subscribed = Command(c->get(), {"PSUBSCRIBE", "__keyspace@0__:" + pattern});
    if (!subscribed) return ready(Failure(subscribed.error()));
    // Blocks until a notification comes; the end of the context shuts the socket down, which
    // ends the wait.
    redisSetTimeout(c->get(), timeval{});
    const int fd = (*c)->fd;
    {
      auto reg = ctx.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
      ready(Ok());
      while (!ctx.Done()) {
        void* raw = nullptr;
        if (redisGetReply(c->get(), &raw) != REDIS_OK) break;
        Reply reply(static_cast<redisReply*>(raw));
        if (reply && reply->type == REDIS_REPLY_ARRAY) queue.Notify();
      }
    }  // the registration ends before the connection (and its descriptor) is freed
  }

  const std::vector<Endpoint> endpoints_;
  const Config config_;
  std::mutex mu_;
  Connection conn_;
};

}  // namespace

Result<std::unique_ptr<Store>> New(const std::vector<std::string>& endpoints, const Config& config) {
  if (config.TLS) return Failf("redis: TLS is not supported by this client");
  if (endpoints.empty()) return Failf("redis: no endpoint");
  std::vector<Endpoint> parsed;
  for (const auto& e : endpoints) {
    auto hp = core::SplitHostPort(e);
    if (!hp) return Failure(Error::Wrap(fmt::format("redis: endpoint {:?}", e), hp.error()));
    int port = 0;
    auto [p, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
    if (ec != std::errc() || p != hp->second.data() + hp->second.size() || port <= 0 || port > 65535) {
      return Failf("redis: endpoint {:?}: invalid port", e);
    }
    parsed.push_back({hp->first.empty() ? "127.0.0.1" : hp->first, port, e});
  }
  return std::unique_ptr<Store>(new RedisStore(std::move(parsed), config));
}

}  // namespace platform::kvstore::redis
