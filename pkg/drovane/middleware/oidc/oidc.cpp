// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "pkg/drovane/middleware/oidc/oidc.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "pkg/expr/expr.h"
#include "platform/asio/asio.h"
#include "platform/http/status.h"
#include "platform/http/url.h"
#include "platform/jose/rawjson.h"

namespace ombrix::drovane::middleware::oidc {
namespace {

namespace http = platform::http;
namespace dynamic = engine::config::dynamic;
namespace rawjson = platform::jose::rawjson;
using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;

// Gates an HTTP handler behind an OpenID login and builds that gate from its settings.
// NewMiddlewareFromSource fills defaults, refuses bad settings, then hands one Middleware its
// provider, session store and state sealer. ServeHTTP sorts each request into logout, login or a
// live session. A login spans two requests: redirectToProvider seals a StateData into a cookie,
// and handleProviderCallback opens it again, so nothing about a login in progress is held in the
// server. The members stay unchanged after construction; what differs per user travels in the
// cookies.
constexpr std::string_view kTypeName = "oidc";
// Must stay 62 characters long: randomString has 62 and the cut-off 248 written into its
// arithmetic.
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// n characters drawn uniformly from the 62-character alphabet (rejection sampling over bytes).
std::string randomString(std::size_t n) {
  std::string out;
  unsigned char buf[64];
  while (out.size() < n) {
    RAND_bytes(buf, sizeof buf);
    for (unsigned char b : buf) {
      // 248 is 4 * 62, so each character has exactly four byte values. Byte 247 gives index 61,
      // the last one; 248 to 255 would favour the first eight letters and are dropped. The size
      // test stops mid-buffer once n is reached.
      if (b < 248 && out.size() < n) out += kAlphabet[b % 62];
    }
  }
  return out;
}

// Accepts the characters HTTP allows in a token, which is what a cookie name must be. A space, ';'
// or '=' fails, since it would break up the Set-Cookie line.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool validCookieName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

std::string absoluteURL(const http::Request& r, const std::string& url) {
  if (url.empty() || url.starts_with("http://") || url.starts_with("https://")) return url;
  std::string scheme = r.tls ? "https" : "http";
  if (url.starts_with("/")) return scheme + "://" + std::string(r.EffectiveHost()) + url;
  return scheme + "://" + url;
}

// Compares host and path only. The query is left out on purpose of matching, so
// "/callback?state=a&code=b" still counts as the callback URL, and the scheme plays no part. A URL
// that does not parse matches nothing.
bool isURL(const http::Request& r, const std::string& url) {
  auto parsed = http::ParseURL(url);
  if (!parsed) return false;
  return r.EffectiveHost() == parsed->host && r.url.path == parsed->path;
}

// What the callback needs to remember from the request that started the login. RedirectID goes out
// as the state parameter, Nonce comes back inside the ID token, and OriginURL is where the user is
// sent afterwards.
struct StateData {
  std::string RedirectID;
  std::string Nonce;
  std::string OriginURL;
};

// The key names are repeated as strings in readState. Renaming one here alone makes that field
// read back as empty.
std::string stateJSON(const StateData& s) {
  rawjson::Value v;
  v.kind = rawjson::Kind::kObject;
  v.object["RedirectID"] = rawjson::Value::String(s.RedirectID);
  v.object["Nonce"] = rawjson::Value::String(s.Nonce);
  v.object["OriginURL"] = rawjson::Value::String(s.OriginURL);
  return rawjson::Serialize(v);
}

// One instance serves many requests, and a coroutine may suspend while others run, so per-request
// data is kept in locals and not in members.
class Middleware final : public http::Handler {
 public:
  Middleware(std::string name, http::HandlerPtr next, dynamic::OIDCAuth cfg, std::shared_ptr<const Provider> provider,
             ClientCredentials client, std::shared_ptr<SessionStore> session, Sealer state_sealer,
             std::optional<expr::Predicate> claims)
      : name_(std::move(name)),
        next_(std::move(next)),
        cfg_(std::move(cfg)),
        provider_(std::move(provider)),
        client_(std::move(client)),
        session_(std::move(session)),
        stateSealer_(std::move(state_sealer)),
        validateClaims_(std::move(claims)) {
    // Reads cfg_ because the parameter cfg has been moved from by now. StateCookie must be set,
    // which ApplyDefaultValues sees to. With source "idp", "%s-state" resolves to "idp-state".
    stateCookieName_ = ResolveCookieName(cfg_.StateCookie->Name, cfg_.Source);
  }

  // Each early exit writes its own answer and returns, so next_ runs only after the session, the
  // ID token, the claims and the forwarded headers have all been dealt with.
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    engine::middlewares::RequestLogger logger(r.Ctx(), name_, kTypeName);
    std::string logout = absoluteURL(r, cfg_.LogoutURL);
    // Comes before the session is read, so logging out also works with no session cookie or an
    // unreadable one. An empty LogoutURL turns logout off, and other methods on that URL are
    // handled like normal requests.
    if (!logout.empty() && isURL(r, logout) && r.method == "DELETE") {
      session_->Delete(w, r);
      w.WriteHeader(http::kStatusNoContent);
      co_return;
    }
    // There are three outcomes: an error for a cookie that cannot be read, an empty optional for
    // no session, and a session. Only the error ends here with 401; no session leads to the login
    // branch.
    auto session = session_->Get(r);
    if (!session) {
      co_await fail(logger, w, "Unable to get the session", session.error(), http::kStatusUnauthorized);
      co_return;
    }
    bool refresh = cfg_.Session->Refresh.value_or(true);
    // An expired session that cannot be refreshed (refresh off, or no refresh token) is a
    // new login rather than a failure.
    bool logged_in =
        session->has_value() && (!(*session)->IsExpired() || (refresh && !(*session)->RefreshToken.empty()));
    std::string redirect = absoluteURL(r, cfg_.RedirectURL);
    if (!logged_in) {
      // The callback is tested before shouldRedirect, so a login can finish even when DisableLogin
      // or a LoginURL would stop this request from starting one. With a live session this branch
      // is skipped and the callback path is forwarded like any other.
      if (isURL(r, redirect)) {
        co_await handleProviderCallback(logger, w, r, redirect);
      } else if (shouldRedirect(r)) {
        co_await redirectToProvider(logger, w, r, redirect);
      } else {
        logger.Debug("Received a request that should not be redirected");
        co_await http::Error(w, http::StatusText(http::kStatusUnauthorized), http::kStatusUnauthorized);
      }
      co_return;
    }

    SessionData data = **session;
    bool refreshed = false;
    // logged_in has already ruled out an expired session without a refresh token, so RefreshToken
    // is not empty here.
    if (refresh && data.IsExpired()) {
      auto tok = co_await provider_->Refresh(r.Ctx(), client_, data.RefreshToken);
      if (!tok) {
        co_await fail(logger, w, "Unable to refresh session", tok.error(), http::kStatusInternalServerError);
        co_return;
      }
      // idToken may be missing or be JSON of another type, so both are checked before its text is
      // used.
      if (!tok->idToken || !tok->idToken->IsString()) {
        co_await fail(logger, w, "Unable to refresh session", Error("ID token not found"),
                      http::kStatusInternalServerError);
        co_return;
      }
      data = SessionData{tok->accessToken, tok->tokenType, tok->refreshToken, tok->idToken->text, tok->expiry};
      refreshed = true;
    }
    // Runs for stored and refreshed sessions alike, because the claims used below come from this
    // result and not from the cookie directly.
    auto id = co_await provider_->Verify(r.Ctx(), client_.id, data.IDToken);
    if (!id) {
      co_await fail(logger, w, "Invalid ID token", id.error(), http::kStatusBadRequest);
      co_return;
    }
    // A refreshed session is written even with sliding off; otherwise the browser would keep the
    // expired one and each request would refresh again. It has to happen before next_ runs, while
    // headers can still be added.
    if (refreshed || cfg_.Session->Sliding.value_or(true)) {
      if (auto st = session_->Create(w, data); !st) {
        co_await fail(logger, w, "Unable to refresh the session", st.error(), http::kStatusInternalServerError);
        co_return;
      }
    }
    // Without a configured expression there is no predicate and each verified token passes. A user
    // who fails it gets 403 and not a new login, since logging in again would not change the
    // claims.
    if (validateClaims_ && !(*validateClaims_)(id->claims)) {
      logger.Debug("Unauthorized claim");
      co_await http::Error(w, http::StatusText(http::kStatusForbidden), http::kStatusForbidden);
      co_return;
    }
    // Values from the verified token replace what the client sent under those names.
    if (auto st = expr::ForwardClaims(r.header, {cfg_.ForwardHeaders.begin(), cfg_.ForwardHeaders.end()}, id->claims);
        !st) {
      logger.Get().WithError(st.error()).Error("Unable to set forwarded header");
      co_await http::Error(w, http::StatusText(http::kStatusInternalServerError), http::kStatusInternalServerError);
      co_return;
    }
    // The backend must see the session's token only, not one the client sent alongside.
    r.header.Set("Authorization", "Bearer " + data.AccessToken);
    // Takes the session cookie out of the forwarded request, so the backend gets the access token
    // but not the sealed session. Other cookies stay.
    session_->RemoveCookie(r);
    co_await next_->ServeHTTP(w, r);
  }

 private:
  // Puts the detail in the debug log and gives the client just the standard text for the code.
  static asio::awaitable<void> fail(engine::middlewares::RequestLogger& logger, http::ResponseWriter& w,
                                    std::string_view message, const Error& err, int code) {
    logger.Get().WithError(err).Debug(message);
    co_await http::Error(w, http::StatusText(code), code);
  }

  // Decides whether a request without a session may start a login; false makes ServeHTTP answer
  // 401.
  bool shouldRedirect(const http::Request& r) const {
    // The browser comes back from the provider with a GET, so the body and method of such a
    // request would be lost.
    if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH" || r.method == "DELETE") return false;
    std::string_view path = r.url.path;
    auto slash = path.rfind('/');
    // Browsers fetch the icon by themselves. Redirecting that request would set a new state cookie
    // over the one of the page's login, whose callback would then fail. "/static/favicon.ico" is
    // cut to "favicon.ico"; a path without a slash is compared whole.
    if ((slash == std::string_view::npos ? path : path.substr(slash + 1)) == "favicon.ico") return false;
    if (cfg_.DisableLogin) return false;
    // Once a LoginURL is set, it alone starts logins and other pages answer 401.
    if (!cfg_.LoginURL.empty()) return isURL(r, absoluteURL(r, cfg_.LoginURL));
    return true;
  }

  // First half of a login: remembers the request in the state cookie and sends the browser to the
  // provider with the matching state and nonce.
  asio::awaitable<void> redirectToProvider(engine::middlewares::RequestLogger& logger, http::ResponseWriter& w,
                                           const http::Request& r, const std::string& redirect) {
    StateData state{randomString(20), randomString(20), r.url.RequestURI()};
    const auto& sc = *cfg_.StateCookie;
    // The cookie name is sealed in with the data and must be given again to open it, so a value
    // made for another cookie is not accepted as state.
    auto sealed = stateSealer_.Seal(stateJSON(state), stateCookieName_);
    if (!sealed) {
      logger.Get().WithError(sealed.error()).Debug("Unable to create state cookie");
      co_await http::Error(w, sealed.error().What(), http::kStatusInternalServerError);
      co_return;
    }
    w.Header().Add("Set-Cookie", CookieText(stateCookieName_, *sealed, sc.Path, "", sc.MaxAge.value_or(600),
                                            sc.HTTPOnly.value_or(true), sc.Secure, sc.SameSite));
    std::map<std::string, std::string> params;
    params["redirect_uri"] = redirect;
    params["nonce"] = state.Nonce;
    // Order decides conflicts: configured parameters replace redirect_uri and nonce of the same
    // name, while access_type and prompt below replace configured ones.
    for (const auto& [k, v] : cfg_.AuthParams) params[k] = v;
    if (cfg_.Session->Refresh.value_or(true)) {
      params["access_type"] = "offline";
      params["prompt"] = "consent";
    }
    w.Header().Set("Location", provider_->AuthCodeURL(client_, state.RedirectID, params));
    w.WriteHeader(http::kStatusFound);
    co_return;
  }

  // An empty result means two things, told apart by malformed: false when there is no state
  // cookie, true when one exists but cannot be opened or is not a JSON object. The first cookie of
  // that name settles it.
  std::optional<StateData> readState(const http::Request& r, bool& malformed) const {
    malformed = false;
    for (const auto& [n, v] : RequestCookies(r)) {
      if (n != stateCookieName_) continue;
      auto plain = stateSealer_.Open(v, stateCookieName_);
      auto parsed = plain ? rawjson::ParseFirst(*plain) : Result<rawjson::Value>(Failure(plain.error()));
      if (!parsed || !parsed->IsObject()) {
        malformed = true;
        return std::nullopt;
      }
      // A missing or non-string member reads as an empty string instead of failing.
      auto get = [&](const char* key) {
        const auto* m = parsed->Find(key);
        return m && m->IsString() ? m->text : std::string();
      };
      return StateData{get("RedirectID"), get("Nonce"), get("OriginURL")};
    }
    return std::nullopt;
  }

  // Second half of a login. The state is checked before the code is exchanged, so a callback that
  // does not belong to this browser's login never reaches the token endpoint.
  asio::awaitable<void> handleProviderCallback(engine::middlewares::RequestLogger& logger, http::ResponseWriter& w,
                                               http::Request& r, const std::string& redirect) {
    bool malformed = false;
    auto state = readState(r, malformed);
    if (malformed) {
      logger.Debug("Malformed state payload");
      co_await http::Error(w, http::StatusText(http::kStatusBadRequest), http::kStatusBadRequest);
      co_return;
    }
    std::string query_state, code;
    // The first non-empty value of each name counts and later repeats are ignored. Text with a
    // broken escape is used as it came.
    for (auto& [k, v] : http::ParseQuery(r.url.raw_query)) {
      auto key = http::QueryUnescape(k).value_or(k);
      if (key == "state" && query_state.empty()) query_state = http::QueryUnescape(v).value_or(v);
      if (key == "code" && code.empty()) code = http::QueryUnescape(v).value_or(v);
    }
    if (!state || query_state != state->RedirectID) {
      logger.Debug("Mistmatched request ID or empty state");
      co_await http::Error(w, http::StatusText(http::kStatusBadRequest), http::kStatusBadRequest);
      co_return;
    }
    // The redirect URL must equal the one sent with the authorisation request, as the protocol
    // requires; both are built from RedirectURL and the request's host.
    auto tok = co_await provider_->Exchange(r.Ctx(), client_, code, redirect);
    if (!tok) {
      co_await fail(logger, w, "Unable to exchange code", tok.error(), http::kStatusInternalServerError);
      co_return;
    }
    if (!tok->idToken || !tok->idToken->IsString()) {
      logger.Debug("ID token invalid or not found");
      co_await http::Error(w, http::StatusText(http::kStatusInternalServerError), http::kStatusInternalServerError);
      co_return;
    }
    auto id = co_await provider_->Verify(r.Ctx(), client_.id, tok->idToken->text);
    if (!id) {
      co_await fail(logger, w, "Invalid ID token", id.error(), http::kStatusBadRequest);
      co_return;
    }
    // Ties the ID token to this login: a valid token issued for another one carries a different
    // nonce.
    if (id->nonce != state->Nonce) {
      logger.Debug("Invalid Nonce");
      co_await http::Error(w, http::StatusText(http::kStatusBadRequest), http::kStatusBadRequest);
      co_return;
    }
    SessionData data{tok->accessToken, tok->tokenType, tok->refreshToken, tok->idToken->text, tok->expiry};
    if (auto st = session_->Create(w, data); !st) {
      logger.Get().WithError(st.error()).Debug("Unable to create session");
      co_await http::Error(w, st.error().What(), http::kStatusInternalServerError);
      co_return;
    }
    // Expires the used state cookie. Name and Path must equal those it was set with, or the
    // browser would keep the old one.
    w.Header().Add("Set-Cookie", CookieText(stateCookieName_, "", cfg_.StateCookie->Path, "", -1, false, false, ""));
    std::string login = absoluteURL(r, cfg_.LoginURL);
    // A login begun at the login URL itself has no page to return to, so it ends with 204. The
    // whole URL is compared: with LoginURL "/login", an origin of "/login?x=1" is redirected to
    // instead.
    if (!login.empty() && login == absoluteURL(r, state->OriginURL)) {
      w.WriteHeader(http::kStatusNoContent);
      co_return;
    }
    // The origin was sealed into the state cookie by this middleware; it is still only ever a
    // path on this host, never another site.
    std::string origin = state->OriginURL;
    // Browsers read both "//host" and "/\host" as another host, so these fall back to "/", as does
    // anything that is not a path.
    if (!origin.starts_with("/") || origin.starts_with("//") || origin.starts_with("/\\")) origin = "/";
    w.Header().Set("Location", origin);
    w.WriteHeader(http::kStatusFound);
  }

  const std::string name_;
  const http::HandlerPtr next_;
  const dynamic::OIDCAuth cfg_;
  const std::shared_ptr<const Provider> provider_;
  const ClientCredentials client_;
  const std::shared_ptr<SessionStore> session_;
  const Sealer stateSealer_;
  const std::optional<expr::Predicate> validateClaims_;
  // Not const because the constructor body sets it; nothing writes it afterwards.
  std::string stateCookieName_;
};

}  // namespace

// Fills only what is unset, so explicit values survive, including false and 0, and a second call
// changes nothing. Afterwards StateCookie and Session can be dereferenced, which the constructor
// and the checks below rely on.
void ApplyDefaultValues(dynamic::OIDCAuth& cfg) {
  if (cfg.Scopes.Items().empty()) cfg.Scopes = {"openid"};
  if (!cfg.StateCookie) cfg.StateCookie.emplace();
  auto& sc = *cfg.StateCookie;
  if (sc.Name.empty()) sc.Name = "%s-state";
  if (sc.Path.empty()) sc.Path = "/";
  if (!sc.MaxAge) sc.MaxAge = 600;
  if (sc.SameSite.empty()) sc.SameSite = "lax";
  if (!sc.HTTPOnly) sc.HTTPOnly = true;
  if (!cfg.Session) cfg.Session.emplace();
  auto& s = *cfg.Session;
  if (s.Name.empty()) s.Name = "%s-session";
  if (s.Path.empty()) s.Path = "/";
  if (!s.Expiry) s.Expiry = 86400;
  if (s.SameSite.empty()) s.SameSite = "lax";
  if (!s.HTTPOnly) s.HTTPOnly = true;
  if (!s.Refresh) s.Refresh = true;
  if (!s.Sliding) s.Sliding = true;
}

Result<http::HandlerPtr> NewMiddlewareFromSource(const Context& ctx, http::HandlerPtr next,
                                                 const auth::OIDCConfig& source, dynamic::OIDCAuth config,
                                                 std::string name, const auth::OIDCConfig::Discover& discover) {
  engine::log::FromContext(engine::middlewares::GetLoggerCtx(ctx, name, kTypeName)).Debug("Creating middleware");
  ApplyDefaultValues(config);
  // Refers into config, so it must not be used after config is moved into the middleware at the
  // end.
  const std::string& key = config.Session->RealSecret;
  if (source.Issuer.empty()) return Failf("missing issuer");
  if (source.ClientID.empty()) return Failf("missing client ID");
  if (source.ClientSecret.empty()) return Failf("missing client secret");
  if (key.empty()) return Failf("missing session secret");
  // Length is counted in bytes, so a character outside ASCII counts more than once.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Failf("session secret must be 16, 24 or 32 characters long");
  }
  if (*config.Session->Expiry < 1) return Failf("session expiry must be a non-zero positive value");
  std::string session_name = ResolveCookieName(config.Session->Name, config.Source);
  // A name that leaves no room for data in a 4000-character cookie could never hold a session.
  if (!validCookieName(session_name) || session_name.size() > 3000) return Failf("invalid session name");
  if (!validCookieName(ResolveCookieName(config.StateCookie->Name, config.Source))) {
    return Failf("invalid state cookie name");
  }
  if (config.RedirectURL.empty()) return Failf("missing redirect URL");

  // Comes after the plain checks, so a wrong setting is reported without contacting the provider.
  auto found = source.Provider(discover);
  if (!found) return Failure(found.error());
  auto provider = std::dynamic_pointer_cast<const Provider>(*found);
  if (!provider) return Failf("unable to create the oidc provider: not an OpenID provider");

  std::optional<expr::Predicate> predicate;
  if (!config.Claims.empty()) {
    auto p = expr::Parse(config.Claims);
    if (!p) return Failure(platform::core::Wrapf(p.error(), "unable to make predicate: {}", p.error()));
    predicate = std::move(*p);
  }
  auto session = NewCookieSessionManager(config.Source, *config.Session, 4000);
  if (!session) return Failf("could not create session manager");
  // Uses the same secret as the session store; the cookie name given to Seal and Open keeps the
  // two kinds of value apart.
  auto state_sealer = Sealer::New(key);
  if (!state_sealer) return Failf("could not create session manager");
  // Copies the scopes while config is still whole; the next statement moves it away.
  ClientCredentials client{source.ClientID, source.ClientSecret, config.Scopes.Items()};
  return std::make_shared<Middleware>(std::move(name), std::move(next), std::move(config), std::move(provider),
                                      std::move(client), std::move(*session), std::move(*state_sealer),
                                      std::move(predicate));
}

}  // namespace ombrix::drovane::middleware::oidc
