/*
 * Creates ACME accounts, maps the key-type setting to its stored value and converts accounts to
 * and from JSON. NewAccount generates the key and keeps it as DER bytes, ToJSON and
 * AccountFromJSON carry those bytes as base64, and GetPrivateKey parses them again on each call.
 * Reading is lenient about missing or mistyped members, but fails on text that is not a JSON
 * object and on a key that is not base64.
 */
#include "engine/pkg/provider/acme/account.h"

#include "engine/pkg/log/log.h"
#include "platform/core/encoding.h"
#include "platform/json/json.h"

namespace engine::provider::acme {

namespace acmeclient = platform::acmeclient;
using platform::core::Failf;
using platform::core::Result;

namespace {

// A missing member and one that is not a string both give an empty string, so callers can't tell
// them apart.
std::string Text(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}

// Leaves out empty and false members; BodyFromJSON reads their absence back as the same defaults.
json::object BodyJSON(const acmeclient::AccountObject& b) {
  json::object o;
  if (!b.Status.empty()) o["status"] = b.Status;
  if (!b.Contact.empty()) {
    json::array a;
    for (const auto& c : b.Contact) a.emplace_back(c);
    o["contact"] = std::move(a);
  }
  if (b.TermsOfServiceAgreed) o["termsOfServiceAgreed"] = true;
  if (!b.Orders.empty()) o["orders"] = b.Orders;
  if (b.OnlyReturnExisting) o["onlyReturnExisting"] = true;
  // The binding is held as JSON text and is stored as a nested value, not as a quoted string. Text
  // that does not parse is left out of the output.
  if (!b.ExternalAccountBinding.empty()) {
    boost::system::error_code ec;
    json::value v = json::parse(b.ExternalAccountBinding, ec);
    if (!ec) o["externalAccountBinding"] = std::move(v);
  }
  return o;
}

acmeclient::AccountObject BodyFromJSON(const json::object& o) {
  acmeclient::AccountObject b;
  b.Status = Text(o, "status");
  if (auto* c = o.if_contains("contact"); c && c->is_array()) {
    for (const auto& v : c->as_array()) {
      if (v.is_string()) b.Contact.emplace_back(v.as_string());
    }
  }
  if (auto* t = o.if_contains("termsOfServiceAgreed"); t && t->is_bool()) b.TermsOfServiceAgreed = t->as_bool();
  b.Orders = Text(o, "orders");
  if (auto* t = o.if_contains("onlyReturnExisting"); t && t->is_bool()) b.OnlyReturnExisting = t->as_bool();
  // Null counts as absent. Other values are serialized again, so the text may differ in spacing
  // from what was first stored.
  if (auto* e = o.if_contains("externalAccountBinding"); e && !e->is_null())
    b.ExternalAccountBinding = json::serialize(*e);
  return b;
}

}  // namespace

// Parses the stored bytes anew on each call, so the caller owns the key it gets.
std::optional<acmeclient::PrivateKey> Account::GetPrivateKey() const {
  auto key = acmeclient::PrivateKey::FromPKCS1DER(PrivateKey);
  if (!key) {
    log::WithoutContext()
        .WithField("providerName", "acme")
        .Errorf("Cannot unmarshal private key: {}", key.error().What());
    return std::nullopt;
  }
  return std::move(*key);
}

// The setting key_type does not influence the account key, which is RSA 4096 in each case; it is
// only mapped and stored for the certificates.
Result<Account> NewAccount(const platform::core::Context& ctx, const std::string& email, const std::string& key_type) {
  auto key = acmeclient::PrivateKey::Generate(acmeclient::KeyType::kRSA4096);
  if (!key) return platform::core::Failure(key.error());
  auto der = key->PKCS1DER();
  if (!der) return platform::core::Failure(der.error());
  return Account{.Email = email,
                 .Registration = std::nullopt,
                 .PrivateKey = std::move(*der),
                 .KeyType = GetKeyType(ctx, key_type)};
}

// The match is exact and case-sensitive: "EC384" gives "P384", while "ec384" and even the result
// form "P384" are unknown and give "4096".
std::string GetKeyType(const platform::core::Context& ctx, const std::string& value) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"EC256", "P256"}, {"EC384", "P384"}, {"RSA2048", "2048"}, {"RSA4096", "4096"}, {"RSA8192", "8192"}};
  for (const auto& [setting, type] : kTypes) {
    if (value == setting) return std::string(type);
  }
  constexpr std::string_view kDefault = "4096";
  if (value.empty()) {
    log::FromContext(ctx).Infof("The key type is empty. Use default key type {}.", kDefault);
  } else {
    log::FromContext(ctx).Infof("Unable to determine the key type value {:?}: falling back on {}.", value, kDefault);
  }
  return std::string(kDefault);
}

std::string ToJSON(const Account& a) {
  // Members in the stored order: Email, Registration, PrivateKey, KeyType.
  json::object o;
  o["Email"] = a.Email;
  if (a.Registration) {
    json::object r;
    r["body"] = BodyJSON(a.Registration->Body);
    if (!a.Registration->URI.empty()) r["uri"] = a.Registration->URI;
    o["Registration"] = std::move(r);
  } else {
    // Null records an account without a registration; AccountFromJSON turns anything but an object
    // back into none.
    o["Registration"] = nullptr;
  }
  // DER is binary and can't stand in a JSON string as it is.
  o["PrivateKey"] = platform::core::Base64Encode(a.PrivateKey);
  o["KeyType"] = a.KeyType;
  return json::serialize(o);
}

Result<Account> AccountFromJSON(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return Failf("invalid ACME account JSON: {}", ec ? ec.message() : "not an object");
  const auto& o = v.as_object();
  Account a;
  a.Email = Text(o, "Email");
  if (auto* r = o.if_contains("Registration"); r && r->is_object()) {
    acmeclient::Registration reg;
    if (auto* b = r->as_object().if_contains("body"); b && b->is_object()) reg.Body = BodyFromJSON(b->as_object());
    reg.URI = Text(r->as_object(), "uri");
    a.Registration = std::move(reg);
  }
  // Only the base64 layer is checked here. Bytes that are not a valid key are accepted and show up
  // later, in GetPrivateKey.
  auto key = platform::core::Base64Decode(Text(o, "PrivateKey"));
  if (!key) return Failf("invalid ACME account private key: {}", key.error().What());
  a.PrivateKey = std::move(*key);
  a.KeyType = Text(o, "KeyType");
  return a;
}

}  // namespace engine::provider::acme
