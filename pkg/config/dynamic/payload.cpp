/*
 * Turns a dynamic configuration into gzip-compressed JSON text and back, and hides the session
 * secrets of a decoded one. Marshal and Unmarshal undo each other's steps in reverse order and add
 * their own context to a failure. No state is kept between calls.
 */
#include "pkg/config/dynamic/payload.h"

#include "engine/pkg/config/parser/field_json.h"
#include "platform/gzip/gzip.h"

namespace ombrix::config::dynamic {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;

Result<std::string> Marshal(const Configuration& configuration) {
  std::string text = ::engine::config::parser::MarshalJSON(configuration);
  text.push_back('\n');
  auto compressed = platform::gzip::Compress(text);
  if (!compressed) return Failure(Error::Wrap("unable to compress dynamic config", compressed.error()));
  return compressed;
}

Result<Configuration> Unmarshal(std::string_view data) {
  auto text = platform::gzip::Decompress(data);
  // Data that is no gzip at all is told apart from a damaged body.
  if (!text) {
    const bool not_gzip = text.error().Code() == platform::gzip::kNotGzip;
    return Failure(Error::Wrap(not_gzip ? "unable to decompress payload" : "unable to decode payload", text.error()));
  }
  Configuration conf;
  if (auto st = ::engine::config::parser::UnmarshalJSON(*text, conf); !st) {
    return Failure(Error::Wrap("unable to decode payload", st.error()));
  }
  return conf;
}

void RedactSecrets(Configuration& configuration) {
  if (!configuration.HTTP) return;
  for (auto& [name, middleware] : configuration.HTTP->Middlewares) {
    // Each level may be absent; a middleware without an OIDCAuth session keeps its contents.
    if (!middleware || !middleware->Plugin || !middleware->Plugin->OIDCAuth) continue;
    auto& session = middleware->Plugin->OIDCAuth->Session;
    if (!session) continue;
    // The copy comes before the mask, or the secret would be lost. A second run on the same
    // configuration would copy the mask into RealSecret.
    session->RealSecret = session->Secret;
    session->Secret = std::string(kSecretMask);
  }
}

}  // namespace ombrix::config::dynamic
