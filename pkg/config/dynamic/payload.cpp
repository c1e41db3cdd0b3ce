#include "pkg/config/dynamic/payload.h"

#include <zlib.h>

#include "engine/pkg/config/parser/field_json.h"

namespace ombrix::config::dynamic {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;

namespace {

// gzip (windowBits 15 + 16) at the default level, with an empty header.
Result<std::string> gzipText(std::string_view text) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Failf("deflate initialisation failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, text.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Failf("deflate: {}", zs.msg ? zs.msg : "stream not finished");
  out.resize(written);
  return out;
}

}  // namespace

Result<std::string> Marshal(const Configuration& configuration) {
  std::string text = ::engine::config::parser::MarshalJSON(configuration);
  text.push_back('\n');
  auto compressed = gzipText(text);
  if (!compressed) return Failure(Error::Wrap("unable to compress dynamic config", compressed.error()));
  return compressed;
}

Result<Configuration> Unmarshal(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Failf("unable to decompress payload: inflate initialisation failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  // The header is read first, on its own, so that a payload that is no gzip at all is told
  // apart from a damaged body.
  gz_header header{};
  inflateGetHeader(&zs, &header);
  std::string text;
  char buf[64 * 1024];
  int rc = Z_OK;
  bool header_seen = false;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (header.done == 1) header_seen = true;
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "corrupt stream");
      inflateEnd(&zs);
      if (!header_seen) return Failf("unable to decompress payload: {}", data.empty() ? "EOF" : why);
      return Failf("unable to decode payload: {}", why);
    }
    text.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      if (!header_seen) return Failf("unable to decompress payload: unexpected EOF");
      return Failf("unable to decode payload: unexpected EOF");
    }
  }
  inflateEnd(&zs);
  Configuration conf;
  if (auto st = ::engine::config::parser::UnmarshalJSON(text, conf); !st) {
    return Failure(Error::Wrap("unable to decode payload", st.error()));
  }
  return conf;
}

void RedactSecrets(Configuration& configuration) {
  if (!configuration.HTTP) return;
  for (auto& [name, middleware] : configuration.HTTP->Middlewares) {
    if (!middleware || !middleware->Plugin || !middleware->Plugin->OIDCAuth) continue;
    auto& session = middleware->Plugin->OIDCAuth->Session;
    if (!session) continue;
    session->RealSecret = session->Secret;
    session->Secret = std::string(kSecretMask);
  }
}

}  // namespace ombrix::config::dynamic
