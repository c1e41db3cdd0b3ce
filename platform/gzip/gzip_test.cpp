/*
 * Packs and unpacks a text of 5003 bytes, then checks that broken inputs fail and that kNotGzip
 * marks only those without a whole gzip header.
 */
#include "platform/gzip/gzip.h"

#include <gtest/gtest.h>

namespace platform::gzip {
namespace {

TEST(Gzip, RoundTripsAndTellsNoGzipFromDamagedGzip) {
  auto packed = Compress(std::string(5000, 'x') + "end");
  ASSERT_TRUE(packed.has_value());
  auto back = Decompress(*packed);
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_EQ(*back, std::string(5000, 'x') + "end");

  // The packed header has 10 bytes: 5 bytes cut it short, while 12 keep it whole. Dropping the
  // last 6 bytes breaks into the 8-byte trailer.
  struct Case {
    std::string name;
    std::string data;
    bool not_gzip;
  } cases[] = {
      {"empty", "", true},
      {"plain text", "plain text, no gzip header", true},
      {"half a header", packed->substr(0, 5), true},
      {"cut short after the header", packed->substr(0, packed->size() - 6), false},
      {"damaged body", packed->substr(0, 12) + std::string(20, '\xff'), false},
  };
  for (const auto& c : cases) {
    auto r = Decompress(c.data);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Code() == kNotGzip, c.not_gzip) << c.name << ": " << r.error().What();
  }
}

}  // namespace
}  // namespace platform::gzip
