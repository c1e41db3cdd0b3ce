/*
 * Runs one ACME resolver: it loads the account and certificates from the store, obtains and renews
 * certificates through a client built on first need, and publishes the full list as a dynamic
 * configuration. Init has to load the state before Provide starts the background tasks. New and
 * renewed certificates share one path: they are sent into certsChan_, where watchCertificate
 * merges them into certificates_, saves them and publishes the result. mu_ guards account_ and
 * certificates_, while clientMutex_ serialises building the client and is taken before mu_.
 */
#include "engine/pkg/provider/acme/provider.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/pkg/log/log.h"
#include "engine/pkg/version/version.h"
#include "platform/acmeclient/dnsproviders.h"
#include "platform/core/context.h"

namespace engine::provider::acme {

namespace acmeclient = platform::acmeclient;
using platform::core::Context;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

namespace {

// Saving the certificates is retried with these waits while the store refuses them.
constexpr auto kSaveRetryFirst = std::chrono::seconds(1);
// Upper limit for the doubling wait, so that a store that stays broken is still asked again every
// few minutes.
constexpr auto kSaveRetryMax = std::chrono::minutes(5);

// The host name of a URL, without port; none when it does not parse as scheme://host.
std::optional<std::string> URLHostname(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return std::nullopt;
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Searches from the right, so an @ inside the user part does not end up in the host.
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  // An IPv6 address contains colons itself, so it has to be taken from its brackets before the cut
  // at the port below.
  if (rest.starts_with("[")) {
    auto end = rest.find(']');
    if (end == std::string::npos) return std::nullopt;
    return rest.substr(1, end - 1);
  }
  return rest.substr(0, rest.find(':'));
}

// Compares host names only: scheme, port and path may differ, since the account URI and the
// directory URL have different paths on the same server. A URL that does not parse counts as no
// match, which makes Init drop the account.
bool isAccountMatchingCaServer(const Context& ctx, const std::string& account_uri, const std::string& server) {
  auto a = URLHostname(account_uri);
  if (!a) {
    log::FromContext(ctx).Infof("Unable to parse account.Registration URL: {}", account_uri);
    return false;
  }
  auto s = URLHostname(server);
  if (!s) {
    log::FromContext(ctx).Infof("Unable to parse CAServer URL: {}", server);
    return false;
  }
  return *a == *s;
}

std::string JoinNames(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ",")); }

}  // namespace

// A null store is accepted here and only turned down by Init, which can return an error.
Provider::Provider(Configuration configuration, std::string resolver_name, std::shared_ptr<Store> store,
                   std::shared_ptr<ChallengeStore> challenge_store)
    : configuration_(std::move(configuration)),
      resolverName_(std::move(resolver_name)),
      store_(std::move(store)),
      challengeStore_(std::move(challenge_store)) {}

Provider::~Provider() = default;

// For the resolver "le" the log field reads "le.acme", the same name under which
// refreshCertificates publishes.
Context Provider::providerContext(const Context& parent) const {
  return log::With(parent, log::Str("providerName", resolverName_ + ".acme"));
}

// Doubled braces are fmt's way to print a single one, and {:?} prints a string with its quotes and
// with special characters escaped.
Result<std::string> Provider::SettingsJSON() const {
  return fmt::format("{{\"email\":{:?},\"caServer\":{:?},\"storage\":{:?},\"keyType\":{:?}}}", configuration_.Email,
                     configuration_.CAServer, configuration_.Storage, configuration_.KeyType);
}

void Provider::SetTLSManager(std::shared_ptr<tls::Manager> manager) { tlsManager_ = std::move(manager); }
// A channel set before Provide is kept; otherwise Provide creates one.
void Provider::SetConfigListenerChan(std::shared_ptr<ConfigChan> chan) { configFromListenerChan_ = std::move(chan); }
// Read when getClient builds the client. Once a client is cached, new options have no effect on
// it.
void Provider::SetHTTPClientOptions(platform::http::ClientOptions options) { httpOptions_ = std::move(options); }

// Returns a copy, so callers can loop over it, or wait on the network or a channel, without
// holding mu_.
std::vector<CertAndStore> Provider::Certificates() const {
  std::lock_guard lock(mu_);
  return certificates_;
}

std::optional<Account> Provider::CurrentAccount() const {
  std::lock_guard lock(mu_);
  return account_;
}

// Reads everything from the store before taking mu_, so an error leaves the fields as they were
// and the lock is not held during store access.
Status Provider::Init() {
  Context ctx = providerContext(Context::Background());
  if (configuration_.Storage.empty()) {
    return Failf("unable to initialize ACME provider with no storage location for the certificates");
  }
  if (!store_) return Failf("unable to initialize ACME provider {:?} without a store", resolverName_);
  auto account = store_->GetAccount(resolverName_);
  if (!account)
    return Failure(platform::core::Wrapf(account.error(), "unable to get ACME account: {}", account.error().What()));
  // An account that was never registered has no URI to compare and is kept as it is.
  if (*account && (*account)->Registration &&
      !isAccountMatchingCaServer(ctx, (*account)->Registration->URI, configuration_.CAServer)) {
    log::FromContext(ctx).Info("Account URI does not match the current CAServer. The account will be reset.");
    // Empties the optional inside the result, which stays a success. initAccount creates a new
    // account later; the stored certificates are still loaded below.
    account->reset();
  }
  auto certificates = store_->GetCertificates(resolverName_);
  if (!certificates) {
    return Failure(platform::core::Wrapf(certificates.error(), "unable to get ACME certificates : {}",
                                         certificates.error().What()));
  }
  std::lock_guard lock(mu_);
  account_ = std::move(*account);
  certificates_ = std::move(*certificates);
  // Taken while mu_ is held. Code that needs both locks must keep this order, or two threads can
  // block each other.
  std::unique_lock rlock(resolvingDomainsMutex_);
  resolvingDomains_.clear();
  return Ok();
}

// Both arguments are kept as plain pointers, so the channel and the pool must outlive every use
// this provider makes of them.
Status Provider::Provide(server::MessageChan& out, safe::Pool& pool) {
  pool_ = &pool;
  certsChan_ = std::make_shared<server::Chan<CertAndStore>>(0);
  if (!configFromListenerChan_) configFromListenerChan_ = std::make_shared<ConfigChan>(0);
  // The reader of certsChan_ has to be started before renewCertificates below, which sends into
  // that channel from this very thread.
  pool.GoCtx([this](const Context& ctx) { watchCertificate(ctx); });
  pool.GoCtx([this](const Context& ctx) { watchNewDomains(ctx); });
  configurationChan_ = &out;
  // Publishes what Init loaded at once, so stored certificates are served without waiting for a
  // renewal round.
  refreshCertificates(Certificates());
  // The first round runs on the caller's thread, so Provide returns only after it; later rounds
  // run in the pool.
  renewCertificates(pool.Ctx());
  pool.GoCtx([this](const Context& ctx) {
    while (!ctx.WaitFor(kRenewInterval)) renewCertificates(ctx);
  });
  return Ok();
}

// Before a channel exists the configuration is dropped. The pool's context is passed along so that
// the send is tied to the life of the pool.
void Provider::ListenConfiguration(const config::dynamic::Configuration& configuration) {
  if (!configFromListenerChan_) return;
  configFromListenerChan_->Send(configuration, pool_ ? pool_->Ctx() : Context());
}

// Prepares account_ in memory only; registering and saving are left to getClient. An account
// without an email counts as missing and is replaced by a new one. mu_ is released on return,
// which getClient needs because it calls CurrentAccount next.
Status Provider::initAccount() {
  Context ctx = providerContext(Context::Background());
  std::lock_guard lock(mu_);
  if (!account_ || account_->Email.empty()) {
    auto account = NewAccount(ctx, configuration_.Email, configuration_.KeyType);
    if (!account) return Failure(account.error());
    account_ = std::move(*account);
  }
  // Fills in the type for a loaded account that was stored without one; a type already present
  // wins over the configuration.
  if (account_->KeyType.empty()) account_->KeyType = GetKeyType(ctx, configuration_.KeyType);
  return Ok();
}

namespace {

// HTTP-01 proofs go into the challenge store, from where the challenge handler answers.
class challengeHTTP : public acmeclient::ChallengeProvider {
 public:
  explicit challengeHTTP(std::shared_ptr<ChallengeStore> store) : Store(std::move(store)) {}
  // The store takes the token first and the domain second, the reverse of this interface. Both are
  // strings, so a swap would compile unnoticed.
  Status Present(const std::string& domain, const std::string& token, const std::string& ka) override {
    return Store->SetHTTPChallengeToken(token, domain, ka);
  }
  Status CleanUp(const std::string& domain, const std::string& token, const std::string&) override {
    return Store->RemoveHTTPChallengeToken(token, domain);
  }
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> Timeout() const override {
    return {std::chrono::seconds(60), std::chrono::seconds(5)};
  }
  std::shared_ptr<ChallengeStore> Store;
};

// TLS-ALPN-01 proofs: the challenge certificate, stored under the domain.
class challengeTLSALPN : public acmeclient::ChallengeProvider {
 public:
  explicit challengeTLSALPN(std::shared_ptr<ChallengeStore> store) : Store(std::move(store)) {}
  Status Present(const std::string& domain, const std::string&, const std::string& ka) override {
    log::WithoutContext()
        .WithField("providerName", "acme")
        .Debugf("TLS Challenge Present temp certificate for {}", domain);
    auto pair = acmeclient::TLSALPN01ChallengeCert(domain, ka);
    if (!pair) return Failure(pair.error());
    // The prefix appears only in the record: for a.example.com the Main is "TEMP-a.example.com",
    // while the store key stays the plain domain, which CleanUp uses to remove it.
    Certificate cert{.Domain = types::Domain{.Main = "TEMP-" + domain, .SANs = {}},
                     .Certificate = pair->certificate,
                     .Key = pair->key};
    return Store->AddTLSChallenge(domain, cert);
  }
  Status CleanUp(const std::string& domain, const std::string&, const std::string&) override {
    log::WithoutContext()
        .WithField("providerName", "acme")
        .Debugf("TLS Challenge CleanUp temp certificate for {}", domain);
    return Store->RemoveTLSChallenge(domain);
  }
  std::shared_ptr<ChallengeStore> Store;
};

}  // namespace

// Builds the client on the first call and returns the cached one afterwards. Steps in order:
// prepare the account, build, register if needed, save the account, attach the challenges. An
// error at any step leaves client_ empty, so the next call starts over.
Result<std::shared_ptr<acmeclient::Client>> Provider::getClient() {
  // Held through the network calls as well, so that two callers cannot both register an account;
  // the second waits and then finds the cached client.
  std::lock_guard clientLock(clientMutex_);
  if (client_) return client_;
  Context ctx = providerContext(Context::Background());
  auto logger = log::FromContext(ctx);
  if (auto st = initAccount(); !st) return Failure(st.error());
  // The optional is certain to hold a value here, because initAccount has just succeeded.
  Account account = *CurrentAccount();

  logger.Debug("Building ACME client...");
  const std::string caServer =
      configuration_.CAServer.empty() ? std::string(config::static_::kLetsEncryptProduction) : configuration_.CAServer;
  logger.Debug(caServer);
  auto key = account.GetPrivateKey();
  if (!key) return Failf("unable to read the private key of the ACME account of {:?}", resolverName_);
  // A key type that cannot be parsed does not stop the build; certificates then get RSA 4096 keys.
  acmeclient::Options options{
      .directory_url = caServer,
      .user_agent = fmt::format("quorish-drovane/{}", version::Version),
      .http = httpOptions_,
      .certificate_key_type = acmeclient::ParseKeyType(account.KeyType).value_or(acmeclient::KeyType::kRSA4096),
      .certificate_timeout = std::chrono::seconds(30)};
  // The URI of an existing registration is handed over so that the client can act for that
  // account; an empty one means that registration follows below.
  auto built = acmeclient::Client::New(options, *key, account.Registration ? account.Registration->URI : "");
  if (!built) return Failure(built.error());
  std::shared_ptr<acmeclient::Client> client = std::move(*built);

  if (!account.Registration) {
    logger.Info("Register...");
    auto reg = client->Register(account.Email, true);
    if (!reg) return Failure(reg.error());
    account.Registration = *reg;
    // The lock ends with this block, so mu_ is not held while the store saves the account.
    std::lock_guard lock(mu_);
    account_ = account;
  }
  // Comes before the challenges are set up, so a failure there happens only after the registration
  // has been recorded.
  if (auto st = store_->SaveAccount(resolverName_, account); !st) return Failure(st.error());

  const auto& dns = configuration_.DNSChallenge;
  const auto& http = configuration_.HTTPChallenge;
  // A DNS or HTTP section counts only when it names a provider or an entry point, whereas the TLS
  // section counts by being present. Several may be active together.
  const bool useDNS = dns && !dns->Provider.empty();
  const bool useHTTP = http && !http->EntryPoint.empty();
  const bool useTLS = configuration_.TLSChallenge.has_value();
  if (!useDNS && !useHTTP && !useTLS) {
    return Failf("ACME challenge not specified, please select TLS or HTTP or DNS Challenge");
  }
  if (useDNS) {
    logger.Debugf("Using DNS Challenge provider: {}", dns->Provider);
    auto provider = acmeclient::NewDNSProviderByName(dns->Provider);
    if (!provider) return Failure(provider.error());
    acmeclient::DNS01Options dnsOptions{.nameservers = dns->Resolvers, .precheck = {}};
    const auto delay = std::chrono::nanoseconds(dns->DelayBeforeCheck.count());
    // Either setting replaces the propagation check with one that reports success. With a delay it
    // first blocks the calling thread for that time: a count of 2000000000 is two seconds. Without
    // a delay it succeeds at once.
    if (dns->DisablePropagationCheck || delay > std::chrono::nanoseconds(0)) {
      dnsOptions.precheck = [delay](const std::string&, const std::string&) -> Result<bool> {
        if (delay > std::chrono::nanoseconds(0)) {
          log::Debugf("Delaying {} rather than validating DNS propagation now.", delay.count());
          std::this_thread::sleep_for(delay);
        }
        return true;
      };
    }
    client->SetDNS01Provider(std::move(*provider), std::move(dnsOptions));
  }
  if (useHTTP) {
    logger.Debug("Using HTTP Challenge provider.");
    client->SetHTTP01Provider(std::make_shared<challengeHTTP>(challengeStore_));
  }
  if (useTLS) {
    logger.Debug("Using TLS Challenge provider.");
    client->SetTLSALPN01Provider(std::make_shared<challengeTLSALPN>(challengeStore_));
  }
  // Cached last, so a client that lacks its challenge providers is not handed out.
  client_ = client;
  return client_;
}

// Obtains one certificate for a domain record. The names are validated, those already held or in
// progress are dropped, and the result goes both to watchCertificate and to the caller.
Result<std::optional<acmeclient::CertificateResource>> Provider::resolveCertificate(const Context& parent,
                                                                                    const types::Domain& domain,
                                                                                    const std::string& tls_store) {
  Context ctx = providerContext(parent);
  auto valid = getValidDomains(ctx, domain);
  if (!valid) return Failure(valid.error());
  std::vector<std::string> unchecked = getUncheckedDomains(ctx, *valid, tls_store);
  // Nothing left to ask for is a success without a certificate, distinct from an error. It covers
  // names that another call is obtaining right now.
  if (unchecked.empty()) return std::optional<acmeclient::CertificateResource>();
  // Gives the reserved names back on every way out from here, errors included; otherwise a failed
  // obtain would block them from being asked for again. It refers to unchecked, so it must be
  // declared after it and be destroyed first.
  struct Release {
    Provider* p;
    const std::vector<std::string>& names;
    ~Release() { p->removeResolvingDomains(names); }
  } release{this, unchecked};

  log::FromContext(ctx).Debugf("Loading ACME certificates {}...", unchecked);
  auto client = getClient();
  if (!client)
    return Failure(platform::core::Wrapf(client.error(), "cannot get ACME client {}", client.error().What()));
  auto res = (*client)->Obtain({.domains = *valid, .bundle = true, .private_key = std::nullopt, .must_staple = false});
  if (!res) {
    return Failure(platform::core::Wrapf(res.error(), "unable to generate a certificate for the domains {}: {}",
                                         unchecked, res.error().What()));
  }
  if (res->Certificate.empty() || res->PrivateKey.empty()) {
    return Failf("domains {} generate certificate with no value", unchecked);
  }
  log::FromContext(ctx).Debugf("Certificates obtained for domains {}", unchecked);
  // The record is filed under the unchecked names: {new.test, other.test} gives Main new.test and
  // the SAN other.test.
  types::Domain held{.Main = unchecked.front(), .SANs = {}};
  for (std::size_t i = 1; i < unchecked.size(); ++i) held.SANs.push_back(unchecked[i]);
  CertAndStore record{Certificate{.Domain = held, .Certificate = res->Certificate, .Key = res->PrivateKey}, tls_store};
  // Sent before the names are released, so they stay reserved until the record has been handed
  // over. The record holds copies, which leaves res intact for the return below.
  certsChan_->Send(std::move(record), parent);
  return std::optional<acmeclient::CertificateResource>(std::move(*res));
}

// Merges incoming records into certificates_. While all is saved it waits without limit for the
// next record; after a refused save it waits only for the retry time, so the save is tried again
// even when no record arrives.
void Provider::watchCertificate(const Context& parent) {
  Context ctx = providerContext(parent);
  bool unsaved = false;
  auto retry = std::chrono::duration_cast<std::chrono::nanoseconds>(kSaveRetryFirst);
  for (;;) {
    std::optional<CertAndStore> record;
    if (unsaved) {
      auto [wait, cancel] = platform::core::WithTimeout(parent, retry);
      record = certsChan_->Receive(wait);
      cancel();
      // An empty receive can mean that the retry time is up or that the parent has ended, and only
      // the first may go on to save.
      if (parent.Done()) return;
    } else {
      record = certsChan_->Receive(parent);
      if (!record) return;
    }
    // Works on a copy and writes it back later without holding mu_ in between. This relies on no
    // other thread changing certificates_ while the loop runs, which is why renewals are sent here
    // too.
    std::vector<CertAndStore> held = Certificates();
    if (record) {
      // Only the domain decides whether a record is the same; the TLS store takes no part in it.
      auto same = std::find_if(held.begin(), held.end(), [&](const CertAndStore& c) {
        return c.Certificate.Domain == record->Certificate.Domain;
      });
      if (same != held.end()) {
        same->Certificate = record->Certificate;  // keeps its store
      } else {
        held.push_back(std::move(*record));
      }
      // Ends with this block, so readers of the list are not held up by the save below.
      std::lock_guard lock(mu_);
      certificates_ = held;
    }
    // A certificate is served also when the store refuses it (it is obtained again after a
    // restart that does not find it); the store is asked again until it takes the list.
    const auto saved = store_->SaveCertificates(resolverName_, held);
    if (!saved) {
      log::FromContext(ctx).Errorf("Unable to save ACME certificates, retrying in {}s: {}",
                                   std::chrono::duration_cast<std::chrono::seconds>(retry).count(),
                                   saved.error().What());
    }
    // A plain retry changes no certificate, so there is nothing new to publish.
    if (record) refreshCertificates(held);
    if (!saved) {
      unsaved = true;
      // Doubles up to the limit: 256 seconds would become 512 and is cut to 300.
      retry = std::min<std::chrono::nanoseconds>(retry * 2, kSaveRetryMax);
      continue;
    }
    unsaved = false;
    retry = kSaveRetryFirst;
  }
}

// Each message carries the complete list, not a difference, so callers must pass every certificate
// that should stay in service.
void Provider::refreshCertificates(const std::vector<CertAndStore>& certificates) {
  // The HTTP maps present and empty: a configuration without any map is skipped by the
  // watcher, and one that holds no certificate any more must still replace the last.
  config::dynamic::Configuration conf;
  conf.HTTP = config::dynamic::EmptyHTTPConfiguration();
  auto& tlsSection = conf.TLS.emplace();
  for (const auto& c : certificates) {
    tls::CertAndStores entry;
    entry.Certificate.CertFile = tls::FileOrContent(c.Certificate.Certificate);
    entry.Certificate.KeyFile = tls::FileOrContent(c.Certificate.Key);
    entry.Stores.push_back(c.Store);
    tlsSection.Certificates.push_back(std::move(entry));
  }
  // Stays null until Provide has stored the output channel; before that there is nobody to send
  // to.
  if (!configurationChan_) return;
  config::dynamic::Message msg{.ProviderName = resolverName_ + ".acme", .Configuration = std::move(conf)};
  configurationChan_->Send(std::move(msg), pool_ ? pool_->Ctx() : Context());
}

// Goes through a copy of the list and renews what is due. A failure is logged and skips just that
// certificate, which stays in the list and gets another chance in the next round.
void Provider::renewCertificates(const Context& parent) {
  Context ctx = providerContext(parent);
  auto logger = log::FromContext(ctx);
  logger.Info("Testing certificate renew...");
  for (const CertAndStore& c : Certificates()) {
    if (parent.Done()) return;
    const auto& domain = c.Certificate.Domain;
    bool due = false;
    // Parsed apart from the key pair because the two can fail separately: the pair tells whether
    // the certificate is usable, the bundle gives the expiry time and decides between Renew and
    // Obtain below.
    auto bundle = acmeclient::ParsePEMBundle(c.Certificate.Certificate);
    auto pair = platform::http::LoadKeyPair(c.Certificate.Certificate, c.Certificate.Key);
    if (!pair) {
      logger.Errorf(
          "Failed to load TLS key pair from ACME certificate for domain {:?} (SAN : {:?}), certificate will be renewed "
          ": {}",
          domain.Main, JoinNames(domain.SANs), pair.error().What());
      due = true;
    } else if (!bundle) {
      logger.Errorf(
          "Failed to parse TLS key pair from ACME certificate for domain {:?} (SAN : {:?}), certificate will be "
          "renewed : {}",
          domain.Main, JoinNames(domain.SANs), bundle.error().What());
      due = true;
    } else {
      // The first certificate of the bundle counts. It is due once its expiry lies less than
      // kRenewBefore ahead, which includes one that has already expired.
      due = bundle->front().not_after < std::chrono::system_clock::now() + kRenewBefore;
    }
    if (!due) continue;
    // Asked for only when something is due, so a round without work neither builds a client nor
    // registers an account.
    auto client = getClient();
    if (!client) {
      logger.Infof("Error renewing certificate from LE : {}, {}", domain.ToStrArray(), client.error().What());
      continue;
    }
    logger.Infof("Renewing certificate from LE : {}", domain.ToStrArray());
    // A certificate that does not even parse names no domains: ask for the record's names anew.
    auto res =
        bundle
            ? (*client)->Renew(c.Certificate.Certificate, c.Certificate.Key, domain.Main, true, false)
            : (*client)->Obtain(
                  {.domains = domain.ToStrArray(), .bundle = true, .private_key = std::nullopt, .must_staple = false});
    if (!res) {
      logger.Errorf("Error renewing certificate from LE: {}, {}", domain.ToStrArray(), res.error().What());
      continue;
    }
    if (res->Certificate.empty() || res->PrivateKey.empty()) {
      logger.Errorf("domains {} renew certificate with no value", domain.ToStrArray());
      continue;
    }
    // Keeps the old domain record unchanged, because watchCertificate finds the entry to replace
    // by comparing it; a different one would be added beside the old certificate.
    CertAndStore renewed{Certificate{.Domain = domain, .Certificate = res->Certificate, .Key = res->PrivateKey},
                         c.Store};
    certsChan_->Send(std::move(renewed), parent);
  }
}

// Adds root certificates from the file named in the environment variable. Unset or empty, the
// variable leaves the default options untouched.
platform::http::ClientOptions ClientOptionsFromEnvironment() {
  platform::http::ClientOptions http;
  if (const char* roots = std::getenv("OMBRIX_ACME_CA_CERTIFICATES"); roots && *roots) {
    std::ifstream in(roots);
    std::stringstream pem;
    pem << in.rdbuf();
    // A file that cannot be opened yields an empty text and ends up here as well. The problem is
    // only logged, and the options are still returned.
    if (http.tls.root_cas.AppendPEM(pem.str()) == 0) log::Errorf("No certificate found in {:?}", roots);
  }
  return http;
}

// Holds the provider weakly, so a getter kept by the TLS side does not prolong its life. During a
// call the locked pointer keeps it alive, and after its end each call returns an error.
tls::TLSAlpnGetterFn TLSALPNGetter(const std::shared_ptr<Provider>& provider) {
  return [weak = std::weak_ptr<Provider>(provider)](const std::string& domain) -> Result<tls::TLSCertificate> {
    auto p = weak.lock();
    if (!p) return platform::core::Failf("no TLS-ALPN-01 challenge for {}: the ACME resolver has stopped", domain);
    return p->GetTLSALPNCertificate(domain);
  };
}

}  // namespace engine::provider::acme
