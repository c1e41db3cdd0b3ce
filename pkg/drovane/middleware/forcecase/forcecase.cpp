// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "pkg/drovane/middleware/forcecase/forcecase.h"

#include <map>

#include "platform/asio/asio.h"

namespace ombrix::drovane::middleware::forcecase {
namespace {

namespace http = platform::http;

// Configured name -> its canonical form, for the names whose two forms differ.
using renames = std::map<std::string, std::string>;

// Moves the values stored under exactly the canonical spelling to the configured one, keeping
// their order; a header absent under the canonical spelling is left alone.
void applyRenames(http::Header& h, const renames& names) {
  for (const auto& [wanted, canonical] : names) {
    std::vector<std::string> values;
    for (const auto& f : h) {
      if (f.name == canonical) values.push_back(f.value);
    }
    if (values.empty()) continue;
    h.DelIf([&](std::string_view name) { return name == canonical || name == wanted; });
    for (const auto& v : values) h.AddRaw(wanted, v);
  }
}

class forceCaseResponseWriter final : public http::ResponseWriter {
 public:
  forceCaseResponseWriter(http::ResponseWriter& w, const renames& names) : w_(w), names_(names) {}

  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status_code) override {
    applyRenames(w_.Header(), names_);
    w_.WriteHeader(status_code);
  }
  asio::awaitable<http::IoResult> Write(std::string_view data) override { return w_.Write(data); }
  asio::awaitable<http::ErrorCode> Flush() override { return w_.Flush(); }
  platform::core::Result<http::ConnPtr> Hijack() override { return w_.Hijack(); }

 private:
  http::ResponseWriter& w_;
  const renames& names_;
};

class forceCase final : public http::Handler {
 public:
  forceCase(http::HandlerPtr next, renames names) : next_(std::move(next)), names_(std::move(names)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    applyRenames(r.header, names_);
    forceCaseResponseWriter wrapped(w, names_);
    co_await next_->ServeHTTP(wrapped, r);
  }

 private:
  http::HandlerPtr next_;
  renames names_;
};

}  // namespace

http::HandlerPtr New(http::HandlerPtr next, const std::vector<std::string>& headers) {
  renames names;
  for (const auto& h : headers) {
    std::string canonical = http::CanonicalHeaderKey(h);
    if (canonical != h) names[h] = std::move(canonical);
  }
  return std::make_shared<forceCase>(std::move(next), std::move(names));
}

}  // namespace ombrix::drovane::middleware::forcecase
