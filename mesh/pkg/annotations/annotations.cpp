/*
 * Reads a service's settings from its annotations and turns them into checked values or
 * middlewares. Each getter looks up one prefixed key and checks its text, and gives a default or
 * the not-found error when the key is absent. BuildMiddlewares runs the builders in kBuilders over
 * the same map; a builder takes an absent annotation as nothing to build and passes on other
 * errors with its own text in front. IsNotFound keeps these two cases apart.
 */
#include "mesh/pkg/annotations/annotations.h"

#include <charconv>
#include <optional>

namespace mesh::annotations {

using engine::config::dynamic::Middleware;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;

namespace {

std::string KeyOf(std::string_view name) { return std::string(kPrefix) + std::string(name); }

std::optional<std::string> Lookup(const Annotations& a, std::string_view name) {
  auto it = a.find(KeyOf(name));
  if (it == a.end()) return std::nullopt;
  return it->second;
}

// A 64-bit signed decimal: an optional sign, then digits only.
Result<int64_t> ParseInt(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  // std::from_chars takes no "+", so the sign is cut off here and only a "-" is put back. The rest
  // must be digits, which turns away "+-3", " 3" and a lone sign.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view why) { return Failf("strconv.ParseInt: parsing {:?}: {}", text, why); };
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return fail("invalid syntax");
  // Parsed with the sign, so the smallest value still fits.
  std::string with_sign = (negative ? "-" : "") + std::string(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), v);
  // The text is known to be digits by now, so a failure here means the number does not fit 64
  // bits.
  if (ec != std::errc() || end != with_sign.data() + with_sign.size()) return fail("value out of range");
  return v;
}

Result<int64_t> GetInt(const Annotations& a, std::string_view name) {
  auto value = Lookup(a, name);
  if (!value) return Failure(ErrNotFound());
  auto v = ParseInt(*value);
  // The parse error becomes the cause, which helps IsNotFound tell an invalid value from an absent
  // one.
  if (!v) return Failure(platform::core::Wrapf(v.error(), "invalid value {:?}: {}", KeyOf(name), v.error().What()));
  return *v;
}

struct Built {
  std::optional<Middleware> middleware;
  std::string name;
};
using middlewareBuilder = Result<Built> (*)(const Annotations&);

// An absent annotation gives a Built without a middleware, which is no error. The number is not
// checked further, so 0 and negative values pass.
Result<Built> buildRetryMiddleware(const Annotations& a) {
  auto attempts = GetRetryAttempts(a);
  if (!attempts) {
    if (IsNotFound(attempts.error())) return Built{std::nullopt, "retry"};
    return Failure(
        platform::core::Wrapf(attempts.error(), "unable to build retry middleware: {}", attempts.error().What()));
  }
  Middleware m;
  m.Retry = engine::config::dynamic::Retry{.Attempts = *attempts};
  return Built{std::move(m), "retry"};
}

Result<Built> buildRateLimitMiddleware(const Annotations& a) {
  auto wrap = [](const Error& e) {
    return Failure(platform::core::Wrapf(e, "unable to build rate-limit middleware: {}", e.What()));
  };
  auto burst = GetRateLimitBurst(a);
  if (!burst) {
    if (IsNotFound(burst.error())) return Built{std::nullopt, "rate-limit"};
    return wrap(burst.error());
  }
  // Read only once the burst is present and valid: an average alone, even an invalid one, is
  // ignored without an error.
  auto average = GetRateLimitAverage(a);
  if (!average) {
    if (IsNotFound(average.error())) return Built{std::nullopt, "rate-limit"};
    return wrap(average.error());
  }
  if (*burst < 1 || *average < 1) {
    return Failf("unable to build rate-limit middleware: burst and average must be greater than 0");
  }
  Middleware m;
  m.RateLimit.emplace();
  m.RateLimit->Average = *average;
  m.RateLimit->Burst = *burst;
  return Built{std::move(m), "rate-limit"};
}

Result<Built> buildCircuitBreakerMiddleware(const Annotations& a) {
  // Taken as it stands, without parsing, so an empty expression still builds a middleware.
  auto expression = Lookup(a, "circuit-breaker-expression");
  if (!expression) return Built{std::nullopt, "circuit-breaker"};
  Middleware m;
  m.CircuitBreaker = engine::config::dynamic::CircuitBreaker{.Expression = *expression};
  return Built{std::move(m), "circuit-breaker"};
}

// The order decides which error is reported when several annotations are invalid: retry comes
// before rate-limit.
constexpr middlewareBuilder kBuilders[] = {buildRetryMiddleware, buildRateLimitMiddleware,
                                           buildCircuitBreakerMiddleware};

}  // namespace

const Error& ErrNotFound() {
  // One shared object for the whole process, so IsNotFound can compare addresses first.
  static const Error err("annotation not found");
  return err;
}

// Errors are values here, so "that very error" is its text without a cause: an invalid value's
// error always has another text and a cause.
bool IsNotFound(const Error& err) {
  return &err == &ErrNotFound() || (err.What() == ErrNotFound().What() && err.Cause() == nullptr);
}

Result<std::string> GetTrafficType(std::string_view default_type, const Annotations& a) {
  auto value = Lookup(a, "traffic-type");
  if (!value) return std::string(default_type);
  // The comparison is exact, so "HTTP" and an empty value are errors. default_type itself is not
  // checked.
  if (*value == TrafficTypeHTTP || *value == TrafficTypeTCP || *value == TrafficTypeUDP) return *value;
  return Failf("unsupported traffic type {:?}: {:?}", KeyOf("traffic-type"), *value);
}

Result<std::string> GetScheme(const Annotations& a) {
  auto value = Lookup(a, "scheme");
  if (!value) return std::string("http");
  if (*value == "http" || *value == "https" || *value == "h2c") return *value;
  return Failf("unsupported scheme {:?}: {:?}", KeyOf("scheme"), *value);
}

Result<int64_t> GetRetryAttempts(const Annotations& a) { return GetInt(a, "retry-attempts"); }
Result<int64_t> GetRateLimitBurst(const Annotations& a) { return GetInt(a, "ratelimit-burst"); }
Result<int64_t> GetRateLimitAverage(const Annotations& a) { return GetInt(a, "ratelimit-average"); }

Result<std::map<std::string, Middleware>> BuildMiddlewares(const Annotations& a) {
  std::map<std::string, Middleware> out;
  for (auto build : kBuilders) {
    auto built = build(a);
    if (!built) return Failure(built.error());
    // On a later error out is dropped, so the caller gets the complete set or none.
    if (built->middleware) out[built->name] = std::move(*built->middleware);
  }
  return out;
}

}  // namespace mesh::annotations
