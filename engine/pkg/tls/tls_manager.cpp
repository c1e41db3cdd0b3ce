/*
 * Turns named TLS options into server configurations and keeps the stores from which each
 * handshake picks its certificate. UpdateConfigs swaps in new options, rebuilds the stores and
 * sorts the certificates into them, all under the exclusive lock. Get copies one set of options,
 * compiles it and attaches a callback that asks the challenge getter, then the store, then falls
 * back to the default certificate unless strict SNI forbids it. The callback owns its store but
 * refers to the shared state only weakly.
 */
#include "engine/pkg/tls/tls_manager.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "engine/pkg/log/log.h"
#include "engine/pkg/types/domains.h"

namespace engine::tls {
namespace {

namespace http = platform::http;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Result;

// The std::less<> comparator allows lookups by string_view without building a string. A miss is no
// error for buildTLSConfig, which then leaves the version as it was.
const std::map<std::string, uint16_t, std::less<>>& Versions() {
  static const std::map<std::string, uint16_t, std::less<>> versions = {
      {"VersionTLS10", http::kVersionTLS10},
      {"VersionTLS11", http::kVersionTLS11},
      {"VersionTLS12", http::kVersionTLS12},
      {"VersionTLS13", http::kVersionTLS13},
  };
  return versions;
}

// Curve names to the names the TLS layer takes (and their group numbers, for reference:
// P-256 23, P-384 24, P-521 25, X25519 29).
const std::map<std::string, std::string, std::less<>>& Curves() {
  // Both spellings of a curve lead to one name: "secp384r1" and "CurveP384" give "CurveP384".
  // Lookups are case-sensitive.
  static const std::map<std::string, std::string, std::less<>> curves = {
      {"secp256r1", "CurveP256"}, {"CurveP256", "CurveP256"}, {"secp384r1", "CurveP384"}, {"CurveP384", "CurveP384"},
      {"secp521r1", "CurveP521"}, {"CurveP521", "CurveP521"}, {"x25519", "X25519"},       {"X25519", "X25519"},
  };
  return curves;
}

// Names are unique but codes are not: 0xCCA8 and 0xCCA9 appear twice. No entry has code 0, which
// leaves 0 free to mean "unknown" in CipherSuiteCode.
const std::map<std::string, uint16_t, std::less<>>& CipherSuites() {
  static const std::map<std::string, uint16_t, std::less<>> suites = {
      {"TLS_RSA_WITH_RC4_128_SHA", 0x0005},
      {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A},
      {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
      {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
      {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011},
      {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xCCA8},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xCCA9},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9},
      {"TLS_AES_128_GCM_SHA256", 0x1301},
      {"TLS_AES_256_GCM_SHA384", 0x1302},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
      {"TLS_FALLBACK_SCSV", 0x5600},
  };
  return suites;
}

constexpr uint16_t kFallbackSCSV = 0x5600;

// Matches exactly, including case. An empty string would be an error here, so buildTLSConfig calls
// this only when a type is given.
Result<http::ClientAuthType> ClientAuthPolicy(const std::string& type) {
  if (type == "NoClientCert") return http::ClientAuthType::kNoClientCert;
  if (type == "RequestClientCert") return http::ClientAuthType::kRequestClientCert;
  if (type == "RequireAnyClientCert") return http::ClientAuthType::kRequireAnyClientCert;
  if (type == "VerifyClientCertIfGiven") return http::ClientAuthType::kVerifyClientCertIfGiven;
  if (type == "RequireAndVerifyClientCert") return http::ClientAuthType::kRequireAndVerifyClientCert;
  return Failf("unknown client auth type {:?}", type);
}

}  // namespace

uint16_t CipherSuiteCode(std::string_view name) {
  auto it = CipherSuites().find(name);
  return it == CipherSuites().end() ? 0 : it->second;
}

// The returned view points into a static table that is never changed after it is built, so callers
// may keep it.
std::string_view CipherSuiteReverse(uint16_t code) {
  static const std::map<uint16_t, std::string> reverse = [] {
    std::map<uint16_t, std::string> r;
    for (const auto& [name, c] : CipherSuites()) {
      // The ChaCha20 suites have two names; the one ending in "_SHA256" is the IANA name.
      auto [it, inserted] = r.emplace(c, name);
      // The map runs in name order, so "..._POLY1305" is inserted first and "..._POLY1305_SHA256"
      // then collides on the same code and replaces it.
      if (!inserted && name.ends_with("_SHA256")) it->second = name;
    }
    return r;
  }();
  auto it = reverse.find(code);
  return it == reverse.end() ? std::string_view() : std::string_view(it->second);
}

// Stops at the first invalid CA, client auth type, cipher suite or curve. Unknown version names do
// not fail; they leave the version fields untouched.
Result<http::ServerTLSConfig> buildTLSConfig(const Options& options) {
  http::ServerTLSConfig conf;
  conf.next_protos = {"h2", "http/1.1", "acme-tls/1"};
  conf.min_version = 0;  // the TLS library's default unless the options name one
  conf.prefer_server_cipher_suites = false;

  bool has_ca_pool = false;
  if (!options.ClientAuth.CAFiles.empty()) {
    http::CertPool pool;
    for (const auto& ca : options.ClientAuth.CAFiles) {
      auto data = ca.Read();
      if (!data) return platform::core::Failure(data.error());
      // Each entry must add at least one certificate. Only a path is named in the error; inline
      // content is not echoed.
      if (pool.AppendPEM(*data) == 0) {
        if (!ca.IsPath()) return Failf("invalid certificate(s) content");
        return Failf("invalid certificate(s) in {}", ca.String());
      }
    }
    conf.client_cas = std::move(pool);
    // CA files alone imply the strictest mode. An explicit type below replaces it, even with a
    // weaker one such as "VerifyClientCertIfGiven".
    conf.client_auth = http::ClientAuthType::kRequireAndVerifyClientCert;
    has_ca_pool = true;
  }

  const std::string& type = options.ClientAuth.ClientAuthType;
  if (!type.empty()) {
    // These two modes check the client's certificate against the pool, so they need one. The other
    // modes are accepted without CA files.
    if (!has_ca_pool && (type == "VerifyClientCertIfGiven" || type == "RequireAndVerifyClientCert")) {
      return Failf("invalid clientAuthType: {}, CAFiles is required", type);
    }
    auto policy = ClientAuthPolicy(type);
    if (!policy) return platform::core::Failure(policy.error());
    conf.client_auth = *policy;
  }

  // A recognised minimum or maximum version below turns this on even when the option is false:
  // "VersionTLS12" as minimum gives true, "VersionTLS99" leaves the option's own value.
  conf.prefer_server_cipher_suites = options.PreferServerCipherSuites;
  if (auto it = Versions().find(options.MinVersion); it != Versions().end()) {
    conf.min_version = it->second;
    conf.prefer_server_cipher_suites = true;
  }
  if (auto it = Versions().find(options.MaxVersion); it != Versions().end()) {
    conf.max_version = it->second;
    conf.prefer_server_cipher_suites = true;
  }

  if (!options.CipherSuites.IsNil()) {
    for (const auto& name : options.CipherSuites) {
      const uint16_t code = CipherSuiteCode(name);
      // This test has to come before the fallback check, since 0 marks a name missing from the
      // table rather than a suite.
      if (code == 0) return Failf("invalid CipherSuite: {}", name);
      // The fallback signal is no suite a server can offer.
      if (code == kFallbackSCSV) continue;
      // Stores the canonical name and keeps duplicates: listing both names of 0xCCA8 yields the
      // "_SHA256" name twice.
      conf.cipher_suites.emplace_back(CipherSuiteReverse(code));
    }
  }
  if (!options.CurvePreferences.IsNil()) {
    for (const auto& name : options.CurvePreferences) {
      auto it = Curves().find(name);
      if (it == Curves().end()) return Failf("invalid CurveID in curvePreferences: {}", name);
      conf.curve_preferences.push_back(it->second);
    }
  }
  return conf;
}

// Everything the manager shares between threads; `lock` guards all the other fields. It lives
// behind a shared_ptr so that a handshake callback can pin it for a moment through its weak_ptr,
// even while the manager is being destroyed.
struct Manager::State {
  std::shared_mutex lock;
  types::Map<Store> storesConfig;
  std::map<std::string, CertificateStorePtr, std::less<>> stores;
  types::Map<Options> configs;
  types::List<std::optional<CertAndStores>> certs;
  TLSAlpnGetterFn TLSAlpnGetter;
  // The default certificates generated per store name, kept across updates: every update
  // rebuilds the stores, and generating a certificate costs an RSA key search (up to
  // hundreds of milliseconds), which would otherwise be paid on every configuration applied.
  std::map<std::string, TLSCertificate, std::less<>> generated;

  // Builds the store `name`, generating its default certificate only the first time one is
  // needed.
  std::pair<CertificateStorePtr, std::optional<platform::core::Error>> Build(
      const platform::core::Context& ctx, std::string_view name,
      const std::optional<Certificate>& default_certificate) {
    // The caller must hold the lock exclusively, because this may add to `generated`.
    auto it = generated.find(name);
    auto built = buildCertificateStore(ctx, default_certificate, it != generated.end() ? it->second : TLSCertificate());
    // Remembers only a generated certificate from a successful build. A configured default is
    // never stored here, so removing it from the configuration brings the earlier generated one
    // back.
    if (!default_certificate && !built.second && it == generated.end()) {
      generated.emplace(std::string(name), built.first->DefaultCertificate);
    }
    return built;
  }
};

Manager::Manager() : state_(std::make_shared<State>()) {
  // Lets Get find "default" before the first update. UpdateConfigs replaces the whole map, so
  // afterwards the name exists only if the new options include it.
  state_->configs.Items().emplace(std::string(kDefaultTLSConfigName), Options{});
}

void Manager::SetTLSAlpnGetter(TLSAlpnGetterFn getter) {
  std::unique_lock lock(state_->lock);
  state_->TLSAlpnGetter = std::move(getter);
}

void Manager::UpdateConfigs(const platform::core::Context& ctx, const types::Map<Store>& stores,
                            const types::Map<Options>& configs,
                            types::List<std::optional<CertAndStores>>& certificates) {
  std::unique_lock lock(state_->lock);
  state_->storesConfig = stores;
  state_->configs = configs;
  // Drops only the manager's own references. Configurations already handed out hold their old
  // stores and go on serving from them.
  state_->stores.clear();

  for (const auto& [name, store] : stores) {
    auto store_ctx = log::With(ctx, log::Str("tlsStoreName", name));
    auto [built, err] = state_->Build(store_ctx, name, store.DefaultCertificate);
    if (err) {
      log::FromContext(store_ctx).Errorf("Error while creating certificate store: {}", err->What());
      // The store stays absent, so its next use creates it through GetStoreLocked with a generated
      // default instead of the configured one.
      continue;
    }
    state_->stores.emplace(name, std::move(built));
  }

  CertificateMaps store_certs;
  for (auto& entry : certificates) {
    if (!entry) continue;
    // A reference, so the store name filled in below reaches the caller's list and also the copy
    // saved after the loop.
    CertAndStores& conf = *entry;
    if (conf.Stores.empty()) {
      if (log::GetLevel() > log::Level::kInfo) {
        log::Debugf(
            "No store is defined to add the certificate {}, it will be added to the default "
            "store.",
            GetTruncatedCertificateName(conf.Certificate));
      }
      conf.Stores = types::List<std::string>{std::string(kDefaultTLSStoreName)};
    }
    for (const auto& store : conf.Stores) {
      // A failure affects only this store; the certificate is still tried for the remaining stores
      // in its list.
      auto st = AppendCertificate(conf.Certificate, store_certs, store);
      if (!st) {
        log::FromContext(log::With(ctx, log::Str("tlsStoreName", store)))
            .Errorf("Unable to append certificate {} to store: {}", GetTruncatedCertificateName(conf.Certificate),
                    st.error().What());
      }
    }
  }
  state_->certs = certificates;

  for (auto& [name, certs] : store_certs) {
    // Naming a store that was not configured is enough to create it here. GetStore can't be used,
    // since it would lock the non-recursive mutex a second time.
    GetStoreLocked(name)->DynamicCerts.Set(std::make_shared<const CertMap>(std::move(certs)));
  }
}

// Requires the exclusive lock: a missing store is built and inserted. It is kept even after an
// error, so the build is not retried until an update clears the stores.
CertificateStorePtr Manager::GetStoreLocked(std::string_view store_name) {
  if (auto it = state_->stores.find(store_name); it != state_->stores.end()) return it->second;
  // On-demand stores keep what they got: with a failed generation they have no default
  // certificate, and a handshake that needs one fails.
  auto [store, err] = state_->Build(platform::core::Context(), store_name, std::nullopt);
  if (err) log::Errorf("Error while creating certificate store: {}", err->What());
  state_->stores.emplace(std::string(store_name), store);
  return store;
}

CertificateStorePtr Manager::GetStore(std::string_view store_name) {
  {
    // Existing stores are found under the shared lock, so lookups don't block each other.
    std::shared_lock lock(state_->lock);
    if (auto it = state_->stores.find(store_name); it != state_->stores.end()) return it->second;
  }
  // A shared lock can't be upgraded, so it is released first. Another thread may create the store
  // in between, which is why GetStoreLocked searches again.
  std::unique_lock lock(state_->lock);
  return GetStoreLocked(store_name);
}

ConfigResult Manager::Get(std::string_view store_name, std::string_view config_name) {
  ConfigResult result;
  std::optional<Options> options;
  {
    std::shared_lock lock(state_->lock);
    if (auto it = state_->configs.Items().find(config_name); it != state_->configs.Items().end()) {
      // Copied so that the configuration is built without holding the lock. Versions, suites and
      // client auth are therefore fixed at this point; later updates don't alter them in a
      // configuration already handed out.
      options = it->second;
    }
  }
  http::ServerTLSConfig conf;
  if (!options) {
    result.err = platform::core::NewError("unknown TLS options: {}", config_name);
  } else {
    auto built = buildTLSConfig(*options);
    if (!built) {
      result.err = built.error();
    } else {
      conf = std::move(*built);
    }
  }
  // GetStore takes the lock itself, so the shared lock above must be gone by now.
  CertificateStorePtr store = GetStore(store_name);

  // A configuration that outlives the manager doesn't keep the state alive. Its callback then goes
  // on with its own store, without a challenge getter and without strict SNI.
  std::weak_ptr<State> weak = state_;
  conf.get_certificate = [weak, store,
                          name = std::string(config_name)](const http::ClientHelloInfo& hello) -> TLSCertificate {
    const std::string domain = types::CanonicalDomain(hello.server_name);
    auto state = weak.lock();
    TLSAlpnGetterFn alpn;
    if (state) {
      std::shared_lock lock(state->lock);
      // Copied so that the getter runs outside the lock and can't hold up an update.
      alpn = state->TLSAlpnGetter;
    }
    // Only a validation handshake, which offers "acme-tls/1", may see a challenge certificate.
    const bool challenge = std::find(hello.supported_protos.begin(), hello.supported_protos.end(), kACMETLSProtocol) !=
                           hello.supported_protos.end();
    if (alpn && challenge) {
      auto cert = alpn(domain);
      // An error ends the handshake without a certificate, while a null certificate falls through
      // to the ordinary store lookup.
      if (!cert) {
        log::Debugf("{}", cert.error().What());
        return nullptr;
      }
      if (*cert) return *cert;
    }
    // Strict SNI matters only after this lookup has found nothing.
    if (auto best = store->GetBestCertificate(domain)) return best;
    bool strict = false;
    if (state) {
      std::shared_lock lock(state->lock);
      // Looked up by name at each handshake; options that have since been removed count as not
      // strict.
      if (auto it = state->configs.Items().find(name); it != state->configs.Items().end()) {
        strict = it->second.SniStrict;
      }
    }
    if (strict) {
      log::Debugf("strict SNI enabled - No certificate found for domain: {:?}, closing connection", domain);
      return nullptr;
    }
    log::Debugf("Serving default certificate for request: {:?}", domain);
    return store->DefaultCertificate;
  };

  auto compiled = http::ServerTLSContext::New(conf);
  if (!compiled) {
    // The error from reading the options came first and is kept. `conf` was passed above without
    // being moved, so its callback is still there to copy.
    if (!result.err) result.err = compiled.error();
    http::ServerTLSConfig empty;
    empty.min_version = 0;
    empty.get_certificate = conf.get_certificate;
    compiled = http::ServerTLSContext::New(std::move(empty));
  }
  if (compiled) result.config = *compiled;
  return result;
}

}  // namespace engine::tls
