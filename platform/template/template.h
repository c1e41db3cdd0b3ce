// Template: text templates in the Go text/template syntax — text with actions in "{{ }}":
// fields (.Name, .A.B, $x.Name), pipelines ("a | f"), function calls with arguments,
// parenthesised pipelines, variables ($x := ..., $x = ..., $i, $e := range ...), if / else if /
// else, range (with else), with (with else), comments {{/* */}} and the trim markers "{{- " and
// " -}}". Functions come from the built-ins (and, or, not, len, index, print, printf, println,
// eq, ne, lt, le, gt, ge) and the caller's function map.
//
//   FuncMap funcs{{"normalize", Normalize}};
//   auto tpl = Template::Parse("rule", "Host(`{{ normalize .Name }}`)", funcs);
//   auto text = tpl->Execute(Value::Map{{"Name", "web"}});
//
// A parsed template is immutable and may be executed from several threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/template/value.h"

namespace platform::tmpl {

// A template function: receives the evaluated arguments (a piped value comes last) and
// returns a value or an error, which ends the execution.
using Function = std::function<core::Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Function, std::less<>>;

namespace detail {
struct Tree;
}

class Template {
 public:
  // Parses the text; `name` appears in error messages ("template: name:3: ..."). Every function
  // the text calls must be a built-in or in `funcs`.
  static core::Result<Template> Parse(std::string_view name, std::string_view text, FuncMap funcs = {});

  // Runs the template with `data` as dot and as $.
  core::Result<std::string> Execute(const Value& data) const;

  const std::string& Name() const { return name_; }

 private:
  Template(std::string name, std::shared_ptr<const detail::Tree> tree, std::shared_ptr<const FuncMap> funcs);

  std::string name_;
  std::shared_ptr<const detail::Tree> tree_;
  std::shared_ptr<const FuncMap> funcs_;
};

}  // namespace platform::tmpl
