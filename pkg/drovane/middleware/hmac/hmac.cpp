// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "pkg/drovane/middleware/hmac/hmac.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <map>
#include <optional>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "platform/asio/asio.h"
#include "platform/core/encoding.h"
#include "platform/core/strings.h"
#include "platform/http/body.h"
#include "platform/http/status.h"

namespace ombrix::drovane::middleware::hmac {
namespace {

namespace http = platform::http;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;

constexpr std::string_view kTypeName = "hmac";

// Names match exactly, so "HMAC-SHA256" is unknown. Null means unknown, and check() turns it into
// a refusal.
const EVP_MD* signatureHash(std::string_view alg) {
  if (alg == "hmac-sha1") return EVP_sha1();
  if (alg == "hmac-sha256") return EVP_sha256();
  if (alg == "hmac-sha384") return EVP_sha384();
  if (alg == "hmac-sha512") return EVP_sha512();
  return nullptr;
}

// The caller must lower the name first; "SHA-256" as it stands would not match. Null means
// unsupported.
const EVP_MD* digestHash(std::string_view lowered) {
  if (lowered == "sha-256") return EVP_sha256();
  if (lowered == "sha-512") return EVP_sha512();
  return nullptr;
}

// The time taken does not depend on where the bytes differ, so it tells a sender nothing about how
// much of a guess was right. The sizes are compared first because CRYPTO_memcmp needs equal
// lengths.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The credentials with the quotes removed. The signature is still Base64 text here, and created
// and expires are Unix seconds.
struct hmacParams {
  std::string keyID;
  std::string algorithm;
  // In the sender's order, which is also the order of the lines in the signing string.
  std::vector<std::string> headers;
  std::string signature;
  std::int64_t created = 0;
  std::int64_t expires = 0;
};

// Reads a whole decimal number. from_chars does not accept a leading plus, so one is dropped by
// hand: "+5" gives 5, while "", "5s" and a number beyond 64 bits give none.
std::optional<std::int64_t> parseSeconds(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Reads the scheme, then comma-separated name="value" pairs. The six names listed below must be
// present, other names are ignored, and the last of a repeated name wins.
Result<hmacParams> parseParams(std::string_view value) {
  auto malformed = [] { return Failf("malformed authorization header"); };
  if (!value.starts_with("hmac ") && !value.starts_with("Hmac ")) return malformed();
  value.remove_prefix(5);
  std::map<std::string, std::string, std::less<>> params;
  std::size_t start = 0;
  for (;;) {
    auto comma = value.find(',', start);
    // Pieces are cut at commas before quotes are looked at, so a quoted value cannot hold a comma.
    // A trailing comma leaves an empty piece, which is malformed for want of an equals sign.
    std::string_view piece =
        platform::core::TrimSpace(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // The first equals sign divides the pair, so Base64 padding at the end of a signature stays in
    // the value.
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) return malformed();
    std::string_view name = platform::core::TrimSpace(piece.substr(0, eq));
    std::string_view v = platform::core::TrimSpace(piece.substr(eq + 1));
    // The length check keeps a lone quote from counting as both the opening and the closing one,
    // and keeps size() - 2 from wrapping around.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return malformed();
    params.insert_or_assign(std::string(name), std::string(v.substr(1, v.size() - 2)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  hmacParams p;
  for (std::string_view name : {"keyId", "algorithm", "headers", "signature", "created", "expires"}) {
    if (!params.contains(name)) return malformed();
  }
  p.keyID = params["keyId"];
  p.algorithm = params["algorithm"];
  p.signature = params["signature"];
  std::string_view headers = params["headers"];
  std::size_t from = 0;
  // Splits at single spaces: "host date" gives two names. A double space, or an empty list, yields
  // an empty name.
  for (;;) {
    auto sp = headers.find(' ', from);
    p.headers.emplace_back(headers.substr(from, sp == std::string_view::npos ? sp : sp - from));
    if (sp == std::string_view::npos) break;
    from = sp + 1;
  }
  auto created = parseSeconds(params["created"]);
  auto expires = parseSeconds(params["expires"]);
  if (!created || !expires) return malformed();
  p.created = *created;
  p.expires = *expires;
  return p;
}

// Rebuilds the text the sender signed, one "name: value" line per listed name, with the name
// lowered. For "(created) host" with created 5 this is "(created): 5", a newline, then "host:
// example.com". Any difference from the sender's text, even a space, changes the MAC.
Result<std::string> signingString(const http::Request& r, const hmacParams& p) {
  std::string out;
  for (std::size_t i = 0; i < p.headers.size(); ++i) {
    std::string name = platform::core::ToLower(p.headers[i]);
    std::string value;
    if (name == "(request-target)") {
      // The target is used as received where there is one, and rebuilt from the parsed URL
      // otherwise. A GET gives "get /x?a=1".
      value = platform::core::ToLower(r.method) + " " + (r.request_uri.empty() ? r.url.RequestURI() : r.request_uri);
    } else if (name == "(created)") {
      // Written from the parsed number, so "+5" in the credentials is signed as "5".
      value = std::to_string(p.created);
    } else if (name == "(expires)") {
      value = std::to_string(p.expires);
    } else if (name == "host") {
      value = std::string(r.EffectiveHost());
    } else {
      std::string canonical = http::CanonicalHeaderKey(p.headers[i]);
      // An absent header is an error, while one that is present but empty gives just its name and
      // a colon.
      if (!r.header.Has(canonical)) return Failf("missing header {:?}", canonical);
      auto values = r.header.Values(canonical);
      // Repeated fields become one line: values a and b give "a, b".
      for (std::size_t k = 0; k < values.size(); ++k) {
        if (k) value += ", ";
        value += values[k];
      }
    }
    // Goes between lines, so the text does not end in a newline.
    if (i) out += '\n';
    out += name + ":";
    if (!value.empty()) out += " " + value;
  }
  return out;
}

// None when OpenSSL cannot compute it (a provider that refuses the key, no memory).
std::optional<std::string> computeMAC(const EVP_MD* md, std::string_view key, std::string_view data) {
  // Large enough for the longest digest OpenSSL has; len receives the real size, such as 32 bytes
  // for SHA-256. The result is raw bytes, not hex or Base64.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (::HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
             &len) == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<char*>(mac), len);
}

// Lets a request through to the next handler after check() finds nothing wrong. The fields are set
// at construction and just read afterwards, so concurrent requests share no changing state here.
class Middleware final : public http::Handler, public engine::middlewares::tracing::Tracable {
 public:
  Middleware(std::vector<std::string> enforced, bool validate_digest, std::shared_ptr<const auth::HMACKeyStore> store,
             std::string name, http::HandlerPtr next)
      : enforcedHeaders_(std::move(enforced)),
        validateDigest_(validate_digest),
        keyStore_(std::move(store)),
        name_(std::move(name)),
        next_(std::move(next)) {
    // Tells the client which names it must sign. With the default list: Hmac
    // headers="(request-target) (created) (expires)".
    challenge_ = "Hmac headers=\"";
    for (std::size_t i = 0; i < enforcedHeaders_.size(); ++i) challenge_ += (i ? " " : "") + enforcedHeaders_[i];
    challenge_ += "\"";
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    engine::middlewares::RequestLogger logger(r.Ctx(), name_, kTypeName);
    auto failure = co_await check(r);
    if (failure) {
      // The reason goes to the debug log alone. The client gets the same 401 and challenge
      // whichever check failed.
      if (failure->second) {
        logger.Get().WithError(*failure->second).Debug(failure->first);
      } else {
        logger.Debug(failure->first);
      }
      w.Header().Add("WWW-Authenticate", challenge_);
      w.WriteHeader(http::kStatusUnauthorized);
      co_return;
    }
    // Removed after the check, which reads them, so that the next handler does not receive the
    // credentials.
    r.header.Del("Authorization");
    r.header.Del("Proxy-Authorization");
    co_await next_->ServeHTTP(w, r);
  }

 private:
  // The message and error of the first check that fails, or none.
  using failure = std::optional<std::pair<std::string, std::optional<Error>>>;

  // Stops at the first failure. The key is fetched once the time window, enforced names and
  // algorithm have passed, and the body is read last, so a request with a bad signature does not
  // cause its body to be buffered.
  asio::awaitable<failure> check(http::Request& r) {
    std::string_view creds = r.header.Get("Proxy-Authorization");
    // Proxy-Authorization wins when both are present; Authorization is then not looked at, even if
    // the first fails to parse.
    if (creds.empty()) creds = r.header.Get("Authorization");
    if (creds.empty()) co_return failure{{"Missing 'Authorization' or 'Proxy-Authorization' header", std::nullopt}};
    auto params = parseParams(creds);
    if (!params) co_return failure{{"Unable to parse params", params.error()}};
    std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Both ends are inclusive and no clock skew is allowed for: a signature created one second
    // ahead of this host's clock is refused.
    if (params->created > now || params->expires < now) {
      co_return failure{{"Parameter 'created' is in the future, or 'expires' in the past", std::nullopt}};
    }
    // A window longer than the bound would let a captured request be replayed for as long.
    if (params->expires - params->created > kMaxValidity.count()) {
      co_return failure{{"Signature validity window is too long",
                         platform::core::NewError("validity window exceeds {}s", kMaxValidity.count())}};
    }
    for (const auto& h : enforcedHeaders_) {
      // The comparison is exact, so an enforced "Host" is not met by a signed "host". Without this
      // loop the sender alone would decide how much of the request the signature covers.
      if (std::find(params->headers.begin(), params->headers.end(), h) == params->headers.end()) {
        co_return failure{
            {"Failed to validate enforced headers", platform::core::NewError("missing enforced header {:?}", h)}};
      }
    }
    const EVP_MD* md = signatureHash(params->algorithm);
    if (!md) co_return failure{{fmt::format("Unsuported hashing algorithm {:?}", params->algorithm), std::nullopt}};
    // Decoded here because computeMAC returns raw bytes.
    auto signature = platform::core::Base64Decode(params->signature);
    if (!signature) co_return failure{{"Unable to decode signature", signature.error()}};
    auto key = keyStore_->Get(params->keyID);
    if (!key) co_return failure{{"Unable to retrieve key", key.error()}};
    auto signing = signingString(r, *params);
    if (!signing) co_return failure{{"Unable to compute signing string", signing.error()}};
    auto mac = computeMAC(md, *key, *signing);
    if (!mac) co_return failure{{"Unable to compute mac", std::nullopt}};
    if (!constantTimeEqual(*mac, *signature)) co_return failure{{"Invalid signature", std::nullopt}};
    if (validateDigest_) {
      if (auto st = co_await checkDigest(r); !st) co_return failure{{"Invalid request digest", st.error()}};
    }
    co_return std::nullopt;
  }

  // Reads the whole body into memory, puts a copy back for the next handler and compares its hash
  // with the Digest header.
  asio::awaitable<platform::core::Status> checkDigest(http::Request& r) {
    // Refuses on the declared length before reading anything. The size check after the read covers
    // bodies whose length was not known beforehand.
    if (r.content_length > static_cast<int64_t>(kMaxBodyBytes)) {
      co_return Failf("request body larger than {} bytes", kMaxBodyBytes);
    }
    // Asks for one byte over the bound, which tells a body of exactly the permitted size from a
    // longer one.
    auto body = co_await http::ReadAll(*r.body, kMaxBodyBytes + 1);
    if (!body) co_return Failure(platform::core::Wrapf(body.error(), "unable to read request body: {}", body.error()));
    r.body->Close();
    if (body->size() > kMaxBodyBytes) co_return Failf("request body larger than {} bytes", kMaxBodyBytes);
    // The original body has been used up, so the next handler needs this replacement. The length
    // is set to match what was really read.
    r.body = http::NewStringBody(*body);
    r.content_length = static_cast<int64_t>(body->size());

    std::string_view digest = r.header.Get("Digest");
    if (digest.empty()) {
      // An empty body needs no Digest header, but if one is sent it is still checked.
      if (body->empty()) co_return platform::core::Ok();
      co_return Failf("missing digest header");
    }
    // What follows the first equals sign is taken as one checksum, so Base64 padding survives, and
    // a header listing several digests fails as a bad checksum.
    auto eq = digest.find('=');
    if (eq == std::string_view::npos) co_return Failf("malformed digest header");
    const EVP_MD* md = digestHash(platform::core::ToLower(digest.substr(0, eq)));
    if (!md) co_return Failf("unsupported algorithm");
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(body->data(), body->size(), sum, &len, md, nullptr) != 1)
      co_return Failf("unable to compute digest");
    // The texts are compared, not the decoded bytes, so the header must spell the checksum just as
    // Base64Encode does.
    std::string encoded = platform::core::Base64Encode(std::string_view(reinterpret_cast<char*>(sum), len));
    if (!constantTimeEqual(encoded, digest.substr(eq + 1))) co_return Failf("bad checksum");
    co_return platform::core::Ok();
  }

  const std::vector<std::string> enforcedHeaders_;
  const bool validateDigest_;
  const std::shared_ptr<const auth::HMACKeyStore> keyStore_;
  const std::string name_;
  const http::HandlerPtr next_;
  // Built once in the constructor and sent with each refusal.
  std::string challenge_;
};

}  // namespace

// Cannot fail: an unknown key or algorithm shows up per request, as a 401.
http::HandlerPtr NewMiddleware(const platform::core::Context& ctx, http::HandlerPtr next,
                               std::vector<std::string> enforced_headers, bool validate_digest,
                               std::shared_ptr<const auth::HMACKeyStore> key_store, std::string name) {
  engine::log::FromContext(engine::middlewares::GetLoggerCtx(ctx, name, kTypeName)).Debug("Creating middleware");
  // The default ties the signature to the method, the target and its own time window, so changing
  // one of these invalidates it.
  if (enforced_headers.empty()) enforced_headers = {"(request-target)", "(created)", "(expires)"};
  return std::make_shared<Middleware>(std::move(enforced_headers), validate_digest, std::move(key_store),
                                      std::move(name), std::move(next));
}

// Fetching the key store is the one step that can fail, and it is done here, so the error stops
// the build and not a later request.
Result<http::HandlerPtr> NewMiddlewareFromSource(const platform::core::Context& ctx, http::HandlerPtr next,
                                                 const auth::HMACConfig& source,
                                                 engine::config::dynamic::HMACAuth config, std::string name) {
  auto store = source.KeyStore();
  if (!store) return Failure(platform::core::Wrapf(store.error(), "unable to get the key store: {}", store.error()));
  // Body checking is on unless the configuration turns it off explicitly.
  return NewMiddleware(ctx, std::move(next), config.EnforcedHeaders.Items(), config.ValidateDigest.value_or(true),
                       std::move(*store), std::move(name));
}

}  // namespace ombrix::drovane::middleware::hmac
