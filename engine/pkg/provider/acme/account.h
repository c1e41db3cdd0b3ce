// Account: the ACME account of one resolver (its contact, its registration at the CA, its RSA
// key as PKCS#1 DER and the key type of its certificates), and the key-type setting's mapping.
//
//   auto account = NewAccount(ctx, "admin@example.com", "EC256");   // a new 4096-bit RSA key
//   std::string json = ToJSON(*account);                            // the stored form
#pragma once

#include <optional>
#include <string>

#include "platform/acmeclient/client.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace engine::provider::acme {

struct Account {
  std::string Email{};
  std::optional<platform::acmeclient::Registration> Registration{};
  std::string PrivateKey{};  // PKCS#1 DER of the RSA account key
  std::string KeyType{};     // "P256", "P384", "2048", "4096" or "8192"

  std::string GetEmail() const { return Email; }
  const std::optional<platform::acmeclient::Registration>& GetRegistration() const { return Registration; }
  // The parsed account key; none (and an error log without the key bytes) when it does not parse.
  std::optional<platform::acmeclient::PrivateKey> GetPrivateKey() const;
  bool operator==(const Account&) const = default;
};

// A new account with a new 4096-bit RSA key, not registered.
platform::core::Result<Account> NewAccount(const platform::core::Context& ctx, const std::string& email,
                                           const std::string& key_type);
// The key type value of a setting ("EC256" -> "P256"; empty or unknown -> "4096", logged).
std::string GetKeyType(const platform::core::Context& ctx, const std::string& value);

// {"Email", "Registration": null | {"body": {...}, "uri"}, "PrivateKey": base64, "KeyType"}.
std::string ToJSON(const Account& account);
platform::core::Result<Account> AccountFromJSON(std::string_view text);

}  // namespace engine::provider::acme
