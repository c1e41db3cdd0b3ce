// Paging and search of the cluster API's lists: "page" and "per_page" (defaults 1 and 100),
// the "X-Next-Page" header (1 on the last page), and a lower-cased substring search.
//
//   auto page = criterion::Paginate(r, items.size());      // start, end, next page
//   criterion::SetPaginationHeaders(w, page->start, page->end, page->next);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace ombrix::drovane::api::criterion {

struct Page {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t next = 1;
};

// The query's first value of `key` as a 32-bit signed integer, `def` when absent or empty.
platform::core::Result<std::int64_t> intParam(const platform::http::Request& r, std::string_view key, std::int64_t def);

platform::core::Result<Page> Paginate(const platform::http::Request& r, std::int64_t total);

void SetPaginationHeaders(platform::http::ResponseWriter& w, std::int64_t start, std::int64_t end, std::int64_t next);

class Search {
 public:
  // `filter` is lower-cased here.
  explicit Search(std::string_view filter);
  // An empty filter matches everything; otherwise the lower-cased text must contain it.
  bool Contains(std::string_view text) const;

 private:
  std::string filter;
};

}  // namespace ombrix::drovane::api::criterion
