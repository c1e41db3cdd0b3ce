#include "engine/pkg/middlewares/requestdecorator/request_decorator.h"

#include "engine/pkg/types/domains.h"
#include "platform/core/hostport.h"

namespace engine::middlewares::requestdecorator {
namespace {

// The two context slots of the decorator; nothing else stores under them.
const platform::core::ContextKey<std::string> kCanonical;  // "canonical"
const platform::core::ContextKey<std::string> kFlatten;    // "flatten"

// The host without its port, as parseHost gives it, in place.
std::string_view hostOf(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return host;
  auto split = platform::core::SplitHostPortView(host);  // net.SplitHostPort's rules
  return split ? split->first : host;
}

}  // namespace

std::string parseHost(std::string_view host) { return std::string(hostOf(host)); }

RequestDecorator New(const std::optional<ResolverSettings>& settings) {
  if (!settings) return RequestDecorator();
  return RequestDecorator(std::make_shared<Resolver>(*settings));
}

namespace {

platform::core::Context WithCanonical(const platform::core::Context& parent, std::string_view host) {
  return parent.WithValue(kCanonical, types::CanonicalDomain(hostOf(host)));
}

// Gives a request another context for the time of a call, whatever way the call ends.
class ScopedContext {
 public:
  ScopedContext(platform::http::Request& r, platform::core::Context ctx) : r_(r), saved_(r.Ctx()) {
    r_.SetContext(std::move(ctx));
  }
  ~ScopedContext() { r_.SetContext(std::move(saved_)); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  platform::http::Request& r_;
  platform::core::Context saved_;
};

}  // namespace

bool RequestDecorator::Flattens() const { return hostResolver && hostResolver->CnameFlattening(); }

asio::awaitable<platform::core::Context> RequestDecorator::Decorate(platform::core::Context parent,
                                                                    std::string_view host) const {
  platform::core::Context ctx = WithCanonical(parent, host);
  if (Flattens()) {
    std::string flat = co_await hostResolver->CNAMEFlatten(ctx, *ctx.Value(kCanonical));
    ctx = ctx.WithValue(kFlatten, std::move(flat));
  }
  co_return ctx;
}

bool RequestDecorator::DecorateNow(platform::http::Request& r) const {
  if (Flattens()) return false;
  r.SetContext(WithCanonical(r.Ctx(), r.host));
  return true;
}

asio::awaitable<void> RequestDecorator::ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r,
                                                  platform::http::Handler& next) const {
  // The request itself carries the decorated context into `next` (a copy of it would copy
  // every header for each request); the caller gets its own context back afterwards.
  platform::core::Context ctx;
  if (Flattens()) {
    ctx = co_await Decorate(r.Ctx(), r.host);
  } else {
    ctx = WithCanonical(r.Ctx(), r.host);
  }
  ScopedContext scoped(r, std::move(ctx));
  co_await next.ServeHTTP(w, r);
}

namespace {

class decoratorHandler final : public platform::http::Handler {
 public:
  decoratorHandler(RequestDecorator decorator, platform::http::HandlerPtr next)
      : decorator_(std::move(decorator)), next_(std::move(next)) {}
  asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override {
    return decorator_.ServeHTTP(w, r, *next_);
  }
  // The scope gives the request its own context back.
  platform::http::Handler* Dispatch(platform::http::ResponseWriter& /*w*/, platform::http::Request& r,
                                    platform::http::DispatchScope& /*scope*/) override {
    return decorator_.DecorateNow(r) ? next_.get() : this;
  }

 private:
  const RequestDecorator decorator_;
  const platform::http::HandlerPtr next_;
};

}  // namespace

Constructor WrapHandler(RequestDecorator decorator) {
  return [decorator = std::move(decorator)](
             platform::http::HandlerPtr next) -> platform::core::Result<platform::http::HandlerPtr> {
    return std::make_shared<decoratorHandler>(decorator, std::move(next));
  };
}

std::string GetCanonizedHost(const platform::core::Context& ctx) {
  const std::string* v = ctx.Value(kCanonical);
  return v ? *v : std::string();
}

std::string GetCNAMEFlatten(const platform::core::Context& ctx) {
  const std::string* v = ctx.Value(kFlatten);
  return v ? *v : std::string();
}

}  // namespace engine::middlewares::requestdecorator
