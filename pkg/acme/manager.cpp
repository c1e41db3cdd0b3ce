/*
 * Keeps ACME accounts and certificates as records in a configuration store and revokes
 * certificates at their CA. Writing turns a value into JSON and attaches the resolver as a label;
 * reading goes back through ReadRecord, which joins the JSON payload with the record's ID and
 * label. UpdateCertificates compares incoming certificates with the stored ones and goes through
 * AddCertificate for its writes. RemoveCertificate reads the record, revokes through the injected
 * revoker, then deletes. Failures travel back as Result or Status values, most with a prefix
 * naming the step that failed.
 */
#include "pkg/acme/manager.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ctime>

#include "engine/pkg/provider/acme/store.h"
#include "platform/acmeclient/client.h"
#include "platform/core/encoding.h"
#include "platform/core/rfc3339.h"
#include "platform/json/json.h"

namespace ombrix::acme {

namespace acmeclient = platform::acmeclient;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Wrapf;

namespace {

// Reads date and time as UTC first, then adds the fraction and takes out the zone offset. For
// example "2024-01-02T03:04:05.5+02:00" starts as 03:04:05, gains 500 ms, loses two hours and ends
// as 01:04:05.5 UTC.
Result<std::chrono::system_clock::time_point> ParseRFC3339(const std::string& s) {
  std::tm tm{};
  int consumed = 0;
  // %n stores how many characters were read but does not count as a conversion, so six is the full
  // result.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &consumed) != 6) {
    return Failf("invalid time {:?}", s);
  }
  // std::tm counts years from 1900 and months from 0, so January 2024 becomes 124 and 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would apply the host's time zone.
  auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
  std::size_t i = std::size_t(consumed);
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    std::string digits = s.substr(start, i - start);
    // Padding or cutting to nine digits makes the number nanoseconds: "5" becomes 500000000, and
    // digits past the ninth are dropped.
    digits.resize(9, '0');
    t += std::chrono::nanoseconds(std::stoll(digits.substr(0, 9)));
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int h = 0, m = 0;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &h, &m) != 2) return Failf("invalid time zone in {:?}", s);
    const auto offset = std::chrono::hours(h) + std::chrono::minutes(m);
    // Local time with a plus offset is ahead of UTC, so the offset is subtracted; a minus offset
    // is added.
    t += s[i] == '+' ? -offset : offset;
  } else if (i >= s.size() || s[i] != 'Z') {
    // A time without a zone is refused instead of being taken as UTC.
    return Failf("invalid time zone in {:?}", s);
  }
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them from a stored empty one.
std::string Text(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}

// Sorts a copy, leaving the domain as it was, so that two lists can be compared whatever their
// order. Duplicates stay and count in the comparison.
std::vector<std::string> SortedSANs(const engine::types::Domain& d) {
  std::vector<std::string> s(d.SANs.begin(), d.SANs.end());
  std::sort(s.begin(), s.end());
  return s;
}

// The ID and the resolver name come from the record itself, because the JSON payload does not
// carry them. A record without the resolver label keeps an empty ResolverName.
Result<Certificate> ReadRecord(const cluster::api::Config& record) {
  auto c = CertificateFromJSON(record.spec().data());
  if (!c) return c;
  c->ConfigID = record.id();
  const auto& labels = record.spec().annotations().labels();
  if (auto it = labels.find(std::string(kCertificateResolverLabel)); it != labels.end()) c->ResolverName = it->second;
  return c;
}

}  // namespace

// The key names here must match those CertificateFromJSON looks up, or stored records lose the
// field when read. Content and Key are base64 encoded inside the JSON.
std::string ToJSON(const Certificate& c) {
  json::object o;
  o["Domain"] = engine::provider::acme::DomainJSON(c.Domain);
  o["Content"] = platform::core::Base64Encode(c.Content);
  o["Key"] = platform::core::Base64Encode(c.Key);
  o["Store"] = c.Store;
  o["CAServer"] = c.CAServer;
  o["NotAfter"] = platform::core::FormatRFC3339(c.NotAfter);
  return json::serialize(o);
}

Result<Certificate> CertificateFromJSON(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports malformed text through ec instead of throwing.
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return Failf("invalid ACME certificate JSON: {}", ec ? ec.message() : "not an object");
  const auto& o = v.as_object();
  Certificate c;
  if (auto* d = o.if_contains("Domain"); d && d->is_object()) {
    c.Domain = engine::provider::acme::DomainFromJSON(d->as_object());
  }
  auto content = platform::core::Base64Decode(Text(o, "Content"));
  if (!content) return Failure(content.error());
  auto key = platform::core::Base64Decode(Text(o, "Key"));
  if (!key) return Failure(key.error());
  c.Content = std::move(*content);
  c.Key = std::move(*key);
  c.Store = Text(o, "Store");
  c.CAServer = Text(o, "CAServer");
  // Without a NotAfter the field stays at the clock's epoch; one that is present but unreadable
  // fails the whole certificate.
  if (auto na = Text(o, "NotAfter"); !na.empty()) {
    auto t = ParseRFC3339(na);
    if (!t) return Failure(t.error());
    c.NotAfter = *t;
  }
  return c;
}

// An empty resolver name gives no label at all, which leaves the filter to the name prefix, so
// accounts of different resolvers can match.
std::map<std::string, std::string> GetAccountOpts::Label() const {
  if (ResolverName.empty()) return {};
  return {{std::string(kAccountResolverLabel), ResolverName}};
}
std::map<std::string, std::string> GetCertificateOpts::Label() const {
  if (ResolverName.empty()) return {};
  return {{std::string(kCertificateResolverLabel), ResolverName}};
}

Status Manager::AddAccount(const Context& ctx, const std::string& resolver,
                           const engine::provider::acme::Account& account) {
  const std::string data = engine::provider::acme::ToJSON(account);
  // The name is fixed by the resolver, "acme-account-config-le" for "le", so a second call
  // addresses the same record. Certificates use a prefix and an empty name instead.
  cluster::Annotation a{.Prefix = "",
                        .Name = fmt::format("{}-{}", kAccountConfigPrefix, resolver),
                        .Labels = {{std::string(kAccountResolverLabel), resolver}}};
  // The upsert is one write: a failure leaves the previous account record in place.
  if (auto id = store_->UpsertConfig(ctx, a, data); !id) {
    return Failure(Wrapf(id.error(), "unable to create ACME account {:?}: {}", resolver, id.error().What()));
  }
  return Ok();
}

Result<std::optional<engine::provider::acme::Account>> Manager::GetAccount(const Context& ctx,
                                                                           const GetAccountOpts& opts) {
  auto records =
      store_->GetConfigs(ctx, {.Prefixes = {std::string(kAccountConfigPrefix)}, .Names = {}, .Labels = opts.Label()});
  if (!records) return Failf("unable to list ACME accounts: {}", records.error().What());
  // Having no account is a normal answer: the Result succeeds and holds an empty optional, so
  // callers check both levels.
  if (records->empty()) return std::optional<engine::provider::acme::Account>();
  if (records->size() > 1) return Failf("account is not unique for resolver {:?}", opts.ResolverName);
  auto account = engine::provider::acme::AccountFromJSON(records->front().spec().data());
  if (!account) return Failure(Wrapf(account.error(), "unable to read account payload: {}", account.error().What()));
  return std::optional<engine::provider::acme::Account>(std::move(*account));
}

// One record that cannot be read fails the whole call; no partial list is returned. An empty
// resolver name lists certificates without filtering by resolver.
Result<std::vector<Certificate>> Manager::GetCertificates(const Context& ctx, const GetCertificateOpts& opts) {
  auto records = store_->GetConfigs(
      ctx, {.Prefixes = {std::string(kCertificateConfigPrefix)}, .Names = {}, .Labels = opts.Label()});
  if (!records) return Failure(Wrapf(records.error(), "unable to get ACME certificates: {}", records.error().What()));
  std::vector<Certificate> out;
  for (const auto& r : *records) {
    auto c = ReadRecord(r);
    if (!c) return Failure(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<Certificate> Manager::GetCertificate(const Context& ctx, const std::string& id) {
  auto record = store_->GetConfigByID(ctx, id);
  if (!record) return Failure(Wrapf(record.error(), "unable to get ACME certificate: {}", record.error().What()));
  return ReadRecord(*record);
}

Status Manager::AddCertificate(const Context& ctx, Certificate& certificate) {
  // Parsing comes before the write, so content that does not parse is not stored. It also supplies
  // the expiry, which overwrites NotAfter in the caller's object.
  auto bundle = acmeclient::ParsePEMBundle(certificate.Content);
  if (!bundle) return Failure(Wrapf(bundle.error(), "unable to parse ACME certificate: {}", bundle.error().What()));
  certificate.NotAfter = bundle->front().not_after;
  const std::string data = ToJSON(certificate);
  // With a prefix and no name the store picks the name, so a renewed certificate gets a record of
  // its own and can sit beside the one it replaces.
  cluster::Annotation a{.Prefix = std::string(kCertificateConfigPrefix),
                        .Name = "",
                        .Labels = {{std::string(kCertificateResolverLabel), certificate.ResolverName}}};
  if (auto id = store_->CreateConfig(ctx, a, data); !id) {
    return Failure(Wrapf(id.error(), "unable to persist ACME certificate: {}", id.error().What()));
  }
  return Ok();
}

// Matches each certificate to a stored one by main domain and SAN set, then adds, skips or
// replaces it. The vector is taken by value because the SANs are sorted and NotAfter is set in
// place. A failure midway returns at once and leaves the earlier writes stored.
Status Manager::UpdateCertificates(const Context& ctx, const std::string& resolver,
                                   std::vector<Certificate> certificates) {
  if (certificates.empty()) return Ok();
  // The whole batch is checked before the first write, so one certificate of another resolver
  // rejects it all with the store untouched.
  for (const auto& c : certificates) {
    if (c.ResolverName != resolver) {
      return Failf("resolver name missmatch for ACME certificate for domain {}; expected {:?} got {:?}",
                   c.Domain.ToStrArray(), resolver, c.ResolverName);
    }
  }
  auto stored = GetCertificates(ctx, {.ResolverName = resolver});
  if (!stored) return Failure(stored.error());
  for (auto& c : certificates) {
    // Sorted here so that the stored JSON has the SANs in a fixed order too.
    std::sort(c.Domain.SANs.begin(), c.Domain.SANs.end());
    const std::vector<std::string> sans = SortedSANs(c.Domain);
    auto match = std::find_if(stored->begin(), stored->end(), [&](const Certificate& s) {
      return s.Domain.Main == c.Domain.Main && SortedSANs(s.Domain) == sans;
    });
    if (match == stored->end()) {
      if (auto st = AddCertificate(ctx, c); !st) {
        return Failure(Wrapf(st.error(), "unable to add certificate: {}", st.error().What()));
      }
      continue;
    }
    // Same content and key means nothing to write, and the record keeps its ID.
    if (match->Equals(c)) continue;
    // The new record is written before the old one goes, so a failure never leaves the domain
    // without a stored certificate.
    if (auto st = AddCertificate(ctx, c); !st) {
      return Failure(Wrapf(st.error(), "unable to add certificate to store: {}", st.error().What()));
    }
    // ConfigID comes from the list read before the loop, so it names the old record and not the
    // one just written. If this removal fails, both records remain.
    if (auto st = store_->RemoveConfigByID(ctx, match->ConfigID); !st) {
      return Failure(Wrapf(st.error(), "unable to remove outdated certificate from store: {}", st.error().What()));
    }
  }
  return Ok();
}

// Revocation comes before deletion because it needs the stored content and key. `force` covers a
// failed revocation alone: a failed read or a failed delete is still returned.
Status Manager::RemoveCertificate(const Context& ctx, const std::string& id, bool force, const std::string& ca_server) {
  auto cert = GetCertificate(ctx, id);
  if (!cert) return Failure(Wrapf(cert.error(), "unable to get ACME certificate: {}", cert.error().What()));
  Status revoked = Ok();
  // A CA server given by the caller is where this revocation goes (a CA that moved its
  // directory); the key only signs the request, it never travels.
  if (!ca_server.empty()) cert->CAServer = ca_server;
  // Having no CA server counts as a failed revocation, so it takes the same path below: an error
  // without force, a log entry and deletion with it.
  if (cert->CAServer.empty()) {
    revoked = Failf("the certificate has no CA server to revoke it at");
  } else {
    revoked = certRevoker_->Revoke(*cert);
  }
  if (!revoked) {
    if (!force) return Failure(Wrapf(revoked.error(), "unable to revoke ACME certificate: {}", revoked.error().What()));
    logger_.WithField("id", id)
        .WithField("error", revoked.error().What())
        .Error("Unable to revoke ACME certificate, forcing deletion");
  }
  if (auto st = store_->RemoveConfigByID(ctx, id); !st) {
    return Failure(Wrapf(st.error(), "unable to remove ACME certificate: {}", st.error().What()));
  }
  return Ok();
}

namespace {

// Builds a new ACME client for each call, since both the directory URL and the signing key belong
// to the certificate at hand.
class acmeCertificateRevoker : public certificateRevoker {
 public:
  explicit acmeCertificateRevoker(platform::http::ClientOptions options) : httpOptions_(std::move(options)) {}

  Status Revoke(const Certificate& certificate) override {
    const std::string& pem = certificate.Key;
    const auto begin = pem.find("-----BEGIN ");
    if (begin == std::string::npos) return Failf("ill-formed certificate private key");
    auto key = acmeclient::PrivateKey::FromPEM(pem);
    if (!key || !key->IsRSA()) {
      // A key that parsed is here because of its type; otherwise the parser's own message is
      // passed on.
      const std::string why = key ? "not an RSA key" : key.error().What();
      return Failf("unable to parse ACME certificate private key: {}", why);
    }
    acmeclient::Options options{.directory_url = certificate.CAServer,
                                .user_agent = "",
                                .http = httpOptions_,
                                .certificate_key_type = acmeclient::KeyType::kRSA2048,
                                .certificate_timeout = std::chrono::seconds(30),
                                .request_timeout = std::chrono::seconds(5)};
    auto client = acmeclient::Client::New(options, *key, "");
    if (!client) return Failure(Wrapf(client.error(), "unable to create ACME client: {}", client.error().What()));
    auto bundle = acmeclient::ParsePEMBundle(certificate.Content);
    if (!bundle) return Failure(Wrapf(bundle.error(), "unable to parse PEM bundle: {}", bundle.error().What()));
    // Looks at the first certificate of the chain, so a bundle that puts the issuer before the
    // leaf is refused before any revocation request.
    if (bundle->front().is_ca) return Failf("trying to revoke a CA certificate");
    if (auto st = (*client)->Revoke(certificate.Content); !st) {
      return Failure(Wrapf(st.error(), "unable to revoke ACME certificate: {}", st.error().What()));
    }
    return Ok();
  }

 private:
  platform::http::ClientOptions httpOptions_;
};

}  // namespace

// These three timeouts replace whatever the caller set; the other options, such as TLS roots, pass
// through to the clients built later.
std::shared_ptr<certificateRevoker> newACMECertificateRevoker(platform::http::ClientOptions options) {
  options.dial_timeout = std::chrono::seconds(30);
  options.keep_alive_period = std::chrono::seconds(30);
  options.tls_handshake_timeout = std::chrono::seconds(10);
  return std::make_shared<acmeCertificateRevoker>(std::move(options));
}

}  // namespace ombrix::acme
