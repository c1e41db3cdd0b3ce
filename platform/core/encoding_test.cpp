/*
 * Runs the base64 and hex codecs over small tables, in both directions for base64, and compares
 * failures by their full message text. Each decode result is asserted before its value or error is
 * read, since reading the wrong side of a result is not valid.
 */
#include "platform/core/encoding.h"

#include <gtest/gtest.h>

namespace platform::core {
namespace {

TEST(EncodingTest, Base64RoundTripsEveryPaddingLength) {
  struct Case {
    std::string raw, text, url;
  };
  // One, two and three byte inputs cover two, one and no padding characters. The last row reaches
  // the characters that differ between alphabets: fb ff splits into the 6-bit values 62, 63 and
  // 60, giving "+/8" or "-_8".
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff", 2), "+/8=", "-_8"},
  };
  for (const auto& [raw, text, url] : cases) {
    EXPECT_EQ(Base64Encode(raw), text);
    EXPECT_EQ(Base64URLEncode(raw), url) << "the URL alphabet, unpadded";
    auto back = Base64Decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().What();
    EXPECT_EQ(*back, raw);
  }
}

TEST(EncodingTest, Base64RefusesBadInput) {
  // The byte number is a zero-based offset. When input stops too early it equals the length, as in
  // "Zg" with 2; otherwise it is the first byte that cannot stand there, as in "Zg==Zm9v" with 4,
  // just past the finished padding.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v!", "illegal base64 data at input byte 4"},    {"Zg", "illegal base64 data at input byte 2"},
      {"Zg=", "illegal base64 data at input byte 3"},      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zm9v", "illegal base64 data at input byte 4"}, {"====", "illegal base64 data at input byte 0"},
      {"Zm9v\n", "illegal base64 data at input byte 4"},   {"Zm-_", "illegal base64 data at input byte 2"},
  };
  for (const auto& [text, error] : cases) {
    auto got = Base64Decode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().What(), error) << text;
  }
}

TEST(EncodingTest, Hex) {
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ(HexEncode(std::string("\x00\xab\x10", 3)), "00ab10");
  auto upper = HexDecode("0AfF");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, "\x0a\xff");
  const std::pair<std::string, std::string> bad[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00\n", "encoding/hex: invalid byte: U+000A '\\n'"},
  };
  for (const auto& [text, error] : bad) {
    auto got = HexDecode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().What(), error);
  }
}

}  // namespace
}  // namespace platform::core
