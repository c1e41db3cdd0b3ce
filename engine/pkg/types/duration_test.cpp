/*
 * Pins the text and JSON forms of durations, the matching and flattening of certificate names, the
 * parsing of status code ranges, and the keep or drop choice for access log fields. Most tests
 * walk a table of inputs and stream the input into the failure message, so that a failing row can
 * be recognised. Exact error texts are compared in places, which makes the wording part of what
 * must stay stable.
 */
#include "engine/pkg/types/duration.h"

#include <gtest/gtest.h>

#include <array>

#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/types/domains.h"
#include "engine/pkg/types/http_code_ranges.h"
#include "engine/pkg/types/settings.h"

namespace engine::types {
namespace {

using namespace std::chrono_literals;

// Covers both routes through Set: bare integers counted as seconds and texts with units. Rows
// marked as failing expect zero nanoseconds.
TEST(DurationTest, TextForm) {
  struct Case {
    std::string in;
    std::int64_t ns;
    bool ok;
  };
  const Case cases[] = {
      {"90", 90'000'000'000, true},
      {"-3", -3'000'000'000, true},
      {"+4", 4'000'000'000, true},
      {"90s", 90'000'000'000, true},
      {"1m30s", 90'000'000'000, true},
      {"300ms", 300'000'000, true},
      {"1.5h", 5'400'000'000'000, true},
      {"2h45m", 9'900'000'000'000, true},
      {"1.5us", 1'500, true},
      {"1.5\xc2\xb5s", 1'500, true},
      {"10ns", 10, true},
      {"-1.5s", -1'500'000'000, true},
      {".5s", 500'000'000, true},
      {"0", 0, true},
      {"", 0, false},
      {"abc", 0, false},
      {"1x", 0, false},
      {"1.", 0, false},
      {"s", 0, false},
      {"+-3", 0, false},
      {"9999999999h", 0, false},
      {"9223372036", 9'223'372'036'000'000'000, true},
      {"9223372037", 0, false},  // seconds whose nanoseconds do not fit in 63 bits
      {"-9223372037", 0, false},
  };
  for (const auto& c : cases) {
    // Starting from 7 rather than 0 shows that a failed Set really resets the value.
    Duration d(7);
    auto st = d.Set(c.in);
    EXPECT_EQ(st.has_value(), c.ok) << c.in;
    EXPECT_EQ(d.Nanoseconds(), c.ns) << c.in;
  }
  Duration d;
  // The two messages come from different places: "1x" is no integer and fails in ParseDuration,
  // while the other parses as seconds and overflows when scaled to nanoseconds.
  EXPECT_EQ(d.Set("1x").error().What(), "time: unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(d.Set("9223372037").error().What(), "duration \"9223372037\" out of range: more than 2^63-1 nanoseconds");
}

TEST(DurationTest, String) {
  struct Case {
    Duration d;
    std::string text;
  };
  // The rows cross each change of unit and drop trailing fraction zeros, while "2h0m0s" keeps its
  // zero parts. The smallest int64 checks that the sign is removed without overflow.
  const Case cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {Duration(1500), "1.5\xc2\xb5s"},
      {Duration(500ms), "500ms"},
      {Duration(45s), "45s"},
      {Duration(90s), "1m30s"},
      {Duration(2h), "2h0m0s"},
      {Duration(1h + 2min + 3500ms), "1h2m3.5s"},
      {Duration(-2s), "-2s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.text) << c.d.Nanoseconds();
}

TEST(DurationTest, JSONForm) {
  struct Case {
    std::string raw;
    std::int64_t ns;
    bool ok;
  };
  const Case cases[] = {
      {"90", 90, true},  // a bare number counts nanoseconds
      {"\"90s\"", 90'000'000'000, true},
      {"\"1m30s\"", 90'000'000'000, true},
      {"\"90\"", 0, false},  // a string of digits only is no duration text
      {"\"0\"", 0, true},
      {"true", 0, false},
      {"1.5", 0, false},
  };
  for (const auto& c : cases) {
    Duration d;
    auto st = d.UnmarshalJSON(c.raw);
    EXPECT_EQ(st.has_value(), c.ok) << c.raw;
    // The value is compared only on success, so the table does not pin what a failed read leaves
    // behind.
    if (c.ok) {
      EXPECT_EQ(d.Nanoseconds(), c.ns) << c.raw;
    }
  }
  // JSON output is the bare integer, so zero is "0" and not the text form "0s".
  EXPECT_EQ(Duration(0).MarshalJSON(), "0");
  EXPECT_EQ(Duration(90s).MarshalJSON(), "90000000000");
}

// Goes through the record's field description instead of calling Duration directly, which
// exercises the hooks set up in DescribeType.
TEST(DurationTest, FieldOfARecord) {
  Datadog d;
  d.PushInterval = Duration(10s);
  // The fields left unset do not appear in the output.
  EXPECT_EQ(config::parser::MarshalJSON(d), R"({"pushInterval":10000000000})");
  Datadog back;
  ASSERT_TRUE(config::parser::UnmarshalJSON(R"({"pushInterval":"1m"})", back));
  EXPECT_EQ(back.PushInterval, Duration(60s));
  // A quoted "90" is refused inside a record too, because the field hook hands strings to
  // ParseDuration and not to Set.
  auto st = config::parser::UnmarshalJSON(R"({"pushInterval":"90"})", back);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().find("missing unit") != std::string::npos) << st.error().What();
}

TEST(DomainTest, MatchDomain) {
  struct Case {
    std::string domain, cert;
    bool match;
  };
  // Trailing dots are ignored only for wildcard names: "*.example.com." matches, but
  // "a.example.com." does not, since the exact comparison runs before the dots are removed.
  // "example.com" has two labels and yields only "*.com" and "*.*", so "*.example.com" cannot
  // match it.
  const Case cases[] = {
      {"a.example.com", "a.example.com", true},  {"a.example.com", "*.example.com", true},
      {"a.example.com", "*.example.com.", true}, {"a.example.com", "*.*.com", true},
      {"a.example.com", "*.*.*", true},          {"a.example.com", "*.com", false},  // one star is exactly one label
      {"a.example.com", "a.*.com", false},       {"a.example.com", "a.example.com.", false},
      {"a.example.com", "*.EXAMPLE.com", false}, {"example.com", "*.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchDomain(c.domain, c.cert), c.match) << c.domain << " " << c.cert;
  EXPECT_EQ(CanonicalDomain("  Foo.EXAMPLE.com\t"), "foo.example.com");
}

TEST(DomainTest, SetAndToStrArray) {
  Domain d{.Main = "a", .SANs = {"b"}};
  d.Set({});
  EXPECT_EQ(d.Main, "a");
  d.Set({"x", "y", "z"});
  EXPECT_EQ(d.ToStrArray(), (std::vector<std::string>{"x", "y", "z"}));
  // An empty Main must be left out, not returned as an empty first name.
  Domain only_sans{.Main = "", .SANs = {"s1", "s2"}};
  EXPECT_EQ(only_sans.ToStrArray(), (std::vector<std::string>{"s1", "s2"}));
}

TEST(HTTPCodeRangesTest, Parse) {
  auto r = NewHTTPCodeRanges({"200-299", "404"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Ranges(), (std::vector<std::array<int, 2>>{{200, 299}, {404, 404}}));
  EXPECT_TRUE(r->Contains(250));
  EXPECT_TRUE(r->Contains(404));
  EXPECT_FALSE(r->Contains(403));
  auto bad = NewHTTPCodeRanges({"200", "4x4"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "strconv.Atoi: parsing \"4x4\": invalid syntax");
  // A reversed range parses without error but contains nothing, as no code is both at least 500
  // and at most 400.
  auto reversed = NewHTTPCodeRanges({"500-400"});
  ASSERT_TRUE(reversed);
  EXPECT_FALSE(reversed->Contains(450));
  // The text after the dash is empty, and an empty number is a conversion error.
  EXPECT_FALSE(NewHTTPCodeRanges({"200-"}));
}

TEST(AccessLogFieldsTest, KeepAndKeepHeader) {
  // A mode given by name wins over DefaultMode, so "ClientHost" is kept while "Duration" is
  // dropped. With no Headers at all, a header is kept.
  AccessLogFields f{.DefaultMode = "drop", .Names = {{"ClientHost", "keep"}}, .Headers = std::nullopt};
  EXPECT_TRUE(f.Keep("ClientHost"));
  EXPECT_FALSE(f.Keep("Duration"));
  EXPECT_EQ(f.KeepHeader("User-Agent"), "keep");
  AccessLogFields d;
  d.SetDefaults();
  EXPECT_TRUE(d.Keep("Duration"));
  EXPECT_EQ(d.KeepHeader("User-Agent"), "drop");
  // Headers can be dereferenced here because SetDefaults has filled it.
  d.Headers->Names["Authorization"] = "redact";
  // An unknown mode is reported as "drop", not passed through.
  d.Headers->Names["X-Odd"] = "weird";
  EXPECT_EQ(d.KeepHeader("Authorization"), "redact");
  EXPECT_EQ(d.KeepHeader("X-Odd"), "drop");
}

}  // namespace
}  // namespace engine::types
