/*
 * Keeps a login session in the browser's own cookies. On the way out, the tokens and expiry become
 * JSON, are encrypted with AES-GCM and go into one cookie, or into several numbered from 1 when
 * the text is too long. On the way in, Get gathers the pieces and undoes those steps in reverse.
 * Logout and the stripping of session cookies from a request rely on the same numbering, so a
 * change to it must reach all four methods.
 */
#include "pkg/drovane/middleware/oidc/session.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>

#include "platform/core/strings.h"
#include "platform/jose/jose.h"
#include "platform/jose/rawjson.h"

namespace ombrix::drovane::middleware::oidc {

namespace http = platform::http;
namespace rawjson = platform::jose::rawjson;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Wrapf;

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The reader looks at no more chunk cookies than this.
constexpr int kMaxChunks = 179;

// The key length alone picks the AES variant. Sealer::New refuses a key for which this gives null,
// so Seal and Open get a cipher for any key it accepted.
const EVP_CIPHER* gcmFor(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

struct cipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~cipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The fraction loses its trailing zeros and vanishes when it is zero: half a second past noon ends
// in "12:00:00.5Z".
std::string formatTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  if (nanos) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.ends_with('0')) frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::optional<std::chrono::system_clock::time_point> parseTime(const std::string& s) {
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (*rest == '.') {
    ++rest;
    std::string digits;
    while (*rest >= '0' && *rest <= '9') digits += *rest++;
    // Padding on the right to nine digits turns the fraction into nanoseconds: "5" becomes
    // 500000000. Digits beyond the ninth are cut off.
    digits.resize(9, '0');
    t += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(std::stoll(digits)));
  }
  if (std::string(rest) != "Z") return std::nullopt;
  return t;
}

std::string serialize(const SessionData& d) {
  rawjson::Value v;
  v.kind = rawjson::Kind::kObject;
  v.object["AccessToken"] = rawjson::Value::String(d.AccessToken);
  v.object["TokenType"] = rawjson::Value::String(d.TokenType);
  v.object["RefreshToken"] = rawjson::Value::String(d.RefreshToken);
  v.object["IDToken"] = rawjson::Value::String(d.IDToken);
  v.object["Expiry"] = rawjson::Value::String(formatTime(d.Expiry));
  return rawjson::Serialize(v);
}

Result<SessionData> deserialize(std::string_view text) {
  auto v = rawjson::Parse(text);
  if (!v || !v->IsObject()) return Failf("invalid session JSON");
  SessionData d;
  auto get = [&](const char* key) {
    const auto* m = v->Find(key);
    return m && m->IsString() ? m->text : std::string();
  };
  d.AccessToken = get("AccessToken");
  d.TokenType = get("TokenType");
  d.RefreshToken = get("RefreshToken");
  d.IDToken = get("IDToken");
  if (auto t = parseTime(get("Expiry"))) d.Expiry = *t;
  return d;
}

}  // namespace

bool SessionData::IsExpired() const { return Expiry < std::chrono::system_clock::now(); }

Result<Sealer> Sealer::New(std::string key) {
  if (!gcmFor(key.size())) return Failf("crypto/aes: invalid key size {}", key.size());
  return Sealer(std::move(key));
}

Result<std::string> Sealer::Seal(std::string_view plain, std::string_view name) const {
  // A nonce that is not fresh would reveal the plain texts sealed under it: no value then.
  std::string nonce(kNonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), int(nonce.size())) != 1) {
    return Failf("unable to draw a nonce");
  }
  cipherCtx c;
  std::string out = nonce;
  // The layout is nonce, cipher text, tag. GCM keeps the length of the text, so 100 bytes of plain
  // text give 12 + 100 + 16 = 128.
  out.resize(kNonceSize + plain.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + kNonceSize);
  int len = 0;
  int fin = 0;
  // The update with a null output feeds the cookie name in as associated data: it is authenticated
  // but not stored, so Open succeeds only with the same name. The tag can be fetched only after
  // the final step, hence the order.
  if (EVP_EncryptInit_ex(c.ctx, gcmFor(key_.size()), nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()), int(name.size())) !=
          1 ||
      EVP_EncryptUpdate(c.ctx, dst, &len, reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())) !=
          1 ||
      EVP_EncryptFinal_ex(c.ctx, dst + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize), dst + plain.size()) != 1) {
    return Failf("unable to encrypt");
  }
  return platform::jose::Base64URLEncode(out);
}

Result<std::string> Sealer::Open(std::string_view sealed, std::string_view name) const {
  auto raw = platform::jose::Base64URLDecode(sealed);
  if (!raw) return Failure(Wrapf(raw.error(), "unable to decode session: {}", raw.error()));
  // A shorter value would make n wrap around below. Exactly 28 bytes is allowed and means an empty
  // plain text.
  if (raw->size() < kNonceSize + kTagSize) return Failf("unable to decode session: value too short");
  std::size_t n = raw->size() - kNonceSize - kTagSize;
  cipherCtx c;
  auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
  EVP_DecryptInit_ex(c.ctx, gcmFor(key_.size()), nullptr, reinterpret_cast<const unsigned char*>(key_.data()), bytes);
  int len = 0;
  EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()), int(name.size()));
  std::string plain(n, '\0');
  EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonceSize, int(n));
  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, int(kTagSize), bytes + kNonceSize + n);
  int fin = 0;
  // The tag is compared here. Decrypted bytes already sit in plain by now, but they are returned
  // only if this step succeeds, so altered data, a wrong key or another cookie name gives no text.
  if (EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
    return Failf("unable to decode session: message authentication failed");
  }
  return plain;
}

std::string ResolveCookieName(const std::string& name, const std::string& source) {
  auto at = name.find("%s");
  if (at == std::string::npos || name.find("%s", at + 2) != std::string::npos) return name;
  return name.substr(0, at) + source + name.substr(at + 2);
}

// Pairs come out as copies in header order with duplicates kept. Parts without '=' or with an
// empty name are dropped, and one pair of enclosing quotes is removed from a value.
std::vector<std::pair<std::string, std::string>> RequestCookies(const http::Request& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto line : r.header.Values("Cookie")) {
    std::size_t start = 0;
    while (start <= line.size()) {
      auto semi = line.find(';', start);
      auto part = platform::core::TrimSpace(line.substr(start, semi == std::string_view::npos ? semi : semi - start));
      auto eq = part.find('=');
      if (eq != std::string_view::npos && eq > 0) {
        std::string_view value = part.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        out.emplace_back(std::string(part.substr(0, eq)), std::string(value));
      }
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  }
  return out;
}

// A max_age of zero writes no Max-Age, leaving a cookie that lasts for the browser session, while
// a negative one writes Max-Age=0, which makes the browser drop it. An unknown same_site gives the
// bare attribute and an empty one gives none.
std::string CookieText(const std::string& name, const std::string& value, const std::string& path,
                       const std::string& domain, std::int64_t max_age, bool http_only, bool secure,
                       const std::string& same_site) {
  std::string out = name + "=" + value;
  if (!path.empty()) out += "; Path=" + path;
  if (!domain.empty()) out += "; Domain=" + domain;
  if (max_age > 0) out += "; Max-Age=" + std::to_string(max_age);
  if (max_age < 0) out += "; Max-Age=0";
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  std::string mode = platform::core::ToLower(same_site);
  if (mode == "lax") {
    out += "; SameSite=Lax";
  } else if (mode == "strict") {
    out += "; SameSite=Strict";
  } else if (mode == "none") {
    out += "; SameSite=None";
  } else if (!same_site.empty()) {
    out += "; SameSite";
  }
  return out;
}

std::string CookieSessionManager::cookie(const std::string& name, const std::string& value) const {
  return CookieText(name, value, cfg_.Path, cfg_.Domain, cfg_.Expiry.value_or(86400), cfg_.HTTPOnly.value_or(true),
                    cfg_.Secure, cfg_.SameSite);
}

platform::core::Status CookieSessionManager::Create(http::ResponseWriter& w, const SessionData& data) {
  std::string name = Name();
  // Sealed under the base name even when the text is split afterwards, because Get joins the
  // pieces before it opens them under that name.
  auto sealed = sealer_.Seal(serialize(data), name);
  if (!sealed) return Failure(Wrapf(sealed.error(), "unable to encode session payload: {}", sealed.error()));
  const std::string& value = *sealed;
  if (name.size() + value.size() <= maxSize_) {
    w.Header().Add("Set-Cookie", cookie(name, value));
    return platform::core::Ok();
  }
  // The 3 leaves room for '-' and a number of up to two digits. With a limit of 100 and a
  // 10-character name each piece holds up to 87 characters, so a 200-character value is split into
  // 87, 87 and 26.
  std::size_t piece = maxSize_ - name.size() - 3;
  int number = 1;
  for (std::size_t at = 0; at < value.size(); at += piece, ++number) {
    w.Header().Add("Set-Cookie", cookie(name + "-" + std::to_string(number), value.substr(at, piece)));
  }
  return platform::core::Ok();
}

void CookieSessionManager::Delete(http::ResponseWriter& w, const http::Request& r) {
  std::string name = Name();
  // Browsers identify a cookie by name, domain and path, so path and domain must equal those used
  // in Create for the old one to be replaced; the other attributes play no part in that.
  w.Header().Add("Set-Cookie", CookieText(name, "", cfg_.Path, cfg_.Domain, -1, false, false, ""));
  // A chunked session must not survive its logout.
  auto cookies = RequestCookies(r);
  for (int n = 1; n <= kMaxChunks; ++n) {
    std::string chunk = name + "-" + std::to_string(n);
    bool present = std::any_of(cookies.begin(), cookies.end(), [&](const auto& c) { return c.first == chunk; });
    if (!present) break;
    w.Header().Add("Set-Cookie", CookieText(chunk, "", cfg_.Path, cfg_.Domain, -1, false, false, ""));
  }
}

Result<std::optional<SessionData>> CookieSessionManager::Get(const http::Request& r) {
  std::string name = Name();
  auto cookies = RequestCookies(r);
  auto find = [&](const std::string& n) -> const std::string* {
    for (const auto& c : cookies) {
      if (c.first == n) return &c.second;
    }
    return nullptr;
  };
  std::string value;
  // A whole cookie takes precedence over chunks. Chunks are joined from 1 upwards and the first
  // missing number ends the search, since the text can be decoded only in its original order.
  if (const std::string* whole = find(name)) {
    value = *whole;
  } else {
    for (int n = 1; n <= kMaxChunks; ++n) {
      const std::string* chunk = find(name + "-" + std::to_string(n));
      if (!chunk) break;
      value += *chunk;
    }
  }
  // Having no cookie is a normal outcome and gives an empty optional, whereas a value that cannot
  // be opened or parsed is a failure.
  if (value.empty()) return std::optional<SessionData>();
  auto plain = sealer_.Open(value, name);
  if (!plain) return Failure(Wrapf(plain.error(), "unable to decode session: {}", plain.error()));
  auto data = deserialize(*plain);
  if (!data)
    return Failure(Wrapf(data.error(), "unable to decode session: unable to deserialize session: {}", data.error()));
  return std::optional<SessionData>(std::move(*data));
}

void CookieSessionManager::RemoveCookie(http::Request& r) {
  std::string name = Name();
  // The cookies are copied out before the header is deleted; those that do not belong to the
  // session are then added back, each as a header line of its own.
  auto cookies = RequestCookies(r);
  r.header.Del("Cookie");
  for (const auto& [n, v] : cookies) {
    // With the name "sid", "sid-12" is a chunk but "sid-" and "sid-a" are not. The length test is
    // needed because all_of is true for an empty range.
    bool chunk = n.size() > name.size() + 1 && n.starts_with(name + "-") &&
                 std::all_of(n.begin() + long(name.size()) + 1, n.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (n == name || chunk) continue;
    r.header.Add("Cookie", n + "=" + v);
  }
}

Result<std::shared_ptr<CookieSessionManager>> NewCookieSessionManager(std::string src,
                                                                      engine::config::dynamic::OIDCAuthSession cfg,
                                                                      std::size_t max_size) {
  // Runs before cfg is moved away; a secret of the wrong length fails here and no manager is
  // built.
  auto sealer = Sealer::New(cfg.RealSecret);
  if (!sealer) return Failure(sealer.error());
  return std::make_shared<CookieSessionManager>(std::move(src), std::move(cfg), std::move(*sealer), max_size);
}

}  // namespace ombrix::drovane::middleware::oidc
