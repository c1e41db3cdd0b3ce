/*
 * Seals byte strings with AES-256-GCM and keeps secrets in files sealed under a key derived from
 * an unlock key. A file write goes from DeriveKek through Aead::New and Seal to a temporary file
 * that is renamed into place. A read repeats the derivation and then calls Open, so both sides
 * must pass the same unlock key and the same `what`. Failed random generation, derivation or
 * sealing aborts the process, while bad input and file errors come back as failed results.
 */
#include "platform/orchestration/crypto/crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/core/encoding.h"

namespace platform::orchestration::crypto {
namespace {

using core::Failf;
using core::Failure;

// First byte of each sealed message. Open refuses any other value, so changing it makes data that
// is already sealed unreadable.
constexpr unsigned char kVersion = 1;
// 12 bytes is OpenSSL's default IV length for GCM, which is why neither Seal nor Open sets a
// length.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// OpenSSL wants unsigned char pointers. The mutable overload writes into the string's existing
// buffer, so the string must be sized before the call.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(U(out), static_cast<int>(n)) != 1) {
    // Without randomness no key may be made; carrying on would be worse than stopping.
    std::abort();
  }
  return out;
}

std::string Base64Url(std::string_view bytes) { return core::Base64URLEncode(bytes); }

Result<std::string> DecodeBase64Url(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  // Restores the padding that EVP_DecodeBlock needs: 43 characters get one '='. A remainder of 1
  // gives pad 3, which no base64 text can have, so it is refused.
  std::size_t pad = (4 - s.size() % 4) % 4;
  if (pad == 3) return Failf("invalid base64url text of {} characters", text.size());
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(U(out), U(s), static_cast<int>(s.size()));
  if (n < 0) return Failf("invalid base64url text of {} characters", text.size());
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: 44 padded characters
  // decode to 33 bytes, less 1 leaves 32.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string NewUnlockKey() { return Base64Url(RandomBytes(kKeySize)); }

std::string DeriveKek(std::string_view unlock_key) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  // Salt and info are fixed inputs to the derivation; changing either yields another KEK and
  // leaves existing sealed files unopenable.
  static constexpr std::string_view kSalt = "ombrix-orchestration";
  static constexpr std::string_view kInfo = "key-encryption-key";
  std::string out(kKeySize, '\0');
  std::size_t len = out.size();
  // HKDF needs some key material; an empty unlock key (auto-lock off) gets a fixed byte.
  std::string ikm = unlock_key.empty() ? std::string(1, '\0') : std::string(unlock_key);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), U(kSalt), kSalt.size()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), U(ikm), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), U(kInfo), kInfo.size()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), U(out), &len) <= 0) {
    std::abort();  // only a broken OpenSSL fails here
  }
  return out;
}

Result<Aead> Aead::New(std::string key) {
  if (key.size() != kKeySize) return Failf("invalid AES-256 key of {} bytes", key.size());
  return Aead(std::move(key));
}

std::string Aead::Seal(std::string_view plain, std::string_view associated) const {
  // For a 14-byte plaintext this is 1 + 12 + 14 + 16 = 43 bytes, with the ciphertext starting at
  // offset 13.
  std::string out(1 + kNonce + plain.size() + kTag, '\0');
  out[0] = static_cast<char>(kVersion);
  std::string nonce = RandomBytes(kNonce);
  std::memcpy(out.data() + 1, nonce.data(), kNonce);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* ct = U(out) + 1 + kNonce;
  // The order matters: key and nonce, then associated data (a null output marks it as such), then
  // plaintext, and the tag only after the final call. GCM ciphertext is as long as its plaintext,
  // so the tag lands right behind it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key_), U(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(associated), static_cast<int>(associated.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, U(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, ct + plain.size()) != 1) {
    std::abort();
  }
  return out;
}

Result<std::string> Aead::Open(std::string_view sealed, std::string_view associated) const {
  // The shortest valid message is 29 bytes, an empty plaintext. Checking this first keeps the
  // subtraction below from wrapping around.
  if (sealed.size() < 1 + kNonce + kTag || static_cast<unsigned char>(sealed[0]) != kVersion) {
    return Failf("unable to decrypt {}: malformed message of {} bytes", associated, sealed.size());
  }
  std::size_t n = sealed.size() - 1 - kNonce - kTag;
  std::string out(n, '\0');
  std::string tag(sealed.substr(1 + kNonce + n));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag must be set before the final call, which does the verification. Until that succeeds
  // `out` holds unverified plaintext, so it is returned only afterwards.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key_), U(sealed.substr(1))) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(associated), static_cast<int>(associated.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), U(out), &len, U(sealed.substr(1 + kNonce)), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, U(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(out) + len, &len) != 1) {
    return Failf("unable to decrypt {}: authentication failed", associated);
  }
  return out;
}

Status WriteSealedFile(const std::string& path, std::string_view secret, std::string_view unlock_key,
                       std::string_view what) {
  // Dereferenced unchecked because DeriveKek returns exactly kKeySize bytes, the one thing New
  // checks.
  auto kek = Aead::New(DeriveKek(unlock_key));
  std::string sealed = kek->Seal(secret, what);
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("unable to write {}: {}", tmp, std::strerror(errno));
  // A short write counts as failure. The fsync comes before the rename so that `path` is not
  // switched to contents that have not been flushed.
  bool ok = ::write(fd, sealed.data(), sealed.size()) == static_cast<ssize_t>(sealed.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Failf("unable to write {}: {}", path, std::strerror(errno));
  }
  return core::Ok();
}

Result<std::string> ReadSealedFile(const std::string& path, std::string_view unlock_key, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("unable to read {}: {}", path, std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  auto kek = Aead::New(DeriveKek(unlock_key));
  auto plain = kek->Open(buf.str(), what);
  // Replaces whatever error Open gave, so a truncated file or a different `what` is reported with
  // this message too.
  if (!plain) return Failf("unable to unlock {}: the unlock key is wrong", what);
  return plain;
}

}  // namespace platform::orchestration::crypto
