// NewHandler: the handler of "ping@internal", which answers every request with 200 "OK".
//
//   auto h = ping::NewHandler();            // when the static configuration has Ping
//   co_await h->ServeHTTP(w, r);             // 200 OK
#pragma once

#include "platform/http/handler.h"

namespace engine::ping {

platform::http::HandlerPtr NewHandler();

}  // namespace engine::ping
