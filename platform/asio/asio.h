// The one way our code includes Boost.Asio: compiled once in this package (separate
// compilation), with coroutine support. Include this instead of <boost/asio.hpp> where a
// header needs the full Asio; prefer <boost/asio/fwd-style> headers in public headers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
