/*
 * Renders control API messages as text by walking their descriptors through protobuf reflection,
 * so no message needs printing code of its own. Both printers take the fields in declaration
 * order, name them with the same helper, call themselves for nested messages and leave single
 * values to a shared formatter whose flag picks the plain or the literal style. Comparison goes to
 * the protobuf differencer once the types are known to match.
 */
#include "pkg/omctl/messages.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include <map>
#include <set>

namespace ombrix::omctl {

namespace pb = google::protobuf;

namespace {

// Messages whose "id" member is spelled ID; the others spell it Id.
const std::set<std::string, std::less<>> kIDMessages = {"RemoveNodeRequest",      "Node",
                                                        "CertificateMeta",        "RemoveACMECertificateRequest",
                                                        "TLSCertificateMetadata", "RemoveTLSCertificateRequest"};

// Looked up by the whole field name before the general rule, for names where that rule gives other
// capitals: "ca_server" would become "CaServer".
const std::map<std::string, std::string, std::less<>> kRenames = {{"ip", "IP"},
                                                                  {"ca_server", "CAServer"},
                                                                  {"uri", "URI"},
                                                                  {"cn", "CN"},
                                                                  {"sans", "SANs"},
                                                                  {"ca", "CA"},
                                                                  {"dns_challenge", "DNSChallenge"},
                                                                  {"http_challenge", "HTTPChallenge"},
                                                                  {"tls_challenge", "TLSChallenge"}};

// Turns "archive_type" into "ArchiveType": an underscore is dropped and raises the character after
// it, and the rest keep their case.
std::string UpperCamel(std::string_view name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

// The bytes 01 ff give "[1 255]" in the plain form and "[]byte{0x1, 0xff}" in the literal one;
// empty input gives "[]" and "[]byte{}".
std::string Bytes(const std::string& b, bool literal) {
  std::string out = literal ? "[]byte{" : "[";
  for (size_t i = 0; i < b.size(); ++i) {
    // A plain char would be formatted as a character; an unsigned char prints as a number from 0
    // to 255.
    auto v = static_cast<unsigned char>(b[i]);
    if (literal) {
      out += fmt::format("{}0x{:x}", i ? ", " : "", v);
    } else {
      out += fmt::format("{}{}", i ? " " : "", v);
    }
  }
  return out + (literal ? "}" : "]");
}

// Reflection has separate getters for singular and repeated fields, and calling the wrong kind is
// a fatal error, so each case asks `repeated` first. `index` counts for repeated fields only;
// callers pass -1 otherwise. A type without a case here prints as "?".
std::string Scalar(const pb::Message& m, const pb::FieldDescriptor& f, int index, bool literal) {
  const pb::Reflection& r = *m.GetReflection();
  using FD = pb::FieldDescriptor;
  bool repeated = f.is_repeated();
  switch (f.cpp_type()) {
    case FD::CPPTYPE_STRING: {
      std::string v = repeated ? r.GetRepeatedString(m, &f, index) : r.GetString(m, &f);
      if (f.type() == FD::TYPE_BYTES) return Bytes(v, literal);
      return literal ? fmt::format("{:?}", v) : v;
    }
    case FD::CPPTYPE_BOOL:
      return (repeated ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f)) ? "true" : "false";
    case FD::CPPTYPE_INT64:
      return std::to_string(repeated ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f));
    default:
      return "?";
  }
}

}  // namespace

std::string MemberName(const pb::FieldDescriptor& field) {
  // The spelling of "id" depends on the message that holds the field, so a map keyed by field name
  // alone could not give it.
  if (field.name() == "id") return kIDMessages.contains(field.containing_type()->name()) ? "ID" : "Id";
  if (auto it = kRenames.find(field.name()); it != kRenames.end()) return it->second;
  return UpperCamel(field.name());
}

std::string String(const pb::Message* m) {
  if (!m) return "nil";
  const pb::Descriptor& d = *m->GetDescriptor();
  const pb::Reflection& r = *m->GetReflection();
  std::string out = "&" + d.name() + "{";
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor& f = *d.field(i);
    out += MemberName(f) + ":";
    if (f.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f.is_repeated()) {
        out += "[]*" + f.message_type()->name() + "{";
        for (int j = 0; j < r.FieldSize(*m, &f); ++j) out += String(&r.GetRepeatedMessage(*m, &f, j)) + ",";
        out += "}";
      } else {
        // For an unset field GetMessage returns the default instance, which would print like a
        // present but empty message; HasField keeps the two apart.
        out += r.HasField(*m, &f) ? String(&r.GetMessage(*m, &f)) : "nil";
      }
    } else if (f.is_repeated()) {
      out += "[";
      for (int j = 0; j < r.FieldSize(*m, &f); ++j) out += (j ? " " : "") + Scalar(*m, f, j, false);
      out += "]";
    } else {
      out += Scalar(*m, f, -1, false);
    }
    out += ",";
  }
  return out + "}";
}

std::string GoString(const pb::Message* m) {
  if (!m) return "nil";
  const pb::Descriptor& d = *m->GetDescriptor();
  const pb::Reflection& r = *m->GetReflection();
  std::string out = "&omctl." + d.name() + "{";
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor& f = *d.field(i);
    std::string value;
    if (f.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f.is_repeated()) {
        // Empty message lists and unset nested messages are left out, name included, while scalars
        // and scalar lists are printed even when empty.
        if (r.FieldSize(*m, &f) == 0) continue;
        value = "[]*omctl." + f.message_type()->name() + "{";
        for (int j = 0; j < r.FieldSize(*m, &f); ++j) value += GoString(&r.GetRepeatedMessage(*m, &f, j)) + ", ";
        value += "}";
      } else {
        if (!r.HasField(*m, &f)) continue;
        value = GoString(&r.GetMessage(*m, &f));
      }
    } else if (f.is_repeated()) {
      value = "[]string{";
      for (int j = 0; j < r.FieldSize(*m, &f); ++j) value += (j ? ", " : "") + Scalar(*m, f, j, true);
      value += "}";
    } else {
      value = Scalar(*m, f, -1, true);
    }
    out += MemberName(f) + ": " + value + ",\n";
  }
  return out + "}";
}

bool Equal(const pb::Message* a, const pb::Message* b) {
  if (!a || !b) return a == b;
  // The differencer expects two messages of one type. Checking first also makes two empty messages
  // of different types unequal.
  if (a->GetDescriptor() != b->GetDescriptor()) return false;
  return pb::util::MessageDifferencer::Equals(*a, *b);
}

}  // namespace ombrix::omctl
