// LDAP authentication: Basic credentials checked against the source's directory, by a direct
// bind (attribute=user,baseDN) or, with a search filter, by searching the user's entry and
// binding as it. A refused user gets 401 (with a Basic challenge when configured); a directory
// that cannot decide gets 500.
//
//   auto h = ldapauth::New(ctx, next, clients.at("dir"), record, "ldap@file");
#pragma once

#include <memory>
#include <string>

#include "engine/pkg/config/dynamic/plugins.h"
#include "pkg/auth/ldap/ldap.h"
#include "platform/core/context.h"
#include "platform/http/handler.h"

namespace ombrix::drovane::middleware::ldapauth {

// Cannot fail.
platform::http::HandlerPtr New(const platform::core::Context& ctx, platform::http::HandlerPtr next,
                               std::shared_ptr<auth::ldap::Client> client, engine::config::dynamic::LDAPAuth record,
                               std::string name);

// The user name and password of "Authorization: Basic ...", split at the first colon so that
// a password may hold colons.
platform::core::Result<std::pair<std::string, std::string>> ExtractCredentials(const platform::http::Header& header);

}  // namespace ombrix::drovane::middleware::ldapauth
