/*
 * Defines the two header sets, for an origin server (401) and for a proxy (407), and the fallback
 * between them and a caller's own set.
 */
#include "lib/auth/headers.h"

#include <fmt/format.h>

namespace lib::auth {

const Headers DefaultAuthHeaders{
    .Authenticate = "WWW-Authenticate",
    .Authorization = "Authorization",
    .AuthInfo = "Authentication-Info",
    .UnauthCode = 401,
    .UnauthContentType = "text/plain",
    .UnauthResponse = fmt::format("{} {}\n", 401, "Unauthorized"),
};

const Headers ProxyAuthHeaders{
    .Authenticate = "Proxy-Authenticate",
    .Authorization = "Proxy-Authorization",
    .AuthInfo = "Proxy-Authentication-Info",
    .UnauthCode = 407,
    .UnauthContentType = "text/plain",
    .UnauthResponse = fmt::format("{} {}\n", 407, "Proxy Authentication Required"),
};

// Returns a reference, not a copy, so a caller's set must outlive its use.
const Headers& V(const Headers* headers) { return headers ? *headers : DefaultAuthHeaders; }

}  // namespace lib::auth
