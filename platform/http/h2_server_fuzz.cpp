// libFuzzer target for the HTTP/2 server session: the input is what a client sends after
// the connection preface; the server answers through a handler that reads the body.
//   build with clang and -DOMBRIX_FUZZ=ON; run: ./h2_server_fuzz -max_len=16384
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/asio/error.hpp>

#include "platform/asio/asio.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"

namespace {

using namespace platform::http;

// A connection that yields the input in small reads and swallows what the server writes.
class MemConn final : public Conn {
 public:
  MemConn(asio::any_io_executor ex, std::string in) : ex_(std::move(ex)), in_(std::move(in)) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<IoResult> ReadSome(std::span<char> buffer) override {
    if (closed_ || pos_ == in_.size()) co_return IoResult{asio::error::eof, 0};
    std::size_t n = std::min({buffer.size(), in_.size() - pos_, std::size_t(97)});
    std::memcpy(buffer.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> Write(std::span<const std::string_view> buffers) override {
    std::size_t n = 0;
    for (auto b : buffers) n += b.size();
    if (closed_) co_return IoResult{asio::error::broken_pipe, 0};
    co_return IoResult{{}, n};
  }
  asio::awaitable<ErrorCode> CloseWrite() override { co_return ErrorCode{}; }
  void Cancel() override {}
  void Close() override { closed_ = true; }
  std::string RemoteAddr() const override { return "192.0.2.1:1234"; }
  std::string LocalAddr() const override { return "192.0.2.2:80"; }

 private:
  asio::any_io_executor ex_;
  std::string in_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const HandlerPtr handler = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto body = co_await ReadAll(*r.body, 1 << 20);
    w.Header().Set("Trailer", "X-T");
    co_await w.Write(body ? *body : std::string("error"));
    w.Header().Set("X-T", "1");
  });
  asio::io_context io(1);
  Server server(handler, {.h2c = true});
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data), size);
  ConnPtr conn = std::make_unique<MemConn>(io.get_executor(), std::move(input));
  asio::co_spawn(io, server.ServeConn(std::move(conn)), asio::detached);
  io.run_for(std::chrono::seconds(2));
  return 0;
}
