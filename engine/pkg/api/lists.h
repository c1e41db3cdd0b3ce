// The documents and the list routes of the engine API, apart from the router so that tests
// can reach the paging and filtering rules directly.
//
//   auto page = pagination(request, items.size());   // start, end, next page, or the 400 text
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/pkg/api/api.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace engine::api {

// The raw data: every runtime map under its key (empty maps left out), HTTP services with
// their server statuses, middleware secrets masked.
boost::json::value RawData(const config::runtime::Configuration& rt);
// Counts per protocol, the features and the providers of the static configuration.
boost::json::value Overview(const config::static_::Configuration& sc, const config::runtime::Configuration& rt);

// Adds the list and by-name routes of entry points, routers, services and middlewares.
void AppendLists(lib::mux::Router& router, std::shared_ptr<const Handler> handler);

struct searchCriterion {
  std::string Search;
  std::string Status;
};

// None when the query has neither a "search" nor a "status" value.
std::optional<searchCriterion> newSearchCriterion(const platform::http::Request& r);
// True when any of `fields`, lower-cased, contains the lower-cased search text.
bool searchIn(const searchCriterion& c, std::initializer_list<std::string_view> fields);

struct pageInfo {
  std::size_t startIndex = 0;
  std::size_t endIndex = 0;
  std::int64_t nextPage = 1;
};

// The query's positive integer `name`, or `def` when absent or empty; fails with
// "invalid request: <name>: <value read>".
platform::core::Result<std::int64_t> getIntParam(const platform::http::Request& r, std::string_view name,
                                                 std::int64_t def);
// The page of "page" and "per_page" (defaults 1 and 100) over `count` items.
platform::core::Result<pageInfo> pagination(const platform::http::Request& r, std::size_t count);

// The provider part of a qualified name: everything after its first "@" ("" without one).
std::string providerOf(std::string_view name);

}  // namespace engine::api
