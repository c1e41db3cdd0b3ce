#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tuple>

#include "engine/pkg/log/log.h"
#include "engine/pkg/tcp/client_hello.h"
#include "platform/http/read_some_emptying.h"
#include "platform/http/tcp_conn.h"

namespace engine::tcp {

namespace {

std::string ErrorText(const platform::http::ErrorCode& ec) {
  if (ec == boost::asio::error::eof) return "EOF";
  return ec.message();
}

}  // namespace

std::span<char> PeekBuffer::Space() {
  have_ = data_.size();
  data_.resize(kPeekBufferSize);
  return std::span<char>(data_.data() + have_, kPeekBufferSize - have_);
}

void PeekBuffer::Filled(std::size_t n) { data_.resize(have_ + n); }

boost::asio::awaitable<std::optional<ClientHelloInfo>> PeekClientHello(platform::http::Conn& conn, PeekBuffer& buf) {
  std::optional<std::string> read_error;
  bool timeout = false;
  while (true) {
    PeekStep step = NextPeekStep(buf.Bytes(), read_error, timeout);
    if (step.kind == PeekStep::kNeedMore) {
      while (buf.Bytes().size() < step.want && !buf.Full() && !read_error) {
        // A plain socket underneath (no deadline to bound the read) is read in this frame,
        // without one of the stream's per read.
        const std::span<char> space = buf.Space();
        platform::http::IoResult r;
        if (auto* socket = platform::http::LoopSocketOf(conn)) {
          std::tie(r.ec, r.n) = co_await platform::http::AsyncReadSomeEmptying(
              *socket, boost::asio::buffer(space.data(), space.size()),
              boost::asio::bind_executor(socket->get_executor(), boost::asio::as_tuple(boost::asio::deferred)));
        } else {
          r = co_await conn.ReadSome(space);
        }
        buf.Filled(r.n);
        if (const auto& ec = r.ec) {
          read_error = ErrorText(ec);
          timeout = ec == boost::asio::error::timed_out || ec == boost::asio::error::operation_aborted;
        }
      }
      continue;
    }
    if (!step.log.empty()) {
      if (step.log_error) {
        log::Error(step.log);
      } else {
        log::Debug(step.log);
      }
    }
    if (step.kind == PeekStep::kFailed) co_return std::nullopt;
    co_return step.info;
  }
}

}  // namespace engine::tcp
