// Key sets: where the JWT middleware finds the key a token's "kid" names. A set is given inline
// (ContentKeySet), read from a file and re-read when it changes (FileKeySet), or fetched from a
// URL and kept as long as the answer's HTTP caching rules allow (RemoteKeySet).
//
//   auto sets = jwtauth::NewKeySets(static_config.AuthSources);   // per source with JWT settings
//   auto jwk = co_await sets.sets.at("idp")->Key(ctx, "key-1");   // none: no key has that id
//
// Key sets are built for each static configuration and shared by every request loop: lookups
// take reader locks, a file is examined at most every 5 s, and one fetch at a time runs per
// remote set however many requests wait for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkg/auth/source.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/http/header.h"
#include "platform/jose/jose.h"

namespace ombrix::drovane::middleware::jwtauth {

using platform::jose::JWK;
using platform::jose::JWKSet;

class KeySet {
 public:
  virtual ~KeySet() = default;
  // The first key whose "kid" is `kid`, none when no key carries it, or why the keys could
  // not be read. May wait for a fetch; returns the context's error when it ends first.
  virtual asio::awaitable<platform::core::Result<std::optional<JWK>>> Key(platform::core::Context ctx,
                                                                          std::string kid) = 0;
};

class ContentKeySet final : public KeySet {
 public:
  explicit ContentKeySet(JWKSet set) : set_(std::move(set)) {}
  asio::awaitable<platform::core::Result<std::optional<JWK>>> Key(platform::core::Context ctx,
                                                                  std::string kid) override;

 private:
  const JWKSet set_;
};

// Fails with "unable to decode JWK set from content: <cause>".
platform::core::Result<std::shared_ptr<ContentKeySet>> NewContentKeySet(std::string_view content);

class FileKeySet final : public KeySet {
 public:
  explicit FileKeySet(std::string path, std::chrono::nanoseconds check_interval = std::chrono::seconds(5))
      : path_(std::move(path)), checkInterval_(check_interval) {}
  asio::awaitable<platform::core::Result<std::optional<JWK>>> Key(platform::core::Context ctx,
                                                                  std::string kid) override;

 private:
  std::shared_mutex mu_;
  const std::string path_;
  std::optional<std::filesystem::file_time_type> lastModTime_;
  std::chrono::steady_clock::time_point lastCheck_{};
  bool checked_ = false;
  const std::chrono::nanoseconds checkInterval_;
  std::optional<JWKSet> keySet_;
};

class RemoteKeySet final : public KeySet, public std::enable_shared_from_this<RemoteKeySet> {
 public:
  RemoteKeySet(std::string url, std::shared_ptr<platform::http::Client> client)
      : url_(std::move(url)), client_(std::move(client)) {}
  asio::awaitable<platform::core::Result<std::optional<JWK>>> Key(platform::core::Context ctx,
                                                                  std::string kid) override;
  const std::string& URL() const { return url_; }

  // A fetch in progress: fired once when it ends, with its error.
  class inflight;

 private:
  asio::awaitable<void> fetch(platform::core::Context ctx, std::shared_ptr<inflight> flight);

  const std::string url_;
  const std::shared_ptr<platform::http::Client> client_;
  std::shared_mutex mu_;
  JWKSet keys_;
  std::chrono::system_clock::time_point expiry_{};
  std::shared_ptr<inflight> updating_;
};

struct KeySets {
  std::map<std::string, std::shared_ptr<KeySet>> sets;
  // The messages of the sources that got no key set, joined by ", "; none when all succeeded.
  std::optional<platform::core::Error> error;
};

// One key set per source with JWT settings that names a key file, inline keys or an absolute
// key set URL (a "jwksUrl" beginning with "/" is resolved per token by the middleware).
KeySets NewKeySets(const auth::Sources& sources, std::shared_ptr<platform::http::Client> client = nullptr);

// The instant until which an answer is fresh for a shared HTTP cache (s-maxage, max-age,
// Expires, or a tenth of the time since Last-Modified, at most a day); `now` when it is not
// fresh at all (no caching headers, no-store, no-cache, private).
std::chrono::system_clock::time_point FreshUntil(const platform::http::Header& header,
                                                 std::chrono::system_clock::time_point now);

}  // namespace ombrix::drovane::middleware::jwtauth
