/*
 * Connects the authenticators to HTTP requests and answers. A wrapping handler runs the check
 * first, then either writes a challenge and stops or passes a copy of the request with the user
 * name to the wrapped function. NewContext runs the same check but writes nothing: it stores the
 * outcome and the headers to add in a context, from which FromContext reads them. An empty user
 * name is the sign of failure on both paths.
 */
#include "lib/auth/http.h"

namespace lib::auth {

namespace http = platform::http;
using platform::core::Context;

namespace {

// The slot of the Info that NewContext records; no one else can name it.
const platform::core::ContextKey<Info> kInfoKey;

// Runs the check of `Auth` in front of the wrapped function. The handler owns what its
// requests use, so an in-flight request keeps it alive.
class BasicWrap final : public http::Handler {
 public:
  BasicWrap(BasicAuth auth, AuthenticatedHandlerFunc fn) : auth_(std::move(auth)), fn_(std::move(fn)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string user = CheckAuth(auth_, r);
    if (user.empty()) {
      co_await RequireAuth(auth_, w, r);
      co_return;
    }
    // The copy lives in this coroutine's frame, so it stays valid until the wrapped function has
    // finished.
    AuthenticatedRequest ar{r, std::move(user)};
    co_await fn_(w, ar);
  }

 private:
  BasicAuth auth_;
  AuthenticatedHandlerFunc fn_;
};

class DigestWrap final : public http::Handler {
 public:
  DigestWrap(std::shared_ptr<DigestAuth> auth, AuthenticatedHandlerFunc fn)
      : auth_(std::move(auth)), fn_(std::move(fn)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    DigestResult result = CheckAuth(*auth_, r);
    if (result.username.empty()) {
      // Stale means that the credential was right but its nonce or count was too old, so the
      // client may retry without asking the user again.
      if (result.info == "stale") {
        co_await RequireAuthStale(*auth_, w, r);
      } else {
        co_await RequireAuth(*auth_, w, r);
      }
      co_return;
    }
    // Set before the call, because the wrapped function may send the headers, after which this one
    // would come too late.
    w.Header().Set(V(auth_->headers).AuthInfo, result.info);
    AuthenticatedRequest ar{r, std::move(result.username)};
    co_await fn_(w, ar);
  }

 private:
  std::shared_ptr<DigestAuth> auth_;
  AuthenticatedHandlerFunc fn_;
};

// JustCheck's function: the handler it holds lives as long as the wrapping handler.
struct PassUsername {
  http::HandlerPtr next;
  asio::awaitable<void> operator()(http::ResponseWriter& w, AuthenticatedRequest& r) const {
    // The next handler sees only the plain Request part, so the user name has to travel as a
    // header.
    r.header.Set("X-Authenticated-Username", r.Username);
    // This is no coroutine: it passes on the next handler's awaitable, which refers to the request
    // copy held by the awaiting DigestWrap.
    return next->ServeHTTP(w, r);
  }
};

}  // namespace

std::string CheckAuth(const BasicAuth& auth, const http::Request& r) {
  return auth.CheckAuthorization(r.header.Get("Authorization"));
}

DigestResult CheckAuth(DigestAuth& auth, const http::Request& r) {
  return auth.CheckAuth({.authorization = r.header.Get(V(auth.headers).Authorization),
                         .method = r.method,
                         .request_uri = r.request_uri,
                         .url_path = r.url.path});
}

asio::awaitable<void> WriteChallenge(http::ResponseWriter& w, Challenge challenge) {
  // The headers must be in place before WriteHeader, and the status before the body.
  w.Header().Set("Content-Type", challenge.content_type);
  w.Header().Set(challenge.header_name, challenge.header_value);
  w.WriteHeader(challenge.code);
  co_await w.Write(challenge.body);
}

void Info::UpdateHeaders(http::Header& header) const {
  for (const auto& field : ResponseHeaders) header.Add(field.name, field.value);
}

void UpdateHeaders(const Info* info, http::Header& header) {
  if (info) info->UpdateHeaders(header);
}

const Info* FromContext(const Context& ctx) { return ctx.Value(kInfoKey); }

http::HandlerPtr Wrap(BasicAuth auth, AuthenticatedHandlerFunc fn) {
  return std::make_shared<BasicWrap>(std::move(auth), std::move(fn));
}

http::HandlerPtr Wrap(std::shared_ptr<DigestAuth> auth, AuthenticatedHandlerFunc fn) {
  return std::make_shared<DigestWrap>(std::move(auth), std::move(fn));
}

http::HandlerPtr JustCheck(std::shared_ptr<DigestAuth> auth, http::HandlerPtr next) {
  return Wrap(std::move(auth), PassUsername{std::move(next)});
}

Context NewContext(const BasicAuth& auth, const Context& ctx, const http::Request& r) {
  Info info;
  info.Username = CheckAuth(auth, r);
  info.Authenticated = !info.Username.empty();
  if (!info.Authenticated) {
    Challenge challenge = auth.RequireAuth();
    // Only the challenge header is kept; the status and body are left to the caller that answers.
    info.ResponseHeaders.Set(challenge.header_name, challenge.header_value);
  }
  return ctx.WithValue(kInfoKey, std::move(info));
}

Context NewContext(DigestAuth& auth, const Context& ctx, const http::Request& r) {
  DigestResult result = CheckAuth(auth, r);
  Info info;
  if (!result.username.empty()) {
    info.Authenticated = true;
    info.Username = std::move(result.username);
    info.ResponseHeaders.Set(V(auth.headers).AuthInfo, result.info);
  } else {
    // A stale result lands here as well, since only the user name is examined.
    info.ResponseHeaders.Set(V(auth.headers).Authenticate, auth.contextChallenge());
  }
  return ctx.WithValue(kInfoKey, std::move(info));
}

}  // namespace lib::auth
