/*
 * Encodes a value to one string with a line end, sends it in a single write and turns a write
 * error into a failed Status for the caller to handle.
 */
#include "pkg/drovane/api/render/render.h"

#include "engine/pkg/api/json_writer.h"

namespace ombrix::drovane::api::render {

asio::awaitable<platform::core::Status> JSON(platform::http::ResponseWriter& w, const boost::json::value& value) {
  w.Header().Set("Content-Type", "application/json");
  std::string body = ::engine::api::EncodeJSON(value);
  body += '\n';
  auto written = co_await w.Write(body);
  if (written.ec) co_return platform::core::Failf("unable to write the answer: {}", written.ec.message());
  co_return platform::core::Status();
}

}  // namespace ombrix::drovane::api::render
