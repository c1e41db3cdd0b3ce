/*
 * Keeps certificates as labelled configuration records and reads them back in two ways: Get
 * decodes the payloads, while GetMetadata answers from the labels. Both join the records with the
 * default markers, whose data is the ID of a certificate record. Add and Remove do their parsing
 * and queries before their first write, then change the certificate record, then its marker, and
 * finish with updateLastModified. That order means a reader who sees a new time through
 * LastModified finds the change already stored.
 */
#include "pkg/tls/manager.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

#include "platform/core/encoding.h"
#include "platform/core/rfc3339.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace ombrix::tls {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Wrapf;
using Clock = std::chrono::system_clock;

namespace {

// Reads the date and time, an optional fraction and the zone in turn, with i marking the next
// unread character, and returns the instant in UTC. For example, 2024-05-01T12:00:00.5+02:00
// becomes 10:00:00.5 UTC.
Result<Clock::time_point> parseRFC3339(std::string_view text) {
  const std::string s(text);
  std::tm tm{};
  int consumed = 0;
  // The %n conversion stores how many characters were read and is not counted in the result, so
  // six means that all the date and time fields matched. For a full-width text consumed is 19,
  // where the fraction or zone begins.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &consumed) != 6) {
    return Failf("invalid time {:?}", s);
  }
  // A tm counts years from 1900 and months from zero, so 2024-05 is held as 124 and 4.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would shift them by the host's own time zone.
  Clock::time_point t = Clock::from_time_t(timegm(&tm));
  auto i = static_cast<std::size_t>(consumed);
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::string digits = s.substr(start, i - start);
    if (digits.empty() || digits.size() > 9) return Failf("invalid time {:?}", s);
    // Padding on the right turns the fraction into nanoseconds: "25" becomes "250000000", which is
    // 250 ms. The limit of nine digits above keeps the number in that unit and within stoll's
    // range.
    digits.resize(9, '0');
    t += std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(std::stoll(digits)));
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int h = 0, m = 0;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &h, &m) != 2) return Failf("invalid time zone in {:?}", s);
    const auto offset = std::chrono::hours(h) + std::chrono::minutes(m);
    // A positive offset means local time is ahead of UTC, so it is subtracted: 12:00+02:00 is
    // 10:00 UTC.
    t += s[i] == '+' ? -offset : offset;
  } else if (i + 1 != s.size() || s[i] != 'Z') {
    return Failf("invalid time zone in {:?}", s);
  }
  return t;
}

// The certificate's expiry as a clock time. ASN1_TIME_to_tm yields GMT fields, hence timegm again;
// the get0 accessor lends a pointer owned by the certificate, so there is nothing to free.
Result<Clock::time_point> notAfter(const platform::http::Certificate& cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.x509.get()), &tm) != 1) return Failf("invalid expiry time");
  return Clock::from_time_t(timegm(&tm));
}

// A missing label reads as an empty string, so callers cannot tell it from a label stored empty.
std::string label(const cluster::api::Config& record, std::string_view key) {
  const auto& labels = record.spec().annotations().labels();
  auto it = labels.find(std::string(key));
  return it == labels.end() ? std::string() : it->second;
}

// A marker's data is the bare ID of the certificate record it names, as Add writes it; with no
// markers the answer is false.
bool isDefault(const cluster::api::Config& record, const std::vector<cluster::api::Config>& markers) {
  for (const auto& m : markers) {
    if (m.spec().data() == record.id()) return true;
  }
  return false;
}

// A missing field and one that is not a string both give an empty text, so such a domain name or
// store does not make UnmarshalCertificate fail.
std::string text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

// The field names are the storage format shared with UnmarshalCertificate: renaming one on either
// side would make stored records read back with that field empty.
std::string MarshalCertificate(const Certificate& c) {
  json::object domain;
  domain["main"] = c.Domain.Main;
  json::array sans;
  for (const auto& s : c.Domain.SANs) sans.emplace_back(s);
  domain["sans"] = std::move(sans);
  json::object o;
  o["cert"] = platform::core::Base64Encode(c.Cert);
  o["key"] = platform::core::Base64Encode(c.Key);
  o["domain"] = std::move(domain);
  o["store"] = c.Store;
  return json::serialize(o);
}

Result<Certificate> UnmarshalCertificate(std::string_view data) {
  boost::system::error_code ec;
  // The error_code overload reports malformed JSON through ec instead of throwing, so it becomes
  // an ordinary failed Result.
  json::value v = json::parse(data, ec);
  if (ec) return Failf("{}", ec.message());
  if (!v.is_object()) return Failf("a certificate record must be a JSON object");
  const auto& o = v.as_object();
  Certificate c;
  auto cert = platform::core::Base64Decode(text(o, "cert"));
  if (!cert) return Failure(Wrapf(cert.error(), "cert: {}", cert.error().What()));
  auto key = platform::core::Base64Decode(text(o, "key"));
  if (!key) return Failure(Wrapf(key.error(), "key: {}", key.error().What()));
  c.Cert = std::move(*cert);
  c.Key = std::move(*key);
  if (const auto* d = o.if_contains("domain"); d && d->is_object()) {
    c.Domain.Main = text(d->as_object(), "main");
    if (const auto* sans = d->as_object().if_contains("sans"); sans && sans->is_array()) {
      for (const auto& s : sans->as_array()) {
        if (s.is_string()) c.Domain.SANs.emplace_back(s.as_string());
      }
    }
  }
  c.Store = text(o, "store");
  return c;
}

Status CertificateManager::Add(const Context& ctx, Certificate certificate) {
  auto parsed = tlsutil::ParseCert(certificate.Cert);
  if (!parsed) return Failf("unable to parse certificate: {}", parsed.error().What());
  auto domain = tlsutil::ExtractDomains(&*parsed);
  if (!domain) return Failf("unable to extract domains from certificate: {}", domain.error().What());
  // Replaces any Domain the caller supplied, so the labels and payload below describe what the
  // certificate really covers.
  certificate.Domain = std::move(*domain);
  auto expiry = notAfter(*parsed);
  if (!expiry) return Failf("unable to parse certificate: {}", expiry.error().What());

  // This one text is both the label value and the duplicate key. It is compared whole, so
  // certificates that merely share one of their names do not clash.
  const std::string domains = certificate.Domain.String();
  auto existing = store_->GetConfigs(
      ctx, {.Prefixes = {std::string(kCertificatePrefix)},
            .Labels = {{std::string(kDomainsLabel), domains}, {std::string(kStoreLabel), certificate.Store}}});
  if (!existing)
    return Failure(Wrapf(existing.error(), "unable to query TLS certificates: {}", existing.error().What()));
  // A label filter with an empty value only asks for the key: compare the values here.
  for (const auto& r : *existing) {
    if (label(r, kDomainsLabel) == domains && label(r, kStoreLabel) == certificate.Store) {
      return Failf("certificate(s) for {:?} on store {:?} already exist", domains, certificate.Store);
    }
  }

  // These labels carry what GetMetadata lists, which is why the expiry is worked out here even
  // though the payload does not hold it.
  cluster::Annotation annotation{
      .Prefix = std::string(kCertificatePrefix),
      .Labels = {{std::string(kDomainsLabel), domains},
                 {std::string(kStoreLabel), certificate.Store},
                 {std::string(kNotAfterLabel), platform::core::FormatRFC3339(*expiry, false)}}};
  auto id = store_->CreateConfig(ctx, annotation, MarshalCertificate(certificate));
  if (!id) return Failf("unable to create TLS certificate: {}", id.error().What());

  // The marker has to come second because its data is the ID that CreateConfig has just returned.
  if (certificate.IsDefault) {
    auto marker = store_->UpsertConfig(
        ctx,
        {.Prefix = std::string(kDefaultCertificatePrefix), .Labels = {{std::string(kStoreLabel), certificate.Store}}},
        *id);
    if (!marker) return Failf("unable to set default certificate: {}", marker.error().What());
  }
  return updateLastModified(ctx);
}

// Markers are fetched once and matched in memory against each record. One payload that cannot be
// decoded fails the whole call rather than being left out of the list.
Result<std::vector<Certificate>> CertificateManager::Get(const Context& ctx) {
  auto records = store_->GetConfigs(ctx, {.Prefixes = {std::string(kCertificatePrefix)}});
  if (!records) return Failure(Wrapf(records.error(), "unable to get TLS certificates: {}", records.error().What()));
  auto markers = store_->GetConfigs(ctx, {.Prefixes = {std::string(kDefaultCertificatePrefix)}});
  if (!markers) {
    return Failure(Wrapf(markers.error(), "unable to get default TLS certificate: {}", markers.error().What()));
  }
  std::vector<Certificate> out;
  out.reserve(records->size());
  for (const auto& r : *records) {
    auto c = UnmarshalCertificate(r.spec().data());
    if (!c) return Failure(Wrapf(c.error(), "cannot unmarshal certificate: {}", c.error().What()));
    c->IsDefault = isDefault(r, *markers);
    out.push_back(std::move(*c));
  }
  return out;
}

Result<std::vector<CertificateMetadata>> CertificateManager::GetMetadata(const Context& ctx) {
  auto records = store_->GetConfigs(ctx, {.Prefixes = {std::string(kCertificatePrefix)}});
  if (!records) return Failf("unable to get TLS certificates: {}", records.error().What());
  auto markers = store_->GetConfigs(ctx, {.Prefixes = {std::string(kDefaultCertificatePrefix)}});
  if (!markers) return Failf("unable to get default TLS certificate: {}", markers.error().What());
  std::vector<CertificateMetadata> out;
  out.reserve(records->size());
  for (const auto& r : *records) {
    // The domains label is split back into names at its commas: "a.com,b.com" gives two entries.
    out.push_back({.ID = r.id(),
                   .Domains = platform::core::Split(label(r, kDomainsLabel), ','),
                   .NotAfter = label(r, kNotAfterLabel),
                   .Store = label(r, kStoreLabel),
                   .IsDefault = isDefault(r, *markers)});
  }
  return out;
}

Status CertificateManager::Remove(const Context& ctx, const std::string& id) {
  auto record = store_->GetConfigByID(ctx, id);
  if (!record) return Failf("unable to get TLS certificate {:?}: {}", id, record.error().What());
  // Only certificate records: a marker or the last-modified record cannot be removed here.
  if (!record->spec().annotations().name().starts_with(kCertificatePrefix)) {
    return Failf("unable to get TLS certificate {:?}", id);
  }
  // The payload is decoded for its store name, which selects the marker to check; a record that
  // cannot be decoded is therefore refused before anything is deleted.
  auto certificate = UnmarshalCertificate(record->spec().data());
  if (!certificate) return Failf("unable to read TLS certificate: {}", certificate.error().What());
  auto markers = store_->GetConfigs(ctx, {.Prefixes = {std::string(kDefaultCertificatePrefix)},
                                          .Labels = {{std::string(kStoreLabel), certificate->Store}}});
  if (!markers) return Failf("unable to get default TLS certificate: {}", markers.error().What());
  // An empty store name in the filter matches every store's marker: keep this store's only.
  std::erase_if(*markers, [&](const cluster::api::Config& m) { return label(m, kStoreLabel) != certificate->Store; });

  if (auto st = store_->RemoveConfigByID(ctx, id); !st) {
    return Failf("unable to delete TLS certificate: {}", st.error().What());
  }
  // The marker goes only if it names the removed certificate, so removing another certificate of
  // the same store leaves its default in place.
  if (markers->size() == 1 && markers->front().spec().data() == id) {
    if (auto st = store_->RemoveConfigByID(ctx, markers->front().id()); !st) {
      return Failf("unable to delete default certificate: {}", st.error().What());
    }
  }
  return updateLastModified(ctx);
}

Status CertificateManager::updateLastModified(const Context& ctx) {
  // The time is stored as a JSON string, quotes included, because LastModified parses the data as
  // JSON before reading the time.
  const std::string now = json::serialize(json::value(platform::core::FormatRFC3339(Clock::now(), true)));
  if (auto id = store_->UpsertConfig(ctx, {.Name = std::string(kLastModifiedName)}, now); !id) {
    return Failf("unable to set TLS certificates last modified: {}", id.error().What());
  }
  return {};
}

Result<Clock::time_point> CertificateManager::LastModified(const Context& ctx) {
  auto records = store_->GetConfigs(ctx, {.Names = {std::string(kLastModifiedName)}});
  if (!records) {
    return Failure(Wrapf(records.error(), "unable to get TLS certificates last modified: {}", records.error().What()));
  }
  // No record means no time to report, which is returned as an error rather than as a zero time.
  if (records->empty()) return Failf("lastModified not found");
  boost::system::error_code ec;
  json::value v = json::parse(records->front().spec().data(), ec);
  if (ec || !v.is_string()) {
    // Valid JSON of another type, such as a number, leaves ec clear, so that case needs a message
    // of its own.
    const Error cause(ec ? ec.message() : "not a JSON text");
    return Failure(Wrapf(cause, "cannot unmarshal TLS certificates last modified: {}", cause.What()));
  }
  auto t = parseRFC3339(v.as_string());
  if (!t) return Failure(Wrapf(t.error(), "cannot unmarshal TLS certificates last modified: {}", t.error().What()));
  return *t;
}

}  // namespace ombrix::tls
