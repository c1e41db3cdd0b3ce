#include "lib/auth/http.h"

namespace lib::auth {

std::string CheckAuth(const BasicAuth& auth, const platform::http::Request& r) {
  return auth.CheckAuthorization(r.header.Get("Authorization"));
}

DigestResult CheckAuth(DigestAuth& auth, const platform::http::Request& r) {
  return auth.CheckAuth({.authorization = r.header.Get(V(auth.headers).Authorization),
                         .method = r.method,
                         .request_uri = r.request_uri,
                         .url_path = r.url.path});
}

asio::awaitable<void> WriteChallenge(platform::http::ResponseWriter& w, Challenge challenge) {
  w.Header().Set("Content-Type", challenge.content_type);
  w.Header().Set(challenge.header_name, challenge.header_value);
  w.WriteHeader(challenge.code);
  co_await w.Write(challenge.body);
}

}  // namespace lib::auth
