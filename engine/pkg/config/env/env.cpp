#include "engine/pkg/config/env/env.h"

#include <re2/re2.h>

#include "engine/pkg/config/parser/parser.h"
#include "engine/pkg/config/parser/value_ops.h"
#include "platform/core/quote.h"

namespace engine::config::env {

using parser::Kind;
using parser::TypeInfo;
using platform::core::Failf;
using platform::core::Status;

namespace {

constexpr std::string_view kPrefixPattern = "[a-zA-Z0-9]+_";

// Go's %q of a text.
using platform::core::Quote;

Status CheckPrefix(std::string_view prefix) {
  static const RE2 re{std::string(kPrefixPattern)};
  if (!RE2::PartialMatch(prefix, re)) {
    return Failf("invalid prefix {}, the prefix pattern must match the following pattern: {}", Quote(prefix),
                 kPrefixPattern);
  }
  return {};
}

void GetPrefixes(const std::string& prefix, const TypeInfo& type, std::vector<std::string>& out) {
  const TypeInfo& t = type.kind == Kind::kPtr ? type.Elem() : type;
  if (t.kind != Kind::kStruct) return;
  for (const parser::FieldInfo& f : t.Record().fields) {
    if (f.Embedded() && parser::IsRecordLike(f.Type())) {
      GetPrefixes(prefix, f.Type(), out);
      continue;
    }
    out.push_back(prefix + parser::ToUpper(f.name));
  }
}

}  // namespace

Status Decode(const std::vector<std::string>& entries, std::string_view prefix, parser::Element element) {
  if (auto st = CheckPrefix(prefix); !st) return st;
  parser::Labels labels;
  for (const std::string& entry : entries) {
    size_t eq = entry.find('=');
    std::string name = parser::ToUpper(entry.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    if (!name.starts_with(prefix)) continue;
    std::string key = parser::ToLower(name);
    for (char& c : key) {
      if (c == '_') c = '.';
    }
    labels[key] = value;
  }
  std::string root = parser::ToLower(prefix.substr(0, prefix.size() - 1));
  return parser::Decode(labels, element, root);
}

std::vector<std::string> FindPrefixedEnvVars(const std::vector<std::string>& entries, std::string_view prefix,
                                             parser::Element element) {
  std::vector<std::string> found;
  if (!element) return found;
  std::vector<std::string> prefixes;
  GetPrefixes(std::string(prefix), *element.type, prefixes);
  for (const std::string& p : prefixes) {
    for (const std::string& entry : entries) {
      if (entry.starts_with(p)) found.push_back(entry);
    }
  }
  return found;
}

}  // namespace engine::config::env
