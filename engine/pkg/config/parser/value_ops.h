// Operations of the decoding path on described values that the field metadata leaves to its
// users: finding a field through embedded records, making a new value with its defaults, and
// the tests and names the node tree needs.
#pragma once

#include <string>
#include <string_view>

#include "engine/pkg/config/parser/field.h"

namespace engine::config::parser {

// A described value that is only read.
struct ConstRef {
  const TypeInfo* type = nullptr;
  const void* object = nullptr;
  explicit operator bool() const { return type != nullptr && object != nullptr; }
};

// True for a record, or an optional value holding a record.
bool IsStruct(const TypeInfo& type);
bool IsPtrToStruct(const TypeInfo& type);
bool IsRecordLike(const TypeInfo& type);

bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// The place of the field with that declared name in `record` (of record type `type`), searched
// in declaration order and through embedded records; an absent embedded optional record is
// created with its defaults on the way. Null when there is none.
struct FieldPlace {
  const FieldInfo* field = nullptr;
  void* place = nullptr;
};
FieldPlace FindFieldByName(const TypeInfo& type, void* record, std::string_view field_name);
ConstRef FindConstFieldByName(const TypeInfo& type, const void* record, std::string_view field_name);

// Makes `place` hold a new value as the filler creates one: an optional value gets a present
// zero value, and a record (held or not) gets its defaults.
void InitNewValue(const TypeInfo& type, void* place);

// Sets an existing value back to the zero value of its type, so that a map entry given again
// starts afresh. Lists and maps become present and empty: the field metadata offers no way to
// make them absent again.
void ResetValue(const TypeInfo& type, void* place);

// Whether a map holds an entry under exactly this key.
bool MapContains(const TypeInfo& type, const void* map, std::string_view key);
ConstRef MapLookup(const TypeInfo& type, const void* map, std::string_view key);

// The engine's Duration (a bare integer counts seconds) and the plain duration (nanoseconds).
bool IsDuration(const TypeInfo& type);
bool IsPlainDuration(const TypeInfo& type);

// The text form of a plain duration count ("1m30s", "0s", "500ms").
std::string FormatDuration(int64_t nanoseconds);

// The field's type checks shared by the metadata pass and the node encoder.
platform::core::Status IsSupportedType(const TypeInfo& type);

}  // namespace engine::config::parser

namespace engine::config::parser {
// Reads a duration text ("300ms", "1.5h", "2h45m", "0"); the messages name the text:
// time: invalid duration "x", time: missing unit in duration "1.5", time: unknown unit "d" in
// duration "1d".
platform::core::Result<int64_t> ParseDurationText(std::string_view text);
}  // namespace engine::config::parser
