// LDAP clients of the authentication sources: one per source with an "ldap" section, over a
// bounded pool of LDAP version 3 connections (plain, TLS or StartTLS) to its directory. A user
// is checked by binding as the DN built from an attribute, the user name and a base DN, or by
// searching the user's entry (bound as the service account, or anonymously) and binding as it.
//
//   auto clients = ldap::CreateClients(static_config.AuthSources);
//   auto st = co_await clients.clients.at("dir")->Bind(ctx, "ou=people,dc=x", "uid", user, password);
//   if (!st && ldap::IsInvalidCredentials(st.error())) { /* 401 */ }
//
// The directory library blocks, so every call runs on the client's own small thread pool and
// resumes the caller on its loop. Attempts that fail on the network are made again (3 in all,
// 1 s apart, within 30 s); a refused password is reported at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/auth/source.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace ombrix::auth::ldap {

class Client {
 public:
  virtual ~Client() = default;
  // Binds as "<attribute>=<escaped user>,<baseDN>".
  virtual asio::awaitable<platform::core::Status> Bind(platform::core::Context ctx, std::string base_dn,
                                                       std::string attribute, std::string username,
                                                       std::string password) = 0;
  // Finds the one entry that `filter` ("%s" replaced by the escaped user name) names below
  // `base_dn`, then binds as it.
  virtual asio::awaitable<platform::core::Status> SearchAndBind(platform::core::Context ctx, std::string base_dn,
                                                                std::string filter, std::string username,
                                                                std::string password) = 0;
};

// True when the directory refused the user (a wrong password, or no such user found by a
// search), anywhere in the chain of wrapped errors.
bool IsInvalidCredentials(const platform::core::Error& err);

struct PoolOptions {
  std::size_t size = 10;  // idle connections kept
  std::size_t burst = 5;  // connections allowed beyond size
  std::chrono::nanoseconds ttl = std::chrono::seconds(60);
  std::chrono::milliseconds retryPause = std::chrono::seconds(1);
  std::chrono::nanoseconds callTimeout = std::chrono::seconds(30);
};

// The pool settings of a source's connPool section (zero keeps a default); fails with
// "unable to append provided certificate" when its certificate authority holds no
// certificate that parses.
platform::core::Result<PoolOptions> BuildPoolOptions(const LDAPConfig& config);

// The client of one source's LDAP settings; fails for a URL of another scheme, startTLS with
// "ldaps" or an unusable certificate authority.
platform::core::Result<std::shared_ptr<Client>> NewClient(const LDAPConfig& config);
platform::core::Result<std::shared_ptr<Client>> NewClient(const LDAPConfig& config, PoolOptions options);

struct Clients {
  std::map<std::string, std::shared_ptr<Client>> clients;
  // One message per source that got no client, joined by ", ".
  std::optional<platform::core::Error> error;
};
Clients CreateClients(const Sources& sources);

// RFC 4514 escaping of an attribute value inside a DN, and RFC 4515 escaping inside a filter.
std::string EscapeDN(std::string_view value);
std::string EscapeFilter(std::string_view value);

}  // namespace ombrix::auth::ldap
