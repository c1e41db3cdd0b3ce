/*
 * Builds an ACME resolver for each configured entry that has an ACME record and hooks it into the
 * applier's TLS manager and, for HTTP challenges, its plain HTTP handlers. The group then runs
 * those resolvers beside the main provider and the remaining ones, all sending into one message
 * queue. Resolvers must be created before the first Apply, since the HTTP wrapper is registered on
 * the router factory.
 */
#include "engine/cmd/harness/acme_resolvers.h"

#include "engine/pkg/log/log.h"

namespace engine::cmd::harness {

namespace acme = provider::acme;

std::vector<std::shared_ptr<acme::Provider>> NewACMEResolvers(const config::static_::Configuration& conf,
                                                              Applier& applier) {
  std::vector<std::shared_ptr<acme::Provider>> out;
  const platform::http::ClientOptions http = acme::ClientOptionsFromEnvironment();
  // Shared by every resolver built below, so accounts, certificates and challenges sit in one
  // place rather than one per resolver.
  auto store = std::make_shared<acme::MemoryStore>();
  auto challenges = std::make_shared<acme::LocalChallengeStore>();
  for (const auto& [name, resolver] : conf.CertificatesResolvers) {
    if (!resolver.ACME) continue;
    auto p = std::make_shared<acme::Provider>(*resolver.ACME, name, store, challenges);
    p->SetHTTPClientOptions(http);
    p->SetTLSManager(applier.TLSManager());
    if (resolver.ACME->TLSChallenge) {
      applier.TLSManager()->SetTLSAlpnGetter(acme::TLSALPNGetter(p));
    }
    if (resolver.ACME->HTTPChallenge && !resolver.ACME->HTTPChallenge->EntryPoint.empty()) {
      // The lambda holds a copy of the shared pointer, which keeps the resolver alive while the
      // wrapper exists and leaves p usable until it is moved into the result.
      applier.AddPlainHTTPWrapper(resolver.ACME->HTTPChallenge->EntryPoint,
                                  [p](platform::http::HandlerPtr next) { return p->CreateHandler(std::move(next)); });
    }
    p->SetConfigListenerChan(std::make_shared<acme::ConfigChan>(0));
    out.push_back(std::move(p));
  }
  return out;
}

ProviderGroup::ProviderGroup(std::shared_ptr<server::Provider> first,
                             std::vector<std::shared_ptr<acme::Provider>> resolvers,
                             std::vector<std::shared_ptr<server::Provider>> others)
    : first_(std::move(first)), resolvers_(std::move(resolvers)), others_(std::move(others)) {}

platform::core::Status ProviderGroup::Init() { return first_->Init(); }

platform::core::Status ProviderGroup::Provide(server::MessageChan& out, safe::Pool& pool) {
  // The watcher only provides; each resolver is initialised here, and one that fails is left out.
  for (const auto& r : resolvers_) {
    if (auto st = r->Init(); !st) {
      log::WithoutContext()
          .WithField("providerName", r->ResolverName() + ".acme")
          .Errorf("Unable to initialize ACME provider: {}", st.error().What());
      continue;
    }
    // r is copied into the task, while out and pool are references that must outlive it.
    pool.GoCtx([r, &out, &pool](const platform::core::Context&) { (void)r->Provide(out, pool); });
  }
  // The harness's own provider first: its first configuration is queued before the others
  // start, so the first applied configuration always holds the file's routes.
  auto status = first_->Provide(out, pool);
  for (const auto& p : others_) {
    pool.GoCtx([p, &out, &pool](const platform::core::Context&) {
      if (auto st = p->Provide(out, pool); !st) {
        log::WithoutContext().Errorf("Provider {} failed: {}", p->TypeName(), st.error().What());
      }
    });
  }
  // Tells the outcome of the main provider alone; failures of resolvers and of the other providers
  // do not reach the caller.
  return status;
}

}  // namespace engine::cmd::harness
