#include "engine/pkg/provider/rest/rest.h"

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/thread_pool.hpp>

#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/content_only.h"
#include "lib/mux/mux.h"

namespace engine::provider::rest {

namespace dynamic = config::dynamic;
namespace http = platform::http;
using platform::core::Context;

namespace {

// Serves the route; holds the provider for as long as the router lives.
class restHandler final : public http::Handler {
 public:
  explicit restHandler(std::shared_ptr<Provider> p) : provider_(std::move(p)) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    return provider_->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<Provider> provider_;
};

}  // namespace

Provider::Provider(config::static_::RestProvider settings)
    : settings_(std::move(settings)), sender_(std::make_unique<boost::asio::thread_pool>(1)) {}

Provider::~Provider() {
  sender_->stop();
  sender_->join();
}

platform::core::Status Provider::Provide(MessageChan& out, safe::Pool& pool) {
  std::lock_guard l(mu_);
  configurationChan_ = &out;
  poolCtx_ = pool.Ctx();
  return platform::core::Ok();
}

platform::core::Result<std::string> Provider::SettingsJSON() const { return config::parser::MarshalJSON(settings_); }

http::HandlerPtr Provider::CreateRouter() {
  auto router = std::make_shared<lib::mux::Router>();
  router->Methods({"PUT"}).Path("/api/providers/{provider}").Handler(std::make_shared<restHandler>(shared_from_this()));
  return router;
}

bool Provider::send(dynamic::Message message, const Context& request_ctx) {
  MessageChan* chan = nullptr;
  Context pool_ctx;
  {
    std::lock_guard l(mu_);
    chan = configurationChan_;
    pool_ctx = poolCtx_;
  }
  if (chan == nullptr || pool_ctx.Done()) return false;
  // The wait ends with the request (the client went away) or with the providers' pool.
  auto [ctx, cancel] = platform::core::WithCancel(request_ctx);
  auto reg = pool_ctx.OnCancel([c = cancel] { c(); });
  return chan->Send(std::move(message), ctx);
}

namespace {

// The configuration a PUT or a forwarding node sent, or the reason it is refused.
platform::core::Result<dynamic::Configuration> decode(std::string_view body) {
  dynamic::Configuration conf;
  if (auto st = config::parser::UnmarshalJSON(body, conf); !st) return platform::core::Failure(st.error());
  if (auto st = CheckContentOnly(conf); !st) return platform::core::Failure(st.error());
  return conf;
}

}  // namespace

platform::core::Status Provider::Accept(std::string_view configuration, const Context& ctx) {
  auto conf = decode(configuration);
  if (!conf) {
    log::Errorf("Error parsing configuration {}", conf.error().What());
    return platform::core::Failure(platform::core::Error(conf.error().What()).WithCode(kBadConfigurationStatus));
  }
  dynamic::Message message{.ProviderName = std::string(kProviderName), .Configuration = std::move(*conf)};
  if (!send(std::move(message), ctx)) {
    return platform::core::Failure(platform::core::Error(std::string(kNotRunningText)).WithCode(kNotRunningStatus));
  }
  return platform::core::Ok();
}

asio::awaitable<void> Provider::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const auto* vars = lib::mux::Vars(r);
  const auto name = vars ? vars->find("provider") : lib::mux::VarsMap::const_iterator{};
  if (!vars || name == vars->end() || name->second != kProviderName) {
    co_await http::Error(w, "Only 'rest' provider can be updated through the REST API", 400);
    co_return;
  }

  http::BodyPtr request_body = r.body ? r.body : http::NoBody();
  auto body = co_await http::ReadAll(*request_body, kMaxBodyBytes);
  if (!body) {
    log::Errorf("Error parsing configuration {}", body.error().What());
    co_await http::Error(w, body.error().What(), kBadConfigurationStatus);
    co_return;
  }
  auto conf = decode(*body);
  if (!conf) {
    log::Errorf("Error parsing configuration {}", conf.error().What());
    co_await http::Error(w, conf.error().What(), kBadConfigurationStatus);
    co_return;
  }

  std::string answer = config::parser::MarshalJSON(*conf);
  bool recorded = false;
  {
    std::lock_guard l(mu_);
    recorded = configurationChan_ != nullptr;
  }
  if (!recorded && forwarder_) {
    // The providers run elsewhere: what that node says is the answer.
    if (auto st = co_await forwarder_(answer); !st) {
      co_await http::Error(w, st.error().What(), st.error().Code().value_or(kNotRunningStatus));
      co_return;
    }
  } else {
    // The send may wait for room in the queue: it runs on the provider's thread so that the
    // event loop serving this request keeps serving the others meanwhile.
    dynamic::Message message{.ProviderName = std::string(kProviderName), .Configuration = std::move(*conf)};
    const Context request_ctx = r.Ctx();
    const bool sent = co_await asio::co_spawn(
        sender_->get_executor(),
        [this, &message, &request_ctx]() -> asio::awaitable<bool> { co_return send(std::move(message), request_ctx); },
        asio::use_awaitable);
    if (!sent) {
      co_await http::Error(w, kNotRunningText, kNotRunningStatus);
      co_return;
    }
  }

  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  w.WriteHeader(200);
  auto [ec, n] = co_await w.Write(answer);
  if (ec) log::Errorf("Unable to write the REST provider's answer: {}", ec.message());
}

}  // namespace engine::provider::rest
