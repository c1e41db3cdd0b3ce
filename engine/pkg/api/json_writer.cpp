/*
 * Turns JSON documents into response text and blanks secrets in middleware documents. Both
 * response writers get their text from EncodeJSON, which walks the value recursively. Masking is a
 * separate step that edits the value in place, and neither writer applies it, so a caller must run
 * it before encoding, as RawData does.
 */
#include "engine/pkg/api/json_writer.h"

#include <algorithm>
#include <array>

#include "platform/core/json_string.h"
#include "platform/core/strings.h"

namespace engine::api {

namespace json = boost::json;
namespace http = platform::http;

namespace {

// One fixed text for every secret, so the output does not reveal a secret's length.
constexpr std::string_view kMask = "XXXXX";

// Containers are walked by hand so that each key and string passes through the HTML-escaping
// writer. Members appear in the order the object holds them; nothing is sorted here.
void encode(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        platform::core::AppendJSONString(out, kv.key(), true);
        out += ':';
        encode(out, kv.value());
      }
      out += '}';
      return;
    }
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        encode(out, e);
      }
      out += ']';
      return;
    }
    case json::kind::string:
      platform::core::AppendJSONString(out, v.get_string(), true);
      return;
    default:
      // Numbers, booleans and null contain no characters to escape.
      out += json::serialize(v);
  }
}

// Key names, lower-cased, whose values are secrets in any middleware or plugin record.
bool isSecretKey(std::string_view key) {
  // Entries must be lower case, because the key is lowered before the comparison. Whole names are
  // compared: "clientSecret" matches, "keyFile" does not.
  static constexpr std::array<std::string_view, 11> kSecretKeys = {
      "users",         "key",        "password",     "bindpassword", "secret",   "clientsecret",
      "sessionsecret", "privatekey", "sharedsecret", "token",        "secretkey"};
  const std::string lower = platform::core::ToLower(key);
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), lower) != kSecretKeys.end();
}

// Masks every non-empty string below a secret key, however deeply nested. An empty string stays
// empty, which shows that no value was set.
void maskValue(json::value& v, bool users) {
  if (v.is_string()) {
    if (v.get_string().empty()) return;
    std::string_view text = v.get_string();
    auto colon = text.find(':');
    // The new string is complete before the assignment replaces v, whose storage text still points
    // into.
    v = users && colon != std::string_view::npos ? std::string(text.substr(0, colon + 1)) + std::string(kMask)
                                                 : std::string(kMask);
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) maskValue(e, users);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) maskValue(kv.value(), users);
  }
}

}  // namespace

std::string EncodeJSON(const json::value& value) {
  std::string out;
  encode(out, value);
  return out;
}

// Descends until a key counts as secret, then hands that whole subtree to maskValue.
void MaskMiddlewareSecrets(json::value& middleware) {
  if (middleware.is_array()) {
    for (auto& e : middleware.get_array()) MaskMiddlewareSecrets(e);
    return;
  }
  if (!middleware.is_object()) return;
  for (auto& kv : middleware.get_object()) {
    if (isSecretKey(kv.key())) {
      // Only users entries keep the part before the colon; a password such as "a:b" is masked
      // whole.
      maskValue(kv.value(), platform::core::ToLower(kv.key()) == "users");
    } else {
      MaskMiddlewareSecrets(kv.value());
    }
  }
}

asio::awaitable<void> writeJSON(http::ResponseWriter& w, const http::Request&, const json::value& value) {
  w.Header().Set("Content-Type", "application/json");
  std::string body = EncodeJSON(value);
  body += '\n';
  co_await w.Write(body);
}

// No line end is added here, unlike in writeJSON, because the platform's error writer supplies it.
asio::awaitable<void> writeError(http::ResponseWriter& w, std::string_view message, int code) {
  json::object err;
  err["message"] = message;
  // The platform's plain error writer: its text content type replaces any set before.
  co_await http::Error(w, EncodeJSON(err), code);
}

}  // namespace engine::api
