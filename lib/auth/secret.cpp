/*
 * Checks a password against a stored secret by hashing it again with the parameters found in that
 * secret and comparing the two texts. CheckSecret picks the scheme from the secret's prefix and
 * falls back to MD5-crypt, whose own parse rejects text of another shape. Each scheme ends in
 * ConstantTimeEqual.
 */
#include "lib/auth/secret.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "lib/auth/digest_util.h"
#include "lib/auth/hash.h"

namespace lib::auth {
namespace {

// Index order matters: value 0 is ".", 1 is "/" and 2 is "0", unlike Base64.
constexpr std::string_view kItoa64 = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A comparison of a stored secret with a password; true means "matches" (the library's only
// error text, "mismatched hash and password", is the false case).
using compareFunc = bool (*)(std::string_view secret, std::string_view password);

// Splits at "$" into at most `max` parts, the last keeping the rest.
std::vector<std::string_view> SplitN(std::string_view text, char sep, std::size_t max) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max) {
    auto pos = text.find(sep);
    if (pos == std::string_view::npos) break;
    parts.push_back(text.substr(0, pos));
    text.remove_prefix(pos + 1);
  }
  parts.push_back(text);
  return parts;
}

// "$apr1$saltsalt$hash" splits into "", "apr1", "saltsalt" and "hash". A further "$" stays in the
// last part, and since no computed hash contains one, the comparison fails.
bool compareMD5HashAndPassword(std::string_view secret, std::string_view password) {
  auto parts = SplitN(secret, '$', 4);
  if (parts.size() != 4) return false;
  std::string magic = "$" + std::string(parts[1]) + "$";
  return ConstantTimeEqual(MD5Crypt(password, parts[2], magic), secret);
}

// Requires the "{SHA}" prefix, which the table lookup has checked; those 5 characters are cut off
// before comparing.
bool compareShaHashAndPassword(std::string_view secret, std::string_view password) {
  auto digest = internal::Sha1(password);
  std::string encoded = Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return ConstantTimeEqual(secret.substr(5), encoded);
}

bool compareBcryptHashAndPassword(std::string_view secret, std::string_view password) {
  // crypt_r reads NUL-terminated texts: a password or secret holding a NUL byte cannot be what
  // the stored hash was made from.
  if (password.find('\0') != std::string_view::npos || secret.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  std::string setting(secret);
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  // libxcrypt reports a failure with a text starting with "*".
  if (out == nullptr || out[0] == '*') return false;
  // A bcrypt hash begins with its own setting, so the stored secret serves as the setting and must
  // come back unchanged.
  return ConstantTimeEqual(out, secret);
}

struct Row {
  std::string_view prefix;
  compareFunc compare;
};

constexpr std::array<Row, 5> kCompareTable{{
    {"{SHA}", compareShaHashAndPassword},
    {"$2a$", compareBcryptHashAndPassword},
    {"$2b$", compareBcryptHashAndPassword},
    {"$2x$", compareBcryptHashAndPassword},
    {"$2y$", compareBcryptHashAndPassword},
}};

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool CheckSecret(std::string_view password, std::string_view secret) {
  compareFunc compare = compareMD5HashAndPassword;
  for (const Row& row : kCompareTable) {
    if (secret.starts_with(row.prefix)) {
      compare = row.compare;
      break;
    }
  }
  return compare(secret, password);
}

std::string MD5Crypt(std::string_view password, std::string_view salt, std::string_view magic) {
  using internal::Md5;
  Md5 a;
  a.Add(password).Add(magic).Add(salt);
  Md5::Digest b = Md5().Add(password).Add(salt).Add(password).Finish();

  // Adds one digest byte per password byte, starting over after 16.
  for (std::size_t i = 0; i < password.size(); ++i) {
    a.Add(std::string_view(reinterpret_cast<const char*>(&b[i % 16]), 1));
  }
  const char zero = 0;
  // Walks the bits of the length from the lowest. For "pass", 4 is binary 100, so this adds "p",
  // "p" and a zero byte.
  for (std::size_t n = password.size(); n != 0; n >>= 1) {
    if (n & 1) {
      a.Add(std::string_view(&zero, 1));
    } else {
      a.Add(password.substr(0, 1));
    }
  }
  Md5::Digest final = a.Finish();

  // Round 0 hashes only `final` and the password; round 1 hashes password, salt, password and
  // `final`. The order inside a round is part of the scheme, so a change would break the stored
  // hashes.
  for (int i = 0; i < 1000; ++i) {
    Md5 c;
    if (i & 1) {
      c.Add(password);
    } else {
      c.Add(final);
    }
    if (i % 3 != 0) c.Add(salt);
    if (i % 7 != 0) c.Add(password);
    if (i & 1) {
      c.Add(final);
    } else {
      c.Add(password);
    }
    final = c.Finish();
  }

  static constexpr std::array<int, 16> kOrder{12, 6, 0, 13, 7, 1, 14, 8, 2, 15, 9, 3, 5, 10, 4, 11};
  std::string out;
  out.reserve(magic.size() + salt.size() + 1 + 22);
  out.append(magic).append(salt).push_back('$');
  unsigned v = 0;
  unsigned bits = 0;
  for (int idx : kOrder) {
    v |= static_cast<unsigned>(final[idx]) << bits;
    bits += 8;
    // Stops at 6 pending bits, not 0, so the last character is written after the loop: of the 128
    // bits, 126 give 21 characters here and the last 2 give the 22nd.
    while (bits > 6) {
      out.push_back(kItoa64[v & 0x3f]);
      v >>= 6;
      bits -= 6;
    }
  }
  out.push_back(kItoa64[v & 0x3f]);
  return out;
}

}  // namespace lib::auth
