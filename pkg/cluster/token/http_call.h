// One blocking HTTP exchange on the platform client, for the token stores' small API clients
// (Kubernetes, Docker Engine): the call runs on an event loop of its own, bounded by the
// context. Package-internal.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/tls_config.h"

namespace ombrix::cluster::token::internal {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

struct HttpCall {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent as JSON when not empty
};

// The whole content of a credential file (a service account's token, a TLS bundle's PEM).
platform::core::Result<std::string> ReadWhole(const std::string& path);

platform::core::Result<HttpAnswer> Do(const platform::core::Context& ctx, const platform::http::ClientTLSConfig& tls,
                                      const HttpCall& call);

}  // namespace ombrix::cluster::token::internal
