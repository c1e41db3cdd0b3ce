// The authenticators over HTTP requests and answers: the checks read the request's credentials
// and the challenges write the answer. Wrap puts a check in front of a handler; NewContext
// records a check's outcome in a context instead, for a caller that answers by itself.
//
//   std::string user = CheckAuth(basic, request);       // "" on failure
//   if (user.empty()) co_await RequireAuth(basic, w, request);
//   auto h = Wrap(basic, [](ResponseWriter& w, AuthenticatedRequest& r) { ...r.Username... });
//   const Info* info = FromContext(NewContext(digest, ctx, request));
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/auth/basic.h"
#include "lib/auth/digest.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/http/handler.h"
#include "platform/http/header.h"

namespace lib::auth {

// The outcome of a check, as NewContext records it.
struct Info {
  bool Authenticated = false;
  std::string Username;
  // To be added to the answer: the challenge after a failure, the digest authentication
  // information after a success.
  platform::http::Header ResponseHeaders;

  // Adds every value of ResponseHeaders to `header`, after the values already there.
  void UpdateHeaders(platform::http::Header& header) const;
};

// UpdateHeaders of the Info a context may lack: nothing without one.
void UpdateHeaders(const Info* info, platform::http::Header& header);

// The Info that NewContext recorded in `ctx` or an ancestor of it; null when there is none.
const Info* FromContext(const platform::core::Context& ctx);

// A copy of the request with the user name the check accepted.
struct AuthenticatedRequest : platform::http::Request {
  std::string Username;
};

// The handler behind Wrap; it runs only for requests whose credentials were accepted.
using AuthenticatedHandlerFunc =
    std::function<asio::awaitable<void>(platform::http::ResponseWriter&, AuthenticatedRequest&)>;

// A handler that answers requests without valid basic credentials with the challenge, and
// calls `fn` for the others. The handler keeps its own copy of `auth`.
platform::http::HandlerPtr Wrap(BasicAuth auth, AuthenticatedHandlerFunc fn);

// The same with the digest check: a stale nonce is answered with the stale challenge, any
// other failure with the plain one; before `fn` runs, the answer's AuthInfo header holds the
// authentication information. The handler shares `auth` (and its nonce table).
platform::http::HandlerPtr Wrap(std::shared_ptr<DigestAuth> auth, AuthenticatedHandlerFunc fn);

// Wrap of `next`: the request reaches it with the header "X-Authenticated-Username" set to the
// accepted user name.
platform::http::HandlerPtr JustCheck(std::shared_ptr<DigestAuth> auth, platform::http::HandlerPtr next);

// `ctx` with the Info of the basic check of `r`. Without valid credentials the Info's response
// headers hold the challenge.
platform::core::Context NewContext(const BasicAuth& auth, const platform::core::Context& ctx,
                                   const platform::http::Request& r);

// `ctx` with the Info of the digest check of `r`. A failure issues a fresh nonce (purging as a
// challenge does) and the Info's response headers hold its challenge, never marked stale.
platform::core::Context NewContext(DigestAuth& auth, const platform::core::Context& ctx,
                                   const platform::http::Request& r);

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
