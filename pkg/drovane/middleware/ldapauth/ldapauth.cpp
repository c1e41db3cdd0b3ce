// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "pkg/drovane/middleware/ldapauth/ldapauth.h"

#include <fmt/format.h>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "platform/asio/asio.h"
#include "platform/core/encoding.h"
#include "platform/core/quote.h"
#include "platform/http/status.h"

namespace ombrix::drovane::middleware::ldapauth {
namespace {

namespace http = platform::http;
using platform::core::Failf;
using platform::core::Result;

// Guards a handler with HTTP Basic credentials that are checked against an LDAP directory. New
// builds the handler from a configuration record and a directory client; for each request
// ServeHTTP takes the name and password from ExtractCredentials, has the client bind directly or
// after a search, and calls the next handler only when that succeeded. Missing, malformed and
// refused credentials end in unauthorized(), other directory errors in a bare 500. The settings
// are fixed at construction, so requests share only the client and the next handler.
constexpr std::string_view kTypeName = "LDAPAuth";

class ldapAuth final : public http::Handler, public engine::middlewares::tracing::Tracable {
 public:
  // Empty settings get their defaults here: Attribute becomes "cn" and ForwardUsernameHeader
  // becomes "Username". The other settings are taken as given, so an empty SearchFilter stays
  // empty and later selects the direct bind.
  ldapAuth(std::string name, engine::config::dynamic::LDAPAuth record, std::shared_ptr<auth::ldap::Client> client,
           http::HandlerPtr next)
      : name_(std::move(name)),
        baseDN_(record.BaseDN),
        attribute_(record.Attribute.empty() ? "cn" : record.Attribute),
        searchFilter_(record.SearchFilter),
        forwardAuthorization_(record.ForwardAuthorization),
        forwardUsername_(record.ForwardUsername),
        forwardUsernameHeader_(record.ForwardUsernameHeader.empty() ? "Username" : record.ForwardUsernameHeader),
        wwwAuthenticateHeader_(record.WWWAuthenticateHeader),
        wwwAuthenticateHeaderRealm_(record.WWWAuthenticateHeaderRealm),
        next_(std::move(next)),
        client_(std::move(client)) {}

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    engine::middlewares::RequestLogger logger(r.Ctx(), name_, kTypeName);
    // Bad credentials are answered with 401 before the directory is contacted; the reason goes to
    // the debug log and not to the client.
    auto creds = ExtractCredentials(r.header);
    if (!creds) {
      logger.Debugf("Unable to extract LDAP credential from request headers: {}", creds.error().What());
      unauthorized(w);
      co_return;
    }
    // These are references into creds, which lives in the coroutine frame, so they stay valid
    // across the awaits below.
    auto& [user, password] = *creds;
    platform::core::Status st = platform::core::Ok();
    // attribute_ matters only for the direct bind; the search finds the entry through the filter
    // instead.
    if (searchFilter_.empty()) {
      st = co_await client_->Bind(r.Ctx(), baseDN_, attribute_, user, password);
    } else {
      st = co_await client_->SearchAndBind(r.Ctx(), baseDN_, searchFilter_, user, password);
    }
    if (!st) {
      // Only errors classed as invalid credentials become 401. An unreachable directory has not
      // judged the password, so it gives 500 and no challenge that would make a browser ask again.
      if (auth::ldap::IsInvalidCredentials(st.error())) {
        unauthorized(w);
        co_return;
      }
      logger.Errorf("Unable to issue request to the LDAP server: {}", st.error().What());
      w.WriteHeader(http::kStatusInternalServerError);
      co_return;
    }
    if (!forwardAuthorization_) r.header.Del("Authorization");
    // Set replaces a value the client sent under this name, so the next handler sees the name that
    // was just authenticated.
    if (forwardUsername_) r.header.Set(http::CanonicalHeaderKey(forwardUsernameHeader_), user);
    co_await next_->ServeHTTP(w, r);
  }

 private:
  void unauthorized(http::ResponseWriter& w) const {
    // The challenge has to be set before WriteHeader, which sends the headers. Quote escapes the
    // realm: corp "intranet" becomes Basic realm="corp \"intranet\"".
    if (wwwAuthenticateHeader_) {
      w.Header().Set("WWW-Authenticate", wwwAuthenticateHeaderRealm_.empty()
                                             ? std::string("Basic")
                                             : "Basic realm=" + platform::core::Quote(wwwAuthenticateHeaderRealm_));
    }
    w.WriteHeader(http::kStatusUnauthorized);
  }

  const std::string name_;
  const std::string baseDN_;
  const std::string attribute_;
  const std::string searchFilter_;
  const bool forwardAuthorization_;
  const bool forwardUsername_;
  const std::string forwardUsernameHeader_;
  const bool wwwAuthenticateHeader_;
  const std::string wwwAuthenticateHeaderRealm_;
  const http::HandlerPtr next_;
  const std::shared_ptr<auth::ldap::Client> client_;
};

}  // namespace

Result<std::pair<std::string, std::string>> ExtractCredentials(const http::Header& header) {
  std::string_view value = header.Get("Authorization");
  // The scheme is matched with exact case and is optional: a bare "YTpi" decodes to a:b, while
  // "basic YTpi" keeps its prefix and fails in the decoder.
  if (value.size() >= 6 && value.starts_with("Basic ")) value.remove_prefix(6);
  auto decoded = platform::core::Base64Decode(value);
  // The decoder's message names a byte offset, never the header's content.
  if (!decoded) return Failf("error parsing Authorization header: {}", decoded.error().What());
  // For "alice:wonder:land" the colon is found at 5, which gives the user "alice" and the password
  // "wonder:land".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return Failf("unexpected authorization header format");
  std::string user = decoded->substr(0, colon);
  std::string password = decoded->substr(colon + 1);
  // In LDAP a simple bind with a name but no password is an unauthenticated bind, which a server
  // may answer with success, so an empty password must not get as far as the bind.
  if (user.empty() || password.empty()) return Failf("empty username or password");
  return std::pair{std::move(user), std::move(password)};
}

http::HandlerPtr New(const platform::core::Context& ctx, http::HandlerPtr next,
                     std::shared_ptr<auth::ldap::Client> client, engine::config::dynamic::LDAPAuth record,
                     std::string name) {
  engine::log::FromContext(engine::middlewares::GetLoggerCtx(ctx, name, kTypeName)).Debug("Creating middleware");
  // name is moved only here, after the logger above has read it.
  return std::make_shared<ldapAuth>(std::move(name), std::move(record), std::move(client), std::move(next));
}

}  // namespace ombrix::drovane::middleware::ldapauth
