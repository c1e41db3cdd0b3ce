// Field handlers: set one named field of the request's access-log record, then call the next
// handler, or an apply step that calls it and records more.
//
//   auto h = NewFieldHandler(next, accesslog::ServiceName, "whoami@file", AddServiceFields);
//
// A request without a record passes straight to the next handler.
#pragma once

#include <functional>
#include <string>

#include "engine/pkg/middlewares/accesslog/logdata.h"
#include "platform/http/handler.h"

namespace engine::middlewares::accesslog {

// Runs instead of the next handler and is responsible for calling it.
using FieldApply = std::function<platform::http::asio::awaitable<void>(
    platform::http::ResponseWriter&, platform::http::Request&, platform::http::Handler& next, LogData&)>;

class FieldHandler final : public platform::http::Handler {
 public:
  FieldHandler(platform::http::HandlerPtr next, std::string name, std::string value, FieldApply applyFn);
  platform::http::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w,
                                                  platform::http::Request& r) override;
  // Without an access log entry to fill, the next handler.
  platform::http::Handler* Dispatch(platform::http::ResponseWriter& w, platform::http::Request& r,
                                    platform::http::DispatchScope& scope) override;

 private:
  platform::http::asio::awaitable<void> Record(platform::http::ResponseWriter& w, platform::http::Request& r,
                                               LogData& data);

  platform::http::HandlerPtr next_;
  std::string name_;
  std::string value_;
  FieldApply applyFn_;
};

std::shared_ptr<FieldHandler> NewFieldHandler(platform::http::HandlerPtr next, std::string name, std::string value,
                                              FieldApply applyFn = nullptr);

// Sets "ServiceURL" to the server the balancer chose (the request's upstream; without one the
// request's URL) and "ServiceAddr" to its host, then calls the next handler.
platform::http::asio::awaitable<void> AddServiceFields(platform::http::ResponseWriter& w, platform::http::Request& r,
                                                       platform::http::Handler& next, LogData& data);

// Calls the next handler through a capture writer, then sets "OriginDuration",
// "OriginStatus", "OriginContentSize" and a copy of the response headers as OriginResponse.
platform::http::asio::awaitable<void> AddOriginFields(platform::http::ResponseWriter& w, platform::http::Request& r,
                                                      platform::http::Handler& next, LogData& data);

}  // namespace engine::middlewares::accesslog
