#include "engine/pkg/types/domains.h"

#include <algorithm>
#include <cctype>

#include "engine/pkg/config/parser/field_impl.h"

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
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!domain.empty() && is_space(domain.front())) domain.remove_prefix(1);
  while (!domain.empty() && is_space(domain.back())) domain.remove_suffix(1);
  std::string out(domain);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace engine::types
