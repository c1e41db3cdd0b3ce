#include <boost/asio/error.hpp>

#include "engine/pkg/log/log.h"
#include "engine/pkg/tcp/client_hello.h"

namespace engine::tcp {

namespace {

std::string ErrorText(const platform::http::ErrorCode& ec) {
  if (ec == boost::asio::error::eof) return "EOF";
  return ec.message();
}

}  // namespace

boost::asio::awaitable<platform::http::ErrorCode> PeekBuffer::Fill(platform::http::Conn& conn) {
  std::size_t have = data_.size();
  data_.resize(kPeekBufferSize);
  auto r = co_await conn.ReadSome(std::span<char>(data_.data() + have, kPeekBufferSize - have));
  data_.resize(have + r.n);
  co_return r.ec;
}

boost::asio::awaitable<std::optional<ClientHelloInfo>> PeekClientHello(platform::http::Conn& conn, PeekBuffer& buf) {
  std::optional<std::string> read_error;
  bool timeout = false;
  while (true) {
    PeekStep step = NextPeekStep(buf.Bytes(), read_error, timeout);
    if (step.kind == PeekStep::kNeedMore) {
      while (buf.Bytes().size() < step.want && !buf.Full() && !read_error) {
        auto ec = co_await buf.Fill(conn);
        if (ec) {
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
