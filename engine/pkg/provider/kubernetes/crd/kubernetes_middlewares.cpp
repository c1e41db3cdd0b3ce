/*
 * Turns Kubernetes custom resources, together with the Secrets they name, into dynamic
 * configuration: HTTP middlewares, TLS options, TLS stores and certificates. The secret readers
 * and per-feature builders report problems through Result, while the loops that walk the resources
 * log a failure and move on, so one bad resource does not stop the rest. Certificate and CA
 * material travels as text copied out of the Secret. Names are qualified with the namespace so
 * that equal names in different namespaces stay apart; a TLS resource named "default" is the
 * exception and has to be unique across namespaces.
 */
#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/kubernetes/crd/kubernetes.h"
#include "engine/pkg/provider/normalize.h"

namespace engine::provider::kubernetes::crd {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;
using provider::Normalize;

namespace {

// Upper bound in bytes for one line of a credentials secret, measured without its line ending:
// 65536 bytes pass, 65537 fail the whole load.
constexpr std::size_t kMaxCredentialLine = 64 * 1024;

// The one entry of a secret that must hold exactly one (users, a CA).
Result<std::string> loadSingleEntrySecret(const Client& client, const std::string& ns, const std::string& name) {
  // A lookup can fail in three separate ways, tested in this order: the call itself errs, the
  // secret is not there, or it is there without an object. The object may be dereferenced once
  // these three tests have passed.
  auto secret = client.GetSecret(ns, name);
  if (!secret) {
    return Failure(
        Error(fmt::format("failed to fetch secret '{}/{}': {}", ns, name, secret.error().What()), secret.error()));
  }
  if (!secret->Exists) return Failf("secret '{}/{}' not found", ns, name);
  if (!secret->Object) return Failf("data for secret '{}/{}' must not be nil", ns, name);
  const auto& data = secret->Object->Data;
  // An absent data map counts as zero entries, so it falls under the same error as an empty one
  // and data is dereferenced below with exactly one entry present.
  const std::size_t n = data ? data->size() : 0;
  if (n != 1) return Failf("found {} elements for secret '{}/{}', must be single element exactly", n, ns, name);
  // The entry's key is not looked at, so the secret's owner may name it freely.
  return data->begin()->second;
}

// Reads one user per line from the secret's single entry. For example "a:1\r\n\nb:2" gives the two
// users "a:1" and "b:2"; the format of a line is not checked here.
Result<types::List<std::string>> loadAuthCredentials(const std::string& ns, const std::string& name,
                                                     const Client& client) {
  auto value = loadSingleEntrySecret(client, ns, name);
  if (!value) return Failure(value.error());
  types::List<std::string> users;
  // A view into the text held by value, which therefore has to stay alive and unmodified until the
  // loop ends.
  std::string_view rest = *value;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // Without a newline nl is npos, which makes substr take the whole remainder; the next
    // statement then empties rest and so ends the loop.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Drops one carriage return, so text with Windows line endings gives the same users. It comes
    // before the blank-line test because a line holding just "\r" must count as blank.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxCredentialLine) {
      return Failure(Error(fmt::format("error reading secret for {}/{}: bufio.Scanner: token too long", ns, name)));
    }
    // Copied into a string because the views die with value when the function returns.
    if (!line.empty()) users.push_back(std::string(line));
  }
  // Reached by an entry that exists but is empty or holds just line breaks, which the single-entry
  // check lets through.
  if (users.empty()) return Failf("secret '{}/{}' does not contain any credentials", ns, name);
  return users;
}

// Rejects an empty secret name before the cluster is asked, then wraps later errors so that the
// log tells which step failed.
Result<types::List<std::string>> getAuthCredentials(const Client& client, const std::string& secret,
                                                    const std::string& ns) {
  if (secret.empty()) return Failf("auth secret must be set");
  auto users = loadAuthCredentials(ns, secret, client);
  if (!users) return Failure(Error::Wrap("failed to load auth credentials", users.error()));
  return users;
}

// Shared by basic and digest auth, whose types have the same field names. There are three
// outcomes: an error, an empty optional when the middleware does not configure this kind of auth,
// or a filled one. Callers test the Result first and can then move the optional on without looking
// inside.
template <typename Out, typename In>
Result<std::optional<Out>> createAuthMiddleware(const Client& client, const std::string& ns,
                                                const std::optional<In>& in) {
  if (!in) return std::optional<Out>();
  auto users = getAuthCredentials(client, in->Secret, ns);
  if (!users) return Failure(users.error());
  Out out;
  out.Users = std::move(*users);
  out.Realm = in->Realm;
  out.RemoveHeader = in->RemoveHeader;
  out.HeaderField = in->HeaderField;
  return std::optional<Out>(std::move(out));
}

// Loads a client certificate and key for forward auth. The count of two here and the name check in
// getCertificateBlocks together mean that the secret holds tls.crt and tls.key and nothing else;
// getTLS has no such count and accepts further entries.
Result<std::pair<std::string, std::string>> loadAuthTLSSecret(const std::string& ns, const std::string& name,
                                                              const Client& client) {
  auto secret = client.GetSecret(ns, name);
  if (!secret) {
    return Failure(
        Error(fmt::format("failed to fetch secret '{}/{}': {}", ns, name, secret.error().What()), secret.error()));
  }
  if (!secret->Exists) return Failf("secret '{}/{}' does not exist", ns, name);
  if (!secret->Object) return Failf("data for secret '{}/{}' must not be nil", ns, name);
  const auto& data = secret->Object->Data;
  const std::size_t n = data ? data->size() : 0;
  if (n != 2) return Failf("found {} elements for secret '{}/{}', must be two elements exactly", n, ns, name);
  return getCertificateBlocks(*secret->Object, ns, name);
}

// An absent section is a success with an empty optional, whereas a section without an address is
// an error. A failure to load either TLS secret discards the whole result instead of returning it
// with half its TLS settings.
Result<std::optional<dynamic::ForwardAuth>> createForwardAuthMiddleware(
    const Client& client, const std::string& ns, const std::optional<v1alpha1::ForwardAuth>& in) {
  if (!in) return std::optional<dynamic::ForwardAuth>();
  if (in->Address.empty()) return Failf("forward authentication requires an address");
  dynamic::ForwardAuth out;
  out.Address = in->Address;
  out.TrustForwardHeader = in->TrustForwardHeader;
  out.AuthResponseHeaders = in->AuthResponseHeaders;
  // The TLS part is created even when neither secret is named, since the two flags matter on their
  // own. CA and client certificate are independent of each other, and both secrets are read from
  // the middleware's own namespace.
  if (in->TLS) {
    auto& tls = out.TLS.emplace();
    tls.CAOptional = in->TLS->CAOptional;
    tls.InsecureSkipVerify = in->TLS->InsecureSkipVerify;
    if (!in->TLS->CASecret.empty()) {
      auto ca = loadSingleEntrySecret(client, ns, in->TLS->CASecret);
      if (!ca) return Failure(Error::Wrap("failed to load auth ca secret", ca.error()));
      tls.CA = std::move(*ca);
    }
    if (!in->TLS->CertSecret.empty()) {
      auto pair = loadAuthTLSSecret(ns, in->TLS->CertSecret, client);
      if (!pair) return Failure(Error::Wrap("failed to load auth secret", pair.error()));
      tls.Cert = std::move(pair->first);
      tls.Key = std::move(pair->second);
    }
  }
  return std::optional<dynamic::ForwardAuth>(std::move(out));
}

// The default-named resource of a kind: its name is "default" whatever its namespace.
std::string makeID(const std::string& ns, const std::string& name) {
  // For example ("prod", "web") gives "prod-web" but ("prod", "default") gives "default". Defaults
  // of different namespaces thus share one key, which is why the callers count them.
  if (name == "default" || ns.empty()) return name;
  return ns + "-" + name;
}

// Formats names for log messages: "a" and "b" become "[a b]", and an empty vector becomes "[]".
std::string JoinNamespaces(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

}  // namespace

// Returns the certificate first and the key second. Both entries are examined before failing, so
// one message can name both of them.
Result<std::pair<std::string, std::string>> getCertificateBlocks(const k8s::Secret& secret, const std::string& ns,
                                                                 const std::string& name) {
  // Stands in for an absent data map, so that case is reported as both entries missing. It is
  // static because data may refer to it for the rest of the call.
  static const std::map<std::string, std::string> kNone;
  const auto& data = secret.Data ? *secret.Data : kNone;
  std::vector<std::string> missing, empty;
  for (const char* key : {"tls.crt", "tls.key"}) {
    auto it = data.find(key);
    if (it == data.end()) {
      missing.emplace_back(key);
    } else if (it->second.empty()) {
      empty.emplace_back(key);
    }
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
  };
  // Missing entries are reported ahead of empty ones: with tls.key absent and tls.crt empty, the
  // message names just tls.key.
  if (!missing.empty())
    return Failf("secret {}/{} is missing the following TLS data entries: {}", ns, name, join(missing));
  if (!empty.empty())
    return Failf("secret {}/{} contains the following empty TLS data entries: {}", ns, name, join(empty));
  // at() cannot throw here, because both keys were found above.
  return std::pair{data.at("tls.crt"), data.at("tls.key")};
}

// Unlike loadSingleEntrySecret, this looks the CA up by its key, so the secret may hold other
// entries beside tls.ca.
Result<std::string> getCABlocks(const k8s::Secret& secret, const std::string& ns, const std::string& name) {
  if (!secret.Data || !secret.Data->contains("tls.ca"))
    return Failf("the tls.ca entry is missing from secret {}/{}", ns, name);
  const auto& ca = secret.Data->at("tls.ca");
  if (ca.empty()) return Failf("the tls.ca entry in secret {}/{} is empty", ns, name);
  return ca;
}

Result<tls::CertAndStores> getTLS(const Client& client, const std::string& secret_name, const std::string& ns) {
  auto secret = client.GetSecret(ns, secret_name);
  if (!secret) {
    return Failure(
        Error(fmt::format("failed to fetch secret {}/{}: {}", ns, secret_name, secret.error().What()), secret.error()));
  }
  if (!secret->Exists) return Failf("secret {}/{} does not exist", ns, secret_name);
  auto blocks = getCertificateBlocks(*secret->Object, ns, secret_name);
  if (!blocks) return Failure(blocks.error());
  tls::CertAndStores out;
  // The two File fields receive the text of the secret's entries, not paths.
  out.Certificate.CertFile = blocks->first;
  out.Certificate.KeyFile = blocks->second;
  return out;
}

// Drops the map's keys, which have done their work by keeping one certificate per secret, and
// keeps their order so that equal input gives an equal list.
types::List<std::optional<tls::CertAndStores>> getTLSConfig(const TLSConfigs& tls_configs) {
  auto out = types::List<std::optional<tls::CertAndStores>>::Empty();
  for (const auto& [_, cert] : tls_configs) out.push_back(cert);  // the map is ordered by key
  return out;
}

// Adds one entry to http.Middlewares per resource that could be converted. The parts that can fail
// are built first, and a failure skips the whole middleware rather than publishing it without that
// part, for instance without its authentication.
void loadMiddlewares(const Context& parent_ctx, const Client& client, dynamic::HTTPConfiguration& http) {
  configBuilder cb(client);
  for (const auto& mw : client.GetMiddlewares()) {
    const auto& ns = mw->Metadata.Namespace;
    // The id serves as map key, as log field and as prefix of the error page service's name, so a
    // change here renames all three together.
    const std::string id = ns.empty() ? Normalize(mw->Metadata.Name) : Normalize(ns + "-" + mw->Metadata.Name);
    const Context ctx = log::With(parent_ctx, log::Str("middlewareName", id));
    auto logger = log::FromContext(ctx);
    const auto& spec = mw->Spec;

    auto basic = createAuthMiddleware<dynamic::BasicAuth>(client, ns, spec.BasicAuth);
    if (!basic) {
      logger.Errorf("Error while reading basic auth middleware: {}", basic.error().What());
      continue;
    }
    auto digest = createAuthMiddleware<dynamic::DigestAuth>(client, ns, spec.DigestAuth);
    if (!digest) {
      logger.Errorf("Error while reading digest auth middleware: {}", digest.error().What());
      continue;
    }
    auto forward = createForwardAuthMiddleware(client, ns, spec.ForwardAuth);
    if (!forward) {
      logger.Errorf("Error while reading forward auth middleware: {}", forward.error().What());
      continue;
    }
    std::optional<dynamic::ErrorPage> errors;
    if (spec.Errors) {
      const auto& ref = spec.Errors->Service.LoadBalancerSpec;
      // The service reference may name its own namespace; if it does not, the middleware's
      // namespace is used.
      auto svc = cb.buildServersLB(ref.Namespace.empty() ? ns : ref.Namespace, ref);
      if (!svc) {
        logger.Errorf("Error while reading error page middleware: {}", svc.error().What());
        continue;
      }
      // An error page refers to its service by name, so the service is registered under a name
      // derived from the id: "prod-oops" gives "prod-oops-errorpage-service". No later step skips
      // the middleware, so the service is not left behind without it.
      const std::string service_name = id + "-errorpage-service";
      http.Services[service_name] = std::move(*svc);
      errors = dynamic::ErrorPage{.Status = spec.Errors->Status, .Service = service_name, .Query = spec.Errors->Query};
    }
    // Members are recorded by name and not looked up in http, so a chain can list a middleware
    // that this loop converts later. Their order is kept.
    std::optional<dynamic::Chain> chain;
    if (spec.Chain) {
      auto& c = chain.emplace();
      c.Middlewares = types::List<std::string>::Empty();
      for (const auto& m : spec.Chain->Middlewares) c.Middlewares.push_back(middlewareRefName(ctx, ns, m, ""));
    }
    // Stored by assignment, so a later resource with the same id replaces the earlier one.
    // Designated initializers must follow the order in which the struct declares its fields; keep
    // to it when adding one.
    http.Middlewares[id] = dynamic::Middleware{
        .AddPrefix = spec.AddPrefix,
        .StripPrefix = spec.StripPrefix,
        .StripPrefixRegex = spec.StripPrefixRegex,
        .ReplacePath = spec.ReplacePath,
        .ReplacePathRegex = spec.ReplacePathRegex,
        .Chain = std::move(chain),
        .IPWhiteList = spec.IPWhiteList,
        .Headers = spec.Headers,
        .Errors = std::move(errors),
        .RateLimit = spec.RateLimit,
        .RedirectRegex = spec.RedirectRegex,
        .RedirectScheme = spec.RedirectScheme,
        .BasicAuth = std::move(*basic),
        .DigestAuth = std::move(*digest),
        .ForwardAuth = std::move(*forward),
        .InFlightReq = spec.InFlightReq,
        .Buffering = spec.Buffering,
        .CircuitBreaker = spec.CircuitBreaker,
        .Compress = spec.Compress,
        .PassTLSClientCert = spec.PassTLSClientCert,
        .Retry = spec.Retry,
        .ContentType = spec.ContentType,
        .Plugin = spec.Plugin,
    };
  }
}

// Returns nullopt when there are no TLSOption resources, which callers can tell apart from a map
// that ended up empty. A CA secret that cannot be used is logged and left out, and the option is
// still built from the remaining ones.
std::optional<types::Map<tls::Options>> buildTLSOptions(const Context& parent_ctx, const Client& client) {
  auto resources = client.GetTLSOptions();
  if (resources.empty()) return std::nullopt;
  types::Map<tls::Options> out = types::Map<tls::Options>::Empty();
  std::vector<std::string> default_namespaces;
  for (const auto& opt : resources) {
    const auto& ns = opt->Metadata.Namespace;
    auto logger = log::FromContext(parent_ctx).WithField("tlsOption", opt->Metadata.Name).WithField("namespace", ns);
    types::List<tls::FileOrContent> cas = types::List<tls::FileOrContent>::Empty();
    for (const auto& secret_name : opt->Spec.ClientAuth.SecretNames) {
      auto secret = client.GetSecret(ns, secret_name);
      if (!secret) {
        logger.Errorf("Failed to fetch secret {}/{}: {}", ns, secret_name, secret.error().What());
        continue;
      }
      if (!secret->Exists) {
        logger.Warnf("Secret {}/{} does not exist", ns, secret_name);
        continue;
      }
      auto ca = getCABlocks(*secret->Object, ns, secret_name);
      if (!ca) {
        logger.Errorf("Failed to extract CA from secret {}/{}: {}", ns, secret_name, ca.error().What());
        continue;
      }
      cas.push_back(tls::FileOrContent(std::move(*ca)));
    }
    // Remembers where each default came from, since the shared key "default" in the result no
    // longer shows it.
    if (opt->Metadata.Name == "default") default_namespaces.push_back(ns);
    tls::Options o;
    o.MinVersion = opt->Spec.MinVersion;
    o.MaxVersion = opt->Spec.MaxVersion;
    o.CipherSuites = opt->Spec.CipherSuites;
    o.CurvePreferences = opt->Spec.CurvePreferences;
    o.ClientAuth.CAFiles = std::move(cas);
    o.ClientAuth.ClientAuthType = opt->Spec.ClientAuth.ClientAuthType;
    o.SniStrict = opt->Spec.SniStrict;
    o.PreferServerCipherSuites = opt->Spec.PreferServerCipherSuites;
    out.Items()[makeID(ns, opt->Metadata.Name)] = std::move(o);
  }
  // With defaults in namespaces "a" and "b", the second has overwritten the first in the map.
  // Erasing the key keeps the outcome from depending on the order of the resources, and the log
  // line lists "[a b]".
  if (default_namespaces.size() > 1) {
    out.Items().erase("default");
    log::FromContext(parent_ctx)
        .Errorf("Default TLS Options defined in multiple namespaces: {}", JoinNamespaces(default_namespaces));
  }
  return out;
}

// Works like buildTLSOptions, except that a store rests on its one certificate: if that cannot be
// loaded, the store is left out entirely.
std::optional<types::Map<tls::Store>> buildTLSStores(const Context& parent_ctx, const Client& client) {
  auto resources = client.GetTLSStores();
  if (resources.empty()) return std::nullopt;
  types::Map<tls::Store> out = types::Map<tls::Store>::Empty();
  std::vector<std::string> default_namespaces;
  for (const auto& store : resources) {
    const auto& ns = store->Metadata.Namespace;
    const auto& secret_name = store->Spec.DefaultCertificate.SecretName;
    auto logger = log::FromContext(parent_ctx)
                      .WithField("tlsStore", store->Metadata.Name)
                      .WithField("namespace", ns)
                      .WithField("secretName", secret_name);
    auto secret = client.GetSecret(ns, secret_name);
    if (!secret) {
      logger.Errorf("Failed to fetch secret {}/{}: {}", ns, secret_name, secret.error().What());
      continue;
    }
    if (!secret->Exists) {
      logger.Errorf("Secret {}/{} does not exist", ns, secret_name);
      continue;
    }
    auto blocks = getCertificateBlocks(*secret->Object, ns, secret_name);
    if (!blocks) {
      logger.Errorf("Could not get certificate blocks: {}", blocks.error().What());
      continue;
    }
    // Placed after the checks that skip a store, so just the defaults that loaded are counted. If
    // "a" and "b" both define one and the secret of "b" is missing, the default of "a" stays in
    // use.
    if (store->Metadata.Name == "default") default_namespaces.push_back(ns);
    tls::Store s;
    s.DefaultCertificate = tls::Certificate{.CertFile = blocks->first, .KeyFile = blocks->second};
    out.Items()[makeID(ns, store->Metadata.Name)] = std::move(s);
  }
  if (default_namespaces.size() > 1) {
    out.Items().erase("default");
    log::FromContext(parent_ctx)
        .Errorf("Default TLS Stores defined in multiple namespaces: {}", JoinNamespaces(default_namespaces));
  }
  return out;
}

}  // namespace engine::provider::kubernetes::crd
