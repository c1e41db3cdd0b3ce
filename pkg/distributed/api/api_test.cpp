// The wire form of the features protocol's messages, against byte strings.
#include <gtest/gtest.h>

#include <string>

#include "pkg/distributed/api/api.pb.h"

namespace ombrix::distributed::api {
namespace {

std::string apiBytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(DistributedAPIMessages, EncodeToTheProtocolBytes) {
  struct Case {
    const char* name;
    std::string encoded;
    std::string want;
  };
  ::SyncIFRLimitStateRequest empty_request;

  ::SyncIFRLimitStateResponse out_of_sync;
  out_of_sync.set_out_of_sync(true);

  ::RateLimitResponse empty_answer;

  ::RateLimitRequest question;
  question.set_source("h");
  question.set_subject("a@f");

  ::State zero_count;
  (*zero_count.mutable_in_flight_requests())["h"] = 0;

  ::State with_limit;
  with_limit.set_max_in_flight_requests(2);

  ::Changes negative;
  (*negative.mutable_by_sources())["h"] = -1;

  ::SyncIFRLimitStateRequest versioned;
  versioned.set_version(3);
  (*versioned.mutable_state())["a"];

  std::vector<Case> cases = {
      {"empty request", empty_request.SerializeAsString(), ""},
      {"out of sync", out_of_sync.SerializeAsString(), apiBytes({0x10, 0x01})},
      {"empty answer", empty_answer.SerializeAsString(), ""},
      {"question", question.SerializeAsString(), apiBytes({0x0a, 0x01, 'h', 0x12, 0x03, 'a', '@', 'f'})},
      // A map entry keeps its zero value.
      {"zero count", zero_count.SerializeAsString(), apiBytes({0x0a, 0x05, 0x0a, 0x01, 'h', 0x10, 0x00})},
      {"limit only", with_limit.SerializeAsString(), apiBytes({0x10, 0x02})},
      // A negative count is a ten-byte varint.
      {"negative change", negative.SerializeAsString(),
       apiBytes({0x0a, 0x0e, 0x0a, 0x01, 'h', 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      // Field 1 (an entry with an empty State value) before field 2.
      {"state then version", versioned.SerializeAsString(),
       apiBytes({0x0a, 0x05, 0x0a, 0x01, 'a', 0x12, 0x00, 0x10, 0x03})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encoded, c.want) << c.name;
  }
}

TEST(DistributedAPIMessages, DecodeFromTheProtocolBytes) {
  ::SyncIFRLimitStateRequest request;
  ASSERT_TRUE(request.ParseFromString(""));
  EXPECT_TRUE(request.state().empty());
  EXPECT_EQ(request.version(), 0);

  ::Changes negative;
  ASSERT_TRUE(negative.ParseFromString(
      apiBytes({0x0a, 0x0e, 0x0a, 0x01, 'h', 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})));
  EXPECT_EQ(negative.by_sources().at("h"), -1);

  // An unknown field (3, varint) is skipped.
  ::RateLimitRequest question;
  ASSERT_TRUE(question.ParseFromString(apiBytes({0x18, 0x07, 0x0a, 0x01, 'h'})));
  EXPECT_EQ(question.source(), "h");

  // A repeated scalar keeps the last value; a repeated map key the last entry.
  ::SyncIFRLimitStateResponse response;
  ASSERT_TRUE(response.ParseFromString(apiBytes({0x10, 0x01, 0x10, 0x00})));
  EXPECT_FALSE(response.out_of_sync());
  ::Changes twice;
  ASSERT_TRUE(twice.ParseFromString(
      apiBytes({0x0a, 0x05, 0x0a, 0x01, 'h', 0x10, 0x01, 0x0a, 0x05, 0x0a, 0x01, 'h', 0x10, 0x04})));
  EXPECT_EQ(twice.by_sources().at("h"), 4);

  // Refused: data ending inside a field, field number 0, wire types 6 and 7.
  for (const auto& bad : {apiBytes({0x0a, 0x05, 'h'}), apiBytes({0x00, 0x01}), apiBytes({0x0e}), apiBytes({0x0f})}) {
    ::RateLimitRequest r;
    EXPECT_FALSE(r.ParseFromString(bad));
  }
}

}  // namespace
}  // namespace ombrix::distributed::api
