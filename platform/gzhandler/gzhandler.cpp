/*
 * Wraps a handler so that its answer goes out either unchanged or as one gzip stream. ServeHTTP
 * checks Accept-Encoding and, where gzip is acceptable, gives the handler below a per-request
 * GzipWriter in place of the real writer. That writer starts undecided, collects status and body,
 * and settles once on plain or gzip; later writes then pass straight through or go through zlib.
 * Finish has to be awaited after the handler returns: it sends an answer still held back, or the
 * end of the gzip stream.
 */
#include "platform/gzhandler/gzhandler.h"

#include <zlib.h>

#include <boost/asio/error.hpp>
#include <charconv>
#include <optional>
#include <string>

#include "platform/http/sniff.h"

namespace platform::gzhandler {

namespace asio = boost::asio;
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives a value only when the whole trimmed text is a non-negative number. For "abc", "12x" or
// "-1" there is none, and Write then decides by the bytes it holds.
std::optional<int64_t> ParseContentLength(std::string_view v) {
  v = Trim(v);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// Holds back status and body until it knows whether to compress, then sends either plain or
// through zlib.
class GzipWriter final : public http::ResponseWriter {
 public:
  GzipWriter(http::ResponseWriter& w, const Options& o) : w_(w), o_(o) {}
  // Only frees zlib's memory: a destructor cannot co_await a write, so the end of the stream has
  // to come from Finish.
  ~GzipWriter() override {
    if (z_ready_) deflateEnd(&z_);
  }

  http::Header& Header() override { return w_.Header(); }

  void WriteHeader(int code) override {
    if (mode_ != Mode::kUndecided) {
      w_.WriteHeader(code);
      return;
    }
    // The first status wins. It is not sent yet, because StartGzip still has to change header
    // fields before it goes out.
    if (code_ == 0) code_ = code;
  }

  asio::awaitable<http::IoResult> Write(std::string_view data) override {
    if (mode_ == Mode::kPlain) co_return co_await w_.Write(data);
    if (mode_ == Mode::kGzip) co_return co_await Compress(data, Z_NO_FLUSH);
    if (code_ == 0) code_ = 200;
    http::Header& h = w_.Header();
    std::optional<int64_t> declared;
    if (auto cl = h.Lookup("Content-Length")) declared = ParseContentLength(*cl);
    // A readable declared length decides on the first write: 100 goes out plain even if more bytes
    // follow, while 5000 starts gzip after a single byte.
    if (h.Has("Content-Encoding") || (declared && *declared < static_cast<int64_t>(o_.min_size))) {
      // Sends what earlier writes left in held_, so data has to follow it to keep the bytes in
      // order.
      auto st = co_await StartPlain();
      if (st.ec) co_return http::IoResult{st.ec, 0};
      co_return co_await w_.Write(data);
    }
    // With min_size 1400, a first piece of 700 bytes waits here and a second one makes 1400, which
    // starts gzip.
    held_.append(data);
    if ((declared && *declared >= static_cast<int64_t>(o_.min_size)) || held_.size() >= o_.min_size) {
      auto st = co_await StartGzip();
      if (st.ec) co_return http::IoResult{st.ec, 0};
    }
    co_return http::IoResult{{}, data.size()};
  }

  asio::awaitable<http::ErrorCode> Flush() override {
    if (mode_ == Mode::kUndecided) co_return http::ErrorCode{};
    if (mode_ == Mode::kGzip) {
      // Makes zlib put out everything it has buffered; otherwise flushing w_ would leave recent
      // bytes inside the compressor.
      auto res = co_await Compress({}, Z_SYNC_FLUSH);
      if (res.ec) co_return res.ec;
    }
    co_return co_await w_.Flush();
  }

  core::Result<http::ConnPtr> Hijack() override { return w_.Hijack(); }

  // Ends the answer once the handler below has returned.
  asio::awaitable<void> Finish() {
    if (mode_ == Mode::kUndecided) {
      // A bare status such as 304 is sent here. With neither status nor body, w_ is left
      // untouched.
      if (code_ != 0 || !held_.empty()) co_await StartPlain();
      co_return;
    }
    if (mode_ == Mode::kGzip) co_await Compress({}, Z_FINISH);
  }

 private:
  enum class Mode { kUndecided, kPlain, kGzip };

  asio::awaitable<http::IoResult> StartPlain() {
    mode_ = Mode::kPlain;
    w_.WriteHeader(code_ == 0 ? 200 : code_);
    if (held_.empty()) co_return http::IoResult{};
    std::string held = std::move(held_);
    held_.clear();
    co_return co_await w_.Write(held);
  }

  asio::awaitable<http::IoResult> StartGzip() {
    mode_ = Mode::kGzip;
    http::Header& h = w_.Header();
    // Detected while held_ still has the plain bytes; the compressed output would only look like
    // gzip.
    if (!h.Has("Content-Type")) h.Set("Content-Type", http::DetectContentType(held_));
    h.Set("Content-Encoding", "gzip");
    // The declared length counts plain bytes and would not match the compressed body.
    h.Del("Content-Length");
    // 15 window bits plus 16 selects the gzip wrapper. This runs before WriteHeader, so a failed
    // start returns its error with the status still unsent.
    if (deflateInit2(&z_, o_.level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      co_return http::IoResult{asio::error::make_error_code(asio::error::no_memory), 0};
    }
    z_ready_ = true;
    w_.WriteHeader(code_);
    std::string held = std::move(held_);
    held_.clear();
    co_return co_await Compress(held, Z_NO_FLUSH);
  }

  // Runs data through deflate and writes each piece of output to w_, but reports the plain byte
  // count, which is what the caller passed in. With empty data it only drives the flush.
  asio::awaitable<http::IoResult> Compress(std::string_view data, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    char out[16384];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = sizeof(out);
      int rc = deflate(&z_, flush);
      // Z_BUF_ERROR is no failure here: it says that no progress was possible, as on an empty
      // write, and the loop then ends below.
      if (rc == Z_STREAM_ERROR) {
        co_return http::IoResult{asio::error::make_error_code(asio::error::fault), 0};
      }
      std::size_t produced = sizeof(out) - z_.avail_out;
      if (produced > 0) {
        auto res = co_await w_.Write(std::string_view(out, produced));
        if (res.ec) co_return http::IoResult{res.ec, 0};
      }
      // Done once zlib has taken all input and has no more output pending for this flush.
      if (z_.avail_in == 0 && z_.avail_out != 0) break;
      // Needed when the last bytes of the stream exactly fill out: avail_out is then 0 and the
      // check above does not stop the loop.
      if (flush == Z_FINISH && rc == Z_STREAM_END) break;
    }
    co_return http::IoResult{{}, data.size()};
  }

  http::ResponseWriter& w_;
  // Refers to the o_ of the GzipHandler, which therefore has to outlive the request.
  const Options& o_;
  Mode mode_ = Mode::kUndecided;
  int code_ = 0;
  std::string held_;
  z_stream z_{};
  bool z_ready_ = false;
};

class GzipHandler final : public http::Handler {
 public:
  GzipHandler(http::HandlerPtr next, Options o) : next_(std::move(next)), o_(o) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Added before next_ runs, since the handler below may send the header itself.
    w.Header().Add("Vary", "Accept-Encoding");
    std::string accept;
    for (auto v : r.header.Values("Accept-Encoding")) {
      // Several fields form one list: "br" and "gzip;q=0.5" become "br,gzip;q=0.5".
      if (!accept.empty()) accept += ',';
      accept += v;
    }
    if (!AcceptsGzip(accept)) {
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    GzipWriter gw(w, o_);
    co_await next_->ServeHTTP(gw, r);
    co_await gw.Finish();
  }

 private:
  const http::HandlerPtr next_;
  const Options o_;
};

}  // namespace

// Walks the list until a gzip item has a quality above 0. In "br, gzip;q=0.5" br is skipped and q
// becomes 0.5, so the result is true. Without a q parameter the quality is 1, and "*" does not
// count as gzip.
bool AcceptsGzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view coding = Trim(item.substr(0, semi));
    if (!http::EqualFold(coding, "gzip")) continue;
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      while (!params.empty()) {
        auto next = params.find(';');
        std::string_view p = Trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
        if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
          std::string_view v = Trim(p.substr(2));
          auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
          // from_chars leaves q as it was when it finds no number, so without this an unreadable
          // quality would count as 1.
          if (ec != std::errc()) q = 0;
        }
      }
    }
    if (q > 0) return true;
  }
  return false;
}

http::HandlerPtr New(http::HandlerPtr next, Options options) {
  return std::make_shared<GzipHandler>(std::move(next), options);
}

}  // namespace platform::gzhandler
