/*
 * Holds a request body completely before calling the next handler, and that handler's answer
 * completely before sending it on, which makes repeating the request possible. ServeHTTP takes the
 * body from ReadBody, then for each attempt gives the next handler a cloned request and a new
 * ResponseRecorder. The retry condition is asked first, then the recorder's failure, and only an
 * answer that passes both goes through Send. The attempts share one body reader, so it must be
 * rewound between them. ReadBody answers its own failures, and its caller must then write nothing
 * more.
 */
#include "platform/roundtrip/buffer.h"

// GCC 12 reports the coroutine frame's own sized delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/error.hpp>
#include <memory>
#include <optional>

#include "platform/http/status.h"
#include "platform/roundtrip/retry_expression.h"
#include "platform/tarvex/tarvex.h"

namespace platform::roundtrip {

namespace asio = boost::asio;
namespace {

namespace tarvex = platform::tarvex;

// The buffered request body as a streamed body for the next handler.
class BufferedBody final : public http::Body {
 public:
  // The reader must know its size, since the result is dereferenced unchecked. Counting starts at
  // zero here, so the reader has to stand at its beginning when a body is made from it.
  explicit BufferedBody(std::shared_ptr<tarvex::MultiReader> reader) : reader_(std::move(reader)) {
    size_ = *reader_->Size();
  }
  asio::awaitable<http::IoResult> Read(std::span<char> buffer) override {
    auto n = reader_->Read(buffer);
    if (!n) co_return http::IoResult{asio::error::make_error_code(asio::error::broken_pipe), 0};
    read_ += static_cast<int64_t>(*n);
    // The end is reported together with the last bytes: a 10-byte body read into a large buffer
    // gives 10 bytes and eof at once. Callers must therefore use the count before looking at the
    // error.
    if (*n == 0 || read_ >= size_) co_return http::IoResult{asio::error::eof, *n};
    co_return http::IoResult{{}, *n};
  }
  int64_t Remaining() const override { return size_ - read_; }

 private:
  std::shared_ptr<tarvex::MultiReader> reader_;
  int64_t size_ = 0;
  int64_t read_ = 0;
};

// Records the next handler's answer: status and header kept, body into a write-once buffer.
class ResponseRecorder final : public http::ResponseWriter {
 public:
  // Keeps a reference only, so the buffer must outlive the recorder; ServeHTTP declares them in
  // that order.
  explicit ResponseRecorder(tarvex::WriterOnce& body) : body_(body) {}

  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    // The first status wins, and a Write without one fixes it at 200, so a later WriteHeader no
    // longer changes what the retry condition and Send see.
    if (code_ == 0) code_ = code;
  }
  asio::awaitable<http::IoResult> Write(std::string_view data) override {
    if (code_ == 0) code_ = http::kStatusOK;
    // After the first failure further data is dropped, so the error kept is the one that explains
    // why the answer was refused.
    if (!failure_) {
      tarvex::IoResult res = body_.Write(data);
      if (res.err) failure_ = res.err;
    }
    // The next handler goes on as if the write had succeeded; the answer is refused as a
    // whole once it returns.
    co_return http::IoResult{{}, data.size()};
  }
  asio::awaitable<http::ErrorCode> Flush() override { co_return http::ErrorCode{}; }
  core::Result<http::ConnPtr> Hijack() override {
    return core::Failf("a buffered response cannot take the connection over");
  }

  int Code() const { return code_ == 0 ? http::kStatusOK : code_; }
  const http::Header& RecordedHeader() const { return header_; }
  const std::optional<core::Error>& Failure() const { return failure_; }

 private:
  tarvex::WriterOnce& body_;
  http::Header header_;
  int code_ = 0;
  std::optional<core::Error> failure_;
};

// Closes the buffered request body (removing its file) when the request ends, whoever else
// still holds the reader.
struct CloseOnExit {
  std::shared_ptr<tarvex::MultiReader> reader;
  ~CloseOnExit() {
    if (reader) (void)reader->Close();
  }
};

// Decides whether Send may write body bytes. HEAD requests, 1xx, 204 and 304 answers have no body
// in HTTP, whatever the handler wrote; a Content-Length of exactly "0" is honoured as well.
bool CanHaveBody(const http::Request& r, int code, const http::Header& h) {
  if (r.method == http::kMethodHead) return false;
  if ((code >= 100 && code < 200) || code == http::kStatusNoContent || code == http::kStatusNotModified) {
    return false;
  }
  auto cl = h.Lookup("Content-Length");
  return !(cl && *cl == "0");
}

asio::awaitable<void> Answer(http::ResponseWriter& w, int code, std::string_view body) {
  w.WriteHeader(code);
  co_await w.Write(body);
}

class Buffer final : public http::Handler {
 public:
  Buffer(http::HandlerPtr next, BufferOptions o, std::optional<RetryCondition> retry)
      : next_(std::move(next)), o_(std::move(o)), retry_(std::move(retry)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Refuses early, before any of the body is read. An unknown length of -1 passes this test and
    // is limited by MaxBytes while reading; a maximum of 0 turns the test off.
    if (o_.max_request_body_bytes > 0 && r.content_length > o_.max_request_body_bytes) {
      Log(r, "request body declares " + std::to_string(r.content_length) + " bytes, more than the maximum " +
                 std::to_string(o_.max_request_body_bytes));
      co_await Answer(w, http::kStatusRequestEntityTooLarge, "Request Entity Too Large");
      co_return;
    }

    auto body = co_await ReadBody(w, r);
    if (!body) co_return;
    CloseOnExit close{*body};
    int64_t size = *(*body)->Size();

    for (int attempt = 1;; ++attempt) {
      // Each attempt gets its own clone, so header changes made by the next handler don't carry
      // over into a retry, and r keeps its original method for the condition.
      http::Request out = r.Clone();
      out.body = size > 0 ? std::make_shared<BufferedBody>(*body) : http::NoBody();
      out.content_length = size;
      // The body now has a known length, so chunked framing no longer applies. A Content-Length
      // header is corrected if there was one but not added, as content_length already carries the
      // size.
      out.transfer_encoding.clear();
      out.header.Del("Transfer-Encoding");
      if (out.header.Has("Content-Length")) out.header.Set("Content-Length", std::to_string(size));

      // A new buffer per attempt drops the previous answer completely, so bytes of a failed try
      // can't end up in front of the final one.
      auto recorded = tarvex::NewWriterOnce(
          {tarvex::MemBytes(o_.mem_response_body_bytes), tarvex::MaxBytes(o_.max_response_body_bytes)});
      if (!recorded) {
        Log(r, recorded.error().What());
        co_await Answer(w, http::kStatusInternalServerError, "Internal Server Error");
        co_return;
      }
      ResponseRecorder rec(**recorded);
      co_await next_->ServeHTTP(rec, out);

      // attempt counts from 1 and includes the request just sent: "Attempts() <= 2" holds after
      // the first and second, so three are sent. The limit is tested before the condition and ends
      // the loop at kMaxBufferAttempts even if the condition still holds. An answer that
      // overflowed its buffer can be retried too, because its failure is looked at only
      // afterwards.
      if (retry_ && attempt < kMaxBufferAttempts && retry_->Holds(RetryAttempt{r.method, rec.Code(), attempt})) {
        (void)(*body)->Seek(0, SEEK_SET);
        continue;
      }
      if (rec.Failure()) {
        // Never hand on part of an answer as if it were all of it.
        Log(r, "unable to buffer the response: " + rec.Failure()->What());
        // The recorded header has not been copied to w yet, so the client gets none of the next
        // handler's fields with this error.
        co_await Answer(w, http::kStatusInternalServerError, "Internal Server Error");
        co_return;
      }
      co_await Send(w, r, rec, **recorded);
      co_return;
    }
  }

 private:
  void Log(const http::Request& r, std::string_view text) const {
    if (o_.error_log) o_.error_log(r, text);
  }

  // Reads the whole request body; on failure answers and yields none.
  asio::awaitable<std::optional<std::shared_ptr<tarvex::MultiReader>>> ReadBody(http::ResponseWriter& w,
                                                                                http::Request& r) {
    auto builder = tarvex::Builder::Make(
        {tarvex::MemBytes(o_.mem_request_body_bytes), tarvex::MaxBytes(o_.max_request_body_bytes)});
    if (!builder) {
      Log(r, builder.error().What());
      co_await Answer(w, http::kStatusInternalServerError, "Internal Server Error");
      co_return std::nullopt;
    }
    if (r.body) {
      char buf[32 * 1024];
      for (;;) {
        auto [ec, n] = co_await r.body->Read(buf);
        // Bytes are stored before the error is examined, because a read may deliver its last bytes
        // along with eof; testing ec first would lose them.
        if (n > 0) {
          if (auto st = builder->Append(std::string_view(buf, n)); !st) {
            Log(r, st.error().What());
            // This catches a body whose length was not declared. With a maximum of 10, the append
            // that would bring it to 11 bytes gives the same 413 as a declared length of 11.
            if (tarvex::AsMaxSizeReached(st.error())) {
              co_await Answer(w, http::kStatusRequestEntityTooLarge, "Request Entity Too Large");
            } else {
              co_await Answer(w, http::kStatusInternalServerError, "Internal Server Error");
            }
            co_return std::nullopt;
          }
        }
        if (ec == asio::error::eof) break;
        if (ec) {
          Log(r, "unable to read the request body: " + ec.message());
          co_await ReadError(w, r, ec);
          co_return std::nullopt;
        }
      }
    }
    // Finish consumes the builder, so nothing can be appended after this. A request without a body
    // also comes through here and yields a reader of size 0.
    auto reader = std::move(*builder).Finish();
    if (!reader) {
      Log(r, reader.error().What());
      co_await Answer(w, http::kStatusInternalServerError, "Internal Server Error");
      co_return std::nullopt;
    }
    co_return std::shared_ptr<tarvex::MultiReader>(std::move(*reader));
  }

  static asio::awaitable<void> ReadError(http::ResponseWriter& w, const http::Request& r, http::ErrorCode ec) {
    // Cancellation is tested first: once the request's context is done, the answer is 499 whatever
    // error the read ended with.
    if (r.Ctx().Done() || ec == asio::error::operation_aborted) {
      co_await Answer(w, 499, "Client Closed Request");
    } else if (ec == asio::error::timed_out) {
      co_await Answer(w, http::kStatusGatewayTimeout, http::StatusText(http::kStatusGatewayTimeout));
    } else {
      co_await Answer(w, http::kStatusBadGateway, http::StatusText(http::kStatusBadGateway));
    }
  }

  static asio::awaitable<void> Send(http::ResponseWriter& w, const http::Request& r, const ResponseRecorder& rec,
                                    tarvex::WriterOnce& recorded) {
    http::Header& h = w.Header();
    // Add keeps repeated fields such as Set-Cookie, where Set would leave only the last one. The
    // fields must be in place before WriteHeader sends them.
    for (const auto& f : rec.RecordedHeader()) h.Add(f.name, f.value);
    w.WriteHeader(rec.Code());
    if (!CanHaveBody(r, rec.Code(), rec.RecordedHeader())) co_return;
    auto reader = recorded.Reader();
    if (!reader) co_return;  // nothing was written
    char buf[32 * 1024];
    for (;;) {
      auto n = (*reader)->Read(buf);
      if (!n || *n == 0) break;
      auto res = co_await w.Write(std::string_view(buf, *n));
      // The client can't be written to any more, so the rest is skipped, but the reader is still
      // closed below.
      if (res.ec) break;
    }
    (void)(*reader)->Close();
  }

  const http::HandlerPtr next_;
  const BufferOptions o_;
  const std::optional<RetryCondition> retry_;
};

}  // namespace

core::Result<http::HandlerPtr> NewBuffer(http::HandlerPtr next, BufferOptions o) {
  struct Limit {
    std::string_view name;
    int64_t value;
  };
  // Zero is accepted for all four, as it has a meaning of its own in BufferOptions. The first
  // negative value in this order is the one reported.
  for (auto [name, value] :
       {Limit{"memRequestBodyBytes", o.mem_request_body_bytes}, Limit{"maxRequestBodyBytes", o.max_request_body_bytes},
        Limit{"memResponseBodyBytes", o.mem_response_body_bytes},
        Limit{"maxResponseBodyBytes", o.max_response_body_bytes}}) {
    if (value < 0) return core::Failf("{} cannot be negative, got {}", name, value);
  }
  std::optional<RetryCondition> retry;
  // The expression is compiled once here, so a bad one fails construction and not a request.
  // Without one, retry stays empty and ServeHTTP sends the request once.
  if (!o.retry.empty()) {
    auto cond = RetryCondition::Parse(o.retry);
    if (!cond) return core::Failure(cond.error());
    retry = std::move(*cond);
  }
  return std::make_shared<Buffer>(std::move(next), std::move(o), std::move(retry));
}

}  // namespace platform::roundtrip
