#include "platform/core/context_asio.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <memory>

namespace platform::core {

asio::awaitable<bool> AsyncSleep(Context ctx, std::chrono::steady_clock::duration d) {
  if (ctx.Done()) co_return false;
  auto executor = co_await asio::this_coro::executor;
  // Shared: the cancel callback may run on any thread and hops onto the timer's executor, so the
  // posted cancel can outlive this frame.
  auto timer = std::make_shared<asio::steady_timer>(executor);
  timer->expires_after(d);
  auto reg = ctx.OnCancel([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  reg.Reset();
  co_return !ctx.Done();
}

asio::awaitable<void> AsyncWaitDone(Context ctx) {
  while (!ctx.Done()) {
    co_await AsyncSleep(ctx, std::chrono::hours(24));
  }
}

}  // namespace platform::core
