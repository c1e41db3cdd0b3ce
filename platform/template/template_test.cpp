/*
 * Table-driven tests that run template text through Parse and Execute and compare the output or
 * the exact error message. TestFuncs supplies two functions and Data one record, and the case
 * tables in all three tests lean on both, so renaming a key or changing a value there changes
 * expected texts here. A case flows from its text to a parsed template, then, unless it covers a
 * parse error, to an execution against a newly built Data value. Errors are split by the stage
 * that reports them: one test expects Parse to fail, another expects Parse to succeed and Execute
 * to fail.
 */
#include "platform/template/template.h"

#include <gtest/gtest.h>

namespace platform::tmpl {
namespace {

FuncMap TestFuncs() {
  return {
      {"normalize",
       [](std::span<const Value> args) -> core::Result<Value> {
         // With no arguments, or with one that is not text, the result is an empty string, because
         // AsString gives "" for other kinds.
         std::string s = args.empty() ? "" : args[0].AsString();
         for (char& c : s) {
           // The cast keeps bytes above 0x7F from reaching isalnum as negative numbers, which is
           // undefined behaviour. The dot in "web.app" becomes a dash: "web-app".
           if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
         }
         return Value(s);
       }},
      {"fail", [](std::span<const Value>) -> core::Result<Value> { return core::Failf("boom"); }},
  };
}

// The root record. "Nope" and "Missing" must stay absent, since cases use them to reach "<no
// value>", the nil error and the else branch of range. "Labels" is written with b before a so that
// the key-order case proves sorting rather than insertion order.
Value Data() {
  return Value::Map{
      {"Name", "web.app"},
      {"Port", 8080},
      {"Ratio", 0.5},
      {"Empty", ""},
      {"Enabled", true},
      {"List", Value::List{"a", "b", "c"}},
      {"Nested", Value::Map{{"Inner", Value::Map{{"Leaf", "deep"}}}}},
      {"Items", Value::List{Value::Map{{"Name", "x"}, {"Hidden", false}}, Value::Map{{"Name", "y"}, {"Hidden", true}}}},
      {"Labels", Value::Map{{"b", "2"}, {"a", "1"}}},
  };
}

// One table row; `want` holds the rendered text in the first test and the full error message in
// the other two.
struct Case {
  std::string name;
  std::string text;
  std::string want;
};

TEST(TemplateTest, Execute) {
  // Some rows work as pairs. "{{$x = ...}}" changes the existing variable, whereas "{{$x := 2}}"
  // inside the if declares a new one, so that case prints 2 and then the outer 1, giving "21". In
  // "and stops early" the fail call would end the execution if it were evaluated, so the empty
  // output proves that it is skipped. For print, a space goes only between two operands that are
  // both non-text: 1 2 "a" "b" gives "1 2ab".
  const std::vector<Case> cases = {
      {"plain text", "hello", "hello"},
      {"field", "{{.Name}}", "web.app"},
      {"nested field", "{{.Nested.Inner.Leaf}}", "deep"},
      {"missing key prints no value", "{{.Nope}}", "<no value>"},
      {"int and float", "{{.Port}} {{.Ratio}}", "8080 0.5"},
      {"function call", "Host(`{{ normalize .Name }}`)", "Host(`web-app`)"},
      {"pipeline", "{{ .Name | normalize }}", "web-app"},
      {"parenthesised with field", "{{ (index .Items 1).Name }}", "y"},
      {"if true", "{{if .Enabled}}on{{end}}", "on"},
      {"if empty text is false", "{{if .Empty}}on{{else}}off{{end}}", "off"},
      {"else if chain", "{{if .Empty}}1{{else if .Port}}2{{else}}3{{end}}", "2"},
      {"range list", "{{range .List}}[{{.}}]{{end}}", "[a][b][c]"},
      {"range index and element", "{{range $i, $e := .List}}{{$i}}={{$e}} {{end}}", "0=a 1=b 2=c "},
      {"range map in key order", "{{range $k, $v := .Labels}}{{$k}}{{$v}}{{end}}", "a1b2"},
      {"range else", "{{range .Missing}}x{{else}}none{{end}}", "none"},
      {"range records", "{{range .Items}}{{if not .Hidden}}{{.Name}}{{end}}{{end}}", "x"},
      {"dollar is root", "{{range .List}}{{$.Port}}{{end}}", "808080808080"},
      {"with", "{{with .Nested.Inner}}{{.Leaf}}{{end}}", "deep"},
      {"with else", "{{with .Empty}}x{{else}}empty{{end}}", "empty"},
      {"variables", "{{$x := .Name}}{{$x = \"other\"}}{{$x}}", "other"},
      {"variable scope ends with if", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"trim markers", "a  {{- .Port -}}  \n b", "a8080b"},
      {"comment", "a{{/* note */}}b", "ab"},
      {"trimmed comment", "a {{- /* note */ -}} b", "ab"},
      {"and or", "{{and .Enabled .Name}} {{or .Empty \"dflt\"}}", "web.app dflt"},
      {"and stops early", "{{and .Empty (fail)}}", ""},
      {"len", "{{len .List}} {{len .Labels}} {{len .Name}}", "3 2 7"},
      {"index map", "{{index .Labels \"b\"}}", "2"},
      {"eq ne lt", "{{eq .Port 8080}} {{ne .Name \"x\"}} {{lt 1 2}} {{ge 1.5 2.0}}", "true true true false"},
      {"eq with several", "{{eq .Name \"a\" \"web.app\"}}", "true"},
      {"printf", "{{printf \"%s:%d %q\" .Name .Port \"q\"}}", "web.app:8080 \"q\""},
      {"print spacing", "{{print 1 2 \"a\" \"b\"}}", "1 2ab"},
      {"raw string", "{{`a\\n`}}", "a\\n"},
      {"escaped string", "{{\"a\\tb\"}}", "a\tb"},
      {"list value", "{{.List}}", "[a b c]"},
      {"negative number", "{{-3}}", "-3"},
      {"tab and newline text", "a\tb\n{{.Port}}", "a\tb\n8080"},
  };
  for (const Case& c : cases) {
    auto tpl = Template::Parse("t", c.text, TestFuncs());
    // A fatal assertion, because the template is dereferenced next; it ends the whole test, so
    // later rows do not run. The row's name is streamed to show which one failed.
    ASSERT_TRUE(tpl.has_value()) << c.name << ": " << tpl.error().What();
    auto out = tpl->Execute(Data());
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().What();
    // Non-fatal, so one wrong output does not hide the rows after it.
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(TemplateTest, ParseErrors) {
  // The number after "t:" is the line in the template text: the stray end follows a newline and is
  // reported at 2. An unknown function is already an error here, before any data is involved.
  const std::vector<Case> cases = {
      {"unknown function", "{{ nope .Name }}", "template: t:1: function \"nope\" not defined"},
      {"unclosed action", "{{ .Name ", "template: t:1: unclosed action"},
      {"missing end", "{{if .A}}x", "template: t:1: unexpected EOF"},
      {"stray end", "x\n{{end}}", "template: t:2: unexpected {{end}}"},
      {"unclosed paren", "{{ (.A }}", "template: t:1: unexpected \"}}\" in parenthesized pipeline"},
      {"empty action", "{{}}", "template: t:1: missing value for command"},
      {"unterminated string", "{{\"abc}}", "template: t:1: unterminated quoted string"},
  };
  for (const Case& c : cases) {
    auto tpl = Template::Parse("t", c.text, TestFuncs());
    ASSERT_FALSE(tpl.has_value()) << c.name;
    EXPECT_EQ(tpl.error().What(), c.want) << c.name;
  }
}

TEST(TemplateTest, ExecuteErrors) {
  // A missing key alone prints "<no value>", but taking a field of it is an error, as the "field
  // of nil" row pins down. An undefined variable also belongs in this table, because it is
  // reported by Execute and not by Parse.
  const std::vector<Case> cases = {
      {"function error", "\n{{fail}}", "template: t:2: error calling fail: boom"},
      {"field of text", "{{.Name.X}}", "template: t:1: can't evaluate field X in type string"},
      {"field of nil", "{{.Nope.X}}", "template: t:1: nil pointer evaluating .X"},
      {"argument to field", "{{.Name 1}}", "template: t:1: can't give argument to non-function"},
      {"undefined variable", "{{$y}}", "template: t:1: undefined variable: $y"},
      {"range over int", "{{range .Port}}{{end}}", "template: t:1: range can't iterate over 8080"},
      {"incompatible comparison", "{{eq .Port \"x\"}}",
       "template: t:1: error calling eq: incompatible types for comparison"},
      {"index out of range", "{{index .List 5}}", "template: t:1: error calling index: index out of range: 5"},
  };
  for (const Case& c : cases) {
    auto tpl = Template::Parse("t", c.text, TestFuncs());
    // Parsing has to succeed first, which shows that the error compared below comes from the
    // execution.
    ASSERT_TRUE(tpl.has_value()) << c.name << ": " << tpl.error().What();
    auto out = tpl->Execute(Data());
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().What(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace platform::tmpl
