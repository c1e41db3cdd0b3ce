#include "engine/pkg/middlewares/recovery/recovery.h"

#include <boost/stacktrace.hpp>
#include <sstream>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/safe/routine.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/http/status.h"

namespace engine::middlewares::recovery {
namespace http = platform::http;
namespace {

constexpr std::string_view kTypeName = "Recovery";

// The detailed text of a raised value.
std::string RaisedText(const std::exception_ptr& raised) { return safe::ExceptionText(raised); }

class recoveryHandler final : public http::Handler, public http::RequestGuard {
 public:
  recoveryHandler(http::HandlerPtr next, std::string name) : next_(std::move(next)), name_(std::move(name)) {}

  // Without a frame where the caller's scope takes the guard (the servers' scopes do): the
  // server hands over what the call raised, with the request as it came here (Recover).
  http::Handler* Dispatch(http::ResponseWriter& /*w*/, http::Request& /*r*/, http::DispatchScope& scope) override {
    if (!scope.Guard(*this)) return this;
    return next_.get();
  }

  asio::awaitable<void> Recover(http::ResponseWriter& w, http::Request& r, std::exception_ptr raised) override {
    co_await recoverFunc(middlewares::GetLoggerCtx(r.Ctx(), name_, kTypeName), w, r, raised);
  }

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::exception_ptr raised;
    try {
      // The rule router, the balancer and the layers between them hand the request on from
      // this frame; what they changed on it goes back before anything is caught.
      http::DispatchScope scope(w, r);
      if (http::Handler* serving = http::Resolve(*next_, scope)) co_await serving->ServeHTTP(scope.Writer(), r);
    } catch (...) {
      raised = std::current_exception();
    }
    // A coroutine cannot suspend inside a catch block, so the answer is written here.
    // The logger is made only for a panic: building it costs more than most requests.
    if (raised) co_await recoverFunc(middlewares::GetLoggerCtx(r.Ctx(), name_, kTypeName), w, r, raised);
  }

 private:
  asio::awaitable<void> recoverFunc(const platform::core::Context& log_ctx, http::ResponseWriter& w, http::Request& r,
                                    const std::exception_ptr& raised) {
    auto logger = log::FromContext(log_ctx);
    std::string url = r.url.String();
    if (!shouldLogPanic(raised)) {
      logger.Debugf("Request has been aborted [{} - {}]: {}", r.remote_addr, url, RaisedText(raised));
      co_return;
    }
    logger.Errorf("Recovered from panic in HTTP handler [{} - {}]: {}", r.remote_addr, url, RaisedText(raised));
    std::ostringstream stack;
    stack << boost::stacktrace::stacktrace();
    logger.Errorf("Stack: {}", TruncateStack(stack.str()));
    co_await http::Error(w, http::StatusText(http::kStatusInternalServerError), http::kStatusInternalServerError);
  }

  const http::HandlerPtr next_;
  const std::string name_;
};

}  // namespace

bool shouldLogPanic(const std::exception_ptr& raised) {
  try {
    std::rethrow_exception(raised);
  } catch (const AbortHandler&) {
    return false;
  } catch (...) {
    return true;
  }
}

std::string TruncateStack(std::string stack) {
  if (stack.size() > kStackLimit) stack.resize(kStackLimit);
  return stack;
}

http::HandlerPtr New(const platform::core::Context& ctx, http::HandlerPtr next, std::string name) {
  middlewares::LogCreation(ctx, name, kTypeName);
  return std::make_shared<recoveryHandler>(std::move(next), std::move(name));
}

}  // namespace engine::middlewares::recovery
