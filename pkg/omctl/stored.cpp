/*
 * Provides the control API's delegates that read cluster records from the store and reach nodes
 * through the cluster service. NewStoredDelegates wires them up; each read then fetches records or
 * nodes and converts them into the API's own structs, from labels for TLS certificates and from
 * JSON payloads for the static configuration and ACME certificates. The objects hold only shared
 * pointers and cache nothing, so each call reads afresh. Operations that need a manager return an
 * error without touching the store.
 */
#include "pkg/omctl/stored.h"

#include <boost/json/parse.hpp>
#include <cstdio>
#include <map>

#include "engine/pkg/config/parser/field_json.h"

namespace ombrix::omctl {

using platform::core::Failf;
using platform::core::Failure;
using platform::core::Wrapf;
namespace api = cluster::api;

Status StoredStaticConfig::Apply(const Context&, const boost::json::object&) {
  return Failf("the static configuration manager is not available on this controller");
}

// A missing record is not an error: it reads as an empty object, so callers can't tell "never
// stored" from a stored {}.
Result<boost::json::object> StoredStaticConfig::Get(const Context& ctx) {
  auto records = store_->GetConfigs(ctx, {.Names = {std::string(kStaticConfigName)}});
  if (!records) return Failure(records.error());
  if (records->empty()) return boost::json::object{};
  const std::string& data = records->front().spec().data();
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(data, ec);
  // The parser accepts scalars and arrays as valid documents, so the object check is separate; ec
  // is unset in that case and the message has to be supplied here.
  if (ec || !doc.is_object()) {
    return Failf("unable to decode the stored static configuration: {}", ec ? ec.message() : "not an object");
  }
  return std::move(doc.get_object());
}

// Joins two sets of records: the certificates, and markers that name the default certificate of a
// store. Failure to read either one fails the whole listing.
Result<std::vector<CertificateMetadata>> StoredTLSCertificates::GetMetadata(const Context& ctx) {
  auto records = store_->GetConfigs(ctx, {.Prefixes = {"ombrix-tls-certificate-config"}});
  if (!records) return Failf("unable to get TLS certificates: {}", records.error().What());
  // This prefix does not begin with the certificate prefix above, so markers aren't picked up as
  // certificates.
  auto defaults = store_->GetConfigs(ctx, {.Prefixes = {"ombrix-default-tls-certificate-config"}});
  if (!defaults) return Failf("unable to get default TLS certificate: {}", defaults.error().What());
  std::map<std::string, std::string> defaultOf;  // store -> record id
  for (const auto& d : *defaults) {
    auto it = d.spec().annotations().labels().find("store");
    // A marker's payload is the id of the certificate record it points to. A marker without a
    // "store" label is filed under the empty name, and if two markers name the same store the
    // later one wins.
    defaultOf[it == d.spec().annotations().labels().end() ? "" : it->second] = d.spec().data();
  }
  std::vector<CertificateMetadata> out;
  for (const auto& r : *records) {
    const auto& labels = r.spec().annotations().labels();
    auto label = [&](const std::string& key) {
      auto it = labels.find(key);
      return it == labels.end() ? std::string() : it->second;
    };
    // The expiry is passed on as the label's text, unparsed; a missing label gives an empty
    // string.
    CertificateMetadata m{.ID = r.id(), .NotAfter = label("not-after"), .Store = label("store")};
    const std::string all = label("domains");
    // Splits on commas: "a.io,b.io" gives "a.io" from offset 0, then start becomes 5 and the rest,
    // "b.io", is taken before the break. An empty label skips the loop, leaving Domains empty
    // rather than holding one empty name.
    for (size_t start = 0; !all.empty();) {
      auto comma = all.find(',', start);
      m.Domains.push_back(all.substr(start, comma == std::string::npos ? comma : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    auto def = defaultOf.find(m.Store);
    // A certificate without a store label has an empty Store and so matches a marker filed under
    // the empty name.
    m.IsDefault = def != defaultOf.end() && def->second == r.id();
    out.push_back(std::move(m));
  }
  return out;
}

Status StoredTLSCertificates::Add(const Context&, const TLSCertificate&) {
  return Failf("the TLS certificate manager is not available on this controller");
}

Status StoredTLSCertificates::Remove(const Context&, const std::string&) {
  return Failf("the TLS certificate manager is not available on this controller");
}

// Flattens a node record into display strings. Enum values not named here fall back to a fixed
// word: any membership other than ACCEPTED shows as PENDING, and any availability other than PAUSE
// or DRAIN as ACTIVE.
NodeInfo DescribeNode(const api::Node& node) {
  NodeInfo out;
  out.ID = node.id();
  // The hostname in the description wins; the annotation name stands in when the hostname is
  // empty.
  out.Name = node.description().hostname().empty() ? node.spec().annotations().name() : node.description().hostname();
  out.Membership = node.spec().membership() == api::NodeSpec::ACCEPTED ? "ACCEPTED" : "PENDING";
  out.Status = cluster::NodeStatusName(node);
  switch (node.spec().availability()) {
    case api::NodeSpec::PAUSE:
      out.Availability = "PAUSE";
      break;
    case api::NodeSpec::DRAIN:
      out.Availability = "DRAIN";
      break;
    default:
      out.Availability = "ACTIVE";
  }
  out.Role = cluster::NodeRoleName(node);
  out.IP = node.status().addr();
  // Nodes without a manager status keep RaftReachability at its initial value.
  if (node.has_manager_status()) {
    out.RaftReachability = cluster::ReachabilityName(node.manager_status().reachability());
  }
  out.IsLeader = cluster::IsLeaderNode(node);
  return out;
}

Result<std::vector<NodeInfo>> ClusterNodes::GetNodes(const Context& ctx, const cluster::NodeFilter& filter) {
  auto nodes = service_->GetNodes(ctx, filter);
  if (!nodes) return Failure(nodes.error());
  std::vector<NodeInfo> out;
  out.reserve(nodes->size());
  for (const auto& n : *nodes) out.push_back(DescribeNode(n));
  return out;
}

Status ClusterNodes::RemoveNode(const Context& ctx, const std::string& id) { return service_->RemoveNode(ctx, id); }

// Reads the fixed date and time part, skips a fraction, then requires a zone.
// "2024-01-02T15:04:05+02:00" gives the instant 13:04:05 UTC and an offset of 120 minutes.
Result<std::pair<std::chrono::sys_seconds, std::chrono::minutes>> ParseRFC3339(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, consumed = 0;
  std::string t(text);
  // %n stores how many characters were read but isn't counted in the result, hence 6 for seven
  // pointers. With full-width fields consumed is 19, where the fraction or zone begins.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6) {
    return Failf("invalid RFC 3339 time {:?}", text);
  }
  std::string_view rest = text.substr(static_cast<size_t>(consumed));
  // Fractional digits are dropped, not rounded, since the result holds whole seconds.
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  }
  std::chrono::minutes offset{0};
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2) {
      return Failf("invalid RFC 3339 time {:?}", text);
    }
    // The sign applies to hours and minutes together: "-05:30" is -(5 * 60 + 30) = -330 minutes.
    offset = std::chrono::minutes(oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
  } else {
    // Text that ends without a zone also lands here, as does anything trailing after the zone.
    return Failf("invalid RFC 3339 time {:?}", text);
  }
  std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                   std::chrono::day(static_cast<unsigned>(d))};
  // Catches dates that scan well but don't exist, such as 2023-02-30.
  if (!date.ok()) return Failf("invalid RFC 3339 time {:?}", text);
  auto local = std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
  // Local time is UTC plus the offset, so subtracting the offset gives the instant.
  return std::pair(std::chrono::sys_seconds(local - offset), offset);
}

// One record that can't be decoded fails the whole listing, with its id in the error; no partial
// list is returned.
Result<std::vector<ACMECertificate>> StoredACMECertificates::GetCertificates(const Context& ctx) {
  auto records = store_->GetConfigs(ctx, {.Prefixes = {"acme-certificate-config"}});
  if (!records) {
    return Failure(Wrapf(records.error(), "unable to get ACME certificates: {}", records.error().What()));
  }
  std::vector<ACMECertificate> out;
  for (const auto& r : *records) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(r.spec().data(), ec);
    if (ec || !doc.is_object()) {
      return Failf("unable to decode ACME certificate {:?}: {}", r.id(), ec ? ec.message() : "not an object");
    }
    const auto& obj = doc.get_object();
    // An absent key and a value that isn't a string both read as empty.
    auto text = [](const boost::json::object& o, std::string_view key) -> std::string {
      auto* v = o.if_contains(key);
      return v && v->is_string() ? std::string(v->get_string()) : "";
    };
    ACMECertificate cert;
    cert.ConfigID = r.id();
    const auto& labels = r.spec().annotations().labels();
    if (auto it = labels.find("ombrix/acme-cert-resolver-name"); it != labels.end()) cert.ResolverName = it->second;
    // Domain is optional: without it Main and SANs stay empty, and entries of "sans" that aren't
    // strings are skipped.
    if (auto* domain = obj.if_contains("Domain"); domain && domain->is_object()) {
      cert.Main = text(domain->get_object(), "main");
      if (auto* sans = domain->get_object().if_contains("sans"); sans && sans->is_array()) {
        for (const auto& san : sans->get_array()) {
          if (san.is_string()) cert.SANs.emplace_back(san.get_string());
        }
      }
    }
    cert.CAServer = text(obj, "CAServer");
    // A missing or empty expiry leaves NotAfter and Offset at their defaults, while one that is
    // present but malformed is an error.
    if (std::string expiry = text(obj, "NotAfter"); !expiry.empty()) {
      auto parsed = ParseRFC3339(expiry);
      if (!parsed) return Failf("unable to decode ACME certificate {:?}: {}", r.id(), parsed.error().What());
      cert.NotAfter = parsed->first;
      cert.Offset = parsed->second;
    }
    out.push_back(std::move(cert));
  }
  return out;
}

Status StoredACMECertificates::RemoveCertificate(const Context&, const std::string&, bool, const std::string&) {
  return Failf("revoking ACME certificates needs the ACME manager, which is not available on this controller");
}

Delegates NewStoredDelegates(std::shared_ptr<cluster::Store> store, std::shared_ptr<cluster::Service> service,
                             std::shared_ptr<tlsutil::CertGenerator> generator, std::shared_ptr<Recoverer> recoverer) {
  Delegates d;
  d.staticConfig = std::make_shared<StoredStaticConfig>(store);
  // One object serves as both lister and remover, so both go through the same service.
  auto nodes = std::make_shared<ClusterNodes>(std::move(service));
  d.nodes = nodes;
  d.nodeRemover = nodes;
  d.acmeManager = std::make_shared<StoredACMECertificates>(store);
  d.tlsCerts = std::make_shared<StoredTLSCertificates>(store);
  d.recoverer = std::move(recoverer);
  // Without a generator credGen stays unset, rather than wrapping a null pointer that Generate
  // would dereference.
  if (generator) d.credGen = std::make_shared<CAGenerator>(std::move(generator));
  return d;
}

Result<Credentials> CAGenerator::Generate(const std::string& cluster) {
  auto creds = gen_->Generate(cluster);
  if (!creds) return Failure(creds.error());
  return Credentials{.CA = creds->CACert, .Cert = creds->Cert, .Key = creds->Key};
}

}  // namespace ombrix::omctl
