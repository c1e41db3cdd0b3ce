/*
 * Turns the certificates a client presented into request headers and then hands the request to the
 * next handler. New converts the configuration once; after that each request reads the same
 * constant fields, so concurrent requests share no changing state here. One header carries the
 * encoded DER of the whole chain, the other a text of chosen fields that getCertInfo gathers
 * through OpenSSL. A request without client certificates is logged and still passed on.
 */
#include "engine/pkg/middlewares/passtlsclientcert/passtlsclientcert.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/http/url.h"

namespace engine::middlewares::passtlsclientcert {
namespace http = platform::http;
namespace {

constexpr const char* kTypeName = "PassClientTLSCert";
// The attribute type of domain components, the one identifier the short-name table holds.
constexpr std::string_view kDomainComponentOID = "0.9.2342.19200300.100.1.25";

// Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes a
// closing NUL, hence the extra byte. For 5 bytes the buffer is 4 * (7 / 3) + 1 = 9, the call
// returns 8, and the resize cuts the NUL off.
std::string Base64(std::string_view der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::string ASN1Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  // The call allocates the UTF-8 buffer, which must be freed here after the copy. A negative
  // length means the conversion failed, and the caller gets an empty text.
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string OID(const ASN1_OBJECT* obj) {
  char buf[128];
  // The last argument asks for the dotted number even when OpenSSL knows a name. The returned
  // length is that of the full text, which may exceed the buffer, so the copy is capped at 127
  // characters.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 ? std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1)) : std::string();
}

// Values of one attribute type in certificate order.
std::vector<std::string> Values(const X509_NAME* name, int nid) {
  std::vector<std::string> out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) == nid) out.push_back(ASN1Text(X509_NAME_ENTRY_get_data(e)));
  }
  return out;
}

// The single-valued attributes keep the last value, as a parsed name holds them.
std::string Last(const X509_NAME* name, int nid) {
  auto values = Values(name, nid);
  return values.empty() ? std::string() : values.back();
}

// Each part ends in a comma, so parts can be appended without knowing which comes last;
// getCertInfo cuts the final one. Empty values, such as a failed text conversion, leave no trace.
void writePart(std::string& out, std::string_view value, std::string_view short_name) {
  if (!value.empty()) out += fmt::format("{}={}{}", short_name, value, ",");
}

void writeParts(std::string& out, const std::vector<std::string>& values, std::string_view short_name) {
  for (const auto& v : values) writePart(out, v, short_name);
}

// The order of the parts is fixed here and does not follow the certificate: DC, C, ST, L, O, SN,
// CN. A non-empty result ends in a comma, as in "C=US,CN=ca,". An empty one means that no options
// were given, the name was null or nothing selected had a value.
std::string getDNInfo(const std::optional<DistinguishedNameOptions>& options, const X509_NAME* name) {
  if (!options || name == nullptr) return "";
  std::string out;
  if (options->DomainComponent) {
    // Domain components are matched by their dotted identifier and keep certificate order, so
    // example.com stored as two entries gives "DC=example,DC=com,".
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
      const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
      if (OID(X509_NAME_ENTRY_get_object(e)) != kDomainComponentOID) continue;
      std::string v = ASN1Text(X509_NAME_ENTRY_get_data(e));
      if (!v.empty()) out += fmt::format("DC={}{}", v, ",");
    }
  }
  if (options->CountryName) writeParts(out, Values(name, NID_countryName), "C");
  if (options->StateOrProvinceName) writeParts(out, Values(name, NID_stateOrProvinceName), "ST");
  if (options->LocalityName) writeParts(out, Values(name, NID_localityName), "L");
  if (options->OrganizationName) writeParts(out, Values(name, NID_organizationName), "O");
  if (options->SerialNumber) writePart(out, Last(name, NID_serialNumber), "SN");
  if (options->CommonName) writePart(out, Last(name, NID_commonName), "CN");
  return out;
}

// Unix seconds of an ASN.1 time, printed unsigned (dates before 1970 wrap).
uint64_t UnixSeconds(const ASN1_TIME* t) {
  // A missing or unreadable time gives 0, the same as the epoch itself.
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // timegm reads the fields as UTC, whatever the local zone. One second before 1970 is -1 and
  // prints as 18446744073709551615.
  return static_cast<uint64_t>(static_cast<int64_t>(timegm(&tm)));
}

std::optional<DistinguishedNameOptions> DNOptions(const std::optional<dynamic::TLSCLientCertificateDNInfo>& dn) {
  if (!dn) return std::nullopt;
  return DistinguishedNameOptions{.CommonName = dn->CommonName,
                                  .CountryName = dn->Country,
                                  .DomainComponent = dn->DomainComponent,
                                  .LocalityName = dn->Locality,
                                  .OrganizationName = dn->Organization,
                                  .SerialNumber = dn->SerialNumber,
                                  .StateOrProvinceName = dn->Province};
}

class passTLSClientCert final : public http::Handler, public tracing::Tracable {
 public:
  passTLSClientCert(http::HandlerPtr next, std::string name, bool pem, std::optional<tlsClientCertificateInfo> info)
      : next_(std::move(next)), name_(std::move(name)), pem_(pem), info_(std::move(info)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    middlewares::RequestLogger logger(r.Ctx(), name_, kTypeName);
    // TLS alone is not enough: the client must have presented at least one certificate.
    bool mutual = r.tls && !r.tls->peer_certificates.empty();
    if (pem_) {
      if (mutual) {
        // Set replaces a value the client sent under this name, and it has to happen before the
        // next handler reads the request.
        r.header.Set(xForwardedTLSClientCert, getCertificates(r.tls->peer_certificates));
      } else {
        logger.Warn("Tried to extract a certificate on a request without mutual TLS");
      }
    }
    if (info_) {
      if (mutual) {
        // Here the whole text is escaped at once, including the separators between fields and
        // certificates. The PEM header differs: it escapes each certificate and leaves the commas
        // between them plain.
        r.header.Set(xForwardedTLSClientCertInfo, http::QueryEscape(getCertInfo(*info_, r.tls->peer_certificates)));
      } else {
        // With both options on, a request without certificates logs this warning twice, once for
        // each header.
        logger.Warn("Tried to extract a certificate on a request without mutual TLS");
      }
    }
    co_await next_->ServeHTTP(w, r);
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  const http::HandlerPtr next_;
  const std::string name_;
  const bool pem_;
  const std::optional<tlsClientCertificateInfo> info_;
};

}  // namespace

std::optional<tlsClientCertificateInfo> newTLSClientCertificateInfo(
    const std::optional<dynamic::TLSClientCertificateInfo>& info) {
  // An absent section switches the info header off. A section with all flags false still yields a
  // value, so the header is set even though no field is chosen.
  if (!info) return std::nullopt;
  return tlsClientCertificateInfo{.notAfter = info->NotAfter,
                                  .notBefore = info->NotBefore,
                                  .sans = info->Sans,
                                  .subject = DNOptions(info->Subject),
                                  .issuer = DNOptions(info->Issuer),
                                  .serialNumber = info->SerialNumber};
}

std::string getCertificates(const std::vector<http::Certificate>& chain) {
  std::string out;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i) out += ',';
    // Escaping turns the base64 characters "+", "/" and "=" into percent codes, and base64 has no
    // comma, so a plain comma can only be a separator.
    out += http::QueryEscape(Base64(chain[i].der));
  }
  return out;
}

std::vector<std::string> getSANs(const http::Certificate& cert) {
  std::vector<std::string> dns, email, ips, uris;
  // The decoded list is a fresh copy owned by this function. Null means the extension is absent or
  // could not be decoded, and both give an empty result.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.x509.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return {};
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    switch (n->type) {
      case GEN_DNS:
        dns.push_back(ASN1Text(n->d.dNSName));
        break;
      case GEN_EMAIL:
        email.push_back(ASN1Text(n->d.rfc822Name));
        break;
      case GEN_URI:
        uris.push_back(ASN1Text(n->d.uniformResourceIdentifier));
        break;
      // Addresses are raw bytes, 4 for IPv4 and 16 for IPv6. Any other length is skipped.
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* ip = n->d.iPAddress;
        const unsigned char* p = ASN1_STRING_get0_data(ip);
        int len = ASN1_STRING_length(ip);
        if (len == 4) {
          ips.push_back(
              boost::asio::ip::make_address_v4(boost::asio::ip::address_v4::bytes_type{p[0], p[1], p[2], p[3]})
                  .to_string());
        } else if (len == 16) {
          boost::asio::ip::address_v6::bytes_type b;
          std::copy(p, p + 16, b.begin());
          auto v6 = boost::asio::ip::make_address_v6(b);
          ips.push_back(v6.is_v4_mapped() ? boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string()
                                          : v6.to_string());
        }
        break;
      }
      default:
        break;
    }
  }
  // The strings above are copies, so the list can go before they are merged.
  GENERAL_NAMES_free(names);
  std::vector<std::string> out;
  for (auto* group : {&dns, &email, &ips, &uris}) out.insert(out.end(), group->begin(), group->end());
  return out;
}

// Fields of one certificate are joined by ";" and certificates by ",". A certificate without any
// chosen field still adds an empty entry, so two of them give ",".
std::string getCertInfo(const tlsClientCertificateInfo& info, const std::vector<http::Certificate>& chain) {
  std::vector<std::string> headerValues;
  for (const auto& cert : chain) {
    std::vector<std::string> values;
    X509* x = cert.x509.get();
    std::string subject = getDNInfo(info.subject, X509_get_subject_name(x));
    // Drops the comma that getDNInfo leaves at the end; the check for empty keeps the length from
    // going below zero.
    if (!subject.empty()) values.push_back(fmt::format("Subject=\"{}\"", subject.substr(0, subject.size() - 1)));
    std::string issuer = getDNInfo(info.issuer, X509_get_issuer_name(x));
    if (!issuer.empty()) values.push_back(fmt::format("Issuer=\"{}\"", issuer.substr(0, issuer.size() - 1)));
    if (info.serialNumber) {
      // The serial belongs to the certificate and is not freed, while the big number and its
      // decimal text are allocated here and are. Going through a big number keeps serials longer
      // than a machine word exact.
      if (const ASN1_INTEGER* serial = X509_get0_serialNumber(x)) {
        BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
        if (bn != nullptr) {
          char* dec = BN_bn2dec(bn);
          if (dec != nullptr) {
            values.push_back(fmt::format("SerialNumber=\"{}\"", dec));
            OPENSSL_free(dec);
          }
          BN_free(bn);
        }
      }
    }
    if (info.notBefore) values.push_back(fmt::format("NB=\"{}\"", UnixSeconds(X509_get0_notBefore(x))));
    if (info.notAfter) values.push_back(fmt::format("NA=\"{}\"", UnixSeconds(X509_get0_notAfter(x))));
    if (info.sans) {
      auto sans = getSANs(cert);
      if (!sans.empty()) values.push_back(fmt::format("SAN=\"{}\"", fmt::join(sans, ",")));
    }
    headerValues.push_back(fmt::format("{}", fmt::join(values, ";")));
  }
  return fmt::format("{}", fmt::join(headerValues, ","));
}

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                                             dynamic::PassTLSClientCert config, std::string name) {
  // Logging comes first because the name is moved away in the next statement.
  middlewares::LogCreation(ctx, name, kTypeName);
  return std::make_shared<passTLSClientCert>(std::move(next), std::move(name), config.PEM,
                                             newTLSClientCertificateInfo(config.Info));
}

}  // namespace engine::middlewares::passtlsclientcert
