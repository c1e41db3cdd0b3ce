// The header names whose values are credentials or session secrets, for every place that
// logs headers: log lines leave them out, access-log entries redact them unless told to keep
// them by name.
//
//   if (http::IsSecretHeader(field.name)) continue;
#pragma once

#include <string_view>

namespace platform::http {

// "Authorization", "Proxy-Authorization", "Cookie" and "Set-Cookie", in any case.
bool IsSecretHeader(std::string_view name) noexcept;

}  // namespace platform::http
