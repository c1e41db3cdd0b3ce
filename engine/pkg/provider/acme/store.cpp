/*
 * Converts certificates and pending challenges to and from JSON, and keeps accounts, certificates
 * and challenges in maps in memory. Writers leave out empty members, and readers take a missing
 * member as empty, so records survive a round trip. Malformed input comes back as an error Result.
 * The in-memory stores lock on every call and hand out copies, so callers never hold a reference
 * into a map that another thread may change.
 */
#include "engine/pkg/provider/acme/store.h"

#include <mutex>

#include "platform/core/encoding.h"
#include "platform/json/json.h"

namespace engine::provider::acme {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

namespace {

// Shared by stored certificates and TLS challenges. Empty members are left out: a record with only
// a key becomes {"key": "..."}.
json::object CertificateJSON(const Certificate& c) {
  json::object o;
  if (auto d = DomainJSON(c.Domain); !d.empty()) o["domain"] = std::move(d);
  if (!c.Certificate.empty()) o["certificate"] = platform::core::Base64Encode(c.Certificate);
  if (!c.Key.empty()) o["key"] = platform::core::Base64Encode(c.Key);
  return o;
}

// An absent or null member reads as an empty string, matching what CertificateJSON leaves out.
// Another type, or text that doesn't decode, is an error.
Result<std::string> Bytes(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Failf("{:?} is not a base64 text", key);
  return platform::core::Base64Decode(std::string_view(v->as_string()));
}

// A missing domain, or one that is not an object, leaves the domain empty, while a bad certificate
// or key fails the whole record.
Result<Certificate> CertificateFromJSON(const json::object& o) {
  Certificate c;
  if (auto* d = o.if_contains("domain"); d && d->is_object()) c.Domain = DomainFromJSON(d->as_object());
  auto cert = Bytes(o, "certificate");
  if (!cert) return Failure(cert.error());
  auto key = Bytes(o, "key");
  if (!key) return Failure(key.error());
  c.Certificate = std::move(*cert);
  c.Key = std::move(*key);
  return c;
}

Result<json::object> ParseObject(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  // The error_code overload reports bad syntax through ec instead of throwing.
  json::value v = json::parse(text, ec);
  // Valid JSON of another kind is refused too: "[1]" read as a certificate gives "invalid
  // certificate JSON: not an object".
  if (ec || !v.is_object()) return Failf("invalid {} JSON: {}", what, ec ? ec.message() : "not an object");
  return std::move(v.as_object());
}

}  // namespace

// A domain with no names gives an empty object, which CertificateJSON takes as the sign to omit
// "domain".
json::object DomainJSON(const types::Domain& d) {
  json::object o;
  if (!d.Main.empty()) o["main"] = d.Main;
  if (!d.SANs.empty()) {
    json::array sans;
    for (const auto& s : d.SANs) sans.emplace_back(s);
    o["sans"] = std::move(sans);
  }
  return o;
}

types::Domain DomainFromJSON(const json::object& o) {
  types::Domain d;
  if (auto* m = o.if_contains("main"); m && m->is_string()) d.Main = std::string(m->as_string());
  if (auto* s = o.if_contains("sans"); s && s->is_array()) {
    for (const auto& v : s->as_array()) {
      // Entries that are not strings are skipped, so ["a", 1, "b"] reads as a and b.
      if (v.is_string()) d.SANs.push_back(std::string(v.as_string()));
    }
  }
  return d;
}

std::string ToJSON(const CertAndStore& c) {
  json::object o = CertificateJSON(c.Certificate);
  // Written even when empty, unlike the certificate's members, and with a capital S, which the
  // reader must match exactly.
  o["Store"] = c.Store;
  return json::serialize(o);
}

Result<CertAndStore> CertAndStoreFromJSON(std::string_view text) {
  auto o = ParseObject(text, "certificate");
  if (!o) return Failure(o.error());
  auto cert = CertificateFromJSON(*o);
  if (!cert) return Failure(cert.error());
  CertAndStore out{std::move(*cert), {}};
  // A missing store name is not an error; it stays empty for the caller to deal with.
  if (auto* s = o->if_contains("Store"); s && s->is_string()) out.Store = std::string(s->as_string());
  return out;
}

// Keeps "no map" and "empty map" apart: an unset optional is written as null, an empty map as {}.
std::string ToJSON(const StoredChallengeData& data) {
  json::object o;
  if (data.HTTPChallenges) {
    json::object tokens;
    for (const auto& [token, domains] : *data.HTTPChallenges) {
      json::object d;
      // Key authorisations are encoded as base64 like the certificate bytes, and the reader
      // decodes them.
      for (const auto& [domain, ka] : domains) d[domain] = platform::core::Base64Encode(ka);
      tokens[token] = std::move(d);
    }
    o["HTTPChallenges"] = std::move(tokens);
  } else {
    o["HTTPChallenges"] = nullptr;
  }
  if (data.TLSChallenges) {
    json::object certs;
    for (const auto& [domain, cert] : *data.TLSChallenges) certs[domain] = CertificateJSON(cert);
    o["TLSChallenges"] = std::move(certs);
  } else {
    o["TLSChallenges"] = nullptr;
  }
  return json::serialize(o);
}

// One bad token, domain or certificate entry fails the whole document, so a caller never gets part
// of the challenges.
Result<StoredChallengeData> StoredChallengeDataFromJSON(std::string_view text) {
  auto o = ParseObject(text, "challenge data");
  if (!o) return Failure(o.error());
  StoredChallengeData data;
  if (auto* h = o->if_contains("HTTPChallenges"); h && h->is_object()) {
    // Set before the loop, so {} comes back as an empty map, while null or an absent member leaves
    // the optional unset.
    auto& tokens = data.HTTPChallenges.emplace();
    for (const auto& [token, domains] : h->as_object()) {
      if (!domains.is_object()) return Failf("challenge token {:?} holds no domain map", std::string_view(token));
      // Creates the entry before its domains are read; a token with no domains is therefore kept
      // with an empty map.
      auto& d = tokens[std::string(token)];
      for (const auto& [domain, ka] : domains.as_object()) {
        if (!ka.is_string()) return Failf("challenge of domain {:?} is not a base64 text", std::string_view(domain));
        auto raw = platform::core::Base64Decode(std::string_view(ka.as_string()));
        if (!raw) return Failure(raw.error());
        d[std::string(domain)] = std::move(*raw);
      }
    }
  }
  if (auto* t = o->if_contains("TLSChallenges"); t && t->is_object()) {
    auto& certs = data.TLSChallenges.emplace();
    for (const auto& [domain, cert] : t->as_object()) {
      if (!cert.is_object()) return Failf("TLS challenge of {:?} is not a record", std::string_view(domain));
      auto c = CertificateFromJSON(cert.as_object());
      if (!c) return Failure(c.error());
      certs[std::string(domain)] = std::move(*c);
    }
  }
  return data;
}

Error MissingChallengeError(const std::string& token, const std::string& domain) {
  return platform::core::NewError("cannot find challenge for token {:?} of domain {:?}", token, domain);
}

// A second certificate for the same domain replaces the first.
Status LocalChallengeStore::AddTLSChallenge(const std::string& domain, const Certificate& cert) {
  std::unique_lock lock(mu_);
  tls_[domain] = cert;
  return Ok();
}

Result<std::string> LocalChallengeStore::GetHTTPChallengeToken(const std::string& token, const std::string& domain) {
  std::shared_lock lock(mu_);
  // Uses find and not operator[], which would insert missing keys; under a shared lock that would
  // be a data race with other readers.
  auto t = http_.find(token);
  if (t == http_.end()) return Failure(MissingChallengeError(token, domain));
  auto d = t->second.find(domain);
  // An unknown domain gives the same error as an unknown token, so callers can't tell the two
  // apart.
  if (d == t->second.end()) return Failure(MissingChallengeError(token, domain));
  return d->second;
}

// A domain without a pending certificate is a normal result, an empty optional, whereas a missing
// HTTP token is an error.
Result<std::optional<Certificate>> LocalChallengeStore::GetTLSChallenge(const std::string& domain) {
  std::shared_lock lock(mu_);
  auto it = tls_.find(domain);
  if (it == tls_.end()) return std::optional<Certificate>();
  return std::optional<Certificate>(it->second);
}

// Removing something unknown succeeds, so cleanup can be repeated.
Status LocalChallengeStore::RemoveHTTPChallengeToken(const std::string& token, const std::string& domain) {
  std::unique_lock lock(mu_);
  if (auto t = http_.find(token); t != http_.end()) {
    t->second.erase(domain);
    // Drops the token with its last domain; otherwise empty entries would pile up and Snapshot
    // would still list finished tokens.
    if (t->second.empty()) http_.erase(t);
  }
  return Ok();
}

Status LocalChallengeStore::RemoveTLSChallenge(const std::string& domain) {
  std::unique_lock lock(mu_);
  tls_.erase(domain);
  return Ok();
}

Status LocalChallengeStore::SetHTTPChallengeToken(const std::string& token, const std::string& domain,
                                                  const std::string& key_authorization) {
  std::unique_lock lock(mu_);
  // Creates the token's map on first use. One token can hold several domains, and setting the same
  // pair again overwrites its value.
  http_[token][domain] = key_authorization;
  return Ok();
}

// Both maps are copied under one lock, so they show the same moment. Both optionals are set even
// when the maps are empty, so ToJSON writes {} for them and not null.
StoredChallengeData LocalChallengeStore::Snapshot() const {
  std::shared_lock lock(mu_);
  return StoredChallengeData{http_, tls_};
}

// An unknown resolver gives an empty optional, not an error.
Result<std::optional<Account>> MemoryStore::GetAccount(const std::string& resolver) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(resolver);
  if (it == accounts_.end()) return std::optional<Account>();
  return std::optional<Account>(it->second);
}

// An unknown resolver gives an empty list, the same as one whose saved list is empty.
Result<std::vector<CertAndStore>> MemoryStore::GetCertificates(const std::string& resolver) {
  std::lock_guard lock(mu_);
  auto it = certificates_.find(resolver);
  if (it == certificates_.end()) return std::vector<CertAndStore>();
  return it->second;
}

Status MemoryStore::SaveAccount(const std::string& resolver, const Account& account) {
  std::lock_guard lock(mu_);
  accounts_[resolver] = account;
  return Ok();
}

Status MemoryStore::SaveCertificates(const std::string& resolver, const std::vector<CertAndStore>& certificates) {
  std::lock_guard lock(mu_);
  // Replaces the whole list: entries missing from the new one are gone, so callers must pass
  // everything they want kept.
  certificates_[resolver] = certificates;
  return Ok();
}

}  // namespace engine::provider::acme
