// HTTP status codes used by name across the engine, and their reason phrases.
#pragma once

#include <string_view>

namespace platform::http {

// Names status codes as plain int constants, so a code without a name here can still be given to
// StatusText, and inline lets many units include them without clashing definitions.
inline constexpr int kStatusContinue = 100;
inline constexpr int kStatusSwitchingProtocols = 101;
inline constexpr int kStatusOK = 200;
// An answer with this code has no body, so there are no first bytes to detect a Content-Type from;
// the same holds for 304.
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusFound = 302;
inline constexpr int kStatusNotModified = 304;
// Unlike 301 and 302, after which clients may turn a POST into a GET, 307 and 308 keep the method
// and the body.
inline constexpr int kStatusTemporaryRedirect = 307;
inline constexpr int kStatusPermanentRedirect = 308;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusRequestTimeout = 408;
inline constexpr int kStatusConflict = 409;
inline constexpr int kStatusLengthRequired = 411;
inline constexpr int kStatusRequestEntityTooLarge = 413;
inline constexpr int kStatusExpectationFailed = 417;
inline constexpr int kStatusTooManyRequests = 429;
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusNotImplemented = 501;
inline constexpr int kStatusBadGateway = 502;
inline constexpr int kStatusServiceUnavailable = 503;
inline constexpr int kStatusGatewayTimeout = 504;
inline constexpr int kStatusHTTPVersionNotSupported = 505;

// The reason phrase of `code` ("Not Found"); empty for codes without a registered phrase.
std::string_view StatusText(int code) noexcept;

}  // namespace platform::http
