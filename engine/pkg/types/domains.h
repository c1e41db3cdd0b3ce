// Domain: the names of one certificate, and the wildcard matching of server names against
// certificate names.
//
//   types::MatchDomain("a.example.com", "*.example.com");   // true
//   types::CanonicalDomain(" Example.COM ");                 // "example.com"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/types/nullable.h"

namespace engine::types {

struct Domain {
  std::string Main{};
  List<std::string> SANs{};

  // Main (when not empty) followed by every SAN.
  std::vector<std::string> ToStrArray() const;
  // An empty list leaves the record unchanged; otherwise Main is the first name, SANs the rest.
  void Set(const std::vector<std::string>& names);

  Domain DeepCopy() const { return *this; }
  void DeepCopyInto(Domain& out) const { out = *this; }
  bool operator==(const Domain&) const = default;
};

const config::parser::TypeInfo& DescribeType(const Domain*);

// True when `domain` equals `cert_domain`, or matches it with stars replacing its leading labels
// (one star per label). Comparison is exact; canonicalise first where needed.
bool MatchDomain(std::string_view domain, std::string_view cert_domain);

// Surrounding white space removed, then lower-cased.
std::string CanonicalDomain(std::string_view domain);

}  // namespace engine::types
