// Which domain names of the routers that name this resolver need a certificate.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>

#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/acme/provider.h"
#include "engine/pkg/rules/rules.h"
#include "engine/pkg/tls/tls_manager.h"
#include "platform/core/strings.h"

namespace engine::provider::acme {

using platform::core::Context;
using platform::core::Failf;
using platform::core::Result;

namespace {

// The commas matter beyond logging: isDomainAlreadyChecked splits such an entry into its names
// again.
std::string Joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ",")); }

// For logs only: Main "a.com" with the SANs "b.com" and "c.com" gives "{a.com [b.com c.com]}".
std::string DomainText(const types::Domain& d) { return fmt::format("{{{} [{}]}}", d.Main, fmt::join(d.SANs, " ")); }

}  // namespace

// An entry may be one name or a comma-separated list, as a certificate with several names is
// given. The parts may be wildcards, so the order of the arguments to MatchDomain matters: first
// the wanted name, then the one that may cover it.
bool isDomainAlreadyChecked(const std::string& domain, const std::vector<std::string>& existing) {
  for (const auto& entry : existing) {
    for (const auto& part : platform::core::Split(entry, ',')) {
      if (types::MatchDomain(domain, part)) return true;
    }
  }
  return false;
}

// Reduces the configured sets so that a name is not requested twice. Each set is compared with the
// others in turn and loses the names they cover; a set that loses all its names is dropped. The
// order of the sets that remain is kept.
std::vector<types::Domain> Provider::deleteUnnecessaryDomains(const Context& ctx,
                                                              const std::vector<types::Domain>& domains) const {
  auto logger = log::FromContext(ctx);
  std::vector<types::Domain> out;
  for (std::size_t d = 0; d < domains.size(); ++d) {
    types::Domain current = domains[d];
    bool keep = true;
    for (std::size_t o = 0; o < domains.size() && keep; ++o) {
      if (o == d) continue;
      const types::Domain& other = domains[o];
      if (other == current) {
        // Of two equal sets the first stays. For {a} and {a}, the first meets its equal at a later
        // index and is kept, and the second meets it at an earlier index and is dropped.
        if (o < d) {
          logger.Warnf(
              "The domain {} is duplicated in the configuration but will be process by ACME provider only once.",
              DomainText(current));
          keep = false;
        }
        break;
      }
      // A name goes if an earlier set covers it; looking only at earlier sets keeps two sets from
      // removing each other's names. A wildcard Main covers names from either side: with
      // a.example.com before *.example.com, the first set is dropped and the wildcard stays. The
      // wildcard's own name is exempt from that second rule.
      std::vector<std::string> kept;
      for (const auto& name : current.ToStrArray()) {
        if (o < d && isDomainAlreadyChecked(name, other.ToStrArray())) {
          logger.Warnf(
              "Domain {:?} is duplicated in the configuration or validated by the domain {}. It will be processed "
              "once.",
              name, DomainText(other));
        } else if (name != other.Main && other.Main.starts_with("*") && isDomainAlreadyChecked(name, {other.Main})) {
          logger.Warnf(
              "Domain {:?} will not be processed by ACME provider because it is validated by the wildcard {:?}", name,
              other.Main);
        } else {
          kept.push_back(name);
        }
      }
      if (kept.empty()) {
        keep = false;
        break;
      }
      // Rebuilt from the names that are left, so the next comparison works on the reduced set.
      current = types::Domain{};
      current.Set(kept);
    }
    if (keep) out.push_back(std::move(current));
  }
  return out;
}

// Returns the names in canonical form and in their given order, or fails when there are none or
// when Main is a wildcard that can't be issued.
Result<std::vector<std::string>> Provider::getValidDomains(const Context& ctx, const types::Domain& domain) const {
  std::vector<std::string> names = domain.ToStrArray();
  if (names.empty()) return Failf("unable to generate a certificate in ACME provider when no domain is given");
  if (domain.Main.starts_with("*")) {
    if (!configuration_.DNSChallenge) {
      return Failf(
          "unable to generate a wildcard certificate in ACME provider for domain {:?} : ACME needs a DNSChallenge",
          Joined(names));
    }
    // Even with a DNS challenge configured, a name such as "*.*.example.com" is refused.
    if (domain.Main.starts_with("*.*")) {
      return Failf(
          "unable to generate a wildcard certificate in ACME provider for domain {:?} : ACME does not allow '*.*' "
          "wildcard domain",
          Joined(names));
    }
  }
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string canonical = types::CanonicalDomain(name);
    // "example.com." becomes "example.com", with a warning, and is not rejected.
    if (canonical.ends_with(".")) {
      log::FromContext(ctx).Warnf("FQDN detected, please remove the trailing dot: {}", canonical);
      canonical.pop_back();
    }
    out.push_back(std::move(canonical));
  }
  return out;
}

// Picks the names that still need a certificate and reserves them in the same step. The lock spans
// both the check and the insert, so two concurrent calls can't both get the same name. The
// reserved names count as covered until removeResolvingDomains takes them out.
std::vector<std::string> Provider::getUncheckedDomains(const Context& ctx, const std::vector<std::string>& domains,
                                                       const std::string& tls_store) {
  std::unique_lock lock(resolvingDomainsMutex_);
  auto logger = log::FromContext(ctx);
  logger.Debugf("Looking for provided certificate(s) to validate {}...", domains);
  // Three sources count as covered: the certificates of the TLS store, those this provider holds,
  // and names being resolved at the moment. A missing manager or store simply adds nothing.
  std::vector<std::string> existing;
  if (tlsManager_) {
    if (auto store = tlsManager_->GetStore(tls_store)) existing = store->GetAllDomains();
  }
  for (const auto& c : Certificates()) existing.push_back(Joined(c.Certificate.Domain.ToStrArray()));
  for (const auto& name : resolvingDomains_) existing.push_back(name);

  std::vector<std::string> unchecked;
  for (const auto& name : domains) {
    if (!isDomainAlreadyChecked(name, existing)) unchecked.push_back(name);
  }
  if (unchecked.empty()) {
    logger.Debugf("No ACME certificate generation required for domains {}.", domains);
  } else {
    logger.Debugf("Domains {} need ACME certificates generation for domains {:?}.", domains, Joined(unchecked));
  }
  for (const auto& name : unchecked) resolvingDomains_.insert(name);
  return unchecked;
}

// The counterpart of getUncheckedDomains: names left in the set would be treated as covered and
// not be requested again.
void Provider::removeResolvingDomains(const std::vector<std::string>& domains) {
  std::unique_lock lock(resolvingDomainsMutex_);
  for (const auto& name : domains) resolvingDomains_.erase(name);
}

// Obtains one certificate for the whole domain set; a failure is logged and goes no further. The
// task holds this, so the provider must outlive the tasks in the pool.
void Provider::startObtain(const Context& ctx, types::Domain domain, const std::string& tls_store, bool router_logger) {
  // The task copies the caller's context and uses that copy, with its logger fields, and ignores
  // the one the pool passes in.
  auto task = [this, ctx, domain = std::move(domain), tls_store, router_logger](const Context&) {
    auto res = resolveCertificate(ctx, domain, tls_store);
    if (res) return;
    if (router_logger) {
      log::FromContext(ctx).Errorf("Unable to obtain ACME certificate for domains {:?}: {}",
                                   Joined(domain.ToStrArray()), res.error().What());
    } else {
      log::WithoutContext()
          .WithField("providerName", resolverName_ + ".acme")
          .Errorf("Unable to obtain ACME certificate for domains {:?} : {}", Joined(domain.ToStrArray()),
                  res.error().What());
    }
  };
  // With a pool the call returns at once. Without one the task runs here, and the caller waits
  // until the certificate is obtained or has failed.
  if (pool_) {
    pool_->GoCtx(std::move(task));
  } else {
    task(ctx);
  }
}

// The names from one router rule share a single certificate: a rule with a.com and b.com leads to
// one request for both.
void Provider::resolveDomains(const Context& ctx, const std::vector<std::string>& domains,
                              const std::string& tls_store) {
  if (domains.empty()) {
    log::FromContext(ctx).Debug("No domain parsed in provider ACME");
    return;
  }
  log::FromContext(ctx).Debugf("Try to challenge certificate for domain {} found in HostSNI rule", domains);
  types::Domain domain;
  domain.Set(domains);
  startObtain(ctx, std::move(domain), tls_store, true);
}

// Goes through the TCP and HTTP routers and starts certificates for those whose TLS section names
// this resolver. Domains configured on the router take precedence; the rule is parsed only when
// there are none.
void Provider::handleConfiguration(const Context& parent, const config::dynamic::Configuration& conf) {
  Context base = providerContext(parent);
  const std::string store(tls::kDefaultTLSStoreName);
  auto handleRouter = [&](const std::string& name, const std::string& rule, const std::string& resolver,
                          const std::vector<types::Domain>& configured, bool tcp) {
    if (resolver != resolverName_) return;
    Context ctx = log::With(base, log::Str("routerName", name), log::Str("rule", rule));
    if (configured.empty()) {
      // A rule that can't be parsed is logged and skips this router only; the others are still
      // handled.
      auto names = tcp ? rules::ParseHostSNI(rule) : rules::ParseDomains(rule);
      if (!names) {
        log::FromContext(ctx).Errorf("Error parsing domains in provider ACME: {}", names.error().What());
        return;
      }
      resolveDomains(ctx, *names, store);
      return;
    }
    // This only warns; the names go on unchanged, and getValidDomains is what removes a trailing
    // dot.
    if (tcp) {
      for (const auto& d : configured) {
        for (const auto& n : d.ToStrArray()) {
          if (n.ends_with(".")) log::FromContext(ctx).Warnf("FQDN detected, please remove the trailing dot: {}", n);
        }
      }
    }
    // Unlike names taken from a rule, each configured set that remains gets a certificate of its
    // own.
    for (auto& d : deleteUnnecessaryDomains(ctx, configured)) startObtain(ctx, std::move(d), store, false);
  };
  if (conf.TCP) {
    for (const auto& [name, router] : conf.TCP->Routers) {
      // A router may be null, and one without TLS needs no certificate.
      if (!router || !router->TLS) continue;
      handleRouter(name, router->Rule, router->TLS->CertResolver,
                   std::vector<types::Domain>(router->TLS->Domains.begin(), router->TLS->Domains.end()), true);
    }
  }
  if (conf.HTTP) {
    for (const auto& [name, router] : conf.HTTP->Routers) {
      if (!router || !router->TLS) continue;
      handleRouter(name, router->Rule, router->TLS->CertResolver,
                   std::vector<types::Domain>(router->TLS->Domains.begin(), router->TLS->Domains.end()), false);
    }
  }
}

// Handles one configuration at a time, in the order received, and returns when Receive yields
// nothing. Without a pool the certificates are obtained inside this loop, so the next
// configuration waits for them.
void Provider::watchNewDomains(const Context& ctx) {
  for (;;) {
    auto conf = configFromListenerChan_->Receive(ctx);
    if (!conf) return;
    handleConfiguration(ctx, *conf);
  }
}

}  // namespace engine::provider::acme
