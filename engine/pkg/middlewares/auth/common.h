// Helpers shared by the authentication middlewares (package-internal).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "platform/asio/asio.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"

namespace engine::middlewares::auth {

// What the basic and digest handlers share: the next handler, the users of the configuration
// (their secrets by key), the header that names the authenticated user, whether the
// Authorization header is removed, and the middleware's name.
class usersAuth : public platform::http::Handler, public tracing::Tracable {
 public:
  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 protected:
  usersAuth(platform::http::HandlerPtr next, std::map<std::string, std::string> users, std::string header_field,
            bool remove_header, std::string name)
      : next_(std::move(next)),
        users_(std::move(users)),
        headerField_(std::move(header_field)),
        removeHeader_(remove_header),
        name_(std::move(name)) {}

  // The secret stored under `key`; empty when there is none.
  std::string secretOf(const std::string& key) const {
    auto it = users_.find(key);
    return it == users_.end() ? std::string() : it->second;
  }

  // An authenticated request goes on: `user` in its URL and in the configured header, the
  // Authorization header removed when so configured (after the debug line `removing_line`),
  // and the next handler serves it.
  boost::asio::awaitable<void> serveAuthenticated(platform::http::ResponseWriter& w, platform::http::Request& r,
                                                  const std::string& user, RequestLogger& logger,
                                                  std::string_view removing_line);

  const std::string& name() const { return name_; }

 private:
  const platform::http::HandlerPtr next_;
  const std::map<std::string, std::string> users_;
  const std::string headerField_;
  const bool removeHeader_;
  const std::string name_;
};

// Replaces every header named `header_field` (in any letter case) by one with exactly that
// name holding `user`; does nothing for an empty name.
void SetUserHeader(platform::http::Request& r, const std::string& header_field, const std::string& user);

// Records the user name a request presented in its access-log record, when it has one.
void SetClientUsername(platform::http::Request& r, const std::string& user);

}  // namespace engine::middlewares::auth
