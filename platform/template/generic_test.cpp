/*
 * Runs small template texts through Parse and Execute, so the lexer, parser and executor are
 * exercised along with the helper functions. One table pairs templates with their exact output;
 * the other pairs templates that parse but must fail when executed with a piece of the expected
 * message. An ASSERT inside a loop ends the whole test at the first broken case, while an EXPECT
 * lets the remaining cases run.
 */
#include "platform/template/generic.h"

#include <gtest/gtest.h>

namespace platform::tmpl {
namespace {

TEST(GenericFuncsTest, TextListAndDefaultHelpers) {
  // Empty text and the number 0 both make `default` take its fallback, so .N with `default 7`
  // prints 7.
  const Value data(Value::Map{{"Name", Value("Web.App")}, {"Empty", Value("")}, {"N", Value(0)}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{ lower .Name }}|{{ upper .Name }}", "web.app|WEB.APP"},
      {"{{ trim \"  a b \\n\" }}", "a b"},
      {"{{ .Name | trimPrefix \"Web.\" }}|{{ .Name | trimSuffix \".App\" }}|{{ trimPrefix \"x\" .Name }}",
       "App|Web|Web.App"},
      {"{{ replace \".\" \"-\" .Name }}|{{ replace \"\" \"-\" .Name }}|{{ replace \"p\" \"\" \"ppap\" }}",
       "Web-App|Web.App|a"},
      {"{{ contains \"b.A\" .Name }} {{ hasPrefix \"Web\" .Name }} {{ hasSuffix \"web\" .Name }}", "true true false"},
      {"{{ join \",\" (splitList \".\" \"a.b..c\") }}", "a,b,,c"},
      {"{{ len (splitList \",\" \"\") }}", "1"},
      {"{{ join \"+\" (list \"a\" 1 true) }}|{{ first (list \"x\" \"y\") }}{{ last (list \"x\" \"y\") }}",
       "a+1+true|xy"},
      {"{{ .Empty | default \"fallback\" }}|{{ .Name | default \"fallback\" }}|{{ .N | default 7 }}",
       "fallback|Web.App|7"},
      {"{{ empty .Empty }} {{ empty .Name }} {{ empty (list) }}", "true false true"},
      {"{{ quote .Name }}", "\"Web.App\""},
  };
  for (const auto& [text, want] : cases) {
    auto tpl = Template::Parse("t", text, GenericFuncs());
    ASSERT_TRUE(tpl) << text << ": " << tpl.error().What();
    auto got = tpl->Execute(data);
    ASSERT_TRUE(got) << text << ": " << got.error().What();
    EXPECT_EQ(*got, want) << text;
  }
}

// Argument counts and types are checked when the function is called, so each of these texts has to
// parse first.
TEST(GenericFuncsTest, WrongArgumentsFailTheExecution) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{ lower 1 }}", "lower: argument 1 is a"},
      {"{{ lower }}", "lower: wants 1 arguments, got 0"},
      {"{{ join \",\" \"notalist\" }}", "join: argument 2 is a"},
      {"{{ replace \"a\" \"b\" }}", "replace: wants 3 arguments, got 2"},
      {"{{ first \"x\" }}", "first: wants one list"},
  };
  for (const auto& [text, want] : cases) {
    auto tpl = Template::Parse("t", text, GenericFuncs());
    ASSERT_TRUE(tpl) << text;
    auto got = tpl->Execute(Value());
    ASSERT_FALSE(got) << text;
    // Only a part is matched, because the executor puts the template name, the line and "error
    // calling ..." before the function's own message.
    EXPECT_NE(got.error().What().find(want), std::string::npos) << got.error().What();
  }
}

}  // namespace
}  // namespace platform::tmpl
