// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "pkg/drovane/middleware/jwtauth/jwtauth.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/auth/auth.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "pkg/auth/client.h"
#include "pkg/expr/expr.h"
#include "platform/core/encoding.h"
#include "platform/core/result.h"
#include "platform/http/status.h"

namespace ombrix::drovane::middleware::jwtauth {
namespace {

namespace http = platform::http;
namespace jose = platform::jose;
using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Wrapf;

constexpr std::string_view kTypeName = "JWTAuth";

// A failure of the token check; `unverifiable` ones (no usable key or algorithm) are the
// proxy's concern and logged as errors, the others are the client's.
struct tokenError {
  Error err;
  // Set by check for an unknown algorithm or a failed key lookup. It changes only the log level
  // and message; the client gets 401 either way.
  bool unverifiable = false;
};

// Seconds of a numeric date claim; fractions are cut off.
std::optional<long long> numericDate(const jose::rawjson::Value& v) {
  // A date given as a JSON string is refused, even if it holds digits.
  if (v.kind != jose::rawjson::Kind::kNumber) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
  if (ec != std::errc()) return std::nullopt;
  return static_cast<long long>(d);
}

// Absent claims pass, while a present one must be a number. There is no allowance for clock skew:
// with nbf 1000 a token is refused at 999 and accepted at 1000, and with exp 1000 it is refused at
// 1001. The first failing claim in the order exp, iat, nbf supplies the message.
std::optional<Error> checkTimes(const jose::rawjson::Value& claims) {
  long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct claim {
    const char* name;
    bool before;  // the token is refused when now is before (true) or after (false) the claim
    const char* message;
  };
  for (const claim& c : {claim{"exp", false, "token is expired"}, claim{"iat", true, "token used before issued"},
                         claim{"nbf", true, "token is not valid yet"}}) {
    const auto* v = claims.Find(c.name);
    if (!v) continue;
    auto t = numericDate(*v);
    if (!t) return platform::core::NewError("invalid type for claim {:?}", c.name);
    if (c.before ? now < *t : now > *t) return Error(c.message);
  }
  return std::nullopt;
}

// Requests go through check, then the optional claims predicate, then the forwarding of claims as
// headers, and reach the next handler only if all succeed. The outcomes are 401 for the token, 403
// for the predicate and 500 for the headers. One instance serves concurrent requests: its
// configuration is const, and the parts that change are guarded by dynKeySetsMu_.
class jwtAuth final : public http::Handler, public engine::middlewares::tracing::Tracable {
 public:
  jwtAuth(std::string name, std::string source_name, std::string secret, jose::Key pub_key,
          const auth::JWTConfig& source, std::shared_ptr<KeySet> key_set, engine::config::dynamic::JWTAuth record,
          std::optional<expr::Predicate> predicate, http::HandlerPtr next, std::shared_ptr<http::Client> client)
      : name_(std::move(name)),
        authSourceName_(std::move(source_name)),
        signingSecret_(std::move(secret)),
        pubKey_(std::move(pub_key)),
        tokQryKey_(record.TokenQueryKey.empty() ? "jwt" : record.TokenQueryKey),
        jwksURL_(source.JWKsURL),
        issuers_(source.Issuers),
        audience_(source.Audience),
        keySet_(std::move(key_set)),
        fwdAuthorization_(record.ForwardAuthorization),
        fwdHeaders_(record.ForwardHeaders.begin(), record.ForwardHeaders.end()),
        validateCustomClaims_(std::move(predicate)),
        next_(std::move(next)),
        client_(std::move(client)) {}

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    engine::middlewares::RequestLogger logger(r.Ctx(), name_, kTypeName);
    auto claims = co_await check(r);
    if (!claims) {
      if (claims.error().unverifiable) {
        logger.Get().WithError(claims.error().err).Error("Unable to verify the signing key");
      } else {
        logger.Get().WithError(claims.error().err).Debug("Unable to parse JWT");
      }
      // Sent without a body; the reason appears only in the log.
      w.WriteHeader(http::kStatusUnauthorized);
      co_return;
    }
    // The token itself is valid at this point, hence 403 and not 401. Without a configured
    // expression the step is skipped.
    if (validateCustomClaims_ && !(*validateCustomClaims_)(*claims)) {
      w.WriteHeader(http::kStatusForbidden);
      co_return;
    }
    // Writes into the incoming request's headers, so it has to precede the call to the next
    // handler.
    if (auto st = expr::ForwardClaims(r.header, fwdHeaders_, *claims); !st) {
      logger.Get().WithError(st.error()).Error("Unable to set forwarded header");
      co_await http::Error(w, http::StatusText(http::kStatusInternalServerError), http::kStatusInternalServerError);
      co_return;
    }
    // Comes after check, which reads the token from this header.
    if (!fwdAuthorization_) r.header.Del("Authorization");
    co_await next_->ServeHTTP(w, r);
  }

 private:
  // The Authorization header wins over the query. "Bearer " is matched with exact case, and a
  // value without it is taken whole, so "Basic abc" is tried as a token and the query is not
  // consulted. Only a missing header or an empty remainder after "Bearer " falls through to the
  // query.
  platform::core::expected<std::string, tokenError> extractToken(const http::Request& r) const {
    std::string token(r.header.Get("Authorization"));
    if (token.size() >= 7 && token.starts_with("Bearer ")) token = token.substr(7);
    if (token.empty()) {
      for (auto& [k, v] : http::ParseQuery(r.url.raw_query)) {
        if (k == tokQryKey_) {
          // The first parameter with this name decides, even if empty. A value that can't be
          // unescaped is used as it was sent.
          token = http::QueryUnescape(v).value_or(v);
          break;
        }
      }
    }
    if (token.empty()) return platform::core::unexpected(tokenError{Error("no JWT found in request")});
    return token;
  }

  // Returns the claims only after every step has passed; until Verify succeeds they are merely
  // what the token says about itself. The steps run from parsing through algorithm, key, times and
  // signature to issuer and audience, and the first failure ends the check.
  asio::awaitable<platform::core::expected<jose::rawjson::Value, tokenError>> check(const http::Request& r) {
    auto raw = extractToken(r);
    if (!raw) co_return platform::core::unexpected(raw.error());
    auto token = jose::ParseCompact(*raw);
    if (!token) co_return platform::core::unexpected(tokenError{token.error()});
    if (!jose::KnownAlgorithm(token->alg)) {
      co_return platform::core::unexpected(
          tokenError{platform::core::NewError("signing method {} is invalid", token->alg), true});
    }
    // May suspend while a key set is queried. The token stays in this coroutine's frame meanwhile,
    // so passing it by reference works.
    auto key = co_await keyFunc(*token, r.Ctx());
    if (!key) co_return platform::core::unexpected(tokenError{key.error(), true});
    if (auto err = checkTimes(token->claims)) co_return platform::core::unexpected(tokenError{*err});
    if (auto st = jose::Verify(token->alg, *key, token->signingInput, token->signature); !st) {
      co_return platform::core::unexpected(tokenError{st.error()});
    }
    if (auto err = checkIssuerAndAudience(token->claims)) co_return platform::core::unexpected(tokenError{*err});
    // Moves the claims out of the token, so nothing may use them here afterwards.
    co_return std::move(token->claims);
  }

  // An empty issuer list or audience in the source switches off that part. Otherwise the claim
  // must be present and match exactly.
  std::optional<Error> checkIssuerAndAudience(const jose::rawjson::Value& claims) const {
    if (!issuers_.empty()) {
      const auto* iss = claims.Find("iss");
      if (!iss || !iss->IsString() || std::find(issuers_.begin(), issuers_.end(), iss->text) == issuers_.end()) {
        return Error("token issuer is not accepted");
      }
    }
    if (!audience_.empty()) {
      const auto* aud = claims.Find("aud");
      bool ok = aud && aud->IsString() && aud->text == audience_;
      if (aud && aud->kind == jose::rawjson::Kind::kArray) {
        // One matching entry is enough: with audience "b", the list ["a", "b"] passes. Entries
        // that aren't strings are ignored.
        for (const auto& a : aud->array) ok = ok || (a.IsString() && a.text == audience_);
      }
      if (!ok) return Error("token audience is not accepted");
    }
    return std::nullopt;
  }

  // Picks the key by the first two letters of the algorithm, so "HS256" gives "HS". The secret is
  // used only for HS and public keys only for RS and ES; were they mixed, a token could be signed
  // with HMAC using the public key as its secret. Other families end in the error at the bottom.
  asio::awaitable<Result<jose::Key>> keyFunc(const jose::Token& token, const Context& ctx) {
    std::string family = token.alg.size() > 2 ? token.alg.substr(0, 2) : "";
    std::string kid;
    // A kid that isn't a string counts as absent. HS tokens ignore it altogether.
    if (const auto* k = token.header.Find("kid"); k && k->IsString()) kid = k->text;
    if (family == "HS") {
      if (signingSecret_.empty())
        co_return Failf("no signing secret configured in authentication source {:?}", authSourceName_);
      co_return jose::Key::Symmetric(signingSecret_);
    }
    if (family == "RS" || family == "ES") {
      // A kid sends the lookup to the key sets even when a public key is configured; pubKey_
      // serves only tokens without one.
      if (!kid.empty()) co_return co_await resolveKey(ctx, token, kid);
      if (pubKey_.GetType() == jose::Key::Type::kNone) {
        co_return Failf("no public key configured in authentication source {:?}", authSourceName_);
      }
      co_return pubKey_;
    }
    co_return Failf("unsupported signing algorithm {:?}", token.alg);
  }

  // Finds the key for a kid in the fixed key set if there is one, and otherwise in a remote set
  // located through the token's issuer.
  asio::awaitable<Result<jose::Key>> resolveKey(const Context& ctx, const jose::Token& token, const std::string& kid) {
    std::shared_ptr<KeySet> set = keySet_;
    if (!set) {
      if (jwksURL_.empty())
        co_return Failf("no key with id {:?} found in authentication source {:?}", kid, authSourceName_);
      // Read before the signature is verified, since it is needed to find the verifying key. An
      // empty issuers_ list matches nobody here, whereas in checkIssuerAndAudience it means no
      // restriction.
      const auto* iss = token.claims.Find("iss");
      if (!iss) co_return Failf("expected `iss` claim to be set");
      if (!iss->IsString()) co_return Failf("expected `iss` claim to be a string");
      // Keys are fetched only from issuers the source names: any other issuer would have the
      // proxy trust keys served by whoever minted the token.
      if (std::find(issuers_.begin(), issuers_.end(), iss->text) == issuers_.end()) {
        co_return Failf("issuer {:?} is not an accepted issuer of authentication source {:?}", iss->text,
                        authSourceName_);
      }
      auto remote = remoteKeySet(iss->text);
      if (!remote) co_return Failure(remote.error());
      set = *remote;
    }
    auto jwk = co_await set->Key(ctx, kid);
    // Two different failures: the search itself went wrong, or it worked and yielded a null key
    // because the id is unknown.
    if (!jwk) co_return Failure(Wrapf(jwk.error(), "error searching for JSON web key: {}", jwk.error()));
    if (!*jwk) co_return Failf("no key with id {:?} found in authentication source {:?}", kid, authSourceName_);
    co_return (*jwk)->key;
  }

  // Resolves jwksURL_ against the issuer and returns the one key set kept for the result. Issuers
  // that resolve to the same URL share a set.
  Result<std::shared_ptr<KeySet>> remoteKeySet(const std::string& issuer) {
    auto base = http::ParseURL(issuer);
    if (!base) return Failure(base.error());
    auto ref = http::ParseURL(jwksURL_);
    if (!ref) return Failure(ref.error());
    std::string url = engine::middlewares::auth::ResolveReference(*base, *ref).String();
    {
      // The usual case needs only the shared lock. The block ends before the exclusive lock is
      // taken, because a shared_mutex can't be upgraded and holding both would deadlock.
      std::shared_lock read(dynKeySetsMu_);
      if (auto it = dynKeySets_.find(url); it != dynKeySets_.end()) return std::shared_ptr<KeySet>(it->second);
    }
    std::unique_lock write(dynKeySetsMu_);
    // Looks again under the exclusive lock: another request may have added the set between the two
    // locks. If not, operator[] inserts a null slot, which is filled below.
    auto& slot = dynKeySets_[url];
    if (!slot) {
      // Created on first need if the caller passed no client, then shared by all later remote
      // sets.
      if (!client_) client_ = auth::NewClient();
      slot = std::make_shared<RemoteKeySet>(url, client_);
    }
    return std::shared_ptr<KeySet>(slot);
  }

  const std::string name_;
  const std::string authSourceName_;
  const std::string signingSecret_;
  const jose::Key pubKey_;
  const std::string tokQryKey_;
  const std::string jwksURL_;
  const std::vector<std::string> issuers_;
  const std::string audience_;
  // May be null; when set, it takes precedence over jwksURL_.
  const std::shared_ptr<KeySet> keySet_;
  std::shared_mutex dynKeySetsMu_;
  // Keyed by resolved URL. Entries are never removed, but their number is limited by issuers_, as
  // resolveKey lets only listed issuers get this far.
  std::map<std::string, std::shared_ptr<RemoteKeySet>> dynKeySets_;
  const bool fwdAuthorization_;
  const std::map<std::string, std::string> fwdHeaders_;
  const std::optional<expr::Predicate> validateCustomClaims_;
  const http::HandlerPtr next_;
  std::shared_ptr<http::Client> client_;  // set once, under dynKeySetsMu_
};

}  // namespace

// Reports configuration errors before any request is served: missing key material, an expression
// that doesn't parse, a secret that isn't Base64, or an unusable public key. Remote keys are not
// fetched here.
Result<http::HandlerPtr> New(const Context& ctx, http::HandlerPtr next, const auth::JWTConfig& source,
                             std::shared_ptr<KeySet> key_set, engine::config::dynamic::JWTAuth record, std::string name,
                             std::shared_ptr<http::Client> client) {
  engine::log::FromContext(engine::middlewares::GetLoggerCtx(ctx, name, kTypeName)).Debug("Creating middleware");
  // JWKsFile counts as key material but is not opened here; the function relies on key_set as
  // handed in.
  if (source.SigningSecret.empty() && source.PublicKey.empty() && source.JWKsFile.empty() && source.JWKsURL.empty()) {
    return Failf("at least a signing secret, public key or a JWKs file or URL is required");
  }
  std::optional<expr::Predicate> predicate;
  if (!record.Claims.empty()) {
    auto p = expr::Parse(record.Claims);
    if (!p) return Failure(Wrapf(p.error(), "unable to make predicate: {}", p.error()));
    predicate = std::move(*p);
  }
  std::string secret = source.SigningSecret;
  // The decoded bytes become the HMAC key; without the flag the text is used exactly as
  // configured.
  if (source.SigningSecretBase64Encoded) {
    auto decoded = platform::core::Base64Decode(secret);
    if (!decoded) return Failure(Wrapf(decoded.error(), "unable to base64 decode signing secret: {}", decoded.error()));
    secret = std::move(*decoded);
  }
  // Stays untouched if no public key is configured; keyFunc recognises that by the type kNone.
  jose::Key pub;
  if (!source.PublicKey.empty()) {
    // Two stages: the PEM text is unwrapped to its bytes, then those are parsed as a PKIX public
    // key. Each has its own error naming the source.
    auto block = jose::DecodePEM(source.PublicKey);
    if (!block) return Failf("empty or ill-formatted public key in authentication source {:?}", record.Source);
    auto parsed = jose::ParsePKIXPublicKey(block->bytes);
    if (!parsed) {
      return Failure(Wrapf(parsed.error(), "unable to parse public key in authentication source {:?}: {}",
                           record.Source, parsed.error()));
    }
    pub = std::move(*parsed);
  }
  // Copied before record is moved into the constructor call below, where reading record.Source
  // could find it already emptied.
  std::string source_name = record.Source;
  return std::make_shared<jwtAuth>(std::move(name), std::move(source_name), std::move(secret), std::move(pub), source,
                                   std::move(key_set), std::move(record), std::move(predicate), std::move(next),
                                   std::move(client));
}

}  // namespace ombrix::drovane::middleware::jwtauth
