/*
 * Checks Basic credentials against a map of users and either answers with a challenge or passes
 * the request on with the user's name attached. NewBasic loads the users and builds the handler.
 * ServeHTTP parses the Authorization header, looks up the secret, notes the name in the access log
 * and, on success, goes on to serveAuthenticated. That method, SetUserHeader and SetClientUsername
 * do not depend on how the user was checked; even the log line for the removal is passed in.
 */
#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/accesslog/logdata.h"
#include "engine/pkg/middlewares/auth/auth.h"
#include "engine/pkg/middlewares/auth/common.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "lib/auth/http.h"
#include "lib/auth/secret.h"

namespace engine::middlewares::auth {
namespace http = platform::http;
namespace {

constexpr const char* kBasicTypeName = "BasicAuth";

class basicAuth final : public usersAuth {
 public:
  basicAuth(http::HandlerPtr next, std::map<std::string, std::string> users, const dynamic::BasicAuth& config,
            std::string name)
      : usersAuth(std::move(next), std::move(users), config.HeaderField, config.RemoveHeader, std::move(name)) {
    auth_.Realm = config.Realm.empty() ? std::string(kDefaultRealm) : config.Realm;
    // The callback holds this, so the object must stay at its address once built; NewBasic creates
    // it in place with make_shared.
    auth_.Secrets = [this](std::string_view user, std::string_view realm) { return secretBasic(user, realm); };
  }

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    middlewares::RequestLogger logger(r.Ctx(), name(), kBasicTypeName);
    auto credentials = lib::auth::ParseBasicAuthorization(r.header.Get("Authorization"));
    bool ok = false;
    std::string user;
    if (credentials) {
      user = credentials->user;
      std::string secret = secretBasic(user, auth_.Realm);
      // An empty secret is refused outright, whatever the password, before CheckSecret is asked.
      ok = !secret.empty() && lib::auth::CheckSecret(credentials->password, secret);
    }
    // Runs before the result is acted on, so a failed attempt is recorded under the name it
    // claimed. The name is empty when the header could not be parsed.
    SetClientUsername(r, user);
    if (!ok) {
      logger.Debug("Authentication failed");
      ::engine::tracing::SetErrorWithEvent(r, "{}", "Authentication failed");
      co_await lib::auth::RequireAuth(auth_, w, r);
      co_return;
    }
    logger.Debug("Authentication succeeded");
    co_await serveAuthenticated(w, r, user, logger, "Removing authorization header");
  }

 private:
  // The realm plays no part here: the lookup goes by user name alone.
  std::string secretBasic(std::string_view user, std::string_view) const { return secretOf(std::string(user)); }

  lib::auth::BasicAuth auth_;
};

}  // namespace

asio::awaitable<void> usersAuth::serveAuthenticated(http::ResponseWriter& w, http::Request& r, const std::string& user,
                                                    RequestLogger& logger, std::string_view removing_line) {
  r.url.user = user;
  SetUserHeader(r, headerField_, user);
  if (removeHeader_) {
    logger.Debug(removing_line);
    r.header.Del("Authorization");
  }
  co_await next_->ServeHTTP(w, r);
}

void SetUserHeader(http::Request& r, const std::string& header_field, const std::string& user) {
  if (header_field.empty()) return;
  // Remove every spelling of the name, then set it exactly as configured.
  std::vector<std::string> names;
  // The names are gathered first, so the header is not changed while the loop walks it. Values the
  // client sent under the name are thus gone before the real one is set.
  for (const auto& field : r.header) {
    if (http::EqualFold(field.name, header_field)) names.push_back(field.name);
  }
  for (const auto& n : names) r.header.Del(n);
  r.header.SetRaw(header_field, user);
}

void SetClientUsername(http::Request& r, const std::string& user) {
  if (auto* data = accesslog::GetLogData(r)) data->Core[std::string(accesslog::ClientUsername)] = user;
}

platform::core::Result<http::HandlerPtr> NewBasic(const platform::core::Context& ctx, http::HandlerPtr next,
                                                  dynamic::BasicAuth config, std::string name) {
  middlewares::LogCreation(ctx, name, kBasicTypeName);
  // An entry that cannot be parsed or a file that cannot be read fails the construction, so no
  // handler runs with only part of its users.
  auto users = getUsers(config.UsersFile, config.Users, basicUserParser);
  if (!users) return platform::core::Failure(users.error());
  return std::make_shared<basicAuth>(std::move(next), std::move(*users), config, std::move(name));
}

}  // namespace engine::middlewares::auth
