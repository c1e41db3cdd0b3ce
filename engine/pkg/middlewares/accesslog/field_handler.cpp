/*
 * Writes one fixed name and value into the request's access-log record, then hands control to the
 * next handler or to an apply step that must call it. ServeHTTP and Dispatch both look the record
 * up in the request context and step aside when there is none; otherwise ServeHTTP goes through
 * Record. AddServiceFields has the shape of an apply step that records before the next handler
 * runs, AddOriginFields that of one that records after it returns.
 */
#include "engine/pkg/middlewares/accesslog/field_handler.h"

#include "engine/pkg/middlewares/accesslog/capture.h"

namespace engine::middlewares::accesslog {

namespace http = platform::http;

FieldHandler::FieldHandler(http::HandlerPtr next, std::string name, std::string value, FieldApply applyFn)
    : next_(std::move(next)), name_(std::move(name)), value_(std::move(value)), applyFn_(std::move(applyFn)) {}

// Without an access log there is nothing to record: the next handler is called directly,
// without a coroutine frame of this one.
http::asio::awaitable<void> FieldHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  LogData* data = GetLogData(r);
  if (data == nullptr) return next_->ServeHTTP(w, r);
  return Record(w, r, *data);
}

http::Handler* FieldHandler::Dispatch(http::ResponseWriter& /*w*/, http::Request& r, http::DispatchScope& /*scope*/) {
  // The same test as in ServeHTTP, so both entry points agree on whether this handler takes part.
  return GetLogData(r) == nullptr ? next_.get() : this;
}

http::asio::awaitable<void> FieldHandler::Record(http::ResponseWriter& w, http::Request& r, LogData& logData) {
  LogData* data = &logData;
  // Set before the call, so the field is in the record even if a later handler throws. A value
  // already stored under the name is replaced.
  data->Core.insert_or_assign(name_, value_);
  if (applyFn_) {
    co_await applyFn_(w, r, *next_, *data);
  } else {
    co_await next_->ServeHTTP(w, r);
  }
}

std::shared_ptr<FieldHandler> NewFieldHandler(http::HandlerPtr next, std::string name, std::string value,
                                              FieldApply applyFn) {
  return std::make_shared<FieldHandler>(std::move(next), std::move(name), std::move(value), std::move(applyFn));
}

http::asio::awaitable<void> AddServiceFields(http::ResponseWriter& w, http::Request& r, http::Handler& next,
                                             LogData& data) {
  // The server the balancer chose, when one did.
  const http::URL& server = r.upstream != nullptr ? *r.upstream : r.url;
  // The server is read before the next handler runs, so r.upstream has to be set by then; a later
  // change to it is not recorded.
  data.Core.insert_or_assign(std::string(ServiceURL), server);
  data.Core.insert_or_assign(std::string(ServiceAddr), server.host);
  co_await next.ServeHTTP(w, r);
}

http::asio::awaitable<void> AddOriginFields(http::ResponseWriter& w, http::Request& r, http::Handler& next,
                                            LogData& data) {
  auto crw = newCaptureResponseWriter(w);
  // A monotonic clock, so setting the system time during the call cannot distort the duration.
  auto start = std::chrono::steady_clock::now();
  // If the next handler throws, the lines below do not run and the record gets no origin fields.
  co_await next.ServeHTTP(*crw, r);
  auto end = std::chrono::steady_clock::now();
  data.Core.insert_or_assign(std::string(OriginDuration),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(end - start));
  data.Core.insert_or_assign(std::string(OriginStatus), crw->Status());
  data.Core.insert_or_assign(std::string(OriginContentSize), crw->Size());
  data.OriginResponse = crw->Header();
}

}  // namespace engine::middlewares::accesslog
