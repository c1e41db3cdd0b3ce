// The header names, status and body that one authenticator uses for its challenges, and the
// challenge answer itself as a value that an HTTP layer writes out.
//
//   const Headers& h = V(nullptr);   // DefaultAuthHeaders: 401, "WWW-Authenticate"
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace lib::auth {

struct Headers {
  std::string Authenticate;       // name of the challenge header
  std::string Authorization;      // request header the digest check reads credentials from
  std::string AuthInfo;           // header carrying the digest authentication information
  int UnauthCode = 0;             // status of a challenge answer
  std::string UnauthContentType;  // content type of a challenge answer
  std::string UnauthResponse;     // body of a challenge answer: "%d %s\n"
};

extern const Headers DefaultAuthHeaders;  // 401 "WWW-Authenticate"
extern const Headers ProxyAuthHeaders;    // 407 "Proxy-Authenticate"

// The given set, or DefaultAuthHeaders when there is none.
const Headers& V(const Headers* headers);

// (user name, realm) -> stored secret; the empty text means "no such user".
using SecretProvider = std::function<std::string(std::string_view user, std::string_view realm)>;

// A challenge answer: status, "Content-Type", one challenge header and the body.
struct Challenge {
  int code = 0;
  std::string content_type;
  std::string header_name;
  std::string header_value;
  std::string body;
};

}  // namespace lib::auth
