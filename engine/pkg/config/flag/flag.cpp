/*
 * Turns command-line arguments into dotted configuration keys and hands them to the parser, and
 * lists a record's flags for help. The record's type is first walked into a table that tells which
 * flags may stand without a value or gather several. FlagSet then reads the arguments one at a
 * time against that table, and Decode passes the resulting map on. Encode goes the other way, from
 * a record's current values to a flat list.
 */
#include "engine/pkg/config/flag/flag.h"

#include <re2/re2.h>

#include <set>

#include "engine/pkg/config/parser/metadata.h"
#include "engine/pkg/config/parser/parser.h"
#include "engine/pkg/config/parser/value_ops.h"

namespace engine::config::flag {

using parser::Kind;
using parser::TypeInfo;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;

namespace {

using FlagTypes = std::map<std::string, Kind>;

std::string GetName(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += '.';
    first = false;
    out += p;
  }
  out = parser::ToLower(out);
  // An empty parent leaves a leading dot: {"", "api"} joins to ".api" and becomes "api".
  if (!out.empty() && out[0] == '.') out.erase(0, 1);
  return out;
}

// `path` holds the records being walked, so that a record containing itself ends the walk.
void AddFlagType(FlagTypes& table, const std::string& name, const TypeInfo& type, std::set<const TypeInfo*>& path) {
  switch (type.kind) {
    case Kind::kBool:
    case Kind::kSlice:
      table[name] = type.kind;
      return;
    case Kind::kMap:
      // A map key is unknown until the arguments are read, so "<name>" holds its place: a map of
      // records at entrypoints yields names such as "entrypoints.<name>.address".
      AddFlagType(table, GetName({name, "<name>"}), type.Elem(), path);
      return;
    case Kind::kPtr:
      // The struct case writes no entry under its own name, so this one survives the recursion and
      // lets "--api" stand bare. A pointer to a bool gets its kBool entry from the recursion
      // instead.
      if (type.Elem().kind == Kind::kStruct) table[name] = Kind::kPtr;
      AddFlagType(table, name, type.Elem(), path);
      return;
    case Kind::kStruct: {
      if (!path.insert(&type).second) return;
      for (const parser::FieldInfo& f : type.Record().fields) {
        if (f.Embedded()) {
          AddFlagType(table, GetName({name}), f.Type(), path);
        } else {
          AddFlagType(table, GetName({name, f.name}), f.Type(), path);
        }
      }
      // Removed on the way out, so two sibling fields of the same record type are both walked.
      path.erase(&type);
      return;
    }
    default:
      return;
  }
}

FlagTypes GetFlagTypes(parser::Element element) {
  FlagTypes table;
  // With an empty table every flag needs a value, after "=" or as the next argument.
  if (!element) return table;
  std::set<const TypeInfo*> path;
  AddFlagType(table, "", *element.type, path);
  return table;
}

class FlagSet {
 public:
  // `args` is held by reference and must outlive the set.
  FlagSet(FlagTypes types, const std::vector<std::string>& args) : flag_types_(std::move(types)), args_(args) {}

  // True when a flag was read; false when parsing is over.
  Result<bool> ParseOne() {
    if (next_ >= args_.size()) return false;
    const std::string& s = args_[next_];
    // A lone "-" counts as a positional argument and, like any other, stays unread.
    if (s.size() < 2 || s[0] != '-') return false;
    if (s == "--") {
      ++next_;
      return false;
    }
    std::string name = s.substr(s[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Failf("bad flag syntax: {}", s);
    ++next_;
    // The first "=" splits, so "--a=b=c" gives a the value "b=c".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      SetValue(name.substr(0, eq), name.substr(eq + 1));
      return true;
    }
    Kind kind = GetFlagType(name);
    // The following argument is not consumed here: after "--api.insecure false", the word "false"
    // is read next and ends parsing.
    if (kind == Kind::kBool || kind == Kind::kPtr) {
      SetValue(name, "true");
      return true;
    }
    if (next_ >= args_.size()) return Failf("flag needs an argument: -{}", name);
    SetValue(name, args_[next_++]);
    return true;
  }

  std::map<std::string, std::string>& Values() { return values_; }

 private:
  void SetValue(const std::string& name, const std::string& value) {
    std::string key = "drovane." + name;
    std::string lower = parser::ToLower(key);
    // The first spelling of a flag names its key from then on, so "--log.level" and "--LOG.LEVEL"
    // share one entry.
    if (auto it = keys_.find(lower); it != keys_.end()) {
      key = it->second;
    } else {
      keys_[lower] = key;
    }
    auto it = values_.find(key);
    if (it != values_.end() && GetFlagType(name) == Kind::kSlice) {
      it->second += "," + value;
    } else {
      values_[key] = value;
    }
  }

  Kind GetFlagType(const std::string& name) const {
    std::string lower = parser::ToLower(name);
    if (auto it = flag_types_.find(lower); it != flag_types_.end()) return it->second;
    // Placeholder patterns are tried in the table's sorted order and the first match decides.
    // "<name>" becomes "[^.]+", so a map key cannot contain a dot.
    for (const auto& [pattern, kind] : flag_types_) {
      if (pattern.find("<name>") == std::string::npos) continue;
      std::string expr;
      for (size_t i = 0; i < pattern.size();) {
        if (pattern.compare(i, 6, "<name>") == 0) {
          expr += "[^.]+";
          i += 6;
        } else if (pattern[i] == '.') {
          expr += "\\.";
          ++i;
        } else {
          expr += RE2::QuoteMeta(std::string(1, pattern[i]));
          ++i;
        }
      }
      if (RE2::PartialMatch(lower, RE2(expr))) return kind;
    }
    return Kind::kInvalid;
  }

  FlagTypes flag_types_;
  const std::vector<std::string>& args_;
  size_t next_ = 0;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::string> keys_;
};

}  // namespace

Result<std::map<std::string, std::string>> Parse(const std::vector<std::string>& args, parser::Element element) {
  FlagSet set(GetFlagTypes(element), args);
  while (true) {
    auto more = set.ParseOne();
    // Two levels to tell apart: no value at all is a syntax error, a value of false is the normal
    // end.
    if (!more) return Failure(more.error());
    if (!*more) break;
  }
  return std::move(set.Values());
}

Status Decode(const std::vector<std::string>& args, parser::Element element) {
  auto values = Parse(args, element);
  if (!values) return Failure(values.error());
  return parser::Decode(*values, element, "drovane");
}

Result<std::vector<parser::Flat>> Encode(parser::Element element) {
  if (!element) return std::vector<parser::Flat>{};
  // SkipEmpty is off so that settings without a value are listed too. The tree, metadata and
  // flattening steps all get the same KeyName.
  auto node = parser::EncodeToNode(element, "drovane", {.SkipEmpty = false, .KeyName = "label", .ListAsRecord = true});
  if (!node) return Failure(node.error());
  if (auto st = parser::Metadata{.KeyName = "label", .ListAsRecord = true}.Add(element, &*node); !st) {
    return Failure(st.error());
  }
  return parser::EncodeToFlat(element, &*node,
                              {.LetterCase = "", .Delimiter = ".", .OmitRoot = true, .KeyName = "label"});
}

}  // namespace engine::config::flag
