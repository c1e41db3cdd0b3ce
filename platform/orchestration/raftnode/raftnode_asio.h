// Proposals and barriers as Asio operations, for callers on event loops: the answer is posted
// back to the caller's executor.
//
//   Status st = co_await AsyncPropose(node, command, asio::use_awaitable);
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>

#include "platform/orchestration/raftnode/raftnode.h"

namespace platform::orchestration::raftnode {

namespace internal {
// Moves an Asio handler (move-only) behind a copyable callback and runs it on its executor.
template <typename Handler>
std::function<void(Status)> PostBack(Handler handler) {
  auto h = std::make_shared<Handler>(std::move(handler));
  return [h](Status st) {
    auto ex = boost::asio::get_associated_executor(*h);
    boost::asio::post(ex, [h, st = std::move(st)]() mutable { (*h)(std::move(st)); });
  };
}
}  // namespace internal

template <typename Token>
auto AsyncPropose(RaftNode& node, std::string command, Token&& token) {
  return boost::asio::async_initiate<Token, void(Status)>(
      [&node](auto handler, std::string cmd) {
        node.ProposeAsync(std::move(cmd), internal::PostBack(std::move(handler)));
      },
      token, std::move(command));
}

template <typename Token>
auto AsyncBarrier(RaftNode& node, Token&& token) {
  return boost::asio::async_initiate<Token, void(Status)>(
      [&node](auto handler) { node.BarrierAsync(internal::PostBack(std::move(handler))); }, token);
}

}  // namespace platform::orchestration::raftnode
