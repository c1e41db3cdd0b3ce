#include "engine/pkg/middlewares/metrics/metrics.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"

// GCC 12 reports a false mismatched-new-delete on coroutine frames defined in a class body.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace engine::middlewares::metrics {

namespace core = platform::core;
namespace http = platform::http;
namespace gm = engine::metrics;

namespace {

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

// Passes writing through and records the status (200 until one is written).
class responseRecorder final : public http::ResponseWriter {
 public:
  explicit responseRecorder(http::ResponseWriter& rw) : rw_(rw) {}
  http::Header& Header() override { return rw_.Header(); }
  void WriteHeader(int code) override {
    rw_.WriteHeader(code);
    statusCode_ = code;
  }
  http::asio::awaitable<http::IoResult> Write(std::string_view data) override { return rw_.Write(data); }
  http::asio::awaitable<http::ErrorCode> Flush() override { return rw_.Flush(); }
  core::Result<http::ConnPtr> Hijack() override { return rw_.Hijack(); }
  int getCode() const { return statusCode_; }

 private:
  http::ResponseWriter& rw_;
  int statusCode_ = 200;
};

// Takes one request out of the open-requests gauge however the handling ends.
class OpenRequest {
 public:
  explicit OpenRequest(std::shared_ptr<gm::Gauge> g) : g_(std::move(g)) {}
  ~OpenRequest() { g_->Add(-1); }
  OpenRequest(const OpenRequest&) = delete;
  OpenRequest& operator=(const OpenRequest&) = delete;

 private:
  std::shared_ptr<gm::Gauge> g_;
};

class metricsMiddleware final : public http::Handler {
 public:
  metricsMiddleware(http::HandlerPtr next, std::shared_ptr<gm::Counter> reqs, std::shared_ptr<gm::Counter> reqsTLS,
                    std::shared_ptr<gm::ScalableHistogram> duration, std::shared_ptr<gm::Gauge> open,
                    gm::LabelList baseLabels)
      : next_(std::move(next)),
        reqsCounter_(std::move(reqs)),
        reqsTLSCounter_(std::move(reqsTLS)),
        reqDurationHistogram_(std::move(duration)),
        openConnsGauge_(std::move(open)),
        baseLabels_(std::move(baseLabels)) {}

  http::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    gm::LabelList labels = baseLabels_;
    labels.insert(labels.end(), {"method", getMethod(r), "protocol", getRequestProtocol(r)});
    openConnsGauge_->With(labels)->Add(1);
    OpenRequest open(openConnsGauge_->With(labels));
    if (r.tls) {
      gm::LabelList tlsLabels = baseLabels_;
      tlsLabels.insert(tlsLabels.end(), {"tls_version", getRequestTLSVersion(r), "tls_cipher", getRequestTLSCipher(r)});
      reqsTLSCounter_->With(tlsLabels)->Add(1);
    }
    responseRecorder rec(w);
    auto start = gm::Clock::now();
    co_await next_->ServeHTTP(rec, r);
    labels.insert(labels.end(), {"code", std::to_string(rec.getCode())});
    reqDurationHistogram_->With(labels)->ObserveFromStart(start);
    reqsCounter_->With(labels)->Add(1);
  }

 private:
  http::HandlerPtr next_;
  std::shared_ptr<gm::Counter> reqsCounter_;
  std::shared_ptr<gm::Counter> reqsTLSCounter_;
  std::shared_ptr<gm::ScalableHistogram> reqDurationHistogram_;
  std::shared_ptr<gm::Gauge> openConnsGauge_;
  gm::LabelList baseLabels_;
};

}  // namespace

http::HandlerPtr NewEntryPointMiddleware(const core::Context& ctx, http::HandlerPtr next,
                                         std::shared_ptr<gm::Registry> registry, const std::string& entryPointName) {
  middlewares::LogCreation(ctx, "metrics-entrypoint", "Metrics");
  return std::make_shared<metricsMiddleware>(
      std::move(next), registry->EntryPointReqsCounter(), registry->EntryPointReqsTLSCounter(),
      registry->EntryPointReqDurationHistogram(), registry->EntryPointOpenConnsGauge(),
      gm::LabelList{"entrypoint", entryPointName});
}

http::HandlerPtr NewServiceMiddleware(const core::Context& ctx, http::HandlerPtr next,
                                      std::shared_ptr<gm::Registry> registry, const std::string& serviceName) {
  middlewares::LogCreation(ctx, "metrics-service", "Metrics");
  return std::make_shared<metricsMiddleware>(std::move(next), registry->ServiceReqsCounter(),
                                             registry->ServiceReqsTLSCounter(), registry->ServiceReqDurationHistogram(),
                                             registry->ServiceOpenConnsGauge(), gm::LabelList{"service", serviceName});
}

Constructor WrapEntryPointHandler(const core::Context& ctx, std::shared_ptr<gm::Registry> registry,
                                  std::string entryPointName) {
  return [ctx, registry, entryPointName](http::HandlerPtr next) -> core::Result<http::HandlerPtr> {
    return NewEntryPointMiddleware(ctx, std::move(next), registry, entryPointName);
  };
}

Constructor WrapServiceHandler(const core::Context& ctx, std::shared_ptr<gm::Registry> registry,
                               std::string serviceName) {
  return [ctx, registry, serviceName](http::HandlerPtr next) -> core::Result<http::HandlerPtr> {
    return NewServiceMiddleware(ctx, std::move(next), registry, serviceName);
  };
}

std::string getMethod(const http::Request& r) {
  if (!ValidUTF8(r.method)) {
    log::WithoutContext().Warnf("Invalid HTTP method encoding: {}", r.method);
    return "NON_UTF8_HTTP_METHOD";
  }
  return r.method;
}

bool containsHeader(const http::Request& r, std::string_view name, std::string_view value) {
  auto first = r.header.Lookup(name);
  if (!first) return false;
  std::string_view rest = *first;
  for (;;) {
    auto comma = rest.find(',');
    auto part = rest.substr(0, comma);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (http::EqualFold(part, value)) return true;
    if (comma == std::string_view::npos) return false;
    rest = rest.substr(comma + 1);
  }
}

std::string getRequestProtocol(const http::Request& r) {
  if (containsHeader(r, "Connection", "upgrade") && containsHeader(r, "Upgrade", "websocket")) return "websocket";
  if (containsHeader(r, "Accept", "text/event-stream")) return "sse";
  return "http";
}

std::string getRequestTLSVersion(const http::Request& r) {
  if (!r.tls) return "unknown";
  switch (r.tls->version) {
    case http::kVersionTLS10:
      return "1.0";
    case http::kVersionTLS11:
      return "1.1";
    case http::kVersionTLS12:
      return "1.2";
    case http::kVersionTLS13:
      return "1.3";
    default:
      return "unknown";
  }
}

std::string getRequestTLSCipher(const http::Request& r) {
  if (!r.tls || r.tls->cipher_suite_name.empty()) return "unknown";
  return std::string(r.tls->cipher_suite_name);
}

}  // namespace engine::middlewares::metrics
