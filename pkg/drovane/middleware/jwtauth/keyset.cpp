// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "pkg/drovane/middleware/jwtauth/keyset.h"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "pkg/auth/client.h"
#include "platform/core/strings.h"

namespace ombrix::drovane::middleware::jwtauth {

namespace http = platform::http;
using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Wrapf;

namespace {

// Finds the key that verifies a token by its id, in a set that is fixed, read from a file or
// fetched from a URL. NewKeySets picks the kind for each source, and callers then use only Key,
// which gives an empty optional for an unknown id and an error when the set cannot be loaded. The
// file and remote sets reload inside Key once their copy is due, under a shared mutex, and remote
// callers wait on one common fetch whose lifetime FreshUntil sets. Keys are returned as copies, so
// they stay valid when a reload replaces the set.
std::optional<JWK> findKey(const JWKSet& set, std::string_view kid) {
  if (const JWK* k = set.Find(kid)) return *k;
  return std::nullopt;
}

// An HTTP date (IMF-fixdate, RFC 850 or asctime form).
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text) {
  std::string s(platform::core::TrimSpace(text));
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // Cleared for each format, since a failed attempt may leave some fields filled in.
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // The whole text must match, so a date with anything after it is refused. timegm reads the
    // fields as UTC, whatever the local time zone.
    if (end && *end == '\0') return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace

// Gives the time until which an answer may be reused, never earlier than now. A result of now
// means that the next request fetches again. s-maxage goes before max-age, then Expires, then an
// estimate from Last-Modified.
std::chrono::system_clock::time_point FreshUntil(const http::Header& header,
                                                 std::chrono::system_clock::time_point now) {
  std::optional<long long> s_maxage, max_age;
  for (auto value : header.Values("Cache-Control")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string directive = platform::core::ToLower(platform::core::TrimSpace(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // These end the search at once, even when a max-age stood before them.
      if (directive == "no-store" || directive == "no-cache" || directive == "private") return now;
      auto eq = directive.find('=');
      if (eq == std::string::npos) continue;
      std::string name = directive.substr(0, eq);
      std::string arg = directive.substr(eq + 1);
      if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') arg = arg.substr(1, arg.size() - 2);
      char* end = nullptr;
      long long n = std::strtoll(arg.c_str(), &end, 10);
      // An argument that is not a whole number of at least 0 is skipped, as if the directive were
      // absent: "300s" stops at the s. A repeated directive takes the last usable value.
      if (arg.empty() || *end != '\0' || n < 0) continue;
      if (name == "s-maxage") s_maxage = n;
      if (name == "max-age") max_age = n;
    }
  }
  // Lifetimes count from when the server made the answer: with a Date 60 s ago, max-age=100 leaves
  // 40 s.
  auto date = parseHTTPDate(header.Get("Date")).value_or(now);
  std::optional<std::chrono::system_clock::time_point> until;
  if (s_maxage) {
    until = date + std::chrono::seconds(*s_maxage);
  } else if (max_age) {
    until = date + std::chrono::seconds(*max_age);
  } else if (header.Has("Expires")) {
    until = parseHTTPDate(header.Get("Expires"));  // an invalid date means already expired
  } else if (auto modified = parseHTTPDate(header.Get("Last-Modified")); modified && *modified < date) {
    // A tenth of the document's age, at most a day: unchanged for 6000 s gives 600 s, and 30 days
    // would give 3 days but is cut to 24 h.
    auto heuristic = std::min<std::chrono::system_clock::duration>((date - *modified) / 10, std::chrono::hours(24));
    until = date + heuristic;
  }
  if (until && *until > now) return *until;
  return now;
}

asio::awaitable<Result<std::optional<JWK>>> ContentKeySet::Key(Context, std::string kid) {
  co_return findKey(set_, kid);
}

Result<std::shared_ptr<ContentKeySet>> NewContentKeySet(std::string_view content) {
  auto set = platform::jose::ParseJWKSet(content);
  if (!set) return Failure(Wrapf(set.error(), "unable to decode JWK set from content: {}", set.error()));
  return std::make_shared<ContentKeySet>(std::move(*set));
}

asio::awaitable<Result<std::optional<JWK>>> FileKeySet::Key(Context, std::string kid) {
  auto now = std::chrono::steady_clock::now();
  bool expired;
  {
    std::shared_lock read(mu_);
    // A cheap first check under the shared lock, so lookups between two checks do not block each
    // other.
    expired = !checked_ || lastCheck_ + checkInterval_ < now;
  }
  if (expired) {
    std::unique_lock write(mu_);
    // Asked again under the exclusive lock, because another caller may have done the check while
    // this one waited for it.
    if (!checked_ || lastCheck_ + checkInterval_ < now) {
      std::error_code ec;
      auto mtime = std::filesystem::last_write_time(path_, ec);
      // Every error return leaves lastCheck_ and checked_ alone, so the next lookup tries again at
      // once instead of after the interval.
      if (ec) co_return Failf("unable to stat key set file: {}", ec.message());
      // Any difference counts, not just a newer time, so putting back an older file is noticed
      // too.
      if (!lastModTime_ || *lastModTime_ != mtime) {
        std::ifstream in(path_, std::ios::binary);
        if (!in)
          co_return Failf("unable to read path key set: unable to open key set file: open {}: {}", path_,
                          std::strerror(errno));
        std::ostringstream data;
        data << in.rdbuf();
        auto set = platform::jose::ParseJWKSet(data.str());
        if (!set) {
          co_return Failure(
              Wrapf(set.error(), "unable to read path key set: unable to decode key set file: {}", set.error()));
        }
        // Set only after a full parse. The time is stored with the keys, so a file that failed to
        // parse is read again next time.
        keySet_ = std::move(*set);
        lastModTime_ = mtime;
      }
      lastCheck_ = std::chrono::steady_clock::now();
      checked_ = true;
    }
  }
  std::shared_lock read(mu_);
  if (!keySet_) co_return std::optional<JWK>();
  co_return findKey(*keySet_, kid);
}

// Fired once; waiters on any event loop wake up on their own loop.
class RemoteKeySet::inflight {
 public:
  void Fire(std::optional<Error> err) {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mu_);
      err_ = std::move(err);
      fired_ = true;
      // The flag and the list change under one lock, so a waiter either sees fired_ or is in the
      // list taken here. The callbacks run after the lock is released.
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w();
  }

  // Until fired (its error, or none) or until `ctx` ends (the context's error).
  asio::awaitable<std::optional<Error>> Wait(const Context& ctx) {
    auto ex = co_await asio::this_coro::executor;
    // A timer that never runs out serves as the signal: cancelling it ends the wait.
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    // Fire or the context may call this from another thread, so the cancel is posted to the
    // waiter's own loop. The shared pointer keeps the timer alive for a cancel that runs after
    // Wait has returned.
    auto wake = [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); };
    {
      std::lock_guard lock(mu_);
      if (fired_) co_return err_;
      waiters_.push_back(wake);
    }
    auto registration = ctx.OnCancel(wake);
    boost::system::error_code ec;
    // The cancel arrives as an error code, which is caught in ec and not thrown. The state below
    // decides what ended the wait.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mu_);
    // A finished fetch wins over a context that ended at the same time.
    if (fired_) co_return err_;
    co_return ctx.Err().value_or(Error("context canceled"));
  }

 private:
  std::mutex mu_;
  bool fired_ = false;
  std::optional<Error> err_;
  std::vector<std::function<void()>> waiters_;
};

asio::awaitable<Result<std::optional<JWK>>> RemoteKeySet::Key(Context ctx, std::string kid) {
  bool expired;
  {
    std::shared_lock read(mu_);
    expired = std::chrono::system_clock::now() > expiry_;
  }
  if (expired) {
    std::shared_ptr<inflight> flight;
    {
      std::unique_lock write(mu_);
      // Only the first caller to find no fetch running starts one, with its own context and on its
      // own loop. Later callers share it through updating_.
      if (!updating_) {
        updating_ = std::make_shared<inflight>();
        asio::co_spawn(co_await asio::this_coro::executor, fetch(ctx, updating_), asio::detached);
      }
      flight = updating_;
    }
    // A failed fetch is an error for everyone waiting on it, even if older keys are still held.
    if (auto err = co_await flight->Wait(ctx)) co_return Failure(std::move(*err));
  }
  std::shared_lock read(mu_);
  co_return findKey(keys_, kid);
}

asio::awaitable<void> RemoteKeySet::fetch(Context ctx, std::shared_ptr<inflight> flight) {
  // The fetch is detached, so it holds its own reference to keep the set alive until it ends.
  auto self = shared_from_this();
  std::optional<Error> err;
  auth::FetchRequest req;
  req.url = url_;
  auto res = co_await auth::Fetch(ctx, *client_, std::move(req));
  std::optional<JWKSet> set;
  auto fetched_at = std::chrono::system_clock::now();
  if (!res) {
    // A URL that does not parse is a request that cannot be built.
    bool built = !http::ParseURL(url_) ? false : true;
    err = built ? Wrapf(res.error(), "unable to fetch keys: {}", res.error())
                : Wrapf(res.error(), "unable to build fetch keys request: {}", res.error());
  } else if (res->status_code != 200) {
    err = platform::core::NewError("unexpected status code {:?}", res->status);
  } else if (auto parsed = platform::jose::ParseJWKSet(res->body); !parsed) {
    err = Wrapf(parsed.error(), "unable to decode body: {}", parsed.error());
  } else {
    set = std::move(*parsed);
  }
  {
    // Keys, expiry and the end of the fetch change together, so a new caller sees either the
    // running fetch or its result. After a failure expiry_ stays as it was, and the next caller
    // fetches again.
    std::unique_lock write(mu_);
    if (set) {
      keys_ = std::move(*set);
      expiry_ = FreshUntil(res->header, fetched_at);
    }
    updating_.reset();
  }
  // Comes after the lock is released and the new keys are stored, so woken callers find them. The
  // flight parameter keeps the object alive although updating_ is already reset.
  flight->Fire(std::move(err));
}

KeySets NewKeySets(const auth::Sources& sources, std::shared_ptr<http::Client> client) {
  KeySets out;
  std::vector<std::string> messages;
  for (const auto& [name, source] : sources) {
    if (!source.JWT) continue;
    const auth::JWTConfig& jwt = *source.JWT;
    // A key file, when given, takes precedence over a URL. A URL starting with a slash gets no set
    // here, as its host depends on the token's issuer.
    if (jwt.JWKsFile.empty()) {
      if (!jwt.JWKsURL.empty() && jwt.JWKsURL[0] != '/') {
        // Made only when the first remote set needs it, then shared by all later ones.
        if (!client) client = auth::NewClient();
        out.sets[name] = std::make_shared<RemoteKeySet>(jwt.JWKsURL, client);
      }
      continue;
    }
    std::error_code ec;
    // With an error code, text that cannot be a path, such as long inline JSON, does not throw but
    // goes on to be parsed as content.
    if (std::filesystem::exists(jwt.JWKsFile, ec) && !ec) {
      out.sets[name] = std::make_shared<FileKeySet>(jwt.JWKsFile);
      continue;
    }
    auto content = NewContentKeySet(jwt.JWKsFile);
    if (!content) {
      // One bad source does not stop the others: its message is kept and the loop goes on.
      messages.push_back(fmt::format(
          "unable to create content key set for authentication source {:?}: {}. If using a file path, maybe the file "
          "does not exist",
          name, content.error()));
      continue;
    }
    out.sets[name] = std::move(*content);
  }
  if (!messages.empty()) {
    std::string joined;
    for (const auto& m : messages) joined += (joined.empty() ? "" : ", ") + m;
    out.error = Error(joined);
  }
  return out;
}

}  // namespace ombrix::drovane::middleware::jwtauth
