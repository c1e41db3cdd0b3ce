// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "pkg/drovane/middleware/oauthintro/oauthintro.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "pkg/auth/client.h"
#include "pkg/expr/expr.h"
#include "platform/asio/asio.h"
#include "platform/core/strings.h"
#include "platform/http/status.h"
#include "platform/http/url.h"

namespace ombrix::drovane::middleware::oauthintro {
namespace {

namespace http = platform::http;
namespace rawjson = platform::jose::rawjson;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;

// Lets a request through only when a remote endpoint confirms its bearer token. New compiles the
// optional claim expression once; per request, ServeHTTP gets the token from extractToken, posts
// it with introspectToken, and then checks the "active" member, the claim expression and the
// header forwarding in that order, answering the request itself at the first step that fails. Only
// after these does it strip the token from the request, unless told to forward it, and call the
// next handler. encodeForm serves both the call's body and the rebuilt query.
constexpr std::string_view kTypeName = "oAuthIntrospection";

// Form encoding with the fields sorted by name.
std::string encodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  // The sort is stable, so repeated names keep their order: b=1, a=2, b=0 becomes a=2&b=1&b=0.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    // Testing out works as the separator check because each field adds at least its "=", even with
    // an empty name and value.
    if (!out.empty()) out += '&';
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

class OAuthIntro final : public http::Handler, public engine::middlewares::tracing::Tracable {
 public:
  // The source's settings are copied, so source need not outlive this call. Each middleware
  // instance obtains its own HTTP client here and uses it for all its requests.
  OAuthIntro(std::string name, const auth::OAuthIntrospection& source,
             engine::config::dynamic::OAuthIntrospection record, std::optional<expr::Predicate> predicate,
             http::HandlerPtr next)
      : name_(std::move(name)),
        authSourceName_(record.Source),
        url_(source.URL),
        authorizationHeader_(source.AuthorizationHeader),
        customHeaders_(source.CustomHeaders.begin(), source.CustomHeaders.end()),
        tokTypHint_(record.TokenTypeHint),
        tokQryKey_(record.TokenQueryKey),
        fwdAuthorization_(record.ForwardAuthorization),
        fwdHeaders_(record.ForwardHeaders.begin(), record.ForwardHeaders.end()),
        httpClient_(auth::NewClient()),
        claimPredicate_(std::move(predicate)),
        next_(std::move(next)) {}

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    engine::middlewares::RequestLogger logger(r.Ctx(), name_, kTypeName);
    std::string token = extractToken(r);
    // An empty token covers a missing one, another scheme and "Bearer" followed by blanks; none of
    // them costs a call to the endpoint.
    if (token.empty()) {
      logger.Debug("No token found in request");
      w.WriteHeader(http::kStatusUnauthorized);
      co_return;
    }
    auto answer = co_await introspectToken(r, token);
    if (!answer) {
      logger.Errorf("Unable to introspect token: {}", answer.error().What());
      w.WriteHeader(http::kStatusInternalServerError);
      co_return;
    }
    const rawjson::Value* active = answer->Find("active");
    // Only a JSON boolean true passes. A missing member or the text "true" is refused like false.
    if (!active || active->kind != rawjson::Kind::kBool || !active->boolean) {
      w.WriteHeader(http::kStatusUnauthorized);
      co_return;
    }
    // The token is known to be active here, so a false expression answers 403 and not 401. Without
    // an expression the check is skipped.
    if (claimPredicate_ && !(*claimPredicate_)(*answer)) {
      w.WriteHeader(http::kStatusForbidden);
      co_return;
    }
    // Writes the chosen members into the headers the next handler will read. It can fail on the
    // answer's content, for example when a member to forward is null, and the request then stops
    // with 500.
    if (auto st = expr::ForwardClaims(r.header, fwdHeaders_, *answer); !st) {
      logger.Get().WithError(st.error()).Error("Unable to set forwarded header");
      co_await http::Error(w, http::StatusText(http::kStatusInternalServerError), http::kStatusInternalServerError);
      co_return;
    }
    // Removes the token from both places it can come from, whichever was used. With the key
    // access_token, "z=1&access_token=good&a=2" becomes "a=2&z=1". The query is rebuilt even when
    // it held no token, so its order and escaping may change.
    if (!fwdAuthorization_) {
      r.header.Del("Authorization");
      std::vector<std::pair<std::string, std::string>> kept;
      for (auto& [k, v] : http::ParseQuery(r.url.raw_query)) {
        // Names are decoded before the comparison, so a percent-encoded spelling of the key is
        // dropped too. Text that cannot be decoded is kept as it stands and escaped again by
        // encodeForm.
        auto key = http::QueryUnescape(k).value_or(k);
        if (key == tokQryKey_) continue;
        kept.emplace_back(key, http::QueryUnescape(v).value_or(v));
      }
      r.url.raw_query = encodeForm(std::move(kept));
      // request_uri repeats the query, so it has to be rebuilt or it would still carry the token.
      r.request_uri = r.url.RequestURI();
    }
    co_await next_->ServeHTTP(w, r);
  }

 private:
  std::string extractToken(const http::Request& r) const {
    std::string_view header = r.header.Get("Authorization");
    // Any Authorization header rules out the query parameter: with a Basic header the result is
    // empty even if the query holds a token.
    if (!header.empty()) {
      auto sp = header.find(' ');
      if (sp == std::string_view::npos || header.substr(0, sp) != "Bearer") return "";
      // Blanks around the token are dropped, so "Bearer    good   " yields "good".
      return std::string(platform::core::TrimSpace(header.substr(sp + 1)));
    }
    for (auto& [k, v] : http::ParseQuery(r.url.raw_query)) {
      // The first parameter with the key wins; extractToken and the removal in ServeHTTP must
      // decode names alike, or a token could be used and still be passed on.
      if (http::QueryUnescape(k).value_or(k) == tokQryKey_) return http::QueryUnescape(v).value_or(v);
    }
    return "";
  }

  // Posts the token to the endpoint and returns its parsed answer. Each error returned here
  // becomes a 500 in ServeHTTP, since it says nothing about the token itself.
  asio::awaitable<Result<rawjson::Value>> introspectToken(const http::Request& incoming, const std::string& token) {
    std::vector<std::pair<std::string, std::string>> fields = {{"token", token}};
    if (!tokTypHint_.empty()) fields.emplace_back("token_type_hint", tokTypHint_);
    auth::FetchRequest req;
    req.method = "POST";
    req.url = url_;
    req.body = encodeForm(std::move(fields));
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.header.Set("Accept", "application/json");
    // The order decides which value wins: custom headers replace the two defaults above, and the
    // source's AuthorizationHeader replaces a custom Authorization.
    for (const auto& [k, v] : customHeaders_) req.header.Set(k, v);
    if (!authorizationHeader_.empty()) req.header.Set("Authorization", authorizationHeader_);
    // The tracing headers of the request's span travel with the call.
    if (auto span = engine::tracing::GetSpan(incoming)) {
      // The clone is emptied before the injection, so only tracing headers reach the endpoint and
      // none that the client sent.
      http::Request carrier = incoming.Clone();
      carrier.header.Clear();
      engine::tracing::InjectRequestHeaders(carrier);
      for (const auto& f : carrier.header) req.header.Set(f.name, f.value);
    }
    auto res = co_await auth::Fetch(incoming.Ctx(), *httpClient_, std::move(req));
    if (!res) co_return Failure(res.error());
    // Even a 401 from the endpoint is an error here: it refuses this call and does not judge the
    // token.
    if (res->status_code != 200) co_return Failf("unexpected status code {:?}", res->status);
    auto answer = rawjson::Parse(res->body);
    if (!answer) co_return Failure(answer.error());
    // ServeHTTP looks up members in the answer, so a valid JSON array or number must be turned
    // away first.
    if (!answer->IsObject()) co_return Failf("introspection answer is not a JSON object");
    co_return std::move(*answer);
  }

  const std::string name_;
  const std::string authSourceName_;
  const std::string url_;
  const std::string authorizationHeader_;
  const std::map<std::string, std::string> customHeaders_;
  const std::string tokTypHint_;
  const std::string tokQryKey_;
  const bool fwdAuthorization_;
  const std::map<std::string, std::string> fwdHeaders_;
  const std::shared_ptr<http::Client> httpClient_;
  const std::optional<expr::Predicate> claimPredicate_;
  const http::HandlerPtr next_;
};

}  // namespace

// Fails only when the claim expression does not parse, so a bad expression shows up at
// construction and not on a request. An empty Claims leaves the predicate unset.
Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                             const auth::OAuthIntrospection& source, engine::config::dynamic::OAuthIntrospection record,
                             std::string name) {
  engine::log::FromContext(engine::middlewares::GetLoggerCtx(ctx, name, kTypeName)).Debug("Creating middleware");
  std::optional<expr::Predicate> predicate;
  if (!record.Claims.empty()) {
    auto p = expr::Parse(record.Claims);
    if (!p) return Failure(platform::core::Wrapf(p.error(), "unable to make predicate: {}", p.error()));
    predicate = std::move(*p);
  }
  return std::make_shared<OAuthIntro>(std::move(name), source, std::move(record), std::move(predicate),
                                      std::move(next));
}

}  // namespace ombrix::drovane::middleware::oauthintro
