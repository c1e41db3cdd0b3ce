/*
 * Compares the field name through EqualFold with a short fixed list and stops at the first match;
 * names off the list give false.
 */
#include "platform/http/secret_header.h"

#include <array>

#include "platform/http/header.h"

namespace platform::http {

bool IsSecretHeader(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 4> kSecretHeaders = {"Authorization", "Proxy-Authorization", "Cookie",
                                                                     "Set-Cookie"};
  for (auto secret : kSecretHeaders) {
    if (EqualFold(name, secret)) return true;
  }
  return false;
}

}  // namespace platform::http
