#include "engine/pkg/middlewares/requestdecorator/request_decorator.h"

#include "engine/pkg/types/domains.h"

namespace engine::middlewares::requestdecorator {
namespace {

// The two context slots of the decorator; nothing else stores under them.
const platform::core::ContextKey<std::string> kCanonical;  // "canonical"
const platform::core::ContextKey<std::string> kFlatten;    // "flatten"

// net.SplitHostPort's rules: "host:port", "[v6]:port"; the port may be empty.
std::optional<std::string_view> SplitHost(std::string_view hostport) {
  auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 == hostport.size()) return std::nullopt;  // missing port
    if (end + 1 != i) return std::nullopt;
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hostport.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return host;
}


}  // namespace

std::string parseHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  auto split = SplitHost(host);
  return std::string(split ? *split : host);
}

RequestDecorator New(const std::optional<ResolverSettings>& settings) {
  if (!settings) return RequestDecorator();
  return RequestDecorator(std::make_shared<Resolver>(*settings));
}

asio::awaitable<platform::core::Context> RequestDecorator::Decorate(platform::core::Context parent,
                                                                    std::string_view host) const {
  std::string canonical = types::CanonicalDomain(parseHost(host));
  platform::core::Context ctx = parent.WithValue(kCanonical, canonical);
  if (hostResolver && hostResolver->CnameFlattening()) {
    std::string flat = co_await hostResolver->CNAMEFlatten(ctx, canonical);
    ctx = ctx.WithValue(kFlatten, std::move(flat));
  }
  co_return ctx;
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
