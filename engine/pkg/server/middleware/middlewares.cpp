#include "engine/pkg/server/middleware/middlewares.h"

#include <fmt/format.h>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/addprefix/addprefix.h"
#include "engine/pkg/middlewares/auth/auth.h"
#include "engine/pkg/middlewares/buffering/buffering.h"
#include "engine/pkg/middlewares/circuitbreaker/circuitbreaker.h"
#include "engine/pkg/middlewares/compress/compress.h"
#include "engine/pkg/middlewares/headers/headers.h"
#include "engine/pkg/middlewares/inflightreq/inflightreq.h"
#include "engine/pkg/middlewares/ipwhitelist/ipwhitelist.h"
#include "engine/pkg/middlewares/passtlsclientcert/passtlsclientcert.h"
#include "engine/pkg/middlewares/ratelimiter/ratelimiter.h"
#include "engine/pkg/middlewares/redirect/redirect.h"
#include "engine/pkg/middlewares/replacepath/replacepath.h"
#include "engine/pkg/middlewares/replacepathregex/replacepathregex.h"
#include "engine/pkg/middlewares/retry/retry.h"
#include "engine/pkg/middlewares/stripprefix/stripprefix.h"
#include "engine/pkg/middlewares/stripprefixregex/stripprefixregex.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/server/provider/provider.h"

namespace engine::server::middleware {

namespace http = platform::http;
namespace runtime = config::runtime;
namespace dynamic = config::dynamic;
using lib::alice::Constructor;
using platform::core::Context;
using platform::core::Failf;
using platform::core::Result;

namespace {

// The qualified names on the current building path, outermost first.
using middlewareStack = std::vector<std::string>;
const platform::core::ContextKey<middlewareStack> kMiddlewareStackKey;

std::string joinPath(const middlewareStack& stack, const std::string& last) {
  std::string path;
  for (const auto& name : stack) path += name + "->";
  return path + last;
}

// The content-type kind. The HTTP server of this system never adds a detected content type to
// an answer that lacks one, so with AutoDetect false there is nothing to suppress and with it
// true there is no detection to enable: requests pass unchanged either way.
class contentType final : public http::Handler {
 public:
  explicit contentType(http::HandlerPtr next) : next_(std::move(next)) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    co_await next_->ServeHTTP(w, r);
  }

 private:
  http::HandlerPtr next_;
};

// Binds a kind's constructor to its record (copied when the constructor runs) and name.
template <typename Record, typename Fn>
Constructor bindKind(const Context& ctx, const Record& record, const std::string& name, Fn fn) {
  return [ctx, record, name, fn](http::HandlerPtr next) -> Result<http::HandlerPtr> {
    return fn(ctx, std::move(next), record, name);
  };
}

}  // namespace

lib::alice::Chain Builder::BuildChain(const Context& ctx, const std::vector<std::string>& names) {
  std::vector<Constructor> constructors;
  constructors.reserve(names.size());
  for (const auto& name : names) {
    std::string qualified = provider::GetQualifiedName(ctx, name);
    constructors.push_back([this, ctx, qualified](http::HandlerPtr next) { return build(ctx, qualified, std::move(next)); });
  }
  return lib::alice::Chain(std::move(constructors));
}

Result<http::HandlerPtr> Builder::build(const Context& ctx, const std::string& name, http::HandlerPtr next) {
  Context c1 = provider::AddInContext(ctx, name);
  auto it = configs_.find(name);
  if (it == configs_.end() || !it->second) return Failf("middleware {:?} does not exist", name);
  runtime::MiddlewareInfo& info = *it->second;

  auto record = [&](platform::core::Error err) -> Result<http::HandlerPtr> {
    info.AddError(err, /*critical=*/true);
    return platform::core::Failure(std::move(err));
  };

  const middlewareStack* current = c1.Value(kMiddlewareStackKey);
  middlewareStack stack = current ? *current : middlewareStack{};
  if (std::find(stack.begin(), stack.end(), name) != stack.end()) {
    return record(platform::core::NewError("could not instantiate middleware {}: recursion detected in {}", name,
                                           joinPath(stack, name)));
  }
  stack.push_back(name);
  Context c2 = c1.WithValue(kMiddlewareStackKey, std::move(stack));

  auto constructor = buildConstructor(c2, name, info);
  if (!constructor) return record(std::move(constructor).error());
  auto handler = (*constructor)(std::move(next));
  if (!handler) return record(std::move(handler).error());
  return handler;
}

Result<Constructor> Builder::buildConstructor(const Context& ctx, const std::string& name,
                                              runtime::MiddlewareInfo& info) {
  namespace mw = middlewares;
  std::optional<Constructor> chosen;
  bool multiple = false;
  auto choose = [&](Constructor c) {
    if (chosen) {
      multiple = true;
      return;
    }
    chosen = std::move(c);
  };

  // The kinds in their fixed order; a second present kind makes the record invalid.
  if (info.AddPrefix) choose(bindKind(ctx, *info.AddPrefix, name, &mw::addprefix::New));
  if (!multiple && info.BasicAuth) choose(bindKind(ctx, *info.BasicAuth, name, &mw::auth::NewBasic));
  if (!multiple && info.Buffering) choose(bindKind(ctx, *info.Buffering, name, &mw::buffering::New));
  if (!multiple && info.Chain) {
    // The members take the chain's own provider; the runtime view shows them qualified.
    for (auto& member : info.Chain->Middlewares) member = provider::GetQualifiedName(ctx, member);
    choose([this, ctx, record = *info.Chain, name](http::HandlerPtr next) {
      return mw::chain::New(ctx, std::move(next), record, *this, name);
    });
  }
  if (!multiple && info.CircuitBreaker) choose(bindKind(ctx, *info.CircuitBreaker, name, &mw::circuitbreaker::New));
  if (!multiple && info.Compress) choose(bindKind(ctx, *info.Compress, name, &mw::compress::New));
  if (!multiple && info.ContentType) {
    choose([](http::HandlerPtr next) -> Result<http::HandlerPtr> {
      return std::make_shared<contentType>(std::move(next));
    });
  }
  if (!multiple && info.Errors) {
    choose([ctx, record = *info.Errors, name, services = serviceBuilder_](http::HandlerPtr next) -> Result<http::HandlerPtr> {
      if (!services) return Failf("no service builder to build the error service of {}", name);
      return mw::customerrors::New(ctx, std::move(next), record, *services, name);
    });
  }
  if (!multiple && info.DigestAuth) choose(bindKind(ctx, *info.DigestAuth, name, &mw::auth::NewDigest));
  if (!multiple && info.ForwardAuth) choose(bindKind(ctx, *info.ForwardAuth, name, &mw::auth::NewForward));
  if (!multiple && info.Headers) choose(bindKind(ctx, *info.Headers, name, &mw::headers::New));
  if (!multiple && info.IPWhiteList) choose(bindKind(ctx, *info.IPWhiteList, name, &mw::ipwhitelist::New));
  if (!multiple && info.InFlightReq) choose(bindKind(ctx, *info.InFlightReq, name, &mw::inflightreq::New));
  if (!multiple && info.PassTLSClientCert) {
    choose(bindKind(ctx, *info.PassTLSClientCert, name, &mw::passtlsclientcert::New));
  }
  if (!multiple && info.RateLimit) {
    choose(bindKind(ctx, *info.RateLimit, name,
                [](const Context& c, http::HandlerPtr next, dynamic::RateLimit r, std::string n) {
                  return mw::ratelimiter::New(c, std::move(next), std::move(r), std::move(n));
                }));
  }
  if (!multiple && info.RedirectRegex) choose(bindKind(ctx, *info.RedirectRegex, name, &mw::redirect::NewRedirectRegex));
  if (!multiple && info.RedirectScheme) {
    choose(bindKind(ctx, *info.RedirectScheme, name, &mw::redirect::NewRedirectScheme));
  }
  if (!multiple && info.ReplacePath) choose(bindKind(ctx, *info.ReplacePath, name, &mw::replacepath::New));
  if (!multiple && info.ReplacePathRegex) {
    choose(bindKind(ctx, *info.ReplacePathRegex, name, &mw::replacepathregex::New));
  }
  if (!multiple && info.Retry) {
    choose(bindKind(ctx, *info.Retry, name, [](const Context& c, http::HandlerPtr next, dynamic::Retry r, std::string n) {
      return mw::retry::New(c, std::move(next), std::move(r), std::make_shared<mw::retry::Listeners>(), std::move(n));
    }));
  }
  if (!multiple && info.StripPrefix) choose(bindKind(ctx, *info.StripPrefix, name, &mw::stripprefix::New));
  if (!multiple && info.StripPrefixRegex) {
    choose(bindKind(ctx, *info.StripPrefixRegex, name, &mw::stripprefixregex::New));
  }

  if (multiple) {
    return Failf(
        "cannot create middleware: multi-types middleware not supported, consider declaring two different pieces of "
        "middleware instead");
  }
  if (!chosen) {
    return Failf("invalid middleware {:?} configuration: invalid middleware type or middleware does not exist", name);
  }
  return mw::tracing::Wrap(ctx, std::move(*chosen));
}

}  // namespace engine::server::middleware
