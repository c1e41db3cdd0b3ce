/*
 * Checks sealing, key derivation, sealed files and base64url with fresh random keys, so the
 * assertions rest on round trips, sizes and refusals rather than on fixed ciphertext. The file
 * test works in a temporary directory named after the process id and removes it at the end.
 */
#include "platform/orchestration/crypto/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace platform::orchestration::crypto {
namespace {

TEST(Crypto, SealOpenAndRefusals) {
  auto dek = Aead::New(RandomBytes(kKeySize));
  ASSERT_TRUE(dek);
  std::string sealed = dek->Seal("secret payload", "raft-entry");
  EXPECT_EQ(sealed.find("secret payload"), std::string::npos);
  EXPECT_NE(dek->Seal("secret payload", "raft-entry"), sealed) << "a fresh nonce every time";
  EXPECT_EQ(*dek->Open(sealed, "raft-entry"), "secret payload");

  struct Case {
    std::string what;
    std::string sealed;
    std::string associated;
  } bad[] = {
      {"other purpose", sealed, "raft-snapshot"},
      {"flipped byte",
       [&] {
         auto s = sealed;
         // Offset 20 lies past the version byte and nonce (13 bytes), in the 14-byte ciphertext,
         // so the header check passes and the tag check must refuse it.
         s[20] ^= 1;
         return s;
       }(),
       "raft-entry"},
      {"truncated", sealed.substr(0, 10), "raft-entry"},
  };
  for (const auto& c : bad) EXPECT_FALSE(dek->Open(c.sealed, c.associated)) << c.what;
  auto other = Aead::New(RandomBytes(kKeySize));
  EXPECT_FALSE(other->Open(sealed, "raft-entry"));
  EXPECT_FALSE(Aead::New("short"));
}

TEST(Crypto, UnlockKeysAndSealedFiles) {
  std::string key = NewUnlockKey();
  // 32 bytes are 256 bits, at 6 bits a character 43 characters without padding.
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(DecodeBase64Url(key)->size(), kKeySize);
  EXPECT_NE(DeriveKek(key), DeriveKek(NewUnlockKey()));
  EXPECT_EQ(DeriveKek(key), DeriveKek(key));

  auto dir = std::filesystem::temp_directory_path() / fmt::format("crypto-{}", getpid());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "dek").string();
  ASSERT_TRUE(WriteSealedFile(path, "the-dek", key, "raft data key"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*ReadSealedFile(path, key, "raft data key"), "the-dek");
  auto wrong = ReadSealedFile(path, NewUnlockKey(), "raft data key");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().What(), "unable to unlock raft data key: the unlock key is wrong");
  std::filesystem::remove_all(dir);
}

TEST(Crypto, Base64UrlRoundTrip) {
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\xfe\xfd"}) {
    EXPECT_EQ(*DecodeBase64Url(Base64Url(s)), s);
  }
  // The bits of fb ff split into 62, 63 and 60, which covers both characters that differ from
  // plain base64 and the dropped padding.
  EXPECT_EQ(Base64Url("\xfb\xff"), "-_8");
}

}  // namespace
}  // namespace platform::orchestration::crypto
