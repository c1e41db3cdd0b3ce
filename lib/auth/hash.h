// Incremental MD5 and one-shot SHA-1 over OpenSSL's EVP interface (package-internal).
#pragma once

#include <array>
#include <memory>
#include <string_view>

namespace lib::auth::internal {

class Md5 {
 public:
  using Digest = std::array<unsigned char, 16>;
  Md5();
  Md5& Add(std::string_view bytes);
  Md5& Add(const Digest& digest, std::size_t count = 16);
  Digest Finish();

 private:
  struct Free {
    void operator()(void* ctx) const;
  };
  std::unique_ptr<void, Free> ctx_;
};

std::array<unsigned char, 20> Sha1(std::string_view bytes);

}  // namespace lib::auth::internal
