/*
 * Turns a request's query into a checked half-open range of list indexes, and offers the header
 * and text match that list handlers use with it. Paginate reads both numbers through intParam and
 * stops at the first one that is malformed or below 1.
 */
#include "pkg/drovane/api/criterion/criterion.h"

#include <charconv>
#include <limits>

#include "platform/core/strings.h"
#include "platform/http/url.h"

namespace ombrix::drovane::api::criterion {

using platform::core::Failf;
using platform::core::Result;

Result<std::int64_t> intParam(const platform::http::Request& r, std::string_view key, std::int64_t def) {
  for (auto& [k, v] : platform::http::ParseQuery(r.url.raw_query)) {
    if (k != key) continue;
    if (v.empty()) return def;
    std::string_view digits = v;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Parsing into 32 bits bounds both factors, so the products in Paginate cannot overflow 64
    // bits.
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) {
      return Failf("invalid {} {:?}: out of the 32-bit range", key, v);
    }
    // With the plus removed, from_chars would accept the rest of "+-5", so that form is refused
    // here. Trailing characters, as in "5x", fail as well.
    if (ec != std::errc() || end != digits.data() + digits.size() || (v.starts_with('+') && digits.starts_with('-'))) {
      return Failf("invalid {} {:?}: not an integer", key, v);
    }
    return value;
  }
  return def;
}

Result<Page> Paginate(const platform::http::Request& r, std::int64_t total) {
  auto per_page = intParam(r, "per_page", 100);
  if (!per_page) return platform::core::Failure(per_page.error());
  if (*per_page < 1) return Failf("negative or zero per page");
  auto page = intParam(r, "page", 1);
  if (!page) return platform::core::Failure(page.error());
  if (*page < 1) return Failf("negative page");
  Page p;
  p.start = *per_page * (*page - 1);
  // Start 0 is exempt, so an empty list still has a first page, with start and end both 0.
  if (p.start != 0 && p.start >= total) return Failf("page {}, does not exists", *page);
  p.end = std::min(p.start + *per_page, total);
  // With 250 items and 100 per page, page 2 covers 100 to 200 and next is 3; page 3 covers 200 to
  // 250 and next is 1.
  p.next = *per_page * *page < total ? *page + 1 : 1;
  return p;
}

void SetPaginationHeaders(platform::http::ResponseWriter& w, std::int64_t, std::int64_t, std::int64_t next) {
  w.Header().Set("X-Next-Page", std::to_string(next));
}

Search::Search(std::string_view f) : filter(platform::core::ToLower(f)) {}

bool Search::Contains(std::string_view text) const {
  return filter.empty() || platform::core::ToLower(text).find(filter) != std::string::npos;
}

}  // namespace ombrix::drovane::api::criterion
