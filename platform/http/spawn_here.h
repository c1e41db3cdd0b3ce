// SpawnHere: starts a detached coroutine at once, on the calling thread, when that thread is
// running the executor's loop (a completion handler of the loop, as a woken connection's is);
// elsewhere it is co_spawn. co_spawn begins with a dispatch to the executor, which costs a
// coroutine frame of use_awaitable's and a type-erased dispatch, and ends with another
// dispatch to its completion handler; a connection woken for every request, and every HTTP/2
// stream, paid those each time. As with asio::detached, an exception that leaves the coroutine
// ends it quietly (the coroutines given here catch and log their own).
//
// Asio implementation headers (its coroutine thread): for the servers' units only.
//
//   SpawnHere(ex_, Serve(shared_from_this()));
//   LaunchHere(ex_, Resume(shared_from_this()));   // Resume returning EntryPoint
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/asio/asio.h"

namespace platform::http::internal {

namespace spawn_here {

// The bottom frame of the coroutine's thread: co_spawn's entry point without its dispatches.
inline asio::awaitable<asio::detail::awaitable_thread_entry_point> Entry(asio::awaitable<void> a) {
  try {
    co_await std::move(a);
  } catch (...) {
  }
}

}  // namespace spawn_here

inline void SpawnHere(const asio::any_io_executor& ex, asio::awaitable<void> a) {
  const auto* loop = ex.target<asio::io_context::executor_type>();
  if (!loop || !loop->running_in_this_thread()) {
    asio::co_spawn(ex, std::move(a), asio::detached);
    return;
  }
  // Runs the coroutine until it first waits; its pending operation then owns the thread.
  asio::detail::awaitable_thread<asio::any_io_executor>(spawn_here::Entry(std::move(a)), ex, asio::cancellation_slot(),
                                                        asio::cancellation_state())
      .launch();
}

// A coroutine that is the bottom frame of its own coroutine thread, for LaunchHere: declared
// to return EntryPoint, it is started without the entry frame that SpawnHere puts under an
// awaitable<void> (an allocation and a resumption fewer each time). What it raises would leave
// the loop's run, so it catches everything itself. Its body is written as any coroutine's.
using EntryPointTag = asio::detail::awaitable_thread_entry_point;
using EntryPoint = asio::awaitable<EntryPointTag>;

// Starts `a` as SpawnHere starts a coroutine: at once on the calling thread when that runs the
// executor's loop, else from a handler posted to the executor.
inline void LaunchHere(const asio::any_io_executor& ex, EntryPoint a) {
  const auto* loop = ex.target<asio::io_context::executor_type>();
  if (!loop || !loop->running_in_this_thread()) {
    asio::post(ex, [ex, a = std::move(a)]() mutable {
      asio::detail::awaitable_thread<asio::any_io_executor>(std::move(a), ex, asio::cancellation_slot(),
                                                            asio::cancellation_state())
          .launch();
    });
    return;
  }
  asio::detail::awaitable_thread<asio::any_io_executor>(std::move(a), ex, asio::cancellation_slot(),
                                                        asio::cancellation_state())
      .launch();
}

}  // namespace platform::http::internal
