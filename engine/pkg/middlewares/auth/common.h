// Helpers shared by the authentication middlewares (package-internal).
#pragma once

#include <string>

#include "platform/http/request.h"

namespace engine::middlewares::auth {

// Replaces every header named `header_field` (in any letter case) by one with exactly that
// name holding `user`; does nothing for an empty name.
void SetUserHeader(platform::http::Request& r, const std::string& header_field, const std::string& user);

}  // namespace engine::middlewares::auth
