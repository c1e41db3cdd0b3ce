/*
 * Wraps OpenSSL's digest calls: an Md5 object is set up on construction, fed by any number of
 * chained Add calls and read by Finish, while Sha1 does it all in one call.
 */
#include "lib/auth/hash.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace lib::auth::internal {

void Md5::Free::operator()(void* ctx) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("unable to initialise MD5");
  }
}

Md5& Md5::Add(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), bytes.data(), bytes.size());
  return *this;
}

// Feeds only the first count bytes of the digest; count must not exceed 16.
Md5& Md5::Add(const Digest& digest, std::size_t count) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), digest.data(), count);
  return *this;
}

// Finalises the context, so an object gives one digest and takes no further Add.
Md5::Digest Md5::Finish() {
  Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), out.data(), &n);
  return out;
}

std::array<unsigned char, 20> Sha1(std::string_view bytes) {
  std::array<unsigned char, 20> out{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

}  // namespace lib::auth::internal
