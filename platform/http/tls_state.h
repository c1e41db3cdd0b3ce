// TLSConnectionState: what a finished TLS handshake settled, as handlers and the access log
// see it on a request (server name, negotiated protocol, version, cipher, peer certificates).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;

namespace platform::http {

// One certificate of a peer's chain: its DER bytes and, for library calls, the parsed form.
struct Certificate {
  std::string der = {};
  std::shared_ptr<x509_st> x509 = {};  // never null in a chain built by this package

  // "CN=...,O=..." of the subject and issuer, in the order of the certificate.
  std::string Subject() const;
  std::string Issuer() const;
  // PEM text of the certificate.
  std::string PEM() const;
};

// TLS protocol versions by their wire numbers.
inline constexpr uint16_t kVersionTLS10 = 0x0301;
inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

struct TLSConnectionState {
  uint16_t version = 0;       // kVersionTLS12, kVersionTLS13...
  uint16_t cipher_suite = 0;  // IANA number
  // IANA name, e.g. "TLS_AES_128_GCM_SHA256": OpenSSL's text, which lives as long as the
  // program (no copy a connection), or a literal.
  std::string_view cipher_suite_name = {};
  std::string server_name = {};          // the SNI the client sent, empty when none
  std::string negotiated_protocol = {};  // ALPN result ("h2", "http/1.1"), empty when none
  bool handshake_complete = false;
  bool did_resume = false;
  // The peer's chain, leaf first; empty when the peer sent none.
  std::vector<Certificate> peer_certificates = {};
  // True when the chain was verified against the configured roots.
  bool peer_verified = false;
};

// The TLS state a request or an answer carries. One is shared by every request of a connection
// and by their copies (a proxy's outgoing request), so copying it costs a reference count, not
// the strings and certificates. It reads like std::optional<TLSConnectionState>; to change one,
// assign a whole TLSConnectionState, or fill the new one emplace() returns.
class SharedTLSState {
 public:
  SharedTLSState() = default;
  SharedTLSState(std::nullopt_t) noexcept {}
  SharedTLSState(TLSConnectionState state) : p_(std::make_shared<const TLSConnectionState>(std::move(state))) {}
  explicit SharedTLSState(std::shared_ptr<const TLSConnectionState> shared) noexcept : p_(std::move(shared)) {}

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  const TLSConnectionState& operator*() const noexcept { return *p_; }
  const TLSConnectionState* operator->() const noexcept { return p_.get(); }
  // A new state, shared with nobody yet, to fill in before the value is copied.
  TLSConnectionState& emplace() {
    auto fresh = std::make_shared<TLSConnectionState>();
    TLSConnectionState& state = *fresh;
    p_ = std::move(fresh);
    return state;
  }
  void reset() noexcept { p_.reset(); }

 private:
  std::shared_ptr<const TLSConnectionState> p_;
};

}  // namespace platform::http
