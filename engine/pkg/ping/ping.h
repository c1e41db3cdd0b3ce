// Handler: the static configuration's "ping" section and the handler that answers health
// probes of the proxy itself ("ping@internal": 200 "OK" for every request).
//
//   ping::Handler h;
//   h.SetDefaults();                         // EntryPoint "drovane"
//   co_await h.ServeHTTP(w, r);              // 200 OK
#pragma once

#include <string>

#include "engine/pkg/config/parser/field.h"
#include "platform/asio/asio.h"
#include "platform/http/handler.h"

namespace engine::ping {

struct Handler final : platform::http::Handler {
  std::string EntryPoint{};
  bool ManualRouting = false;

  void SetDefaults();
  asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override;

  bool operator==(const Handler& o) const { return EntryPoint == o.EntryPoint && ManualRouting == o.ManualRouting; }
};

const config::parser::TypeInfo& DescribeType(const Handler*);

}  // namespace engine::ping
