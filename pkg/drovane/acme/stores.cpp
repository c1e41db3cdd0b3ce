/*
 * Links the ACME resolver to the cluster. Store passes accounts and certificates to and from the
 * cluster's ACME storage. ProviderChallengeStore, on the controller, keeps the pending challenges
 * and sends the complete set to the proxies as one scheduled service at a change; its setters
 * return only after that service is reported updated or the attempt failed. ServerChallengeStore,
 * on the proxy, answers lookups from the set last given to ApplyChallenges. Each challenge store
 * refuses the other's half of the interface.
 */
#include "pkg/drovane/acme/stores.h"

#include <fmt/format.h>

namespace ombrix::drovane::acme {

using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Wrapf;

namespace {

// Covers scheduling and waiting together, as both use the same context.
constexpr auto kPropagationTimeout = std::chrono::seconds(30);
constexpr auto kPropagationPoll = std::chrono::seconds(1);
// The cluster store answers within seconds; a call that hangs (no leader) must not hold the
// resolver, and with it the provider service's stop, for ever.
constexpr auto kStoreTimeout = std::chrono::seconds(30);

// A null result has two causes, which *known tells apart: false for a name that is not configured,
// true for a resolver without an ACME section. The pointer leads into the given map and is valid
// only while that entry exists.
const engine::config::static_::ACMEConfiguration* FindACME(
    const engine::types::Map<engine::config::static_::CertificateResolver>& resolvers, const std::string& name,
    bool* known) {
  auto it = resolvers.Items().find(name);
  *known = it != resolvers.Items().end();
  if (!*known || !it->second.ACME) return nullptr;
  return &*it->second.ACME;
}

}  // namespace

Result<std::optional<resolver::Account>> Store::GetAccount(const std::string& name) {
  bool known = false;
  // Checked first, so a configuration mistake is reported without calling the cluster.
  if (!FindACME(resolvers_, name, &known)) {
    if (known) return Failf("unable to get the ACME account: ACME information is not set");
    return Failf("unable to get the ACME account: unknown resolver");
  }
  auto [ctx, cancel] = platform::core::WithTimeout(Context(), kStoreTimeout);
  auto account = acme_->GetAccount(ctx, {.ResolverName = name});
  if (!account) return Failure(Wrapf(account.error(), "unable to get the ACME account: {}", account.error().What()));
  return account;
}

Status Store::SaveAccount(const std::string& name, const resolver::Account& account) {
  auto [ctx, cancel] = platform::core::WithTimeout(Context(), kStoreTimeout);
  return acme_->AddAccount(ctx, name, account);
}

Result<std::vector<resolver::CertAndStore>> Store::GetCertificates(const std::string& name) {
  auto [ctx, cancel] = platform::core::WithTimeout(Context(), kStoreTimeout);
  auto certs = acme_->GetCertificates(ctx, {.ResolverName = name});
  if (!certs) return Failure(Wrapf(certs.error(), "unable to fetch certificates: {}", certs.error().What()));
  std::vector<resolver::CertAndStore> out;
  // The reverse of the mapping in SaveCertificates: Content becomes Certificate again, while
  // ResolverName and CAServer are not passed on.
  for (const auto& c : *certs) {
    out.push_back(resolver::CertAndStore{
        resolver::Certificate{.Domain = c.Domain, .Certificate = c.Content, .Key = c.Key}, c.Store});
  }
  return out;
}

Status Store::SaveCertificates(const std::string& name, const std::vector<resolver::CertAndStore>& certificates) {
  bool known = false;
  // Needed for its CAServer, which is stored with each record. An unknown name and a resolver
  // without ACME give the same error here.
  const auto* acme = FindACME(resolvers_, name, &known);
  if (!acme) return Failf("unable to find certificate resolver {:?}", name);
  std::vector<ombrix::acme::Certificate> records;
  for (const auto& c : certificates) {
    ombrix::acme::Certificate r;
    r.ResolverName = name;
    r.Domain = c.Certificate.Domain;
    r.Content = c.Certificate.Certificate;
    r.Key = c.Certificate.Key;
    r.Store = c.Store;
    r.CAServer = acme->CAServer;
    records.push_back(std::move(r));
  }
  auto [ctx, cancel] = platform::core::WithTimeout(Context(), kStoreTimeout);
  // The resolver's name is passed separately, so even an empty list says whose certificates are
  // meant.
  return acme_->UpdateCertificates(ctx, name, std::move(records));
}

Result<ChallengeServiceSpec> NewChallengeServiceSpec(const resolver::StoredChallengeData& data, std::string_view role) {
  // The name depends only on the kind and the role, so successive specs for one role address the
  // same service. The payload holds all pending challenges, not just the latest change.
  return ChallengeServiceSpec{.Name = fmt::format("{}-{}", kChallengeTaskKind, role),
                              .Kind = std::string(kChallengeTaskKind),
                              .Role = std::string(role),
                              .Payload = resolver::ToJSON(data)};
}

ProviderChallengeStore::ProviderChallengeStore(std::shared_ptr<ServiceManager> scheduler, engine::log::Logger logger)
    : scheduler_(std::move(scheduler)), logger_(std::move(logger)) {
  // Both maps exist from here on, and the methods below dereference them without checking.
  data_.HTTPChallenges.emplace();
  data_.TLSChallenges.emplace();
}

// Sends the current set unless an earlier call has already covered `change`. Callers take turns on
// propagateMu_. Say changes 4 and 5 arrive while 3 is being sent: if the call for 4 goes next, it
// sends version 5, and the call for 5 then returns at once. propagateMu_ is taken before dataMu_,
// and callers must have released dataMu_.
Status ProviderChallengeStore::propagate(std::uint64_t change) {
  std::lock_guard propagating(propagateMu_);
  ChallengeServiceSpec spec;
  std::uint64_t taken = 0;
  {
    std::lock_guard lock(dataMu_);
    // Another caller's propagation already carried this change.
    if (!dirty_ || propagated_ >= change) return Ok();
    auto built = NewChallengeServiceSpec(data_, kIngressRole);
    if (!built)
      return Failure(Wrapf(built.error(), "unable to create a new ACME challenge spec: {}", built.error().What()));
    spec = std::move(*built);
    // Remembers which version the copy holds, because setters may raise version_ while it is being
    // sent.
    taken = version_;
    // Cleared before sending, not after, so that a change made meanwhile sets it again and is not
    // lost.
    dirty_ = false;
  }
  // After a failure the set counts as unsent again, so the next caller in line retries and does
  // not take it for delivered.
  auto markDirty = [&] {
    std::lock_guard lock(dataMu_);
    dirty_ = true;
  };
  auto [ctx, cancel] = platform::core::WithTimeout(Context(), kPropagationTimeout);
  if (auto st = scheduler_->Schedule(ctx, spec); !st) {
    cancel();
    markDirty();
    return Failure(Wrapf(st.error(), "unable to propagate ACME challenges: {}", st.error().What()));
  }
  // Scheduling alone is not enough: the ACME server may ask for the challenge as soon as the
  // setter returns, so the call waits for the service to be updated.
  if (auto st = scheduler_->WaitServiceUpdated(ctx, spec.Name, kPropagationPoll); !st) {
    cancel();
    markDirty();
    return Failure(Wrapf(st.error(), "unable propagate ACME challenges: {}", st.error().What()));
  }
  cancel();
  std::lock_guard lock(dataMu_);
  // Records the version that was sent, not version_, which may have moved on in the meantime.
  propagated_ = std::max(propagated_, taken);
  return Ok();
}

Status ProviderChallengeStore::SetHTTPChallengeToken(const std::string& token, const std::string& domain,
                                                     const std::string& ka) {
  logger_.Infof("Deploying ACME HTTP challenge for the domain {:?}", domain);
  std::uint64_t change = 0;
  {
    // This lock must end before propagate is called, which locks dataMu_ itself.
    std::lock_guard lock(dataMu_);
    (*data_.HTTPChallenges)[token][domain] = ka;
    dirty_ = true;
    // The number identifies this change, so propagate can tell whether an earlier send included
    // it.
    change = ++version_;
  }
  // On failure the token stays in data_, and a later propagation will carry it.
  if (auto st = propagate(change); !st)
    return Failure(Wrapf(st.error(), "unable to set HTTP challenge: {}", st.error().What()));
  logger_.Infof("ACME HTTP challenge ready for the domain {:?}", domain);
  return Ok();
}

Status ProviderChallengeStore::RemoveHTTPChallengeToken(const std::string& token, const std::string& domain) {
  logger_.Infof("Removing ACME HTTP challenge for the domain {:?}", domain);
  std::uint64_t change = 0;
  {
    std::lock_guard lock(dataMu_);
    if (auto it = data_.HTTPChallenges->find(token); it != data_.HTTPChallenges->end()) {
      it->second.erase(domain);
      // A token may serve several domains and goes only with its last one.
      if (it->second.empty()) data_.HTTPChallenges->erase(it);
    }
    // Set even when nothing was found to remove, so the call still sends the current set. This
    // lets a repeated removal finish one whose propagation failed.
    dirty_ = true;
    change = ++version_;
  }
  if (auto st = propagate(change); !st) {
    return Failure(Wrapf(st.error(), "unable to remove HTTP challenge: {}", st.error().What()));
  }
  logger_.Infof("Removed ACME HTTP challenge for the domain {:?}", domain);
  return Ok();
}

Status ProviderChallengeStore::AddTLSChallenge(const std::string& domain, const resolver::Certificate& cert) {
  logger_.Infof("Deploying ACME TLS challenge for the domain {:?}", domain);
  std::uint64_t change = 0;
  {
    std::lock_guard lock(dataMu_);
    (*data_.TLSChallenges)[domain] = cert;
    dirty_ = true;
    change = ++version_;
  }
  if (auto st = propagate(change); !st)
    return Failure(Wrapf(st.error(), "unable to add TLS challenge: {}", st.error().What()));
  logger_.Infof("ACME TLS challenge ready for the domain {:?}", domain);
  return Ok();
}

Status ProviderChallengeStore::RemoveTLSChallenge(const std::string& domain) {
  logger_.Infof("Removing ACME TLS challenge for the domain {:?}", domain);
  std::uint64_t change = 0;
  {
    std::lock_guard lock(dataMu_);
    // Erasing an unknown domain does nothing, but the set is still sent.
    data_.TLSChallenges->erase(domain);
    dirty_ = true;
    change = ++version_;
  }
  if (auto st = propagate(change); !st) {
    return Failure(Wrapf(st.error(), "unable to remove TLS challenge: {}", st.error().What()));
  }
  logger_.Infof("ACME TLS challenge removed for the domain {:?}", domain);
  return Ok();
}

Result<std::string> ProviderChallengeStore::GetHTTPChallengeToken(const std::string&, const std::string&) {
  return Failf("controllers cannot read challenges");
}
Result<std::optional<resolver::Certificate>> ProviderChallengeStore::GetTLSChallenge(const std::string&) {
  return Failf("controllers cannot read challenges");
}

void ServerChallengeStore::ApplyChallenges(
    std::optional<std::map<std::string, std::map<std::string, std::string>>> http,
    std::optional<std::map<std::string, resolver::Certificate>> tls) {
  // Replaces both halves and merges nothing: a challenge absent from the new set is gone, and
  // nullopt clears its half. One exclusive lock covers both, so no lookup runs between the two
  // assignments.
  std::unique_lock lock(mu_);
  challenges_.HTTPChallenges = std::move(http);
  challenges_.TLSChallenges = std::move(tls);
}

Result<std::string> ServerChallengeStore::GetHTTPChallengeToken(const std::string& token, const std::string& domain) {
  std::shared_lock lock(mu_);
  if (challenges_.HTTPChallenges) {
    if (auto t = challenges_.HTTPChallenges->find(token); t != challenges_.HTTPChallenges->end()) {
      // Token and domain must both match; a known token asked for under another domain ends in the
      // error below. The value is copied out while the lock is held.
      if (auto d = t->second.find(domain); d != t->second.end()) return d->second;
    }
  }
  return Failure(resolver::MissingChallengeError(token, domain));
}

Result<std::optional<resolver::Certificate>> ServerChallengeStore::GetTLSChallenge(const std::string& domain) {
  std::shared_lock lock(mu_);
  if (challenges_.TLSChallenges) {
    if (auto it = challenges_.TLSChallenges->find(domain); it != challenges_.TLSChallenges->end()) {
      return std::optional<resolver::Certificate>(it->second);
    }
  }
  // Having no certificate is a normal answer here, unlike the HTTP lookup, which returns an error.
  return std::optional<resolver::Certificate>();
}

// Writes are refused on the proxy: a local change would not reach the other proxies and would
// vanish with the next ApplyChallenges.
Status ServerChallengeStore::AddTLSChallenge(const std::string&, const resolver::Certificate&) {
  return Failf("proxy cannot write challenges");
}
Status ServerChallengeStore::RemoveHTTPChallengeToken(const std::string&, const std::string&) {
  return Failf("proxy cannot write challenges");
}
Status ServerChallengeStore::RemoveTLSChallenge(const std::string&) { return Failf("proxy cannot write challenges"); }
Status ServerChallengeStore::SetHTTPChallengeToken(const std::string&, const std::string&, const std::string&) {
  return Failf("proxy cannot write challenges");
}

}  // namespace ombrix::drovane::acme
