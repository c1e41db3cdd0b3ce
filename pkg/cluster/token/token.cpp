/*
 * Turns a join token into text and back, and reads both tokens of a running cluster. Bytes joins
 * the base64 cluster token, the role number and the raw unlock key with colons and hex-encodes
 * that body with its digest. Parse takes the steps in reverse and checks the digest before
 * Unmarshal splits anything. A failure comes back as an error result whose text tells the step
 * that refused. Fetch builds its pair from two API calls instead of from text.
 */
#include "pkg/cluster/token/token.h"

#include <openssl/evp.h>

#include <charconv>

#include "platform/core/encoding.h"

namespace ombrix::cluster::token {
namespace {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;

constexpr std::size_t kDigestSize = 16;

std::string MD5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// A signed decimal with an optional leading sign, as the role number is written.
Result<int64_t> ParseRole(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Failf("parsing {:?}: invalid syntax", text);
  }
  // from_chars takes a minus but no plus, so only the minus is put back. Converting with the sign
  // in place also lets -9223372036854775808 through, whose digits alone would overflow.
  std::string number = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Only digits are left here, so overflow is the one way to fail.
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Failf("parsing {:?}: value out of range", text);
  }
  return value;
}

Result<Token> Unmarshal(std::string_view body) {
  std::size_t first = body.find(':');
  // Only the first two colons split, since base64 has none but the unlock key may: in YQ==:1:k:x
  // they sit at 4 and 6, giving role 1 and key k:x.
  std::size_t second = first == std::string_view::npos ? first : body.find(':', first + 1);
  if (second == std::string_view::npos) return Failf("token is invalid");
  auto role = ParseRole(body.substr(first + 1, second - first - 1));
  if (!role) return Failf("unable to parse the role: {}", role.error().What());
  auto cluster = platform::core::Base64Decode(body.substr(0, first));
  if (!cluster) return Failf("unable to parse the cluster token: {}", cluster.error().What());
  return Token{.ClusterToken = std::move(*cluster),
               .UnlockKey = std::string(body.substr(second + 1)),
               .Role = static_cast<enum Role>(*role)};
}

}  // namespace

std::string_view String(Role role) { return role == Role::kController ? "controller" : "proxy"; }

std::string Token::Bytes() const {
  std::string body = platform::core::Base64Encode(ClusterToken);
  body += ':';
  // Role is the field here; inside the struct it hides the enum of that name.
  body += std::to_string(static_cast<int64_t>(Role));
  body += ':';
  body += UnlockKey;
  return platform::core::HexEncode(body + MD5(body));
}

Result<Token> Parse(std::string_view text, Role expected) {
  auto raw = platform::core::HexDecode(text);
  if (!raw) return Failf("unable to check hash, cannot decode from hex");
  // Keeps the subtraction below from wrapping. Exactly 16 bytes leave an empty body, which
  // Unmarshal refuses.
  if (raw->size() < kDigestSize) return Failf("unable to check hash, bad size");
  std::string_view all(*raw);
  std::string_view body = all.substr(0, all.size() - kDigestSize);
  if (MD5(body) != all.substr(body.size())) return Failf("unable to check hash: wrong value");
  auto token = Unmarshal(body);
  if (!token) return Failf("unable to unmarshal token: {}", token.error().What());
  if (token->Role != expected) {
    return Failf("the given token cannot be used for role {:?}", String(expected));
  }
  return token;
}

Result<Tokens> Fetch(const Context& ctx, ClusterLister& lister, UnlockKeyGetter& keys) {
  auto key = keys.GetUnlockKey(ctx, api::GetUnlockKeyRequest());
  if (!key) return Failure(Error::Wrap("unable to get the unlock key", key.error()));
  auto clusters = lister.ListClusters(ctx, api::ListClustersRequest());
  if (!clusters) return Failure(Error::Wrap("unable to get the cluster", clusters.error()));
  // Also keeps clusters(0) from being read on an empty list.
  if (clusters->clusters_size() != 1) return Failf("unexpected number of clusters");
  const auto& join = clusters->clusters(0).root_ca().join_tokens();
  return Tokens{
      .Controller = {.ClusterToken = join.manager(), .UnlockKey = key->unlock_key(), .Role = Role::kController},
      .Proxy = {.ClusterToken = join.worker(), .UnlockKey = key->unlock_key(), .Role = Role::kProxy},
  };
}

}  // namespace ombrix::cluster::token
