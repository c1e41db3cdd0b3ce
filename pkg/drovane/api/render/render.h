// JSON: the cluster API's response writer. Sets "Content-Type: application/json", encodes the
// whole value first (<, > and & escaped) and only then writes it with a line end, so a failure
// never leaves partial JSON behind; the caller answers a failure with 500.
//
//   if (auto st = co_await render::JSON(w, doc); !st) co_await http::Error(w, st.error().What(), 500);
#pragma once

#include "platform/asio/asio.h"
#include "platform/core/result.h"
#include "platform/http/response_writer.h"
#include "platform/json/json.h"

namespace ombrix::drovane::api::render {

asio::awaitable<platform::core::Status> JSON(platform::http::ResponseWriter& w, const boost::json::value& value);

}  // namespace ombrix::drovane::api::render
