// Claim expressions: conditions on a token's claims, as the token-checking middlewares take
// them in their "claims" setting, and the copying of claims into request headers.
//
//   auto pred = expr::Parse(R"(Equals("iss", "https://idp") && Contains("groups", "dev"))");
//   if (!(*pred)(claims)) { /* 403 */ }
//   auto headers = expr::PluckClaims({{"X-User", "sub"}}, claims);   // {"X-User": ["alice"]}
//
// Functions: Equals(path, text), Prefix(path, text), Contains(path, text),
// SplitContains(path, separator, text), OneOf(path, text...); operators &&, || and !. A path
// names nested claims with "." ("a.b"); "\." is a dot inside one claim name.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/jose/rawjson.h"

namespace platform::http {
class Header;
}

namespace ombrix::expr {

using Claims = platform::jose::rawjson::Value;

// True or false for a set of claims; never fails (a missing or unsuitable claim is false).
// Holds only the texts of its calls, so it may run on many request tasks at once.
using Predicate = std::function<bool(const Claims&)>;

// Fails with "unable to parse expression: <cause>".
platform::core::Result<Predicate> Parse(std::string_view expression);

// Header name -> the values of the claim its path names (one per element of a list claim); a
// path that does not resolve sets nothing. Fails with "unsupported type <kind>" for a value that
// cannot be a header text (null, an object, a list inside a list).
platform::core::Result<std::map<std::string, std::vector<std::string>>> PluckClaims(
    const std::map<std::string, std::string>& headers, const Claims& claims);

// Sets the request headers `headers` names to the claims' values (PluckClaims), dropping what
// the client sent under those names first, so only the verified token speaks for them. On a
// failure of PluckClaims the request's headers stay as they were.
platform::core::Status ForwardClaims(platform::http::Header& request_header,
                                     const std::map<std::string, std::string>& headers, const Claims& claims);

// The segments of a claim path ("a.b" -> a, b; "a\.b" -> "a.b").
std::vector<std::string> SplitPath(std::string_view path);
// The value a claim path names, or null when it does not resolve.
const Claims* Resolve(const Claims& claims, std::string_view path);

}  // namespace ombrix::expr
