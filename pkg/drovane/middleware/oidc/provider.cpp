// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "pkg/drovane/middleware/oidc/provider.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <future>

#include "pkg/auth/client.h"
#include "platform/core/encoding.h"
#include "platform/http/url.h"
#include "platform/jose/jose.h"

namespace ombrix::drovane::middleware::oidc {

namespace http = platform::http;
namespace jose = platform::jose;
namespace rawjson = platform::jose::rawjson;
using platform::core::Context;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Wrapf;

// Sorting by name makes the output independent of the order in which differently named fields were
// added: b=2 followed by a=1 gives "a=1&b=2". The sort is stable, so repeated names keep their
// given order. An empty list gives an empty string.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

namespace {

std::string text(const rawjson::Value& v, std::string_view key) {
  const auto* m = v.Find(key);
  return m && m->IsString() ? m->text : std::string();
}

// Numbers are held as text and parsed here as a double, which admits fractions and exponents; the
// cast then drops the fraction, turning 1700000000.9 into 1700000000. No value means the member is
// absent, not a number or outside a double's range.
std::optional<long long> seconds(const rawjson::Value& v, std::string_view key) {
  const auto* m = v.Find(key);
  if (!m || m->kind != rawjson::Kind::kNumber) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(m->text.data(), m->text.data() + m->text.size(), d);
  if (ec != std::errc()) return std::nullopt;
  return static_cast<long long>(d);
}

asio::awaitable<Result<std::shared_ptr<const auth::OIDCProvider>>> discover(std::string issuer, http::Client& client) {
  // Trailing slashes are dropped only to build the URL. The comparison below uses the issuer as
  // configured, so a slash there must appear in the document too.
  std::string base = issuer;
  while (base.ends_with('/')) base.pop_back();
  auth::FetchRequest req;
  req.url = base + "/.well-known/openid-configuration";
  auto res = co_await auth::Fetch(Context(), client, std::move(req));
  if (!res) co_return Failure(res.error());
  if (res->status_code != 200) co_return Failf("{}: {}", res->status, res->body);
  auto doc = rawjson::Parse(res->body);
  if (!doc || !doc->IsObject()) co_return Failf("oidc: failed to decode provider discovery object");
  if (text(*doc, "issuer") != issuer) {
    co_return Failf("oidc: issuer did not match the issuer returned by provider, expected {:?} got {:?}", issuer,
                    text(*doc, "issuer"));
  }
  std::vector<std::string> algs;
  if (const auto* list = doc->Find("id_token_signing_alg_values_supported");
      list && list->kind == rawjson::Kind::kArray) {
    for (const auto& a : list->array) {
      if (a.IsString()) algs.push_back(a.text);
    }
  }
  // A provider that lists no usable algorithm is held to RS256; an empty list would make Verify
  // refuse every token.
  if (algs.empty()) algs = {"RS256"};
  // The provider opens a client of its own instead of taking this one, whose life ends with the
  // discovery loop.
  co_return std::make_shared<Provider>(issuer, text(*doc, "authorization_endpoint"), text(*doc, "token_endpoint"),
                                       text(*doc, "jwks_uri"), std::move(algs));
}

}  // namespace

// Members are initialised in the order the class declares them, so client_ has to stay declared
// before keys_, which is built from it.
Provider::Provider(std::string issuer, std::string auth_url, std::string token_url, std::string jwks_url,
                   std::vector<std::string> algorithms)
    : issuer_(std::move(issuer)),
      authURL_(std::move(auth_url)),
      tokenURL_(std::move(token_url)),
      algorithms_(std::move(algorithms)),
      client_(auth::NewClient()),
      keys_(std::make_shared<jwtauth::RemoteKeySet>(std::move(jwks_url), client_)) {}

std::string Provider::AuthCodeURL(const ClientCredentials& client, const std::string& state,
                                  const std::map<std::string, std::string>& params) const {
  std::map<std::string, std::string> all = params;
  // These assignments come after the copy, so a caller's entry of the same name in params is
  // overwritten. A scope in params survives only when the client has no scopes.
  all["response_type"] = "code";
  all["client_id"] = client.id;
  std::string scope;
  for (const auto& s : client.scopes) scope += (scope.empty() ? "" : " ") + s;
  if (!scope.empty()) all["scope"] = scope;
  all["state"] = state;
  std::string query = EncodeForm({all.begin(), all.end()});
  return authURL_ + (authURL_.find('?') == std::string::npos ? "?" : "&") + query;
}

// Shared by Exchange and Refresh. The loop tries only the remembered credential style or, while
// none is known, basic authentication and then form fields. A transport failure ends the request
// at once; just a status outside 200 to 299 leads on to the second style. The client is held by
// reference across the await, so the caller must keep it alive until the result arrives.
asio::awaitable<Result<Token>> Provider::tokenRequest(Context ctx, const ClientCredentials& client,
                                                      std::vector<std::pair<std::string, std::string>> fields) const {
  int style = authStyle_.load();
  for (int attempt : {1, 2}) {
    if (style != 0 && style != attempt) continue;
    auth::FetchRequest req;
    req.method = "POST";
    req.url = tokenURL_;
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    auto form = fields;
    if (attempt == 1) {
      std::string creds = http::QueryEscape(client.id) + ":" + http::QueryEscape(client.secret);
      req.header.Set("Authorization", "Basic " + platform::core::Base64Encode(creds));
    } else {
      form.emplace_back("client_id", client.id);
      form.emplace_back("client_secret", client.secret);
    }
    req.body = EncodeForm(std::move(form));
    auto res = co_await auth::Fetch(ctx, *client_, std::move(req));
    if (!res) co_return Failure(Wrapf(res.error(), "oauth2: cannot fetch token: {}", res.error()));
    if (res->status_code < 200 || res->status_code > 299) {
      // The style that failed is tried no more unless it was the one remembered.
      if (style == 0 && attempt == 1) continue;
      co_return Failf("oauth2: cannot fetch token: {}\nResponse: {}", res->status, res->body);
    }
    // An accepted status is enough to remember the style, even if the body turns out unusable
    // below. Later requests then go straight to it and no longer fall back.
    if (style == 0) authStyle_.store(attempt);
    auto body = rawjson::Parse(res->body);
    if (!body || !body->IsObject()) co_return Failf("oauth2: cannot parse json");
    Token tok;
    tok.accessToken = text(*body, "access_token");
    tok.tokenType = text(*body, "token_type");
    tok.refreshToken = text(*body, "refresh_token");
    if (auto in = seconds(*body, "expires_in"); in && *in > 0) {
      tok.expiry = std::chrono::system_clock::now() + std::chrono::seconds(*in);
    }
    // Copied whatever its JSON kind, so the caller has to check that it is a string before handing
    // it to Verify.
    if (const auto* id = body->Find("id_token")) tok.idToken = *id;
    if (tok.accessToken.empty()) co_return Failf("oauth2: server response missing access_token");
    co_return tok;
  }
  co_return Failf("oauth2: cannot fetch token");
}

// OAuth 2 requires redirect_uri to equal the one sent with the authorisation request, so the
// caller must pass the same value here.
asio::awaitable<Result<Token>> Provider::Exchange(Context ctx, const ClientCredentials& client, std::string code,
                                                  std::string redirect_uri) const {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back("grant_type", "authorization_code");
  fields.emplace_back("code", std::move(code));
  fields.emplace_back("redirect_uri", std::move(redirect_uri));
  auto tok = co_await tokenRequest(std::move(ctx), client, std::move(fields));
  co_return tok;
}

asio::awaitable<Result<Token>> Provider::Refresh(Context ctx, const ClientCredentials& client,
                                                 std::string refresh_token) const {
  if (refresh_token.empty()) co_return Failf("oauth2: token expired and refresh token is not set");
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back("grant_type", "refresh_token");
  fields.emplace_back("refresh_token", refresh_token);
  auto tok = co_await tokenRequest(std::move(ctx), client, std::move(fields));
  if (tok && tok->refreshToken.empty()) tok->refreshToken = refresh_token;
  co_return tok;
}

// Claims are read only after the signature has passed, and the checks stop at the first failure.
// The nonce is handed back without being compared, so the caller must match it against the one it
// sent.
asio::awaitable<Result<IDToken>> Provider::Verify(Context ctx, std::string client_id, std::string raw) const {
  auto tok = jose::ParseCompact(raw);
  if (!tok) co_return Failure(Wrapf(tok.error(), "oidc: malformed jwt: {}", tok.error()));
  // The token names its own algorithm, so it is held to the provider's list before any key is
  // looked up; otherwise the token itself would decide how it is checked.
  if (std::find(algorithms_.begin(), algorithms_.end(), tok->alg) == algorithms_.end()) {
    co_return Failf("oidc: id token signed with unsupported algorithm, expected {} got {:?}",
                    fmt::join(algorithms_, ", "), tok->alg);
  }
  std::string kid;
  if (const auto* k = tok->header.Find("kid"); k && k->IsString()) kid = k->text;
  auto jwk = co_await keys_->Key(ctx, kid);
  if (!jwk) co_return Failure(Wrapf(jwk.error(), "oidc: fetching keys {}", jwk.error()));
  if (!*jwk) co_return Failf("failed to verify signature: no key with id {:?}", kid);
  if (auto st = jose::Verify(tok->alg, (*jwk)->key, tok->signingInput, tok->signature); !st) {
    co_return Failure(Wrapf(st.error(), "failed to verify signature: {}", st.error()));
  }
  const rawjson::Value& c = tok->claims;
  if (text(c, "iss") != issuer_)
    co_return Failf("oidc: id token issued by a different provider, expected {:?} got {:?}", issuer_, text(c, "iss"));
  bool audience = text(c, "aud") == client_id;
  if (const auto* aud = c.Find("aud"); aud && aud->kind == rawjson::Kind::kArray) {
    for (const auto& a : aud->array) audience = audience || (a.IsString() && a.text == client_id);
  }
  if (!audience) co_return Failf("oidc: expected audience {:?}", client_id);
  long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto exp = seconds(c, "exp");
  // No leeway is given for clock skew: with exp 1000 the token passes at second 1000 and fails at
  // 1001, and with nbf 1000 it fails at 999 and passes at 1000. A missing exp counts as expired,
  // while a missing nbf is no obstacle.
  if (!exp || now > *exp) co_return Failf("oidc: token is expired");
  if (auto nbf = seconds(c, "nbf"); nbf && now < *nbf)
    co_return Failf("oidc: current time before the nbf (not before) time");
  co_return IDToken{c, text(c, "nonce")};
}

Result<std::shared_ptr<const auth::OIDCProvider>> Discover(const std::string& issuer) {
  // Constructors run outside any event loop, so discovery gets a loop and a client of its own;
  // the client goes before the loop it pooled its connections on.
  asio::io_context io;
  std::promise<Result<std::shared_ptr<const auth::OIDCProvider>>> done;
  {
    auto client = auth::NewClient();
    asio::co_spawn(io, discover(issuer, *client),
                   [&](std::exception_ptr e, Result<std::shared_ptr<const auth::OIDCProvider>> r) {
                     if (e) {
                       done.set_value(Failf("oidc: discovery failed"));
                     } else {
                       done.set_value(std::move(r));
                     }
                   });
    io.run();
    // Destroying the client can queue cancelled operations on the loop. run() left the loop
    // stopped, so restart() is needed before poll() can execute those handlers.
    client.reset();
    io.restart();
    io.poll();
  }
  return done.get_future().get();
}

}  // namespace ombrix::drovane::middleware::oidc
