/*
 * Guards the next handler with HTTP digest authentication. NewDigest loads the users once, when
 * the middleware is created, and each request is then checked by the library's authenticator,
 * which asks back for secrets through a callback. An accepted request goes on through the base
 * class; a refused one is answered with a new challenge and never reaches the next handler.
 */
#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/auth/auth.h"
#include "engine/pkg/middlewares/auth/common.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "lib/auth/digest_util.h"
#include "lib/auth/http.h"

namespace engine::middlewares::auth {
namespace http = platform::http;
namespace {

constexpr const char* kDigestTypeName = "digestAuth";

class digestAuth final : public usersAuth {
 public:
  digestAuth(http::HandlerPtr next, std::map<std::string, std::string> users, const dynamic::DigestAuth& config,
             std::string name)
      : usersAuth(std::move(next), std::move(users), config.HeaderField, config.RemoveHeader, std::move(name)) {
    // The callback keeps a plain pointer to this object, so the object must stay where it was
    // built; NewDigest constructs it in place in a shared pointer. The base class already holds
    // the users by the time this body runs.
    auth_ = lib::auth::NewDigestAuthenticator(
        config.Realm.empty() ? std::string(kDefaultRealm) : config.Realm,
        [this](std::string_view user, std::string_view realm) { return secretDigest(user, realm); });
  }

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    middlewares::RequestLogger logger(r.Ctx(), name(), kDigestTypeName);
    lib::auth::DigestResult result = lib::auth::CheckAuth(*auth_, r);
    if (!result.username.empty()) {
      logger.Debug("Digest authentication succeeded");
      SetClientUsername(r, result.username);
      co_await serveAuthenticated(w, r, result.username, logger, "Removing the Authorization header");
      co_return;
    }
    // A refused request still gets the name it claimed into the access log, provided the header
    // parses and the name is not empty. This has to come before the challenges below, since both
    // ways out end the request.
    if (auto params = lib::auth::DigestAuthParams(r.header.Get("Authorization"))) {
      auto it = params->find("username");
      if (it != params->end() && !it->second.empty()) SetClientUsername(r, it->second);
    }
    // Stale means the nonce is out of date rather than the credentials being wrong, so the
    // challenge says so and a client can retry without asking its user again.
    if (result.info == "stale") {
      logger.Debug("Digest authentication failed, possibly because out of order requests");
      ::engine::tracing::SetErrorWithEvent(r, "{}",
                                           "Digest authentication failed, possibly because out of order requests");
      co_await lib::auth::RequireAuthStale(*auth_, w, r);
      co_return;
    }
    logger.Debug("Digest authentication failed");
    ::engine::tracing::SetErrorWithEvent(r, "{}", "Digest authentication failed");
    co_await lib::auth::RequireAuth(*auth_, w, r);
  }

 private:
  // Builds the same key that digestUserParser stores: user "anna" in realm "site" is looked up as
  // "anna:site". A user listed under another realm is therefore not found and yields an empty
  // secret.
  std::string secretDigest(std::string_view user, std::string_view realm) const {
    return secretOf(std::string(user) + ":" + std::string(realm));
  }

  std::unique_ptr<lib::auth::DigestAuth> auth_;
};

}  // namespace

platform::core::Result<http::HandlerPtr> NewDigest(const platform::core::Context& ctx, http::HandlerPtr next,
                                                   dynamic::DigestAuth config, std::string name) {
  middlewares::LogCreation(ctx, name, kDigestTypeName);
  auto users = getUsers(config.UsersFile, config.Users, digestUserParser);
  if (!users) return platform::core::Failure(users.error());
  return std::make_shared<digestAuth>(std::move(next), std::move(*users), config, std::move(name));
}

}  // namespace engine::middlewares::auth
