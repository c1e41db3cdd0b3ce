/*
 * Pins down what the breaker and retry expressions accept, how they evaluate and the exact text of
 * their errors. Each language has a table of valid expressions, evaluated against fixed inputs,
 * and a table of invalid ones, whose whole message is compared. The two differ in the functions
 * they offer; the rows on types, operators and offsets show the same rules in both.
 */
#include <gtest/gtest.h>

#include "platform/roundtrip/breaker_expression.h"
#include "platform/roundtrip/retry_expression.h"

namespace platform::roundtrip {
namespace {

// Answers with preset values whatever the arguments are, and remembers the arguments of the latest
// call so that a test can check what the expression passed on.
struct FixedMetrics final : BreakerMetrics {
  double network_error_ratio = 0;
  double code_ratio = 0;
  int64_t latency_ms = 0;
  // Mutable because the interface's methods are const and still have to record their arguments
  // here.
  mutable std::vector<int64_t> code_args;
  // Stays -1 until the latency function is called.
  mutable double quantile = -1;

  double NetworkErrorRatio() const override { return network_error_ratio; }
  double ResponseCodeRatio(int64_t a, int64_t b, int64_t c, int64_t d) const override {
    code_args = {a, b, c, d};
    return code_ratio;
  }
  int64_t LatencyAtQuantileMS(double q) const override {
    quantile = q;
    return latency_ms;
  }
};

TEST(BreakerExpressionTest, ValidExpressions) {
  struct Case {
    std::string expr;
    FixedMetrics metrics;
    bool holds;
  };
  // FixedMetrics has virtual methods and so cannot be brace-initialised member by member; this
  // builds one in a single expression. The arguments are the network error ratio, the status ratio
  // and the latency.
  auto m = [](double ner, double ratio, int64_t lat) {
    FixedMetrics f;
    f.network_error_ratio = ner;
    f.code_ratio = ratio;
    f.latency_ms = lat;
    return f;
  };
  // Several rows sit right on a limit: 0.30 > 0.30 and 100 > 100 are false, while 1.0 >= 1.0 is
  // true. The two precedence rows use the same metrics, a ratio of 0.6 and a latency of 0. Without
  // parentheses they give true || (false && false), which is true; with them (true || false) &&
  // false, which is false. A parser that grouped the operators wrongly would fail there.
  const std::vector<Case> cases = {
      {"NetworkErrorRatio() > 0.30", m(0.31, 0, 0), true},
      {"NetworkErrorRatio() > 0.30", m(0.30, 0, 0), false},
      {"NetworkErrorRatio() > 0.5", m(0.75, 0, 0), true},
      {"NetworkErrorRatio() > 1.0", m(1.0, 0, 0), false},
      {"NetworkErrorRatio() >= 1.0", m(1.0, 0, 0), true},
      {"NetworkErrorRatio() == 0.0", m(0, 0, 0), true},
      {"NetworkErrorRatio() != 0.0", m(0, 0, 0), false},
      {"NetworkErrorRatio() < 0.1", m(0.05, 0, 0), true},
      {"NetworkErrorRatio() <= 0.1", m(0.2, 0, 0), false},
      {"ResponseCodeRatio(500, 600, 0, 600) > 0.25", m(0, 0.26, 0), true},
      {"LatencyAtQuantileMS(50.0) > 100", m(0, 0, 101), true},
      {"LatencyAtQuantileMS(50.0) > 100", m(0, 0, 100), false},
      {"NetworkErrorRatio() > 0.5 || LatencyAtQuantileMS(99.0) > 500", m(0.1, 0, 600), true},
      {"NetworkErrorRatio() > 0.5 && LatencyAtQuantileMS(99.0) > 500", m(0.6, 0, 100), false},
      // && binds tighter than ||.
      {"NetworkErrorRatio() > 0.5 || NetworkErrorRatio() < 0.2 && LatencyAtQuantileMS(1.0) > 5", m(0.6, 0, 0), true},
      {"(NetworkErrorRatio() > 0.5 || NetworkErrorRatio() < 0.2) && LatencyAtQuantileMS(1.0) > 5", m(0.6, 0, 0), false},
      {"  ( ( NetworkErrorRatio()>0.5 ) )  ", m(0.6, 0, 0), true},
  };
  for (const auto& c : cases) {
    // All rows fail at the same source lines, so the trace is what names the expression at fault.
    SCOPED_TRACE(c.expr);
    auto cond = BreakerCondition::Parse(c.expr);
    // Fatal, because evaluating a condition that did not parse is not possible. It ends the whole
    // test, so later rows are not tried.
    ASSERT_TRUE(cond) << cond.error().What();
    EXPECT_EQ(cond->Holds(c.metrics), c.holds);
  }
}

TEST(BreakerExpressionTest, ArgumentsReachTheMetrics) {
  FixedMetrics f;
  // The preset ratio is 0, so the condition is false. The evaluation matters more than its result,
  // since it fills `code_args`.
  ASSERT_TRUE(BreakerCondition::Parse("ResponseCodeRatio(500, 600, 0, 600) > 0.25")->Holds(f) == false);
  EXPECT_EQ(f.code_args, (std::vector<int64_t>{500, 600, 0, 600}));
  // The result is dropped on purpose; the call is made for the quantile it records.
  BreakerCondition::Parse("LatencyAtQuantileMS(99.9) > 1")->Holds(f);
  EXPECT_DOUBLE_EQ(f.quantile, 99.9);
}

TEST(BreakerExpressionTest, InvalidExpressions) {
  struct Case {
    std::string expr;
    std::string reason;
  };
  // Integers and decimals are never converted into each other: 0 is refused where a decimal is
  // due, and 100.0 where an integer is due. Offsets count characters from 0. In
  // "NetworkErrorRatio() = 0.5" the name fills 0 to 16, the parentheses 17 and 18 and the space
  // 19, so '=' is at 20. Running out of input has a message without an offset, the same for a
  // missing operand, an unclosed parenthesis and an empty expression.
  const std::vector<Case> cases = {
      {"NetworkErrorRatio() > 0", "NetworkErrorRatio() gives a decimal and cannot be compared with an integer 0"},
      {"LatencyAtQuantileMS(50) > 100", "argument 1 of LatencyAtQuantileMS() must be a decimal, got 50"},
      {"LatencyAtQuantileMS(50.0) > 100.0",
       "LatencyAtQuantileMS() gives an integer and cannot be compared with a decimal 100.0"},
      {"ResponseCodeRatio(500, 600) > 0.5", "ResponseCodeRatio() takes 4 argument(s), got 2"},
      {"ResponseCodeRatio(500, 600, 0, 600.0) > 0.5",
       "argument 4 of ResponseCodeRatio() must be an integer, got 600.0"},
      {"Foo() > 0.5", "unknown function 'Foo' at offset 0"},
      {"0.5 < NetworkErrorRatio()", "a comparison needs a function call on its left, got the literal 0.5 at offset 0"},
      {"NetworkErrorRatio()",
       "NetworkErrorRatio() gives a decimal, not a condition: compare it "
       "with a value"},
      {"!(NetworkErrorRatio() > 0.5)", "negation is not supported (offset 0)"},
      {"NetworkErrorRatio() > ", "unexpected end of the expression"},
      {"NetworkErrorRatio() > 0.5 &&", "unexpected end of the expression"},
      {"NetworkErrorRatio() > 0.5 NetworkErrorRatio() > 0.5", "unexpected 'NetworkErrorRatio' at offset 26"},
      {"(NetworkErrorRatio() > 0.5", "unexpected end of the expression"},
      {"NetworkErrorRatio() > 0.5)", "unexpected ')' at offset 25"},
      {"NetworkErrorRatio > 0.5", "unexpected '>' at offset 18"},
      {"NetworkErrorRatio() = 0.5", "unexpected character '=' at offset 20"},
      {"NetworkErrorRatio() > NetworkErrorRatio()",
       "a comparison needs a literal on its right, got 'NetworkErrorRatio' at offset 22"},
      {"LatencyAtQuantileMS(x) > 1", "arguments of LatencyAtQuantileMS() must be literals, got 'x' at offset 20"},
      {"LatencyAtQuantileMS(50.0) > 99999999999999999999", "integer 99999999999999999999 at offset 28 is out of range"},
      {"", "unexpected end of the expression"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto cond = BreakerCondition::Parse(c.expr);
    ASSERT_FALSE(cond);
    // The message quotes the expression exactly as given, with its spaces and inner quotes
    // unescaped.
    EXPECT_EQ(cond.error().What(), "unable to parse expression \"" + c.expr + "\": " + c.reason);
  }
}

TEST(RetryExpressionTest, ValidExpressions) {
  struct Case {
    std::string expr;
    RetryAttempt attempt;
    bool holds;
  };
  // An attempt is listed as method, status and attempt number. Only 502 and 504 count as network
  // errors, so 503 does not. The limit in Attempts() <= 2 is inclusive: attempt 2 still holds and
  // attempt 3 does not. Texts may stand in double quotes or backticks, and \" inside double quotes
  // gives a plain quote. In the last row the left side holds through the 503, but 3 != 3 is false
  // and so is the whole.
  const std::vector<Case> cases = {
      {"IsNetworkError()", {"GET", 502, 1}, true},
      {"IsNetworkError()", {"GET", 504, 1}, true},
      {"IsNetworkError()", {"GET", 503, 1}, false},
      {"IsNetworkError() && Attempts() <= 2", {"GET", 502, 2}, true},
      {"IsNetworkError() && Attempts() <= 2", {"GET", 502, 3}, false},
      {"RequestMethod() == \"GET\" && ResponseCode() == 503", {"GET", 503, 1}, true},
      {"RequestMethod() == \"GET\" && ResponseCode() == 503", {"POST", 503, 1}, false},
      {"RequestMethod() == `GET` && ResponseCode() == 503", {"GET", 500, 1}, false},
      {"RequestMethod() == \"get\"", {"GET", 503, 1}, false},  // byte-exact
      {"RequestMethod() != \"POST\"", {"GET", 200, 1}, true},
      {"RequestMethod() == \"A\\\"B\"", {"A\"B", 200, 1}, true},
      {"ResponseCode() >= 500 || Attempts() < 2", {"GET", 200, 1}, true},
      {"ResponseCode() > 500", {"GET", 500, 1}, false},
      {"(IsNetworkError() || ResponseCode() == 503) && Attempts() != 3", {"GET", 503, 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    // The retry table goes through the same two steps as the breaker's: parse first, then evaluate
    // with the row's own attempt.
    auto cond = RetryCondition::Parse(c.expr);
    ASSERT_TRUE(cond) << cond.error().What();
    EXPECT_EQ(cond->Holds(c.attempt), c.holds);
  }
}

TEST(RetryExpressionTest, InvalidExpressions) {
  struct Case {
    std::string expr;
    std::string reason;
  };
  // The order of the checks shows in two rows that both lack a right side. IsNetworkError() is
  // refused at its operator, at offset 17, before the missing operand is noticed, while
  // ResponseCode() gets as far as the end of the expression. Offsets refer to the expression after
  // C++ has read its own escapes: in the row with \q the opening quote is at 19, G at 20 and the
  // backslash at 21. Function names are case-sensitive, as the last row shows.
  const std::vector<Case> cases = {
      {"\"GET\" == RequestMethod()",
       "a comparison needs a function call on its left, got the literal \"GET\" at offset 0"},
      {"503 == ResponseCode()", "a comparison needs a function call on its left, got the literal 503 at offset 0"},
      {"RequestMethod() == 1", "RequestMethod() gives a text and cannot be compared with an integer 1"},
      {"ResponseCode() == \"503\"", "ResponseCode() gives an integer and cannot be compared with a text \"503\""},
      {"Attempts() <= 2.0", "Attempts() gives an integer and cannot be compared with a decimal 2.0"},
      {"RequestMethod() < \"GET\"", "texts can only be compared with == and !=, got '<' at offset 16"},
      {"IsNetworkError() == 1", "IsNetworkError() is a condition and cannot be compared (offset 17)"},
      {"!IsNetworkError()", "negation is not supported (offset 0)"},
      {"IsNetworkError() != ", "IsNetworkError() is a condition and cannot be compared (offset 17)"},
      {"ResponseCode() != ", "unexpected end of the expression"},
      {"Attempts()", "Attempts() gives an integer, not a condition: compare it with a value"},
      {"Attempts(1) < 2", "Attempts() takes 0 argument(s), got 1"},
      {"IsNetworkError() && 3", "the literal 3 at offset 20 is not a condition"},
      {"RequestMethod() == \"GET", "unterminated text at offset 19"},
      {"RequestMethod() == \"G\\qT\"", "unknown escape '\\q' at offset 21"},
      {"ResponseCode() == 50x", "malformed number '50x' at offset 18"},
      {"isNetworkError()", "unknown function 'isNetworkError' at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto cond = RetryCondition::Parse(c.expr);
    // Stops here if the expression parsed after all, since there would be no error to read below.
    ASSERT_FALSE(cond);
    EXPECT_EQ(cond.error().What(), "unable to parse expression \"" + c.expr + "\": " + c.reason);
  }
}

}  // namespace
}  // namespace platform::roundtrip
