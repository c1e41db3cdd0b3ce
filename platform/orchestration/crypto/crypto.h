// Encryption at rest for managers: the unlock key gives the key-encryption key (KEK, by
// HKDF-SHA256), which seals the data-encryption key (DEK) and the node's private key on disk;
// the DEK seals every Raft entry and snapshot (AES-256-GCM, a fresh nonce per message).
//
//   auto dek = Aead::New(RandomBytes(32));
//   std::string sealed = dek->Seal(command, "raft-entry");
//   auto plain = dek->Open(sealed, "raft-entry");   // fails on tampering or a wrong key
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::orchestration::crypto {

using core::Result;
using core::Status;

inline constexpr std::size_t kKeySize = 32;

// Cryptographically random bytes (OpenSSL's generator).
std::string RandomBytes(std::size_t n);
// Unpadded base64url, and its inverse.
std::string Base64Url(std::string_view bytes);
Result<std::string> DecodeBase64Url(std::string_view text);

// A new unlock key: the base64url text of 32 random bytes.
std::string NewUnlockKey();
// The KEK for an unlock key (which may be empty when managers are not auto-locked).
std::string DeriveKek(std::string_view unlock_key);

// AES-256-GCM with a 12-byte random nonce: sealed = version byte, nonce, ciphertext, tag. The
// associated data names what is sealed, so one kind of message cannot pass for another.
class Aead {
 public:
  static Result<Aead> New(std::string key);
  std::string Seal(std::string_view plain, std::string_view associated) const;
  Result<std::string> Open(std::string_view sealed, std::string_view associated) const;
  const std::string& Key() const { return key_; }

 private:
  explicit Aead(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// A file holding `secret` sealed under the KEK of `unlock_key`, written with mode 0600.
Status WriteSealedFile(const std::string& path, std::string_view secret, std::string_view unlock_key,
                       std::string_view what);
// Fails with "unable to unlock <what>: the unlock key is wrong" when the key does not open it.
Result<std::string> ReadSealedFile(const std::string& path, std::string_view unlock_key, std::string_view what);

}  // namespace platform::orchestration::crypto
