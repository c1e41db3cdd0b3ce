/*
 * Flattens a certificate's names to and from one ordered list, registers both fields for
 * configuration, and tests a server name against a certificate name by building wildcard
 * candidates from the server name. Matching does not canonicalise its arguments, so a comparison
 * that ignores case needs CanonicalDomain applied first.
 */
#include "engine/pkg/types/domains.h"

#include <algorithm>

#include "engine/pkg/config/parser/field_impl.h"
#include "platform/core/strings.h"

namespace engine::types {

std::vector<std::string> Domain::ToStrArray() const {
  std::vector<std::string> out;
  if (!Main.empty()) out.push_back(Main);
  out.insert(out.end(), SANs.begin(), SANs.end());
  return out;
}

void Domain::Set(const std::vector<std::string>& names) {
  if (names.empty()) return;
  Main = names.front();
  // The early return makes begin() + 1 valid; a single name gives an empty range, which clears the
  // old SANs.
  SANs = List<std::string>(std::vector<std::string>(names.begin() + 1, names.end()));
}

OMBRIX_DESCRIBE(Domain, "types.Domain",
                .Field<&Domain::Main>("Main", {.key = "main", .description = "Default subject name."})
                    .Field<&Domain::SANs>("SANs", {.key = "sans", .description = "Subject alternative names."}))

bool MatchDomain(std::string_view domain, std::string_view cert_domain) {
  if (domain == cert_domain) return true;
  while (!cert_domain.empty() && cert_domain.back() == '.') cert_domain.remove_suffix(1);
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = domain.find('.', start);
    labels.emplace_back(domain.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Stars accumulate from the left because each pass overwrites one more label: "a.example.com"
  // yields "*.example.com", "*.*.com", then "*.*.*".
  for (auto& label : labels) {
    label = "*";
    std::string candidate;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i) candidate += '.';
      candidate += labels[i];
    }
    if (candidate == cert_domain) return true;
  }
  return false;
}

std::string CanonicalDomain(std::string_view domain) {
  // The C locale's white space and case, as the request's host is decorated with on every
  // request: no call into the locale's tables a byte.
  return platform::core::ToLower(platform::core::TrimSpace(domain));
}

}  // namespace engine::types
