// The authenticators over HTTP requests and answers: the checks read the request's credentials
// and the challenges write the answer.
//
//   std::string user = CheckAuth(basic, request);       // "" on failure
//   if (user.empty()) co_await RequireAuth(basic, w, request);
#pragma once

#include "lib/auth/basic.h"
#include "lib/auth/digest.h"
#include "platform/asio/asio.h"
#include "platform/http/handler.h"

namespace lib::auth {

// The basic check of the request's "Authorization" header.
std::string CheckAuth(const BasicAuth& auth, const platform::http::Request& r);

// The digest check of the request's credentials (the set's Authorization header).
DigestResult CheckAuth(DigestAuth& auth, const platform::http::Request& r);

// Writes a challenge: "Content-Type", the challenge header, the status and the body. (Taken by
// value: the coroutine outlives the caller's temporaries.)
asio::awaitable<void> WriteChallenge(platform::http::ResponseWriter& w, Challenge challenge);

inline asio::awaitable<void> RequireAuth(const BasicAuth& auth, platform::http::ResponseWriter& w,
                                         platform::http::Request&) {
  return WriteChallenge(w, auth.RequireAuth());
}
inline asio::awaitable<void> RequireAuth(DigestAuth& auth, platform::http::ResponseWriter& w,
                                         platform::http::Request&) {
  return WriteChallenge(w, auth.RequireAuth());
}
inline asio::awaitable<void> RequireAuthStale(DigestAuth& auth, platform::http::ResponseWriter& w,
                                              platform::http::Request&) {
  return WriteChallenge(w, auth.RequireAuthStale());
}

}  // namespace lib::auth
