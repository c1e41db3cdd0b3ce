// Answers to the CA's challenges: HTTP-01 tokens over plain HTTP and TLS-ALPN-01 certificates
// in TLS handshakes, both read from the challenge store.
#include <random>

#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/acme/provider.h"
#include "lib/mux/mux.h"
#include "platform/core/context_asio.h"
#include "platform/core/hostport.h"

namespace engine::provider::acme {

using platform::core::Context;
using platform::core::Result;

namespace {

// Lookups of unknown tokens that may keep retrying at once; a proxy that is flooded with
// unknown tokens answers the rest 404 after one look instead of holding each for a minute.
constexpr int kMaxWaitingLookups = 16;
constexpr auto kLookupFirstWait = std::chrono::milliseconds(500);
constexpr auto kLookupMaxElapsed = std::chrono::seconds(60);

// Turns an exception from the store into a failed result, so the retry loop treats it like a
// missing token and it does not escape into the request.
Result<std::string> lookupOnce(ChallengeStore& store, const std::string& token, const std::string& domain) {
  try {
    return store.GetHTTPChallengeToken(token, domain);
  } catch (const std::exception& e) {
    return platform::core::Failf("panic in operation: {}", e.what());
  } catch (...) {
    return platform::core::Failf("panic in operation: unknown");
  }
}

// Retries a missing token with a randomised exponential back-off for up to 60 s, so a token
// that is still travelling to this proxy is found; `may_wait` false: a single look.
asio::awaitable<std::string> getTokenValue(Context ctx, std::string token, std::string domain,
                                           std::shared_ptr<ChallengeStore> store, bool may_wait) {
  auto logger = log::FromContext(ctx);
  logger.Debugf("Retrieving the ACME challenge for token {}...", token);
  static thread_local std::mt19937 rng{std::random_device{}()};
  const auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double, std::milli> wait = kLookupFirstWait;
  for (;;) {
    auto value = lookupOnce(*store, token, domain);
    // A stored empty value counts as found and ends the loop at once; the handler then answers it
    // with 404.
    if (value) co_return *value;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The time is checked after a look, so one more look follows the last, shortened sleep.
    if (!may_wait || elapsed >= kLookupMaxElapsed) {
      logger.Errorf("Cannot retrieve the ACME challenge for token {}: {}", token, value.error().What());
      co_return std::string();
    }
    // The base wait starts at 500 ms and grows by half each round: 500, 750, 1125. The factor
    // spreads the first sleep over 250 to 750 ms, so lookups that began together drift apart.
    std::uniform_real_distribution<double> jitter(0.5, 1.5);
    auto next = std::chrono::duration_cast<std::chrono::milliseconds>(wait * jitter(rng));
    // Keeps the sleep within the limit: with 58 s gone, at most 2 s remain to wait.
    next = std::min(next, std::chrono::duration_cast<std::chrono::milliseconds>(kLookupMaxElapsed - elapsed));
    logger.Errorf("Error getting challenge for token retrying in {}ms", next.count());
    // A sleep cut short by the context, for example because the client went away, ends the lookup
    // without a token.
    if (!co_await platform::core::AsyncSleep(ctx, next)) co_return std::string();
    wait *= 1.5;
  }
}

}  // namespace

// Answers GET requests for a single path segment below the challenge prefix and hands the rest to
// next. Both router fallbacks are set to next, so a POST to a token path goes on to the user's
// routes and does not end in a 405.
platform::http::HandlerPtr Provider::CreateHandler(platform::http::HandlerPtr next) {
  auto router = std::make_shared<lib::mux::Router>();
  router->SkipClean(true);
  router->NotFoundHandler = next;
  router->MethodNotAllowedHandler = next;
  // The lambda takes copies of these members and not this, so the handler keeps the store alive on
  // its own. The counter is the provider's, so its handlers share one limit.
  auto store = challengeStore_;
  auto waiting = waitingLookups_;
  const std::string providerName = resolverName_ + ".acme";
  router->Methods({"GET"})
      .Path(std::string(kChallengePathPrefix) + "{token}")
      .Handler(platform::http::HandlerFunc(
          [store, waiting, providerName](platform::http::ResponseWriter& w,
                                         platform::http::Request& r) -> asio::awaitable<void> {
            Context ctx = log::With(r.Ctx(), log::Str("providerName", providerName));
            auto logger = log::FromContext(ctx);
            const auto* vars = lib::mux::Vars(r);
            std::string token = vars && vars->contains("token") ? vars->find("token")->second : std::string();
            std::string domain(r.EffectiveHost());
            // "a.example.com:80" is looked up as "a.example.com". A host without a port fails to
            // split and is used whole.
            if (auto hp = platform::core::SplitHostPort(domain)) {
              domain = hp->first;
            } else {
              logger.Debugf("Unable to split host and port: {}. Fallback to request host.", hp.error().What());
            }
            // fetch_add returns the count before this request: 0 to 15 may wait, while the
            // seventeenth sees 16 and gets one look. That one is counted too until it is done, so
            // the count has to go down on each path.
            const bool mayWait = waiting->fetch_add(1) < kMaxWaitingLookups;
            std::string value;
            // Without the catch, an exception would leave the slot taken and lower the limit for
            // good.
            try {
              value = co_await getTokenValue(ctx, token, domain, store, mayWait);
            } catch (...) {
              waiting->fetch_sub(1);
              throw;
            }
            waiting->fetch_sub(1);
            // Empty stands for a token not found in time, a cancelled wait and a stored empty
            // value alike.
            if (value.empty()) {
              w.WriteHeader(404);
              co_return;
            }
            w.WriteHeader(200);
            auto written = co_await w.Write(value);
            if (written.ec) logger.Errorf("Unable to write token: {}", written.ec.message());
          }));
  return router;
}

// Has three outcomes: a failure when the store can't be read or the pair does not load, an empty
// certificate when the domain has no challenge, and otherwise the loaded pair.
Result<tls::TLSCertificate> Provider::GetTLSALPNCertificate(const std::string& domain) {
  auto cert = challengeStore_->GetTLSChallenge(domain);
  if (!cert) return platform::core::Failure(cert.error());
  if (!*cert) return tls::TLSCertificate();
  auto pair = platform::http::LoadKeyPair((*cert)->Certificate, (*cert)->Key);
  if (!pair) return platform::core::Failure(pair.error());
  return tls::TLSCertificate(*pair);
}

}  // namespace engine::provider::acme
