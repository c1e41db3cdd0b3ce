/*
 * Serves bodies from memory and collects a streamed body into one string.
 */
#include "platform/http/body.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstring>

namespace platform::http {
namespace {

class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  asio::awaitable<IoResult> Read(std::span<char> buffer) override {
    // Five bytes read through a 3-byte buffer come as 3, then 2 together with eof; later reads
    // give eof with none. An empty string gives eof at once, as NoBody needs.
    std::size_t n = std::min(buffer.size(), data_.size() - pos_);
    if (n > 0) std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    if (pos_ == data_.size()) co_return IoResult{asio::error::eof, n};
    co_return IoResult{{}, n};
  }
  int64_t Remaining() const override { return int64_t(data_.size() - pos_); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace

const Header& Body::Trailer() const {
  static const Header kEmpty;
  return kEmpty;
}

BodyPtr NewStringBody(std::string data) { return std::make_shared<StringBody>(std::move(data)); }

BodyPtr NoBody() { return std::make_shared<StringBody>(std::string()); }

asio::awaitable<core::Result<std::string>> ReadAll(Body& body, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await body.Read(buf);
    // Checked before appending, so out never grows past limit; exactly limit bytes still pass.
    if (out.size() + n > limit) {
      co_return core::Failf("body longer than {} bytes", limit);
    }
    // Comes before the eof check because the last bytes may arrive together with eof.
    out.append(buf, n);
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return core::Failf("unable to read body: {}", ec.message());
  }
}

}  // namespace platform::http
