/*
 * Runs tables of expressions through MatchLabels and MatchTags, each against one fixed set of
 * labels or tags. A row names the expression and either the expected answer or a part of the
 * expected error, and ExpectOutcome judges both kinds. The rows keep two outcomes apart: a
 * condition that is merely false, and an expression that is refused with an error.
 */
#include "engine/pkg/provider/constraints/constraints.h"

#include <gtest/gtest.h>

namespace engine::provider::constraints {
namespace {

struct ConstraintCase {
  std::string expr;
  // Ignored when wantErr is set, since a refused expression has no answer.
  bool want;
  std::string wantErr;  // a part of the error text, or empty for none
};

// The case's answer, or an error whose text contains its wantErr.
void ExpectOutcome(const ConstraintCase& c, const platform::core::Result<bool>& got) {
  if (c.wantErr.empty()) {
    // A failed ASSERT leaves only this helper, before the result is dereferenced, so the remaining
    // rows of the table still run.
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().What().find(c.wantErr), std::string::npos) << got.error().What();
  }
}

TEST(MatchLabelsTest, EvaluatesExpressionsOverLabels) {
  const std::map<std::string, std::string, std::less<>> labels = {
      {"env", "prod"},
      {"team", "web-frontend"},
      {std::string(kMarathonConstraintPrefix) + "-0", "hostname:UNIQUE"},
  };
  // The pair of || and && rows covers precedence. With `prod` first the answer is true || (false
  // && false), which is true, while grouping from the left would give (true || false) && false,
  // which is false. `(a)*` matches a missing label because it accepts empty text, and the
  // unfinished pattern `(` gives false, not an error. In the unterminated row the backslash
  // escapes the quote, so the text never closes.
  const std::vector<ConstraintCase> cases = {
      {"", true, ""},
      {"Label(`env`, `prod`)", true, ""},
      {"Label(\"env\", \"Prod\")", false, ""},
      {"Label(`missing`, ``)", true, ""},
      {"!Label(`missing`, `x`)", true, ""},
      {"LabelRegex(`team`, `^web-`)", true, ""},
      {"LabelRegex(`team`, `front`)", true, ""},
      {"LabelRegex(`missing`, `(a)*`)", true, ""},
      {"LabelRegex(`team`, `(`)", false, ""},
      {"MarathonConstraint(`hostname:UNIQUE`)", true, ""},
      {"MarathonConstraint(`prod`)", false, ""},
      {"Label(`env`, `dev`) || Label(`env`, `prod`) && Label(`team`, `x`)", false, ""},
      {"Label(`env`, `prod`) || Label(`env`, `dev`) && Label(`team`, `x`)", true, ""},
      {"(Label(`env`, `prod`) || Label(`env`, `dev`)) && !Label(`team`, `x`)", true, ""},
      {"!!Label(`env`, `prod`)", true, ""},
      {"\"just text\"", false, "not a constraintLabelFunc"},
      {"Tag(`web`)", false, "function Tag is not defined"},
      {"Label(`env`)", false, "function Label takes 2 arguments, got 1"},
      {"Label(`env`, `prod`) && `text`", false, "operator && applied to the text"},
      {"!`text`", false, "operator ! applied to the text"},
      {"Label(`env`, `prod`) == `x`", false, "operator \"==\" is not supported"},
      {"Label(`env`, `prod`) != `x`", false, "operator \"!=\" is not supported"},
      {"Label(env, `prod`)", false, "argument 1 of Label must be a quoted text"},
      {"env", false, "identifier env used as a value"},
      {"Label(`env`, `prod`", false, "expected \",\" or \")\""},
      {"(Label(`env`, `prod`)", false, "missing closing parenthesis"},
      {"Label(`env`, `prod`) &&", false, "unexpected end of expression"},
      {"Label(`env`, `prod`) & Label(`a`, `b`)", false, "unexpected \"&\""},
      {"Label(\"env\\\", `prod`)", false, "unterminated text"},
      // an unknown function is an error even where evaluation would stop before it
      {"Label(`env`, `prod`) || Nope()", false, "function Nope is not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    ExpectOutcome(c, MatchLabels(labels, c.expr));
  }
}

TEST(MatchTagsTest, EvaluatesExpressionsOverTags) {
  const std::vector<std::string> tags = {"web", "region=eu-1"};
  // Tag compares the whole tag, so `we` does not match "web", while TagRegex searches inside it.
  // The pattern `[` is invalid and gives false without an error.
  const std::vector<ConstraintCase> cases = {
      {"", true, ""},
      {"Tag(`web`)", true, ""},
      {"Tag(`we`)", false, ""},
      {"TagRegex(`^region=eu`)", true, ""},
      {"TagRegex(`[`)", false, ""},
      {"!Tag(`api`) && Tag(`web`)", true, ""},
      {"`web`", false, "not a constraintTagFunc"},
      {"Label(`a`, `b`)", false, "function Label is not defined"},
      {"Tag(`a`, `b`)", false, "function Tag takes 1 argument, got 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    ExpectOutcome(c, MatchTags(tags, c.expr));
  }
  // With no tags there is nothing to test, so even `.*` is false. Labels behave differently: a
  // missing one still counts as empty text, which such a pattern would match.
  for (const auto& expr : {"Tag(`web`)", "TagRegex(`.*`)"}) {
    auto got = MatchTags({}, expr);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << expr;
  }
  // The empty expression accepts an item without tags too, because it is answered before the tags
  // are looked at.
  EXPECT_TRUE(*MatchTags({}, ""));
}

}  // namespace
}  // namespace engine::provider::constraints
