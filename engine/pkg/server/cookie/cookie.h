// Sticky-session cookies: the name a service's cookie gets, and the Set-Cookie text that pins
// a client to the server or child service it was sent to.
//
//   std::string name = cookie::GetName(sticky.Name, "whoami@file");   // "_1d52e" when empty
//   w.Header().Add("Set-Cookie", cookie::Cookie{.name = name, .value = url}.String());
#pragma once

#include <string>
#include <string_view>

namespace engine::server::cookie {

// The configured name made safe for a cookie, or a name derived from the service's
// qualified name when none is configured.
std::string GetName(std::string_view cookieName, std::string_view backendName);

// "_" and the first five lower-case hexadecimal digits of the SHA-1 digest of
// "_DROVANE_BACKEND_" + backendName: the same on every proxy for the same service.
std::string GenerateName(std::string_view backendName);

// Every code point that is not a cookie-name character (ASCII letters and digits, and
// ! # $ % & ' * + - . ^ _ ` | ~) becomes one "_"; so does every byte of invalid UTF-8.
std::string sanitizeName(std::string_view name);

// The SameSite attribute of a cookie.
enum class SameSite {
  kDefault,  // no attribute written
  kLax,      // "SameSite=Lax"
  kStrict,   // "SameSite=Strict"
  kNone,     // "SameSite=None"
};

// A cookie to set on the client, as sticky sessions send it.
struct Cookie {
  std::string name;
  std::string value;
  std::string path = "/";
  bool httpOnly = false;
  bool secure = false;
  cookie::SameSite sameSite = SameSite::kDefault;

  // The Set-Cookie header value: name=value, then Path, HttpOnly, Secure and SameSite when
  // set. A value holding a blank or a comma is quoted.
  std::string String() const;
};

}  // namespace engine::server::cookie
