#include "platform/http/header.h"

#include <algorithm>

namespace platform::http {
namespace {

constexpr char Lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
constexpr char Upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

constexpr bool IsTokenChar(unsigned char c) noexcept {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsCanonical(std::string_view key) noexcept {
  bool upper = true;
  for (char c : key) {
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool HeaderValuesContainToken(std::string_view value, std::string_view token) noexcept {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  if (IsCanonical(key)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

std::string_view Header::Get(std::string_view key) const noexcept {
  auto v = Lookup(key);
  return v ? *v : std::string_view();
}

std::optional<std::string_view> Header::Lookup(std::string_view key) const noexcept {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, key)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Header::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, key)) out.emplace_back(f.value);
  }
  return out;
}

bool Header::Has(std::string_view key) const noexcept { return Lookup(key).has_value(); }

void Header::Add(std::string_view key, std::string_view value) {
  fields_.push_back({CanonicalHeaderKey(key), std::string(value)});
}

void Header::AddRaw(std::string_view key, std::string_view value) {
  fields_.push_back({std::string(key), std::string(value)});
}

void Header::Set(std::string_view key, std::string_view value) {
  SetRaw(CanonicalHeaderKey(key), value);
}

void Header::SetRaw(std::string_view key, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const HeaderField& f) { return EqualFold(f.name, key); });
  if (first == fields_.end()) {
    fields_.push_back({std::string(key), std::string(value)});
    return;
  }
  first->name.assign(key);
  first->value.assign(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const HeaderField& f) { return EqualFold(f.name, key); }),
                fields_.end());
}

void Header::Del(std::string_view key) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const HeaderField& f) { return EqualFold(f.name, key); }),
                fields_.end());
}

}  // namespace platform::http
