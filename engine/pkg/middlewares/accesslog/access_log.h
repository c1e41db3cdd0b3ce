// The access-log handler: one entry per request an entry point serves, to a file or standard
// output, as a "common" line or a JSON object, after the filters and the keep, drop and
// redact rules; written on the request's task, or on a writer thread of its own when
// buffering is configured (a request never waits for room in that queue: when it holds
// BufferingSize entries, the entry is dropped and counted).
//
//   auto handler = accesslog::NewHandler(settings);           // fails when the file cannot open
//   auto ctor = accesslog::WrapHandler(*handler);             // first in the entry-point chain
//   ...
//   (*handler)->Close();                                      // drains the queue, closes the file
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/pkg/middlewares/accesslog/logdata.h"
#include "engine/pkg/types/http_code_ranges.h"
#include "engine/pkg/types/settings.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::accesslog {

// The fields of one entry after the keep, drop and redact rules; headers appear under
// "request_", "origin_" and "downstream_" with their canonical names.
using Entry = std::map<std::string, FieldValue, std::less<>>;

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual platform::core::Result<std::string> Format(const Entry& entry) const = 0;
};

// "%s - %s [%s] \"%s %s %s\" %v %v %s %s %v %s %s %dms\n"
class CommonLogFormatter final : public Formatter {
 public:
  platform::core::Result<std::string> Format(const Entry& entry) const override;
};

// One JSON object per entry with "level", "msg" and "time" added, members in byte order.
class JSONFormatter final : public Formatter {
 public:
  platform::core::Result<std::string> Format(const Entry& entry) const override;
};

// Where entries go: a file or standard output (whose Close does nothing).
class Output {
 public:
  virtual ~Output() = default;
  virtual platform::core::Status Write(std::string_view data) = 0;
  virtual platform::core::Status Close() = 0;
  // Opens the file again (after an outside rotation); nothing for standard output.
  virtual platform::core::Status Reopen() = 0;
};

class Handler {
 public:
  static platform::core::Result<std::shared_ptr<Handler>> New(types::AccessLog config);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Serves the request through `next` (exactly once) and logs it.
  platform::http::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r,
                                                  platform::http::Handler& next);
  // Closes the queue, waits until the writer thread has written every queued entry, closes the
  // output and returns what closing it returned. Entries of requests that finish later are
  // dropped.
  platform::core::Status Close();
  // Reopens the output file on demand, so an outside tool can rotate it.
  platform::core::Status Rotate();
  // The entries dropped so far because the writer thread's queue was full.
  uint64_t DroppedEntries() const;

 private:
  struct handlerParams {
    std::shared_ptr<LogData> logDataTable;
  };

 public:
  // Use New; public only for make_shared.
  Handler(types::AccessLog config, std::unique_ptr<Output> file, std::unique_ptr<Formatter> formatter);

 private:
  void logTheRoundTrip(LogData& data);
  bool keepAccessLog(int64_t statusCode, int64_t retryAttempts, std::chrono::nanoseconds duration) const;
  void redactHeaders(const platform::http::Header& headers, Entry& entry, std::string_view prefix) const;
  void writerLoop();

  types::AccessLog config_;
  std::unique_ptr<Formatter> formatter_;
  std::unique_ptr<Output> file_;
  std::mutex mu_;  // held while an entry is written
  std::optional<types::HTTPCodeRanges> httpCodeRanges_;
  // The queue of the writer thread (buffering only).
  mutable std::mutex queueMu_;
  std::condition_variable queueCv_;  // the queue has an entry or is closed
  std::deque<handlerParams> logHandlerChan_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
  std::thread writer_;
};

platform::core::Result<std::shared_ptr<Handler>> NewHandler(types::AccessLog config);

using Constructor = std::function<platform::core::Result<platform::http::HandlerPtr>(platform::http::HandlerPtr)>;

// The entry-point chain's constructor: each request goes through the access-log handler around
// the next handler. Never fails.
Constructor WrapHandler(std::shared_ptr<Handler> handler);

// Header names whose values are secrets: redacted even when the header default keeps headers,
// unless the names map keeps them explicitly.
bool IsSensitiveHeader(std::string_view canonicalName);

}  // namespace engine::middlewares::accesslog
