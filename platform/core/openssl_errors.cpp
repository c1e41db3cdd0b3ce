/*
 * Drains the OpenSSL error queue into one string: ERR_get_error removes each error it returns and
 * gives 0 at the end.
 */
#include "platform/core/openssl_errors.h"

#include <openssl/err.h>

namespace platform::core {

std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

}  // namespace platform::core
