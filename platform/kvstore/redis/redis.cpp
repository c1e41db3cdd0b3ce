/*
 * Keeps the tree in plain Redis string keys and watches it through keyspace notifications.
 * Ordinary calls share one lazily made connection, guarded by a mutex that is held from sending a
 * command to reading its reply; Connected makes that connection and Checked drops it when it can
 * no longer be used. A watch opens a connection of its own, makes sure the server sends
 * notifications, subscribes, and then only signals that something changed. Connection ties
 * hiredis, used for the wire format alone, to the socket beneath.
 */
#include "platform/kvstore/redis/redis.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <mutex>

#include "platform/kvstore/changes.h"
#include "platform/kvstore/server_conn.h"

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

// The glob pattern that matches `text` literally.
std::string GlobEscape(std::string_view text) {
  // Puts a backslash before each character that is special in a pattern: "a*b" becomes "a\*b", so
  // a star in a key does not match other keys.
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

struct ReaderDeleter {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

// The error code of Redis's own error replies, which leave the connection usable.
constexpr int kReplyError = REDIS_REPLY_ERROR;

// Tells a refusal by the server from a broken connection; Checked and EnsureNotifications decide
// by it.
bool IsReplyError(const Error& e) { return e.Code() == kReplyError; }

// One connection to a Redis server: hiredis formats the commands and parses the replies, the
// bytes go over a ServerConn (plain or TLS alike). An I/O failure breaks the connection: it is
// to be dropped then.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Dial(const Endpoint& e, std::chrono::nanoseconds timeout,
                                                  const http::ClientTLSContextPtr& tls) {
    auto conn = ServerConn::Dial(e, timeout, tls);
    if (!conn) return Failure(Error::Wrap("redis", conn.error()));
    std::unique_ptr<redisReader, ReaderDeleter> reader(redisReaderCreate());
    if (!reader) return Failf("redis: cannot allocate a reply reader");
    return std::unique_ptr<Connection>(new Connection(std::move(*conn), std::move(reader)));
  }

  // Sends one command and reads its reply, within kAnswerTimeout.
  Result<Reply> Command(std::initializer_list<std::string_view> args_list, const std::vector<std::string>& more = {}) {
    // These hold pointers into the caller's strings, which must live until the command is
    // formatted. The lengths go along, so values may contain zero bytes.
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
    char* formatted = nullptr;
    const int len = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lens.data());
    if (len < 0) return Failf("redis: cannot format {}", *args_list.begin());
    std::unique_ptr<char, decltype(&redisFreeCommand)> command(formatted, redisFreeCommand);
    // One deadline for both halves: time spent writing is taken from the time left for the reply.
    const auto deadline = ServerConn::Clock::now() + kAnswerTimeout;
    if (auto st = conn_->Write(std::string_view(formatted, static_cast<std::size_t>(len)), deadline); !st) {
      return Failure(Error::Wrap("redis", st.error()));
    }
    auto reply = Next(deadline);
    if (!reply) return Failure(reply.error());
    // This error carries no reply code, so Checked drops the connection. Were it kept, the late
    // reply would be taken for the answer to the next command.
    if (!*reply) return Failf("redis: {}: no reply after {}s", *args_list.begin(), kAnswerTimeout.count());
    if ((**reply)->type == REDIS_REPLY_ERROR) {
      return Failure(Error(fmt::format("redis: {} {}", *args_list.begin(), std::string((**reply)->str, (**reply)->len)))
                         .WithCode(kReplyError));
    }
    return std::move(**reply);
  }

  // The next reply the server sends, or none when `deadline` passed first.
  Result<std::optional<Reply>> Next(ServerConn::Clock::time_point deadline) {
    for (;;) {
      void* raw = nullptr;
      // The reader is asked before the socket, because one read may bring several replies and the
      // later ones are still in its buffer.
      if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
        return Failf("redis: protocol error from {}: {}", conn_->Peer().text, redisReaderGetError(reader_.get()));
      }
      // A null reply means that the buffered bytes do not form a whole reply yet, so more are
      // read.
      if (raw) return std::optional<Reply>(Reply(static_cast<redisReply*>(raw)));
      char buf[16384];
      auto n = conn_->ReadSome(buf, deadline);
      if (!n) return Failure(Error::Wrap("redis", n.error()));
      // No bytes means that the deadline passed. The part read so far stays in the reader.
      if (*n == 0) return std::optional<Reply>();
      if (redisReaderFeed(reader_.get(), buf, *n) != REDIS_OK) {
        return Failf("redis: protocol error from {}: {}", conn_->Peer().text, redisReaderGetError(reader_.get()));
      }
    }
  }

  // Ends the connection from any thread: a Next that waits fails.
  void Shutdown() { conn_->Shutdown(); }

 private:
  Connection(std::unique_ptr<ServerConn> conn, std::unique_ptr<redisReader, ReaderDeleter> reader)
      : conn_(std::move(conn)), reader_(std::move(reader)) {}

  std::unique_ptr<ServerConn> conn_;
  std::unique_ptr<redisReader, ReaderDeleter> reader_;
};

class RedisStore final : public Store {
 public:
  RedisStore(std::vector<Endpoint> endpoints, const Config& config, http::ClientTLSContextPtr tls)
      : endpoints_(std::move(endpoints)), config_(config), tls_(std::move(tls)) {}

  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    // The normalized key is a temporary that lives until the full expression ends, that is until
    // Run has returned, so the view of it stays valid.
    auto reply = Run(ctx, {"EXISTS", NormalizeKey(key)});
    if (!reply) return Failure(reply.error());
    return (*reply)->type == REDIS_REPLY_INTEGER && (*reply)->integer > 0;
  }

  Result<std::vector<KVPair>> List(const Context& ctx, const std::string& prefix) override {
    // Held for the whole listing, so other commands of this store wait until the scan and the
    // fetches are done.
    std::lock_guard lock(mu_);
    auto c = Connected(ctx);
    if (!c) return Failure(c.error());
    const std::string match = GlobEscape(NormalizeKey(prefix) + "/") + "*";
    std::vector<std::string> keys;
    std::string cursor = "0";
    do {
      // The pointer in c refers to conn_, which Checked may destroy, so each failure here has to
      // return at once. COUNT is a hint for the work per step, not a limit on the keys returned.
      auto reply = Checked((*c)->Command({"SCAN", cursor, "MATCH", match, "COUNT", std::to_string(kBatch)}));
      if (!reply) return Failure(reply.error());
      const redisReply* r = reply->get();
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[1]->type != REDIS_REPLY_ARRAY) {
        return Failf("redis: SCAN: unexpected reply");
      }
      // The server's cursor must be sent back unchanged. A step may return no keys and still not
      // be the last; only the cursor "0" ends the scan.
      cursor.assign(r->element[0]->str, r->element[0]->len);
      for (size_t i = 0; i < r->element[1]->elements; ++i) {
        const redisReply* k = r->element[1]->element[i];
        keys.emplace_back(k->str, k->len);
      }
    } while (cursor != "0");
    // SCAN may report a key more than once. Sorting brings equal keys together, which unique
    // needs, and gives the listing a stable order.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<KVPair> pairs;
    // With 1200 keys this asks for 500, 500 and 200. With no keys nothing is sent, as MGET without
    // a key is an error.
    for (std::size_t from = 0; from < keys.size(); from += kBatch) {
      std::vector<std::string> batch(keys.begin() + from, keys.begin() + std::min(keys.size(), from + kBatch));
      auto reply = Checked((*c)->Command({"MGET"}, batch));
      if (!reply) return Failure(reply.error());
      const redisReply* r = reply->get();
      // MGET answers with one element per key in the order asked, so the count must match for
      // batch[i] to belong to element i.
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
    // DEL replies with the number of keys removed, which is not looked at, so deleting an absent
    // key succeeds.
    auto reply = Run(ctx, {"DEL", NormalizeKey(key)});
    if (!reply) return Failure(reply.error());
    return Ok();
  }

  Result<std::unique_ptr<Watch>> WatchTree(const Context& ctx, const std::string& prefix) override {
    const std::string pattern = GlobEscape(NormalizeKey(prefix) + "/") + "*";
    // The lambda keeps a plain pointer to the store, which must therefore outlive the watch.
    return ThreadWatch::Start(ctx,
                              [this, pattern](const Context& c, ChangeQueue& queue, const ThreadWatch::Ready& ready) {
                                RunWatch(c, pattern, queue, ready);
                              });
  }

 private:
  Result<Reply> Run(const Context& ctx, std::initializer_list<std::string_view> args) {
    // Replies carry no mark of the command they answer, so threads must not interleave; the lock
    // covers sending and reading.
    std::lock_guard lock(mu_);
    auto c = Connected(ctx);
    if (!c) return Failure(c.error());
    return Checked((*c)->Command(args));
  }

  // Drops the command connection after an I/O failure, so the next call connects again.
  Result<Reply> Checked(Result<Reply> reply) {
    // An error reply leaves the stream in step and the connection is kept. Other failures may
    // leave half a command or reply behind.
    if (!reply && !IsReplyError(reply.error())) conn_.reset();
    return reply;
  }

  // The command connection, made when there is none (mu_ held).
  Result<Connection*> Connected(const Context& ctx) {
    // A kept connection is not probed first: if the server has closed it, this command fails and
    // the next one connects anew.
    if (conn_) return conn_.get();
    auto c = Connect(ctx);
    if (!c) return Failure(c.error());
    conn_ = std::move(*c);
    return conn_.get();
  }

  // A new authenticated connection to the first endpoint that takes one.
  Result<std::unique_ptr<Connection>> Connect(const Context& ctx) {
    std::optional<Error> last;
    for (const auto& e : endpoints_) {
      // Looked at between endpoints only, since Dial is bounded by the connection time-out and
      // does not get the context.
      if (ctx.Done()) return Failure(*ctx.Err());
      auto c = Connection::Dial(e, config_.ConnectionTimeout, tls_);
      if (!c) {
        last = c.error();
        continue;
      }
      if (!config_.Password.empty()) {
        // With a user name AUTH takes two arguments, without one only the password, which Redis
        // checks for its default user.
        auto auth = config_.Username.empty() ? (*c)->Command({"AUTH", config_.Password})
                                             : (*c)->Command({"AUTH", config_.Username, config_.Password});
        // A failed login ends the search, unlike a failed dial: the remaining endpoints are not
        // tried with the same credentials.
        if (!auth) return Failure(Error::Wrap(fmt::format("redis: authenticating to {}", e.text), auth.error()));
      }
      return c;
    }
    return Failure(*last);
  }

  // Turns keyspace notifications on when the server has them off: the watch needs "K"
  // (keyspace channel) and the string, generic and expiry classes ("$", "g", "x", or "A").
  static Status EnsureNotifications(Connection& c) {
    auto got = c.Command({"CONFIG", "GET", "notify-keyspace-events"});
    std::string flags;
    // The reply is a pair of name and value. An error reply, for example where CONFIG is not
    // permitted, leaves the flags empty and the attempt to set them still follows.
    if (got && (*got)->type == REDIS_REPLY_ARRAY && (*got)->elements == 2) {
      flags.assign((*got)->element[1]->str, (*got)->element[1]->len);
    } else if (!got && !IsReplyError(got.error())) {
      return Failure(got.error());
    }
    auto has = [&](char f) { return flags.find(f) != std::string::npos; };
    // "A" stands for the event classes together but does not include "K", which is tested for
    // separately.
    const bool all = has('A');
    if (has('K') && (all || (has('$') && has('g') && has('x')))) return Ok();
    // Starts from the flags already there, so that other users of notifications keep theirs: "Ex"
    // becomes "ExK$g", and "AE" becomes "AEK".
    std::string wanted = flags;
    for (char f : std::string_view(all ? "K" : "K$gx")) {
      if (wanted.find(f) == std::string::npos) wanted += f;
    }
    if (auto set = c.Command({"CONFIG", "SET", "notify-keyspace-events", wanted}); !set) {
      return Failure(Error::Wrap(
          fmt::format("redis: keyspace notifications are off (notify-keyspace-events {:?}) and cannot be turned on",
                      flags),
          set.error()));
    }
    return Ok();
  }

  void RunWatch(const Context& ctx, const std::string& pattern, ChangeQueue& queue, const ThreadWatch::Ready& ready) {
    // A separate connection, because a subscribed one is given over to messages. It also leaves
    // mu_ free, so ordinary calls go on while the watch waits.
    auto c = Connect(ctx);
    if (!c) return ready(Failure(c.error()));
    if (auto st = EnsureNotifications(**c); !st) return ready(st);
    auto subscribed = (*c)->Command({"PSUBSCRIBE", "__keyspace@0__:" + pattern});
    if (!subscribed) return ready(Failure(subscribed.error()));
    // Waits for notifications without a deadline; the end of the context shuts the connection
    // down, which ends the wait.
    Connection* conn = c->get();
    auto reg = ctx.OnCancel([conn] { conn->Shutdown(); });  // ends before the connection goes
    // Only after the confirmation, so a change made once the watch is reported ready finds the
    // subscription in place.
    ready(Ok());
    while (!ctx.Done()) {
      auto reply = conn->Next(ServerConn::Clock::time_point::max());
      // Ends the watch when the connection fails or is shut down; it is not made again here.
      if (!reply || !*reply) break;
      // The message names the key and the event, but neither is read; the signal is the same for
      // each change.
      if ((**reply)->type == REDIS_REPLY_ARRAY) queue.Notify();
    }
  }

  // These three do not change after construction, so watch threads read them without the lock.
  const std::vector<Endpoint> endpoints_;
  const Config config_;
  const http::ClientTLSContextPtr tls_;
  std::mutex mu_;
  // Null until the first command and again after a failure that broke it; guarded by mu_.
  std::unique_ptr<Connection> conn_;
};

}  // namespace

Result<std::unique_ptr<Store>> New(const std::vector<std::string>& endpoints, const Config& config) {
  auto parsed = ParseEndpoints("redis", endpoints);
  if (!parsed) return Failure(parsed.error());
  // The TLS settings are compiled once and shared by later connections, so a mistake in them fails
  // here. No server is contacted yet.
  auto tls = CompileTLS("redis", config.TLS);
  if (!tls) return Failure(tls.error());
  return std::unique_ptr<Store>(std::make_unique<RedisStore>(std::move(*parsed), config, std::move(*tls)));
}

}  // namespace platform::kvstore::redis
