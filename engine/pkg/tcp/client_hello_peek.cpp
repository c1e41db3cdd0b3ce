/*
 * Drives the peek over real reads: NeedsRead and Filled alternate until NeedsRead returns false,
 * and Outcome then logs and hands over the result. The current step is cached and decided again
 * only when its wait is over.
 */
#include <boost/asio/error.hpp>

#include "engine/pkg/log/log.h"
#include "engine/pkg/tcp/client_hello.h"

namespace engine::tcp {

namespace {

std::string ErrorText(const platform::http::ErrorCode& ec) {
  // NextPeekStep compares against this exact text to keep a plain close out of the log.
  if (ec == boost::asio::error::eof) return "EOF";
  return ec.message();
}

}  // namespace

bool ClientHelloPeek::NeedsRead() {
  while (true) {
    if (!step_) step_ = NextPeekStep(buf_.Bytes(), read_error_, timeout_);
    if (step_->kind != PeekStep::kNeedMore) return false;
    // A short read keeps the same step: with 3 of 5 bytes buffered, another read follows.
    if (buf_.Bytes().size() < step_->want && !buf_.Full() && !read_error_) return true;
    step_.reset();
  }
}

void ClientHelloPeek::Filled(const platform::http::IoResult& r) {
  // Bytes are taken before the error is looked at, since a read may bring both.
  buf_.Filled(r.n);
  if (const auto& ec = r.ec) {
    read_error_ = ErrorText(ec);
    timeout_ = ec == boost::asio::error::timed_out || ec == boost::asio::error::operation_aborted;
  }
}

// Call it once, after NeedsRead has returned false: step_ is dereferenced unchecked and its info
// is moved out.
std::optional<ClientHelloInfo> ClientHelloPeek::Outcome() {
  if (!step_->log.empty()) {
    if (step_->log_error) {
      log::Error(step_->log);
    } else {
      log::Debug(step_->log);
    }
  }
  if (step_->kind == PeekStep::kFailed) return std::nullopt;
  return std::move(step_->info);
}

}  // namespace engine::tcp
