/*
 * Builds HTTP middlewares from runtime records on demand. BuildChain turns names into deferred
 * constructors; applying one enters build, which finds the record, checks the path for recursion,
 * asks buildConstructor for the kind and runs the result on the next handler. The kinds sit in the
 * table kKinds as pairs of a presence test and a factory. A chain record leads back into
 * BuildChain through the builder itself, and the context carries the provider and the stack of
 * names down that path, so nested builds need no state in the Builder.
 */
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
// The stack travels in the context instead of a Builder field, so it follows nesting alone:
// siblings in a list each start from their parent's stack.
const platform::core::ContextKey<middlewareStack> kMiddlewareStackKey;

// For the stack {a@file, b@file} and the last name a@file this gives a@file->b@file->a@file.
std::string joinPath(const middlewareStack& stack, const std::string& last) {
  std::string path;
  for (const auto& name : stack) path += name + "->";
  return path + last;
}

// Marks "Content-Type present, no value" on an answer that names no type when its header is
// about to go out, so that the HTTP server detects none. Marking only then, and only when no
// type is set, leaves a type that the upstream or a handler sets later in force.
class noDetectedTypeWriter final : public http::ResponseWriter {
 public:
  explicit noDetectedTypeWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int status_code) override {
    mark();
    inner_.WriteHeader(status_code);
  }
  asio::awaitable<http::IoResult> Write(std::string_view data) override {
    mark();
    return inner_.Write(data);
  }
  asio::awaitable<http::ErrorCode> Flush() override {
    mark();
    return inner_.Flush();
  }
  Result<http::ConnPtr> Hijack() override { return inner_.Hijack(); }

 private:
  // Repeated calls change nothing: the first leaves the field present, and an answer that already
  // has a type is not touched at all.
  void mark() {
    auto& h = inner_.Header();
    if (!h.Has("Content-Type")) h.Set("Content-Type", "");
  }
  http::ResponseWriter& inner_;
};

// The content-type kind: with AutoDetect the HTTP server's content-type detection applies to
// an answer without a type; without it such an answer goes out without one.
class contentType final : public http::Handler {
 public:
  contentType(http::HandlerPtr next, bool autoDetect) : next_(std::move(next)), autoDetect_(autoDetect) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (autoDetect_) {
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    // Lives in the coroutine frame, so the reference handed to the next handler stays valid until
    // that handler has finished.
    noDetectedTypeWriter marking(w);
    co_await next_->ServeHTTP(marking, r);
  }

 private:
  http::HandlerPtr next_;
  bool autoDetect_;
};

// Binds a kind's constructor to its record (copied when the constructor runs) and name.
template <typename Record, typename Fn>
Constructor bindKind(const Context& ctx, const Record& record, const std::string& name, Fn fn) {
  // Captures by value because the constructor runs later than the factory, and the kindInput that
  // the arguments came from may be gone by then.
  return [ctx, record, name, fn](http::HandlerPtr next) -> Result<http::HandlerPtr> {
    return fn(ctx, std::move(next), record, name);
  };
}

// What a kind's factory may draw on besides its record.
struct kindInput {
  // These refer into the running buildConstructor call, so a factory copies what its constructor
  // needs later. The exception is chains, which is the Builder itself and has to outlive the
  // application of the chain.
  const Context& ctx;
  runtime::MiddlewareInfo& info;
  const std::string& name;
  middlewares::chain::chainBuilder& chains;
  serviceBuilder* services;
};

// One middleware kind: whether a record configures it, and the factory of its constructor.
struct middlewareKind {
  bool (*present)(const dynamic::Middleware&);
  Constructor (*make)(const kindInput&);
};

// Yields a plain function pointer, which a captureless lambda converts to, so the table can be
// constexpr.
template <auto Member>
constexpr bool (*presentIn())(const dynamic::Middleware&) {
  return [](const dynamic::Middleware& m) { return (m.*Member).has_value(); };
}

// A kind whose constructor is `New(ctx, next, record, name)` of the record held in `Member`.
template <auto Member, auto New>
constexpr middlewareKind recordKind() {
  // The dereference relies on present having returned true for the same record; calling make
  // without that check would read an empty optional.
  return {presentIn<Member>(), [](const kindInput& in) { return bindKind(in.ctx, *(in.info.*Member), in.name, New); }};
}

namespace mw = middlewares;
using M = dynamic::Middleware;

Constructor makeChain(const kindInput& in) {
  // The members take the chain's own provider; the runtime view shows them qualified.
  for (auto& member : in.info.Chain->Middlewares) member = provider::GetQualifiedName(in.ctx, member);
  // The record is copied after the loop, so the constructor sees qualified names. Names that
  // already carry a provider stay as they are, so applying the chain again gives the same list.
  return [&chains = in.chains, ctx = in.ctx, record = *in.info.Chain, name = in.name](http::HandlerPtr next) {
    return mw::chain::New(ctx, std::move(next), record, chains, name);
  };
}

Constructor makeContentType(const kindInput& in) {
  return [autoDetect = in.info.ContentType->AutoDetect](http::HandlerPtr next) -> Result<http::HandlerPtr> {
    return std::make_shared<contentType>(std::move(next), autoDetect);
  };
}

Constructor makeErrors(const kindInput& in) {
  return [ctx = in.ctx, record = *in.info.Errors, name = in.name,
          services = in.services](http::HandlerPtr next) -> Result<http::HandlerPtr> {
    // A factory returns a bare Constructor and cannot report failure, so the null check waits
    // until the constructor runs, where build records the error.
    if (!services) return Failf("no service builder to build the error service of {}", name);
    return mw::customerrors::New(ctx, std::move(next), record, *services, name);
  };
}

Result<http::HandlerPtr> newRateLimit(const Context& c, http::HandlerPtr next, dynamic::RateLimit r, std::string n) {
  return mw::ratelimiter::New(c, std::move(next), std::move(r), std::move(n));
}

// Fits the retry constructor, which also wants listeners, into the four-argument shape that
// recordKind calls; each built handler gets its own listeners object.
Result<http::HandlerPtr> newRetry(const Context& c, http::HandlerPtr next, dynamic::Retry r, std::string n) {
  return mw::retry::New(c, std::move(next), std::move(r), std::make_shared<mw::retry::Listeners>(), std::move(n));
}

// The kinds in their fixed order: the first present one is built, a second makes the record
// invalid. A new kind is one line here.
constexpr middlewareKind kKinds[] = {
    recordKind<&M::AddPrefix, &mw::addprefix::New>(),
    recordKind<&M::BasicAuth, &mw::auth::NewBasic>(),
    recordKind<&M::Buffering, &mw::buffering::New>(),
    {presentIn<&M::Chain>(), &makeChain},
    recordKind<&M::CircuitBreaker, &mw::circuitbreaker::New>(),
    recordKind<&M::Compress, &mw::compress::New>(),
    {presentIn<&M::ContentType>(), &makeContentType},
    {presentIn<&M::Errors>(), &makeErrors},
    recordKind<&M::DigestAuth, &mw::auth::NewDigest>(),
    recordKind<&M::ForwardAuth, &mw::auth::NewForward>(),
    recordKind<&M::Headers, &mw::headers::New>(),
    recordKind<&M::IPWhiteList, &mw::ipwhitelist::New>(),
    recordKind<&M::InFlightReq, &mw::inflightreq::New>(),
    recordKind<&M::PassTLSClientCert, &mw::passtlsclientcert::New>(),
    recordKind<&M::RateLimit, &newRateLimit>(),
    recordKind<&M::RedirectRegex, &mw::redirect::NewRedirectRegex>(),
    recordKind<&M::RedirectScheme, &mw::redirect::NewRedirectScheme>(),
    recordKind<&M::ReplacePath, &mw::replacepath::New>(),
    recordKind<&M::ReplacePathRegex, &mw::replacepathregex::New>(),
    recordKind<&M::Retry, &newRetry>(),
    recordKind<&M::StripPrefix, &mw::stripprefix::New>(),
    recordKind<&M::StripPrefixRegex, &mw::stripprefixregex::New>(),
};

}  // namespace

lib::alice::Chain Builder::BuildChain(const Context& ctx, const std::vector<std::string>& names) {
  std::vector<Constructor> constructors;
  constructors.reserve(names.size());
  for (const auto& name : names) {
    std::string qualified = provider::GetQualifiedName(ctx, name);
    // Captures this and a copy of ctx: the caller's names and context may be gone when the chain
    // is applied, the Builder may not.
    constructors.push_back(
        [this, ctx, qualified](http::HandlerPtr next) { return build(ctx, qualified, std::move(next)); });
  }
  return lib::alice::Chain(std::move(constructors));
}

Result<http::HandlerPtr> Builder::build(const Context& ctx, const std::string& name, http::HandlerPtr next) {
  // From here on the middleware's own provider is in force: under router@kv, building b@file makes
  // the unqualified member c of its chain resolve to c@file.
  Context c1 = provider::AddInContext(ctx, name);
  auto it = configs_.find(name);
  // An unknown name or a null entry has no record to write on, so the error is returned without
  // going through record.
  if (it == configs_.end() || !it->second) return Failf("middleware {:?} does not exist", name);
  runtime::MiddlewareInfo& info = *it->second;

  // Each nesting level records the error it passes up, so a failing member marks itself and then
  // the chains around it.
  auto record = [&](platform::core::Error err) -> Result<http::HandlerPtr> {
    info.AddError(err, /*critical=*/true);
    return platform::core::Failure(std::move(err));
  };

  const middlewareStack* current = c1.Value(kMiddlewareStackKey);
  middlewareStack stack = current ? *current : middlewareStack{};
  // The check precedes the push, so it sees the ancestors alone. A list {a, a} passes, as neither
  // is inside the other.
  if (std::find(stack.begin(), stack.end(), name) != stack.end()) {
    return record(platform::core::NewError("could not instantiate middleware {}: recursion detected in {}", name,
                                           joinPath(stack, name)));
  }
  stack.push_back(name);
  Context c2 = c1.WithValue(kMiddlewareStackKey, std::move(stack));

  auto constructor = buildConstructor(c2, name, info);
  if (!constructor) return record(std::move(constructor).error());
  // A chain record re-enters BuildChain and build from this call with c2, whose stack now includes
  // this name.
  auto handler = (*constructor)(std::move(next));
  if (!handler) return record(std::move(handler).error());
  return handler;
}

Result<Constructor> Builder::buildConstructor(const Context& ctx, const std::string& name,
                                              runtime::MiddlewareInfo& info) {
  const kindInput input{ctx, info, name, *this, serviceBuilder_};
  std::optional<Constructor> chosen;
  for (const auto& kind : kKinds) {
    if (!kind.present(info)) continue;
    // The factory runs before the second-kind check, so a record with both a chain and another
    // kind still gets its members qualified even though it is refused.
    Constructor c = kind.make(input);
    if (chosen) {
      return Failf(
          "cannot create middleware: multi-types middleware not supported, consider declaring two different pieces "
          "of middleware instead");
    }
    chosen = std::move(c);
  }
  if (!chosen) {
    return Failf("invalid middleware {:?} configuration: invalid middleware type or middleware does not exist", name);
  }
  return middlewares::tracing::Wrap(ctx, std::move(*chosen));
}

}  // namespace engine::server::middleware
