// Header: the ordered, case-insensitive header fields of a request or response. Keys are kept
// in canonical form ("content-type" is stored and sent as "Content-Type"); the order of fields
// is the order in which they were added, and that is the order on the wire.
//
//   Header h;
//   h.Add("x-forwarded-for", "10.0.0.1");
//   h.Set("Content-Type", "text/plain");
//   std::string_view ct = h.Get("content-type");   // "text/plain"
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// The canonical form of a header key: the first letter and every letter after a hyphen in
// upper case, the rest in lower case. A key holding a space or a character that is not a
// token character is returned unchanged (as on the wire).
std::string CanonicalHeaderKey(std::string_view key);

// ASCII case-insensitive equality, as header keys and many header values compare. Inline:
// header lookups call it for every field they pass.
inline bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

// True when the comma-separated list `value` holds `token` (compared without regard to case),
// as in the "Connection: keep-alive, Upgrade" check.
bool HeaderValuesContainToken(std::string_view value, std::string_view token) noexcept;

struct HeaderField {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

class Header {
 public:
  using const_iterator = std::vector<HeaderField>::const_iterator;

  Header() = default;
  // A copy keeps room for a few more fields: copies are made to be changed (a proxy's
  // outgoing request adds its forwarding headers).
  Header(const Header& other);
  Header& operator=(const Header& other) = default;
  Header(Header&&) noexcept = default;
  Header& operator=(Header&&) noexcept = default;

  // First value of `key`, empty when absent.
  std::string_view Get(std::string_view key) const noexcept;
  // First value of `key`, or none when there is no such field.
  std::optional<std::string_view> Lookup(std::string_view key) const noexcept;
  // All values of `key` in order.
  std::vector<std::string_view> Values(std::string_view key) const;
  bool Has(std::string_view key) const noexcept;

  // Appends a field (key canonicalised).
  void Add(std::string_view key, std::string_view value);
  // Replaces every field of `key` by one with `value`, at the position of the first one.
  void Set(std::string_view key, std::string_view value);
  // Like Set and Add but keeps the key's letters exactly as given (for servers that insist on
  // a spelling, such as "Sec-WebSocket-Key").
  void SetRaw(std::string_view key, std::string_view value);
  void AddRaw(std::string_view key, std::string_view value);
  // Removes every field of `key`.
  void Del(std::string_view key);
  // Removes, in one pass, every field whose name satisfies `drop(std::string_view name)`.
  template <typename Pred>
  void DelIf(Pred drop) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const HeaderField& f) { return drop(std::string_view(f.name)); }),
                  fields_.end());
  }
  void Clear() noexcept { fields_.clear(); }

  std::size_t Len() const noexcept { return fields_.size(); }
  bool Empty() const noexcept { return fields_.empty(); }
  const_iterator begin() const noexcept { return fields_.begin(); }
  const_iterator end() const noexcept { return fields_.end(); }
  const std::vector<HeaderField>& Fields() const noexcept { return fields_; }
  void Reserve(std::size_t n) { fields_.reserve(n); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  void Append(std::string_view key, std::string_view value, bool canonical);
  void SetField(std::string_view key, std::string_view value, bool canonical);

  std::vector<HeaderField> fields_;
};

}  // namespace platform::http
