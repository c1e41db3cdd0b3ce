// Stored-secret checks of basic authentication: MD5-crypt ("$1$", "$apr1$" or any other magic
// word), "{SHA}" and bcrypt ("$2a$", "$2b$", "$2x$", "$2y$"). Anything else never matches.
//
//   bool ok = CheckSecret("password", "$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/");
#pragma once

#include <string>
#include <string_view>

namespace lib::auth {

// True when `password` matches `secret`. Every comparison of a computed value with the stored
// one takes the same time wherever they differ.
bool CheckSecret(std::string_view password, std::string_view secret);

// The MD5-based crypt scheme: magic, salt, "$" and 22 characters of the hash. The salt is used
// whole (not cut to 8 characters) and the magic is whatever the caller passes ("$1$", "$apr1$").
std::string MD5Crypt(std::string_view password, std::string_view salt, std::string_view magic);

// Equality that does not stop at the first difference (equal lengths take the same time).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace lib::auth
