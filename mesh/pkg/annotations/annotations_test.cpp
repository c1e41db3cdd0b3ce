/*
 * Tests the annotation getters and BuildMiddlewares through tables of annotation maps and the
 * results or error texts they must give. In the tables with error texts, an empty one stands for
 * success; otherwise the loop checks the error instead of the value. The keys are built from
 * kPrefix, but the expected messages spell the full key out, so changing the prefix breaks those
 * rows.
 */
#include "mesh/pkg/annotations/annotations.h"

#include <gtest/gtest.h>

namespace mesh::annotations {
namespace {

std::string AnnotationKey(std::string_view name) { return std::string(kPrefix) + std::string(name); }

TEST(MeshAnnotations, TrafficTypeAndScheme) {
  struct Case {
    Annotations a;
    std::string type, scheme;
    std::string type_error, scheme_error;
  };
  // The first row shows that an absent type yields the caller's default while an absent scheme
  // yields "http". The uppercase row fixes that values are case-sensitive, and the last one that a
  // present but empty type is an error, not the default.
  const Case cases[] = {
      {{}, "default", "http", "", ""},
      {{{AnnotationKey("traffic-type"), "tcp"}, {AnnotationKey("scheme"), "h2c"}}, "tcp", "h2c", "", ""},
      {{{AnnotationKey("traffic-type"), "udp"}, {AnnotationKey("scheme"), "https"}}, "udp", "https", "", ""},
      {{{AnnotationKey("traffic-type"), "HTTP"}, {AnnotationKey("scheme"), "HTTP"}},
       "",
       "",
       R"(unsupported traffic type "mesh.ombrix.io/traffic-type": "HTTP")",
       R"(unsupported scheme "mesh.ombrix.io/scheme": "HTTP")"},
      {{{AnnotationKey("traffic-type"), ""}},
       "",
       "http",
       R"(unsupported traffic type "mesh.ombrix.io/traffic-type": "")",
       ""},
  };
  for (const auto& c : cases) {
    auto type = GetTrafficType("default", c.a);
    auto scheme = GetScheme(c.a);
    if (c.type_error.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(type) << type.error().What();
      EXPECT_EQ(*type, c.type);
    } else {
      EXPECT_EQ(type.error().What(), c.type_error);
    }
    if (c.scheme_error.empty()) {
      ASSERT_TRUE(scheme) << scheme.error().What();
      EXPECT_EQ(*scheme, c.scheme);
    } else {
      EXPECT_EQ(scheme.error().What(), c.scheme_error);
    }
  }
}

TEST(MeshAnnotations, IntegerGetters) {
  auto absent = GetRetryAttempts({});
  ASSERT_FALSE(absent);
  // The builders tell absence from a bad value through IsNotFound, so it must recognise the error
  // even after it was copied into a result.
  EXPECT_TRUE(IsNotFound(absent.error()));
  EXPECT_EQ(absent.error().What(), "annotation not found");

  struct Case {
    std::string value;
    int64_t want;
    bool ok;
  };
  // Spaces are not trimmed and a "+" is accepted. The row of nines exceeds the largest 64-bit
  // value, 9223372036854775807, while the smallest value, which has no positive counterpart, must
  // still parse.
  const Case cases[] = {{"3", 3, true},
                        {"-3", -3, true},
                        {"+7", 7, true},
                        {"0", 0, true},
                        {" 3", 0, false},
                        {"3 ", 0, false},
                        {"x", 0, false},
                        {"", 0, false},
                        {"99999999999999999999", 0, false},
                        {"-9223372036854775808", INT64_MIN, true}};
  for (const auto& c : cases) {
    auto v = GetRateLimitBurst({{AnnotationKey("ratelimit-burst"), c.value}});
    EXPECT_EQ(v.has_value(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    } else {
      // An invalid value must not pass for an absent one, or the builders would skip it silently.
      // The cause checked below is part of that distinction.
      EXPECT_FALSE(IsNotFound(v.error()));
      EXPECT_TRUE(v.error().What().starts_with(R"(invalid value "mesh.ombrix.io/ratelimit-burst": )"))
          << v.error().What();
      EXPECT_NE(v.error().Cause(), nullptr);
    }
  }
}

TEST(MeshAnnotations, BuildMiddlewares) {
  struct Case {
    std::string name;
    Annotations a;
    std::vector<std::string> keys;
    std::string error;
  };
  const Case cases[] = {
      {"none", {}, {}, ""},
      {"all three",
       {{AnnotationKey("retry-attempts"), "2"},
        {AnnotationKey("ratelimit-average"), "10"},
        {AnnotationKey("ratelimit-burst"), "20"},
        {AnnotationKey("circuit-breaker-expression"), "NetworkErrorRatio() > 0.5"}},
       {"circuit-breaker", "rate-limit", "retry"},
       ""},
      {"zero and negative attempts pass", {{AnnotationKey("retry-attempts"), "-3"}}, {"retry"}, ""},
      {"burst alone builds nothing", {{AnnotationKey("ratelimit-burst"), "5"}}, {}, ""},
      {"bad average alone is never read", {{AnnotationKey("ratelimit-average"), "x"}}, {}, ""},
      {"bad burst",
       {{AnnotationKey("ratelimit-burst"), "x"}},
       {},
       R"(unable to build rate-limit middleware: invalid value "mesh.ombrix.io/ratelimit-burst": )"},
      {"zero burst",
       {{AnnotationKey("ratelimit-burst"), "0"}, {AnnotationKey("ratelimit-average"), "5"}},
       {},
       "unable to build rate-limit middleware: burst and average must be greater than 0"},
      {"bad retry fails the whole",
       {{AnnotationKey("retry-attempts"), "x"}, {AnnotationKey("circuit-breaker-expression"), "a"}},
       {},
       R"(unable to build retry middleware: invalid value "mesh.ombrix.io/retry-attempts": )"},
      {"empty expression", {{AnnotationKey("circuit-breaker-expression"), ""}}, {"circuit-breaker"}, ""},
  };
  for (const auto& c : cases) {
    auto m = BuildMiddlewares(c.a);
    if (!c.error.empty()) {
      ASSERT_FALSE(m) << c.name;
      // Compared by prefix only, so the rows with a parse failure can leave out its reason.
      EXPECT_TRUE(m.error().What().starts_with(c.error)) << c.name << ": " << m.error().What();
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().What();
    std::vector<std::string> keys;
    // A std::map iterates in key order, so the expected keys are listed alphabetically, not in the
    // order of the builders.
    for (const auto& [k, v] : *m) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.name;
  }
  // The table checks keys only. This part checks that average and burst land in their own fields,
  // hence two different numbers, and that an empty expression is kept.
  auto m = BuildMiddlewares({{AnnotationKey("ratelimit-average"), "10"},
                             {AnnotationKey("ratelimit-burst"), "20"},
                             {AnnotationKey("circuit-breaker-expression"), ""}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("rate-limit").RateLimit->Average, 10);
  EXPECT_EQ(m->at("rate-limit").RateLimit->Burst, 20);
  EXPECT_EQ(m->at("circuit-breaker").CircuitBreaker->Expression, "");
}

}  // namespace
}  // namespace mesh::annotations
