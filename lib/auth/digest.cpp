#include "lib/auth/digest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <vector>

#include "lib/auth/digest_util.h"
#include "lib/auth/secret.h"

namespace lib::auth {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Param(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// An unsigned 64-bit hexadecimal number: digits only, no sign, no prefix, no overflow.
std::optional<uint64_t> ParseHex64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of a URL reference (scheme and authority, query and fragment dropped); none
// when the reference does not parse: a control character or an invalid percent-escape.
std::optional<std::string> ParseURLPath(std::string_view ref) {
  for (char c : ref) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (auto hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  if (auto q = ref.find('?'); q != std::string_view::npos) ref = ref.substr(0, q);
  // A scheme is letters, digits, "+", "-", "." before the first ":" that precedes any "/".
  auto colon = ref.find(':');
  auto slash = ref.find('/');
  if (colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || colon < slash)) {
    bool scheme = std::isalpha(static_cast<unsigned char>(ref[0])) != 0;
    for (std::size_t i = 1; i < colon && scheme; ++i) {
      char c = ref[i];
      scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (!scheme) return std::nullopt;  // "first path segment in URL cannot contain colon"
    ref = ref.substr(colon + 1);
  } else if (colon == 0) {
    return std::nullopt;  // missing protocol scheme
  }
  if (ref.starts_with("//")) {
    ref.remove_prefix(2);
    auto end = ref.find('/');
    ref = end == std::string_view::npos ? std::string_view() : ref.substr(end);
  }
  std::string path;
  path.reserve(ref.size());
  for (std::size_t i = 0; i < ref.size(); ++i) {
    if (ref[i] != '%') {
      path.push_back(ref[i]);
      continue;
    }
    if (i + 2 >= ref.size()) return std::nullopt;
    int hi = HexValue(ref[i + 1]);
    int lo = HexValue(ref[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return path;
}

// The query of a URL reference: after the first "?", up to a "#"; empty without one.
std::string_view QueryOf(std::string_view ref) {
  ref = ref.substr(0, ref.find('#'));
  auto q = ref.find('?');
  return q == std::string_view::npos ? std::string_view() : ref.substr(q + 1);
}

}  // namespace

DigestResult DigestAuth::CheckAuth(const DigestRequest& request) {
  auto params_opt = DigestAuthParams(request.authorization);
  if (!params_opt) return {};
  auto& params = *params_opt;
  if (!params.contains("algorithm")) params["algorithm"] = "MD5";
  if (Param(params, "opaque") != Opaque || Param(params, "algorithm") != "MD5" || Param(params, "qop") != "auth") {
    return {};
  }

  // The credential is for the one resource it names: the digest-uri is the request-URI, or an
  // absolute form of it (same decoded path, same query). A prefix is not enough: a response
  // computed for "/" would open every path.
  const std::string uri = Param(params, "uri");
  if (request.request_uri != uri) {
    auto path = ParseURLPath(uri);
    if (!path || !request.url_path || *path != *request.url_path || QueryOf(uri) != QueryOf(request.request_uri)) {
      return {};
    }
  }

  const std::string username = Param(params, "username");
  std::string ha1 = Secrets ? Secrets(username, Realm) : std::string();
  if (ha1.empty()) return {};
  if (PlainTextSecrets) ha1 = H(fmt::format("{}:{}:{}", username, Realm, ha1));

  const std::string nonce = Param(params, "nonce");
  const std::string nc = Param(params, "nc");
  const std::string cnonce = Param(params, "cnonce");
  const std::string qop = Param(params, "qop");
  const std::string ha2 = H(fmt::format("{}:{}", request.method, uri));
  const std::string expected = H(fmt::format("{}:{}:{}:{}:{}:{}", ha1, nonce, nc, cnonce, qop, ha2));
  if (!ConstantTimeEqual(expected, Param(params, "response"))) return {};

  auto count = ParseHex64(nc);
  if (!count) return {};

  {
    // The count check and update of one nonce must be atomic, so that two requests with the
    // same count never both pass.
    std::unique_lock lock(mutex_);
    auto it = clients_.find(nonce);
    if (it == clients_.end()) return {};
    const int64_t now = NowNanos();
    if (now - it->second.issued > NonceLifetime.count()) {
      // The credential is right but its nonce is too old: "stale" lets the client retry with
      // a fresh nonce without asking its user again.
      clients_.erase(it);
      return {.username = "", .info = "stale"};
    }
    if (!IgnoreNonceCount && it->second.nc != 0) {
      if (*count == it->second.nc) return {};
      if (*count < it->second.nc) return {.username = "", .info = "stale"};
    }
    it->second.nc = *count;
    it->second.lastSeen = now;
  }

  const std::string rspauth = H(fmt::format("{}:{}:{}:{}:{}:{}", ha1, nonce, nc, cnonce, qop, H(":" + uri)));
  return {.username = username,
          .info = fmt::format("qop=\"auth\", rspauth=\"{}\", cnonce=\"{}\", nc=\"{}\"", rspauth, cnonce, nc)};
}

Challenge DigestAuth::requireAuth(bool stale) {
  std::size_t size;
  {
    std::shared_lock lock(mutex_);
    size = clients_.size();
  }
  if (static_cast<int64_t>(size) > ClientCacheSize + ClientCacheTolerance) {
    Purge(2 * ClientCacheTolerance);
  }
  std::string nonce;
  {
    std::unique_lock lock(mutex_);
    nonce = issueNonceLocked();
  }
  const Headers& h = V(headers);
  std::string value = fmt::format("Digest realm=\"{}\", nonce=\"{}\", opaque=\"{}\", ", Realm, nonce, Opaque);
  if (stale) value += "stale=\"true\", ";
  value += "algorithm=\"MD5\", qop=\"auth\"";
  return Challenge{.code = h.UnauthCode,
                   .content_type = h.UnauthContentType,
                   .header_name = h.Authenticate,
                   .header_value = std::move(value),
                   .body = h.UnauthResponse};
}

std::string DigestAuth::contextChallenge() {
  std::string nonce;
  {
    std::unique_lock lock(mutex_);
    purgeIfFullLocked();
    nonce = issueNonceLocked();
  }
  return fmt::format("Digest realm=\"{}\", nonce=\"{}\", opaque=\"{}\", algorithm=MD5, qop=\"auth\"", Realm, nonce,
                     Opaque);
}

void DigestAuth::Purge(int64_t count) {
  std::unique_lock lock(mutex_);
  purgeLocked(count);
}

void DigestAuth::purgeIfFullLocked() {
  if (static_cast<int64_t>(clients_.size()) > ClientCacheSize + ClientCacheTolerance) {
    purgeLocked(2 * ClientCacheTolerance);
  }
}

void DigestAuth::purgeLocked(int64_t count) {
  std::vector<std::pair<int64_t, const std::string*>> entries;
  entries.reserve(clients_.size());
  for (const auto& [nonce, client] : clients_) entries.emplace_back(client.lastSeen, &nonce);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Never more than the table holds.
  auto n = std::min<std::size_t>(entries.size(), count < 0 ? 0 : static_cast<std::size_t>(count));
  std::vector<std::string> doomed;
  doomed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) doomed.push_back(*entries[i].second);
  for (const auto& nonce : doomed) clients_.erase(nonce);
}

std::string DigestAuth::issueNonceLocked() {
  std::string nonce = RandomKey();
  const int64_t now = NowNanos();
  clients_[nonce] = digestClient{.nc = 0, .lastSeen = now, .issued = now};
  return nonce;
}

std::size_t DigestAuth::ClientCount() const {
  std::shared_lock lock(mutex_);
  return clients_.size();
}

std::unique_ptr<DigestAuth> NewDigestAuthenticator(std::string realm, SecretProvider secrets) {
  auto auth = std::make_unique<DigestAuth>();
  auth->Realm = std::move(realm);
  auth->Opaque = RandomKey();
  auth->Secrets = std::move(secrets);
  return auth;
}

}  // namespace lib::auth
