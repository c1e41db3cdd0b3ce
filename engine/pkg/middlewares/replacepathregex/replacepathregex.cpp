/*
 * Rewrites the request path with a regular expression before passing the request on. New trims and
 * compiles the configured expression once; the handler then tests each request's path, and either
 * calls the next handler with the request untouched or hands the rewritten path to
 * replacepath::ServeReplacedPath, which does the rest.
 */
#include "engine/pkg/middlewares/replacepathregex/replacepathregex.h"

#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/replacepath/replacepath.h"
#include "engine/pkg/middlewares/replacepathregex/regex.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/core/strings.h"

namespace engine::middlewares::replacepathregex {
namespace http = platform::http;
namespace {

constexpr const char* kTypeName = "ReplacePathRegex";

class replacePathRegex final : public http::Handler, public tracing::Tracable {
 public:
  replacePathRegex(http::HandlerPtr next, std::shared_ptr<const re2::RE2> re, std::string replacement, std::string name)
      : next_(std::move(next)), regexp_(std::move(re)), replacement_(std::move(replacement)), name_(std::move(name)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // The raw path is preferred so that escapes such as %2F are matched and carried over as
    // written; it is empty when the plain path says enough.
    std::string current = r.url.raw_path.empty() ? r.url.path : r.url.raw_path;
    // An empty replacement turns the rewrite off instead of deleting the matched part.
    if (replacement_.empty() || !MatchString(*regexp_, current)) {
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    co_await replacepath::ServeReplacedPath(next_, w, r, ReplaceAllString(*regexp_, current, replacement_), name_,
                                            kTypeName);
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  // The fields are const, so concurrent requests can share one handler without a lock.
  const http::HandlerPtr next_;
  const std::shared_ptr<const re2::RE2> regexp_;
  const std::string replacement_;
  const std::string name_;
};

}  // namespace

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                                             dynamic::ReplacePathRegex config, std::string name) {
  middlewares::LogCreation(ctx, name, kTypeName);
  auto re = Compile(platform::core::TrimSpace(config.Regex));
  if (!re) {
    // The message quotes the expression as configured, with its spaces, although the trimmed form
    // was compiled.
    return platform::core::Failure(platform::core::Wrapf(re.error(), "error compiling regular expression {}: {}",
                                                         config.Regex, re.error().What()));
  }
  return std::make_shared<replacePathRegex>(
      std::move(next), std::move(*re), std::string(platform::core::TrimSpace(config.Replacement)), std::move(name));
}

}  // namespace engine::middlewares::replacepathregex
