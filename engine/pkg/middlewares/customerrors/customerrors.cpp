/*
 * Replaces answers whose status is in the configured ranges with a page from an error service.
 * ServeHTTP runs next behind a codeCatcher, which lets other answers through as they are written
 * and swallows the matching ones. For a swallowed answer it builds a fresh GET request with
 * newRequest, collects the service's reply in a responseRecorder and sends that to the client
 * under the caught status. Catcher and recorder live for one request; what customErrors itself
 * holds is const after construction.
 */
#include "engine/pkg/middlewares/customerrors/customerrors.h"

#include "platform/asio/asio.h"

// GCC 12 reports the coroutine frame's own sized delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "engine/pkg/types/http_code_ranges.h"
#include "platform/http/status.h"

namespace engine::middlewares::customerrors {

namespace http = platform::http;
using platform::core::Error;

namespace {

constexpr const char* kTypeName = "customError";

// Adds to what `to` already holds instead of replacing it, so repeated header fields are all kept.
void AppendHeaders(const http::Header& from, http::Header& to) {
  for (const auto& f : from) to.Add(f.name, f.value);
}

// Sits between next and the client: a status in the ranges is kept back together with
// everything after it; any other status passes with its header and body.
class codeCatcher final : public http::ResponseWriter {
 public:
  codeCatcher(http::ResponseWriter& w, const types::HTTPCodeRanges& ranges) : w_(w), ranges_(ranges) {}

  // Handlers write to a private map, which is copied to the client only when the status passes.
  // Headers of a caught answer therefore never mix with those of the error page.
  http::Header& Header() override { return headerMap_; }

  void WriteHeader(int code) override {
    // The first decision is final: once a 404 has passed, a later 500 is ignored, and once a 500
    // is caught, a later 200 cannot release it.
    if (headersSent_ || caughtFilteredCode_) return;
    code_ = code;
    if (ranges_.Contains(code)) {
      caughtFilteredCode_ = true;
      return;
    }
    AppendHeaders(headerMap_, w_.Header());
    w_.WriteHeader(code);
    headersSent_ = true;
  }

  asio::awaitable<http::IoResult> Write(std::string_view data) override {
    // A handler may write without setting a status, so the first write settles it with code_,
    // which is 200 until set. If a status was already settled, this call changes nothing.
    if (firstWrite_) {
      firstWrite_ = false;
      WriteHeader(code_);
    }
    // Claims the full length as written, so next finishes normally while its body is dropped.
    if (caughtFilteredCode_) co_return http::IoResult{{}, data.size()};
    co_return co_await w_.Write(data);
  }

  asio::awaitable<http::ErrorCode> Flush() override {
    // Settles the status before flushing, so that the headers collected so far go out ahead of the
    // flush.
    WriteHeader(code_);
    co_return co_await w_.Flush();
  }

  platform::core::Result<http::ConnPtr> Hijack() override { return w_.Hijack(); }

  int getCode() const { return code_; }
  bool isFilteredCode() const { return caughtFilteredCode_; }

 private:
  http::ResponseWriter& w_;
  const types::HTTPCodeRanges& ranges_;
  http::Header headerMap_;
  int code_ = http::kStatusOK;
  bool firstWrite_ = true;
  bool caughtFilteredCode_ = false;
  bool headersSent_ = false;
};

// Receives the error service's answer; a flush starts streaming it to the client with the
// error service's own status.
class responseRecorder final : public http::ResponseWriter {
 public:
  responseRecorder(http::ResponseWriter& w, log::Logger logger) : w_(w), logger_(std::move(logger)) {}

  http::Header& Header() override { return HeaderMap; }
  // Just remembers the code; before a flush nothing reaches the client, and the last call wins.
  void WriteHeader(int code) override { Code = code; }

  asio::awaitable<http::IoResult> Write(std::string_view data) override {
    // After a failed flush, later writes report that error, which tells the error service that the
    // client can no longer be written to.
    if (err_) co_return http::IoResult{err_, 0};
    Body.append(data);
    co_return http::IoResult{{}, data.size()};
  }

  asio::awaitable<http::ErrorCode> Flush() override {
    // Headers and status go out on the first flush only; later flushes send just the body gathered
    // since the previous one.
    if (!streamingResponseStarted_) {
      AppendHeaders(HeaderMap, w_.Header());
      w_.WriteHeader(Code);
      streamingResponseStarted_ = true;
    }
    auto res = co_await w_.Write(Body);
    if (res.ec) {
      logger_.Errorf("Error writing response in responseRecorder: {}", res.ec.message());
      err_ = res.ec;
    }
    // Cleared even after a failed write, so the same bytes are not sent again by the next flush or
    // by the final write in ServeHTTP.
    Body.clear();
    co_return co_await w_.Flush();
  }

  platform::core::Result<http::ConnPtr> Hijack() override { return w_.Hijack(); }

  const std::string& GetBody() const { return Body; }
  int GetCode() const { return Code; }
  bool IsStreamingResponseStarted() const { return streamingResponseStarted_; }

  int Code = http::kStatusOK;
  http::Header HeaderMap;
  std::string Body;

 private:
  http::ResponseWriter& w_;
  log::Logger logger_;
  http::ErrorCode err_;
  bool streamingResponseStarted_ = false;
};

// Turns the configured query into the page's path with the status filled in: "/{status}.html" and
// 503 give "/503.html". An empty query gives an empty path.
std::string PagePath(std::string_view query, int code) {
  if (query.empty()) return {};
  // One leading slash is dropped because the next line adds one, so "x" and "/x" both become "/x".
  if (query.starts_with('/')) query.remove_prefix(1);
  std::string path = "/" + std::string(query);
  const std::string status = std::to_string(code);
  // The search resumes behind the inserted digits, so every occurrence is replaced:
  // "/{status}/{status}" becomes "/503/{status}" and then "/503/503". The 8 below is the length of
  // "{status}".
  for (std::size_t at = path.find("{status}"); at != std::string::npos;
       at = path.find("{status}", at + status.size())) {
    path.replace(at, 8, status);
  }
  return path;
}

class customErrors final : public http::Handler, public tracing::Tracable {
 public:
  customErrors(std::string name, http::HandlerPtr next, http::HandlerPtr backend, types::HTTPCodeRanges ranges,
               std::string query)
      : name_(std::move(name)),
        next_(std::move(next)),
        backendHandler_(std::move(backend)),
        httpCodeRanges_(std::move(ranges)),
        backendQuery_(std::move(query)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    middlewares::RequestLogger logger(r.Ctx(), name_, kTypeName);
    // With no backend to ask for a page, next writes directly to the client, and statuses in the
    // ranges pass unchanged.
    if (!backendHandler_) {
      logger.Error("Error pages: no backend handler.");
      ::engine::tracing::SetErrorWithEvent(r, "Error pages: no backend handler.");
      co_await next_->ServeHTTP(w, r);
      co_return;
    }

    codeCatcher catcher(w, httpCodeRanges_);
    co_await next_->ServeHTTP(catcher, r);
    // An answer that was not caught has already gone to the client through the catcher, so nothing
    // is left to do.
    if (!catcher.isFilteredCode()) co_return;
    int code = catcher.getCode();
    if (!httpCodeRanges_.Contains(code)) co_return;
    logger.Errorf("Caught HTTP Status Code {}, returning error page", code);

    // The fixed host only completes an absolute URL for newRequest; the request reaches the error
    // service through a direct call to backendHandler_.
    auto page = newRequest("http://0.0.0.0" + PagePath(backendQuery_, code));
    if (!page) {
      logger.Error(page.error().What());
      // If the page request cannot be built, the client still gets the caught status, with its
      // standard text as the body.
      w.WriteHeader(code);
      auto res = co_await w.Write(http::StatusText(code));
      if (res.ec) co_await http::Error(w, res.ec.message(), http::kStatusInternalServerError);
      co_return;
    }
    responseRecorder recorder(w, logger.Get());
    // The error service sees the client's own headers, but always as a GET without a body,
    // whatever the client sent.
    AppendHeaders(r.header, page->header);
    // Replaces the background context that newRequest starts with, so the page request shares the
    // lifetime and values of r.
    page->SetContext(r.Ctx());
    co_await backendHandler_->ServeHTTP(recorder, *page);

    AppendHeaders(recorder.HeaderMap, w.Header());
    // The caught status is used, not the recorder's: a page that the service answers with 200 for
    // a caught 503 goes out as 503.
    w.WriteHeader(code);
    auto res = co_await w.Write(recorder.GetBody());
    if (res.ec) logger.Error(res.ec.message());
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  const std::string name_;
  const http::HandlerPtr next_;
  const http::HandlerPtr backendHandler_;
  const types::HTTPCodeRanges httpCodeRanges_;
  const std::string backendQuery_;
};

}  // namespace

platform::core::Result<http::Request> newRequest(std::string_view url) {
  auto parsed = http::ParseRequestURI(url);
  if (!parsed) {
    return platform::core::Failure(
        Error("error pages: error when parse URL: " + parsed.error().What(), parsed.error()));
  }
  auto req = http::NewRequest(platform::core::Context::Background(), http::kMethodGet, parsed->String());
  if (!req) {
    return platform::core::Failure(Error("error pages: error when create query: " + req.error().What(), req.error()));
  }
  // Host and request URI are filled in from the parsed URL, so the backend can route this request
  // by them.
  req->request_uri = parsed->RequestURI();
  req->host = parsed->host;
  req->body = http::NoBody();
  req->content_length = 0;
  return req;
}

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                                             ErrorPage config, serviceBuilder& builder, std::string name) {
  middlewares::LogCreation(ctx, name, kTypeName);
  // The ranges are checked first, so an invalid status list fails before the error service is
  // built.
  auto ranges = types::NewHTTPCodeRanges(config.Status);
  if (!ranges) return platform::core::Failure(ranges.error());
  auto backend = builder.BuildHTTP(ctx, config.Service, nullptr);
  if (!backend) return platform::core::Failure(backend.error());
  return std::make_shared<customErrors>(std::move(name), std::move(next), std::move(*backend), std::move(*ranges),
                                        std::move(config.Query));
}

}  // namespace engine::middlewares::customerrors
