// Normalize: turns a name into one that fits into a rule or a host name. Every run of
// characters that are neither letters nor digits (Unicode letters and digits stay, accented or
// not) becomes one "-", and leading and trailing runs vanish.
//
//   Normalize("my_app.web");   // "my-app-web"
//   Normalize("--a--b--");     // "a-b"
#pragma once

#include <string>
#include <string_view>

namespace engine::provider {

std::string Normalize(std::string_view name);

}  // namespace engine::provider
