/*
 * Walks a parsed JSON tree in place with two recursions: the outer one looks for secret member
 * names and private key text, and hands the whole value under a secret name to the inner one,
 * which overwrites the leaves. The text entry point parses, masks and serializes again, so its
 * result does not keep the input's spacing.
 */
#include "pkg/omctl/mask.h"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>

#include "platform/core/strings.h"

namespace ombrix::omctl {

namespace {

// Member names whose values are secret wherever they appear.
bool IsSecretName(std::string_view name) {
  const std::string n = platform::core::ToLower(name);
  // Matched anywhere in the lowered name, so "dbPasswordFile" is caught by "password". The second
  // list must match whole: "token" is secret, "tokenTTL" is not.
  constexpr std::array<std::string_view, 4> kParts = {"password", "secret", "privatekey", "apikey"};
  for (auto part : kParts) {
    if (n.find(part) != std::string::npos) return true;
  }
  constexpr std::array<std::string_view, 5> kExact = {"key", "keys", "keyfile", "token", "bindpassword"};
  return std::ranges::find(kExact, n) != kExact.end();
}

bool HoldsPrivateKey(std::string_view text) { return text.find("PRIVATE KEY-----") != std::string_view::npos; }

void MaskAll(boost::json::value& v) {
  if (v.is_string()) {
    // Empty strings, like booleans and nulls, stay as they are, so an unset secret still shows as
    // unset.
    if (!v.get_string().empty()) v = kMask;
  } else if (v.is_object()) {
    for (auto& member : v.get_object()) MaskAll(member.value());
  } else if (v.is_array()) {
    for (auto& element : v.get_array()) MaskAll(element);
  } else if (v.is_number()) {
    v = kMask;
  }
}

}  // namespace

void MaskJSONSecrets(boost::json::value& doc) {
  if (doc.is_string()) {
    if (HoldsPrivateKey(doc.get_string())) doc = kMask;
  } else if (doc.is_object()) {
    for (auto& member : doc.get_object()) {
      if (IsSecretName(member.key())) {
        MaskAll(member.value());
      } else {
        MaskJSONSecrets(member.value());
      }
    }
  } else if (doc.is_array()) {
    for (auto& element : doc.get_array()) MaskJSONSecrets(element);
  }
}

std::optional<std::string> MaskJSONText(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  MaskJSONSecrets(doc);
  return boost::json::serialize(doc);
}

}  // namespace ombrix::omctl
