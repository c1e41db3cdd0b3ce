#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/block_allocator.h"
#include "platform/core/frame_blocks.h"
#include "platform/core/openssl_errors.h"
#include "platform/http/tcp_conn.h"
#include "platform/http/tls_config.h"
#include "platform/http/tls_memory_impl.h"

namespace platform::http {
namespace {

// Empties this thread's OpenSSL error queue before a call whose failure SSL_get_error must
// explain: an entry that any earlier call on the thread left would turn a would-block or an end
// into an error. Clearing an empty queue costs some 800 to 2,000 instructions, a look at it a
// fifth of that, and the queue is empty on almost every call.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// OpenSSL's memory functions (tls_memory_impl.h): its record buffers and sub-packets from this
// thread's lists.
constinit internal::RecordBlocks<internal::LibcMemory> record_blocks;
void* AllocateForOpenSSL(std::size_t n, const char* file, int) { return record_blocks.Allocate(n, file); }
void* ReallocateForOpenSSL(void* p, std::size_t n, const char*, int) { return record_blocks.Reallocate(p, n); }
void FreeForOpenSSL(void* p, const char* file, int) { record_blocks.Free(p, file); }

// Before OpenSSL's first allocation (it refuses afterwards, and then allocates as before).
const bool kRecordBlocksInstalled =
    CRYPTO_set_mem_functions(AllocateForOpenSSL, ReallocateForOpenSSL, FreeForOpenSSL) == 1;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemBio(std::string_view data) { return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

std::shared_ptr<x509_st> Share(X509* x) { return std::shared_ptr<x509_st>(x, X509_free); }

Certificate MakeCertificate(X509* x /* owned reference */) {
  Certificate c;
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  if (len > 0) {
    c.der.assign(reinterpret_cast<char*>(der), std::size_t(len));
    OPENSSL_free(der);
  }
  c.x509 = Share(x);
  return c;
}

std::string NameText(X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(n));
}

// Every cipher the library knows, by IANA name.
struct CipherTable {
  std::unordered_map<std::string, const SSL_CIPHER*> by_name;
  std::unordered_map<uint16_t, std::string> names;
  CipherTable() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL");
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
      const char* std_name = SSL_CIPHER_standard_name(c);
      if (!std_name) continue;
      by_name.emplace(std_name, c);
      names.emplace(uint16_t(SSL_CIPHER_get_protocol_id(c)), std_name);
    }
    SSL_CTX_free(ctx);
  }
};

const CipherTable& Ciphers() {
  static const CipherTable table;
  return table;
}

core::Result<std::string> CurveList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    std::string_view g;
    if (n == "CurveP256" || n == "secp256r1" || n == "P-256" || n == "P256")
      g = "P-256";
    else if (n == "CurveP384" || n == "secp384r1" || n == "P-384" || n == "P384")
      g = "P-384";
    else if (n == "CurveP521" || n == "secp521r1" || n == "P-521" || n == "P521")
      g = "P-521";
    else if (n == "X25519" || n == "x25519")
      g = "X25519";
    else
      return core::Failf("unknown curve {}", n);
    if (!out.empty()) out += ':';
    out += g;
  }
  return out;
}

core::Status ApplyCommon(SSL_CTX* ctx, uint16_t min_version, uint16_t max_version,
                         const std::vector<std::string>& suites, const std::vector<std::string>& curves) {
  if (min_version && !SSL_CTX_set_min_proto_version(ctx, min_version)) {
    return core::Failf("invalid minimum TLS version {:#x}", min_version);
  }
  if (max_version && !SSL_CTX_set_max_proto_version(ctx, max_version)) {
    return core::Failf("invalid maximum TLS version {:#x}", max_version);
  }
  if (!suites.empty()) {
    std::string tls12, tls13;
    for (const auto& name : suites) {
      auto it = Ciphers().by_name.find(name);
      if (it == Ciphers().by_name.end()) return core::Failf("unknown cipher suite {}", name);
      bool v13 = std::strcmp(SSL_CIPHER_get_version(it->second), "TLSv1.3") == 0;
      std::string& list = v13 ? tls13 : tls12;
      if (!list.empty()) list += ':';
      list += v13 ? name : SSL_CIPHER_get_name(it->second);
    }
    if (!tls12.empty() && !SSL_CTX_set_cipher_list(ctx, tls12.c_str())) {
      return core::Failf("unable to set cipher suites {}: {}", tls12, core::OpenSSLErrors());
    }
    if (tls12.empty()) {
      // Only TLS 1.3 suites named: nothing below TLS 1.3 is allowed then.
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    }
    if (!tls13.empty() && !SSL_CTX_set_ciphersuites(ctx, tls13.c_str())) {
      return core::Failf("unable to set cipher suites {}: {}", tls13, core::OpenSSLErrors());
    }
  }
  if (!curves.empty()) {
    auto list = CurveList(curves);
    if (!list) return core::Failure(list.error());
    if (!SSL_CTX_set1_groups_list(ctx, list->c_str())) {
      return core::Failf("unable to set curves {}: {}", *list, core::OpenSSLErrors());
    }
  }
  return core::Ok();
}

std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out.push_back(char(p.size()));
    out += p;
  }
  return out;
}

int ServerIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Presents `pair` on `ssl`; false when OpenSSL refuses it.
bool UsePair(SSL* ssl, const KeyPair& pair) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (std::size_t i = 1; i < pair.Chain().size(); ++i) sk_X509_push(chain, pair.Chain()[i].x509.get());
  int ok = SSL_use_cert_and_key(ssl, pair.Leaf().x509.get(), pair.PrivateKey(), chain, 1);
  sk_X509_free(chain);
  return ok == 1;
}

// A session of this file keeps the certificate chosen for its ClientHello until OpenSSL asks
// for one (UseKeptPair, the certificate callback), which it does for full handshakes only: a
// resumed one presents no certificate, and setting one on the session costs a copy of the
// chain and a check of the key. False for a session of another BIO, which takes it at once.
bool KeepForFullHandshake(SSL* ssl, KeyPairPtr& pair);
int UseKeptPair(SSL* ssl, void*);

// Picks the certificate for the ClientHello, so one listener serves many names.
int ClientHelloCallback(SSL* ssl, int* alert, void*) {
  auto* self = static_cast<const ServerTLSContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ServerIndex()));
  const ServerTLSConfig& cfg = self->Config();
  ClientHelloInfo info;
  const unsigned char* ext = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) && len > 5) {
    // server_name_list length (2), name_type (1), host name length (2), host name.
    std::size_t list = std::size_t(ext[0]) << 8 | ext[1];
    if (list + 2 <= len && ext[2] == TLSEXT_NAMETYPE_host_name) {
      std::size_t n = std::size_t(ext[3]) << 8 | ext[4];
      if (n + 5 <= len) {
        info.server_name.assign(reinterpret_cast<const char*>(ext + 5), n);
        for (char& c : info.server_name) c = char(std::tolower(static_cast<unsigned char>(c)));
      }
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) && len > 2) {
    std::size_t i = 2;
    while (i < len) {
      std::size_t n = ext[i++];
      if (i + n > len) break;
      info.supported_protos.emplace_back(reinterpret_cast<const char*>(ext + i), n);
      i += n;
    }
  }
  KeyPairPtr pair;
  if (cfg.get_certificate) pair = cfg.get_certificate(info);
  if (!pair && !cfg.certificates.empty()) pair = cfg.certificates.front();
  if (!pair) {
    *alert = SSL_AD_INTERNAL_ERROR;
    ERR_raise_data(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_ASSIGNED, "tls: no certificates configured");
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (KeepForFullHandshake(ssl, pair)) return SSL_CLIENT_HELLO_SUCCESS;
  if (!UsePair(ssl, *pair)) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int AlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  auto* self = static_cast<const ServerTLSContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ServerIndex()));
  for (const auto& want : self->Config().next_protos) {
    unsigned int i = 0;
    while (i < inlen) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (n == want.size() && std::memcmp(in + i + 1, want.data(), n) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

int AcceptAnyPeer(int, X509_STORE_CTX*) { return 1; }

// OpenSSL keeps the client's server name in the session only when the server accepted it;
// without that a resumed TLS 1.2 connection would report no name at all (and its requests be
// taken as misdirected wherever a host has TLS options of its own).
int AcceptServerName(SSL*, int*, void*) { return SSL_TLSEXT_ERR_OK; }

}  // namespace

std::string Certificate::Subject() const { return x509 ? NameText(X509_get_subject_name(x509.get())) : ""; }
std::string Certificate::Issuer() const { return x509 ? NameText(X509_get_issuer_name(x509.get())) : ""; }
std::string Certificate::PEM() const {
  if (!x509) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x509.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(n));
}

std::vector<std::string> KeyPair::Names() const {
  std::vector<std::string> out;
  X509* x = Leaf().x509.get();
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type == GEN_DNS) {
        out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                         std::size_t(ASN1_STRING_length(g->d.dNSName)));
      } else if (g->type == GEN_IPADD) {
        char* text = i2s_ASN1_OCTET_STRING(nullptr, g->d.iPAddress);
        (void)text;
        int len = ASN1_STRING_length(g->d.iPAddress);
        const unsigned char* p = ASN1_STRING_get0_data(g->d.iPAddress);
        char buf[64] = {};
        if (len == 4) {
          std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
          out.emplace_back(buf);
        }
        OPENSSL_free(text);
      }
    }
    GENERAL_NAMES_free(names);
  }
  if (out.empty()) {
    char cn[256];
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    if (n > 0) out.emplace_back(cn, std::size_t(n));
  }
  return out;
}

core::Result<KeyPairPtr> LoadKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto pair = std::shared_ptr<KeyPair>(new KeyPair());
  BioPtr cb = MemBio(cert_pem);
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    pair->chain_.push_back(MakeCertificate(x));
  }
  ERR_clear_error();
  if (pair->chain_.empty()) return core::Failf("tls: failed to find any PEM data in certificate input");
  BioPtr kb = MemBio(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!key) {
    ERR_clear_error();
    return core::Failf("tls: failed to find any PEM data in key input");
  }
  pair->key_ = std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
  if (X509_check_private_key(pair->chain_.front().x509.get(), key) != 1) {
    ERR_clear_error();
    return core::Failf("tls: private key does not match public key");
  }
  return KeyPairPtr(std::move(pair));
}

std::size_t CertPool::AppendPEM(std::string_view pem) {
  BioPtr b = MemBio(pem);
  std::size_t n = 0;
  while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
    certs_.push_back(MakeCertificate(x));
    ++n;
  }
  ERR_clear_error();
  return n;
}

core::Result<std::shared_ptr<const ServerTLSContext>> ServerTLSContext::New(ServerTLSConfig config) {
  auto self = std::shared_ptr<ServerTLSContext>(new ServerTLSContext());
  self->config_ = std::move(config);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return core::Failf("unable to create TLS context: {}", core::OpenSSLErrors());
  self->ctx_ = ctx;
  const auto& cfg = self->config_;
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               (cfg.prefer_server_cipher_suites ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (auto st = ApplyCommon(ctx, cfg.min_version, cfg.max_version, cfg.cipher_suites, cfg.curve_preferences); !st) {
    return core::Failure(st.error());
  }
  SSL_CTX_set_ex_data(ctx, ServerIndex(), self.get());
  SSL_CTX_set_client_hello_cb(ctx, ClientHelloCallback, nullptr);
  SSL_CTX_set_cert_cb(ctx, UseKeptPair, nullptr);
  SSL_CTX_set_tlsext_servername_callback(ctx, AcceptServerName);
  if (!cfg.next_protos.empty()) SSL_CTX_set_alpn_select_cb(ctx, AlpnSelect, nullptr);
  SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("ombrix"), 6);

  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_NAME)* ca_names = sk_X509_NAME_new_null();
  for (const auto& c : cfg.client_cas.Certs()) {
    X509_STORE_add_cert(store, c.x509.get());
    sk_X509_NAME_push(ca_names, X509_NAME_dup(X509_get_subject_name(c.x509.get())));
  }
  SSL_CTX_set_client_CA_list(ctx, ca_names);
  switch (cfg.client_auth) {
    case ClientAuthType::kNoClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuthType::kRequestClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyPeer);
      break;
    case ClientAuthType::kRequireAnyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyPeer);
      break;
    case ClientAuthType::kVerifyClientCertIfGiven:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuthType::kRequireAndVerifyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  return std::shared_ptr<const ServerTLSContext>(std::move(self));
}

ServerTLSContext::~ServerTLSContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

core::Result<std::shared_ptr<const ClientTLSContext>> ClientTLSContext::New(ClientTLSConfig config) {
  auto self = std::shared_ptr<ClientTLSContext>(new ClientTLSContext());
  self->config_ = std::move(config);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return core::Failf("unable to create TLS context: {}", core::OpenSSLErrors());
  self->ctx_ = ctx;
  const auto& cfg = self->config_;
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (auto st = ApplyCommon(ctx, cfg.min_version, cfg.max_version, cfg.cipher_suites, cfg.curve_preferences); !st) {
    return core::Failure(st.error());
  }
  if (cfg.root_cas.Empty() && !cfg.only_root_cas) {
    SSL_CTX_set_default_verify_paths(ctx);
  } else {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& c : cfg.root_cas.Certs()) X509_STORE_add_cert(store, c.x509.get());
  }
  SSL_CTX_set_verify(ctx, cfg.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (!cfg.certificates.empty()) {
    const auto& pair = cfg.certificates.front();
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (std::size_t i = 1; i < pair->Chain().size(); ++i) sk_X509_push(chain, pair->Chain()[i].x509.get());
    int ok = SSL_CTX_use_cert_and_key(ctx, pair->Leaf().x509.get(), pair->PrivateKey(), chain, 1);
    sk_X509_free(chain);
    if (!ok) return core::Failf("unable to use client certificate: {}", core::OpenSSLErrors());
  }
  std::string alpn = AlpnWire(cfg.next_protos);
  if (!alpn.empty()) {
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()), unsigned(alpn.size()));
  }
  return std::shared_ptr<const ClientTLSContext>(std::move(self));
}

ClientTLSContext::~ClientTLSContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

uint16_t CipherSuiteID(std::string_view iana_name) noexcept {
  auto it = Ciphers().by_name.find(std::string(iana_name));
  return it == Ciphers().by_name.end() ? 0 : uint16_t(SSL_CIPHER_get_protocol_id(it->second));
}

std::string_view CipherSuiteName(uint16_t id) noexcept {
  auto it = Ciphers().names.find(id);
  return it == Ciphers().names.end() ? std::string_view() : std::string_view(it->second);
}

namespace {

// Input buffers of TLS sessions, each room for a full TLS record, recycled per thread (event
// loop), a handful each: a session holds one only while it has a read pending or records not
// yet decrypted, so a read costs no allocation and an idle session holds none.
constexpr std::size_t kRecordBufferSize = 16384 + 512;

std::vector<std::unique_ptr<char[]>>& RecordBuffers() {
  thread_local std::vector<std::unique_ptr<char[]>> cache;
  return cache;
}

std::unique_ptr<char[]> TakeRecordBuffer() {
  auto& cache = RecordBuffers();
  if (cache.empty()) return std::make_unique<char[]>(kRecordBufferSize);
  auto buf = std::move(cache.back());
  cache.pop_back();
  return buf;
}

void GiveBackRecordBuffer(std::unique_ptr<char[]> buf) {
  auto& cache = RecordBuffers();
  if (cache.size() < 16) cache.push_back(std::move(buf));
}

// The full handshakes of one event loop take turns: a full handshake's costly step (its key
// exchange and signature, some 9 million instructions, which OpenSSL runs once it has asked for
// the certificate) runs only once the loop has gone round since the last one, through everything
// that was ready meanwhile. ClientHellos that a loop reads in one batch (a burst of new clients)
// would otherwise all be answered before the requests of established connections that became
// ready beside them. Used from the loop's own thread only; resumed handshakes take no turn.
class HandshakeTurns final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit HandshakeTurns(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // True: the caller's step runs now, and the next one after the loop's queue (Next, posted to
  // `loop`). False: another step ran since the loop last went round, and the caller waits for
  // its turn (Wait) before it asks again.
  bool Begin(const asio::io_context::executor_type& loop) {
    if (busy_) return false;
    busy_ = true;
    asio::post(loop, [this] { Next(); });
    return true;
  }
  // Completes when the waiter may ask Begin again: one at a time, in the order they came.
  template <typename Token>
  auto Wait(Token&& token) {
    return asio::async_initiate<Token, void()>([this](auto handler) { waiting_.emplace_back(std::move(handler)); },
                                               token);
  }

 private:
  // The loop went round: the next waiter's step runs here. A waiter that ends without a step (its
  // session failed meanwhile) leaves the turn to the one after it.
  void Next() {
    busy_ = false;
    while (!busy_ && !waiting_.empty()) {
      asio::any_completion_handler<void()> next = std::move(waiting_.front());
      waiting_.pop_front();
      std::move(next)();
    }
  }
  // Waiting handshakes end with the loop (their frames with their handlers).
  void shutdown() override { waiting_.clear(); }

  bool busy_ = false;
  std::deque<asio::any_completion_handler<void()>> waiting_;
};
asio::execution_context::id HandshakeTurns::id;

class TLSConnImpl;

// The BIO between OpenSSL and a session: reads take the records the session read from its
// inner stream, in place, and writes append to the session's output. A memory BIO pair cost a
// copy each way and a call through the BIO layer for every question the session asked
// (pending input, pending output).
const BIO_METHOD* SessionBioMethod();

// TLS over any Conn: OpenSSL works on memory buffers, and this class moves the bytes between
// them and the inner connection. From blocks: one is made and dropped with every connection.
class TLSConnImpl final : public TLSConn, public core::BlockAllocated<TLSConnImpl> {
 public:
  TLSConnImpl(ConnPtr inner, SSL* ssl, std::shared_ptr<const void> keep_ctx)
      : inner_(std::move(inner)), ssl_(ssl), keep_ctx_(std::move(keep_ctx)) {
    BIO* bio = BIO_new(SessionBioMethod());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    // One BIO both ways: SSL_set_bio takes the one reference.
    SSL_set_bio(ssl_, bio, bio);
    // The records are in memory already: OpenSSL takes all of them in one BIO read instead of
    // a record's header and then its body.
    SSL_set_read_ahead(ssl_, 1);
  }
  ~TLSConnImpl() override {
    SSL_free(ssl_);
    if (in_) GiveBackRecordBuffer(std::move(in_));
  }

  // The BIO's side: records read from the inner stream, and records for it.
  std::size_t BioRead(char* out, std::size_t len) {
    std::size_t n = std::min(len, in_end_ - in_beg_);
    // Before the first record there is no input buffer at all.
    if (n == 0) return 0;
    std::memcpy(out, in_.get() + in_beg_, n);
    in_beg_ += n;
    return n;
  }
  void BioWrite(const char* data, std::size_t len) {
    if (Stage* stage = stage_) {
      if (stage->size + len <= sizeof stage->bytes) {
        std::memcpy(stage->bytes + stage->size, data, len);
        stage->size += len;
        return;
      }
      // More than the stage holds: what it holds goes ahead of the rest in the output.
      stage_ = nullptr;
      out_.append(stage->bytes, stage->size);
      stage->size = 0;
    }
    if (direct_ != Direct::kNo) {
      // Straight from OpenSSL's buffer to the inner stream: what it does not take waits in the
      // output like any other record, and so do the records after it.
      if (direct_ == Direct::kOnce) direct_ = Direct::kNo;
      const std::string_view record[1] = {std::string_view(data, len)};
      IoResult r = inner_->TryWrite(record);
      direct_ec_ = r.ec;
      if (r.n == len) return;
      direct_ = Direct::kNo;
      data += r.n;
      len -= r.n;
    }
    out_.append(data, len);
  }
  std::size_t InputPending() const { return in_end_ - in_beg_; }
  std::size_t OutputPending() const { return out_.size(); }
  // Bytes read from the inner stream before the session was made, as its first input; false
  // (nothing taken) when they do not fit in the input buffer.
  bool TakeInput(std::string_view bytes) {
    if (bytes.size() > kRecordBufferSize) return false;
    if (bytes.empty()) return true;
    std::span<char> space = InputSpace();
    std::memcpy(space.data(), bytes.data(), bytes.size());
    in_end_ += bytes.size();
    return true;
  }

  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

  // Every connection runs one: its frame comes from blocks.
  asio::awaitable<ErrorCode> Handshake() override { return RunHandshake({}); }
  asio::awaitable<ErrorCode> RunHandshake(core::FramesFromBlocks) {
    if (done_) co_return ErrorCode{};
    if (failed_) co_return make_error_code(asio::error::connection_aborted);
    for (;;) {
      ClearErrors();
      // The first flight (a client's hello; a server's hello, and all it sends of a resumed
      // handshake) goes out as OpenSSL writes it (BioWrite), without output storage; what
      // the socket does not take waits for FlushOutput. Later flights are queued and sent in
      // one write as before: OpenSSL writes a TLS 1.3 server's tickets one by one.
      direct_ = first_flight_ && !writing_ && out_.empty() ? Direct::kOnce : Direct::kNo;
      direct_ec_ = {};
      int r = SSL_do_handshake(ssl_);
      // Asked at once: the error queue is the thread's, and serves its other sessions while this
      // one flushes below.
      const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      std::string failure = err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_X509_LOOKUP
                                ? std::string()
                                : core::OpenSSLErrors();
      if (direct_ == Direct::kNo) first_flight_ = false;  // BioWrite took it
      direct_ = Direct::kNo;
      // A peer that has gone fails the handshake with the send's own error, as a Write would.
      if (direct_ec_ && direct_ec_ != asio::error::would_block) {
        failed_ = true;
        co_return direct_ec_;
      }
      // Asked here first: FlushOutput is a coroutine frame, and most rounds leave nothing. A
      // later flight (a TLS 1.3 server's tickets) goes to the inner stream at once, and
      // FlushOutput sends only what it did not take: a write operation that completes as it
      // starts is posted, and the loop polls epoll once more before it runs the completion.
      if (!out_.empty()) {
        ErrorCode ec = SendQueuedAtOnce();
        if (!ec && !out_.empty()) ec = co_await FlushOutput();
        if (ec) {
          failed_ = true;
          co_return ec;
        }
      }
      if (r == 1) {
        done_ = true;
        FillState();
        co_return ErrorCode{};
      }
      // The certificate callback found another full handshake's step ahead of this one (TakeTurn).
      if (err == SSL_ERROR_WANT_X509_LOOKUP) {
        if (HandshakeTurns* turns = LoopTurns()) {
          co_await turns->Wait(asio::use_awaitable);
          continue;
        }
      }
      if (err == SSL_ERROR_WANT_READ) {
        if (auto ec = co_await ReadInput({})) {
          failed_ = true;
          last_error_ = fmt::format("tls handshake: {}", ec.message());
          co_return ec;
        }
        continue;
      }
      failed_ = true;
      last_error_ = std::move(failure);
      co_return make_error_code(asio::error::connection_aborted);
    }
  }
  std::string LastError() const override { return last_error_; }

  // Whether a full handshake's costly step may run now (HandshakeTurns), asked by the certificate
  // callback: false suspends the handshake until the loop's turn comes. Always true off a loop.
  bool TakeTurn() {
    const asio::any_io_executor ex = inner_->GetExecutor();
    const auto* loop = ex.target<asio::io_context::executor_type>();
    return !loop || LoopTurns()->Begin(*loop);
  }
  // The turns of the session's loop, or none off a loop. Looked up (under the loop's registry
  // lock) by full handshakes only, rather than kept in every session.
  HandshakeTurns* LoopTurns() {
    const asio::any_io_executor ex = inner_->GetExecutor();
    const auto* loop = ex.target<asio::io_context::executor_type>();
    return loop ? &asio::use_service<HandshakeTurns>(loop->context()) : nullptr;
  }
  // The certificate for a full handshake (KeepForFullHandshake).
  void KeepPair(KeyPairPtr pair) { kept_pair_ = std::move(pair); }
  KeyPairPtr TakePair() { return std::move(kept_pair_); }

  // An HTTP/2 connection's reader waits here between its clients' frames: the frame comes from
  // blocks.
  asio::awaitable<IoResult> ReadSome(std::span<char> buffer) override { return ReadRecords({}, buffer); }
  asio::awaitable<IoResult> ReadRecords(core::FramesFromBlocks, std::span<char> buffer) {
    // Asked here first: a finished handshake costs no Handshake frame per read or write.
    if (!done_) {
      if (auto ec = co_await Handshake()) co_return IoResult{ec, 0};
    }
    if (buffer.empty()) co_return IoResult{};
    for (;;) {
      ClearErrors();
      std::size_t n = 0;
      int r = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
      if (r == 1) {
        ReleaseInput();
        if (!out_.empty()) co_await FlushOutput();
        co_return IoResult{{}, n};
      }
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ) {
        if (!out_.empty()) co_await FlushOutput();
        // ReadInput, written out: one frame fewer for every record read.
        auto [ec, n] = co_await inner_->ReadSome(InputSpace());
        if (n == 0) {
          ReleaseInput();
          co_return IoResult{ec ? ec : make_error_code(asio::error::eof), 0};
        }
        in_end_ += n;
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) co_return IoResult{asio::error::eof, 0};
      last_error_ = core::OpenSSLErrors();
      co_return IoResult{make_error_code(asio::error::connection_reset), 0};
    }
  }

  // Bytes OpenSSL holds (decrypted or not) or output still to send make the read run at once;
  // otherwise the session waits on the inner stream without a record buffer.
  asio::awaitable<ErrorCode> WaitReadable() override {
    if (!done_ || SSL_has_pending(ssl_) == 1 || InputPending() > 0 || !out_.empty()) return Conn::WaitReadable();
    ReleaseOutputStorage();
    return inner_->WaitReadable();
  }
  void WatchReadable(std::shared_ptr<ReadableListener> listener) override {
    if (!done_ || SSL_has_pending(ssl_) == 1 || InputPending() > 0 || !out_.empty()) {
      return Conn::WatchReadable(std::move(listener));
    }
    ReleaseOutputStorage();
    // Straight on a loop socket the records are received as the wait ends: Asio re-registers a
    // plain readiness wait with epoll every time.
    if (!loop_socket_) loop_socket_ = LoopSocketOf(*inner_);
    if (LoopTCPSocket* socket = loop_socket_) {
      ReceiveWhenReadable(*socket, std::allocate_shared<RecordReceiver>(core::BlockAllocator<RecordReceiver>(), *this,
                                                                        std::move(listener)));
      return;
    }
    inner_->WatchReadable(std::move(listener));
  }
  // A read without a coroutine, for a caller that a readiness wait woke: records already
  // buffered, or one non-blocking read of the inner stream. Output the read produced (an alert,
  // a key update's answer) stays queued for the next read or write, which sends it first.
  IoResult TryReadSome(std::span<char> buffer) override {
    if (!done_ || buffer.empty()) return IoResult{asio::error::would_block, 0};
    for (bool read_inner = false;;) {
      ClearErrors();
      std::size_t n = 0;
      int r = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
      if (r == 1) {
        ReleaseInput();
        return IoResult{{}, n};
      }
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ) {
        if (read_inner) {
          ReleaseInput();
          return IoResult{asio::error::would_block, 0};
        }
        read_inner = true;
        auto [ec, got] = inner_->TryReadSome(InputSpace());
        if (got == 0) {
          ReleaseInput();
          if (ec == asio::error::would_block) return IoResult{ec, 0};
          return IoResult{ec ? ec : make_error_code(asio::error::eof), 0};
        }
        in_end_ += got;
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return IoResult{asio::error::eof, 0};
      last_error_ = core::OpenSSLErrors();
      return IoResult{make_error_code(asio::error::connection_reset), 0};
    }
  }

  asio::awaitable<IoResult> Write(std::span<const std::string_view> buffers) override {
    if (!done_) {
      if (auto ec = co_await Handshake()) co_return IoResult{ec, 0};
    }
    std::size_t total = 0;
    // Small pieces go in one record.
    std::string joined;
    if (buffers.size() > 1) {
      std::size_t sum = 0;
      for (auto b : buffers) sum += b.size();
      if (sum <= 16384) {
        joined.reserve(sum);
        for (auto b : buffers) joined += b;
      }
    }
    std::string_view one[1] = {joined};
    std::span<const std::string_view> parts = joined.empty() ? buffers : std::span<const std::string_view>(one);
    for (auto b : parts) {
      while (!b.empty()) {
        // No ClearErrors: the records go to memory, so a write never waits, and a failed one is
        // a broken pipe whatever the queue holds (no SSL_get_error; its message, older entries
        // and all, is read by no one: LastError explains failed handshakes).
        std::size_t n = 0;
        if (SSL_write_ex(ssl_, b.data(), b.size(), &n) != 1) {
          last_error_ = core::OpenSSLErrors();
          co_return IoResult{make_error_code(asio::error::broken_pipe), total};
        }
        b.remove_prefix(n);
        total += n;
        if (out_.size() >= 65536) {
          if (auto ec = co_await FlushOutput()) co_return IoResult{ec, total};
        }
      }
    }
    // The last write's close_notify goes out behind its records.
    if (std::exchange(last_write_, false)) QueueCloseNotify();
    // FlushOutput, written out: one frame fewer for every write. Another writer already
    // running sends these records too.
    if (writing_) co_return IoResult{{}, total};
    writing_ = true;
    ErrorCode ec;
    for (std::string_view chunk = NextOutput(); !chunk.empty(); chunk = NextOutput()) {
      const std::string_view records[1] = {chunk};
      auto r = co_await inner_->Write(std::span<const std::string_view>(records));
      if ((ec = r.ec)) break;
    }
    OutputDone();
    co_return IoResult{ec, total};
  }

  // Encrypts all of `buffers` and hands the records to the inner stream's TryWrite. Records it
  // could not take stay queued, and the caller's Write (with nothing left of `buffers`) sends
  // them.
  IoResult TryWrite(std::span<const std::string_view> buffers) override {
    std::size_t total = 0;
    for (auto b : buffers) total += b.size();
    // Large writes go out through Write, which sends their records as they are made.
    if (!done_ || writing_ || total > kTriedWrite) return IoResult{asio::error::would_block, 0};
    if (total == 0) return IoResult{};
    std::string_view one[1];
    char joined[16384];
    if (buffers.size() > 1 && total <= sizeof joined) {
      // Small pieces go in one record, joined on the stack (this call does not wait: no frame
      // holds it).
      std::size_t len = 0;
      for (auto b : buffers) {
        if (b.empty()) continue;  // its data() may be null, which memcpy must not get
        std::memcpy(joined + len, b.data(), b.size());
        len += b.size();
      }
      one[0] = std::string_view(joined, len);
      buffers = one;
    }
    if (last_write_) return TryWriteLast(buffers, total);
    // With nothing queued before them, the records of one buffer go out as OpenSSL writes
    // them, one by one while the inner stream takes them: no copy into the output, nor the
    // output's storage (which an idle session would keep, and which a large write's records
    // grew and copied as they came). Several buffers' records, each buffer in records of its
    // own, are gathered for one write as before.
    direct_ = buffers.size() == 1 && out_.empty() ? Direct::kWhileTaken : Direct::kNo;
    direct_ec_ = {};
    if (direct_ == Direct::kNo && out_.empty()) {
      // Room for all the records at once: grown record by record, the output copied what it
      // held each time.
      out_.reserve(total + kRecordOverhead * (buffers.size() + total / kRecordPlaintext));
    }
    std::size_t taken = 0;
    for (auto b : buffers) {
      while (!b.empty()) {
        std::size_t n = 0;  // no ClearErrors, as in Write
        if (SSL_write_ex(ssl_, b.data(), b.size(), &n) != 1) {
          direct_ = Direct::kNo;
          last_error_ = core::OpenSSLErrors();
          return IoResult{make_error_code(asio::error::broken_pipe), taken};
        }
        b.remove_prefix(n);
        taken += n;
      }
    }
    direct_ = Direct::kNo;
    if (out_.empty()) return IoResult{direct_ec_, total};
    IoResult r;
    if (direct_ec_) {
      r.ec = direct_ec_;  // the direct send failed or was cut short: the rest waits for Write
    } else {
      const std::string_view records[1] = {out_};
      r = inner_->TryWrite(records);
      out_.erase(0, r.n);
    }
    if (out_.empty()) {
      if (out_.capacity() > kKeptWriteBuffer) std::string().swap(out_);
      return IoResult{r.ec, total};
    }
    return IoResult{r.ec ? r.ec : asio::error::would_block, total};
  }

  void MarkLastWrite() override { last_write_ = true; }

  asio::awaitable<ErrorCode> CloseWrite() override {
    // Once close_notify is out, SSL_shutdown would wait for the peer's.
    if (done_ && (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) {
      SSL_shutdown(ssl_);
      co_await FlushOutput();
    }
    co_return co_await inner_->CloseWrite();
  }
  void Cancel() override { inner_->Cancel(); }
  void Close() override {
    SendCloseNotify();
    inner_->Close();
  }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  const TLSConnectionState* TLS() const override { return done_ ? state_.get() : nullptr; }
  std::shared_ptr<const TLSConnectionState> SharedTLS() const override { return done_ ? state_ : nullptr; }
  bool PeerClosed() const override { return inner_->PeerClosed(); }
  ConnPtr Unwrap() override {
    CompactLayers(inner_);
    return nullptr;
  }

 private:
  // Receives a waiting session's records into its input buffer as the wait ends, then tells the
  // session's listener, which reads them (TryReadSome) without another system call. The session
  // outlives the receive (destroying it closes the socket, which ends the receive first), but
  // not always the completion: that touches the listener only.
  class RecordReceiver final : public ReceiveListener {
   public:
    RecordReceiver(TLSConnImpl& session, std::shared_ptr<ReadableListener> listener)
        : session_(session), listener_(std::move(listener)) {}
    std::span<char> ReceiveSpace() override { return session_.InputSpace(); }
    void Received(const IoResult& r) override {
      if (r.ec == asio::error::would_block || r.n == 0) {
        session_.ReleaseInput();
      } else {
        session_.in_end_ += r.n;
      }
      received_ |= r.ec != asio::error::would_block;
    }
    // An end or an error that the receive took is there for the reader to find again.
    void OnReceiveDone(ErrorCode ec) override { listener_->OnReadable(received_ ? ErrorCode() : ec); }

   private:
    TLSConnImpl& session_;
    std::shared_ptr<ReadableListener> listener_;
    bool received_ = false;
  };

  // TryWrite for the stream's last write: its records and close_notify are gathered on this
  // call's stack and handed to the inner stream in one write (one system call, not a second
  // for the alert at Close), without output storage; what the inner stream does not take is
  // queued for Write. `buffers` hold `total` bytes.
  IoResult TryWriteLast(std::span<const std::string_view> buffers, std::size_t total) {
    last_write_ = false;
    Stage stage;
    // Nothing queued (TryWrite's caller has no Write pending): the stage's bytes come first.
    stage_ = out_.empty() ? &stage : nullptr;
    std::size_t taken = 0;
    for (auto b : buffers) {
      while (!b.empty()) {
        std::size_t n = 0;  // no ClearErrors, as in Write
        if (SSL_write_ex(ssl_, b.data(), b.size(), &n) != 1) {
          stage_ = nullptr;
          last_error_ = core::OpenSSLErrors();
          return IoResult{make_error_code(asio::error::broken_pipe), taken};
        }
        b.remove_prefix(n);
        taken += n;
      }
    }
    QueueCloseNotify();
    if (stage_ == nullptr) {
      // Staged bytes (if any) went to the output when it overflowed; all of it goes in one write.
      const std::string_view records[1] = {out_};
      IoResult r = inner_->TryWrite(records);
      out_.erase(0, r.n);
      if (out_.empty()) return IoResult{r.ec, total};
      return IoResult{r.ec ? r.ec : asio::error::would_block, total};
    }
    stage_ = nullptr;
    const std::string_view records[1] = {std::string_view(stage.bytes, stage.size)};
    IoResult r = inner_->TryWrite(records);
    if (r.n == stage.size) return IoResult{r.ec, total};
    out_.append(stage.bytes + r.n, stage.size - r.n);
    if (r.ec && r.ec != asio::error::would_block) return IoResult{r.ec, total};
    return IoResult{asio::error::would_block, total};
  }
  // close_notify, into the output (or the stage) behind the records before it.
  void QueueCloseNotify() {
    if ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0) return;
    SSL_shutdown(ssl_);
    ClearErrors();
  }

  asio::awaitable<ErrorCode> ReadInput(core::FramesFromBlocks) {
    auto [ec, n] = co_await inner_->ReadSome(InputSpace());
    in_end_ += n;
    if (n == 0) {
      ReleaseInput();
      co_return ec ? ec : make_error_code(asio::error::eof);
    }
    co_return ErrorCode{};
  }
  // A session that waits for its peer keeps no output storage (the handshake's flight, an
  // answer that Write sent): a keep-alive answer goes out without it (TryWrite), so this frees
  // nothing on the way of most requests.
  void ReleaseOutputStorage() {
    if (writing_) return;
    if (out_.capacity() > std::string().capacity()) std::string().swap(out_);
    if (wchunk_.capacity() > std::string().capacity()) std::string().swap(wchunk_);
  }
  // Room for a read of the inner stream after the records not yet decrypted.
  std::span<char> InputSpace() {
    if (!in_) in_ = TakeRecordBuffer();
    if (in_beg_ == in_end_) {
      in_beg_ = in_end_ = 0;
    } else if (in_end_ == kRecordBufferSize && in_beg_ > 0) {
      std::memmove(in_.get(), in_.get() + in_beg_, in_end_ - in_beg_);
      in_end_ -= in_beg_;
      in_beg_ = 0;
    }
    return {in_.get() + in_end_, kRecordBufferSize - in_end_};
  }
  // The input buffer goes back to the pool once OpenSSL has taken everything in it.
  void ReleaseInput() {
    if (!in_ || in_beg_ != in_end_) return;
    in_beg_ = in_end_ = 0;
    GiveBackRecordBuffer(std::move(in_));
  }

  // Tells the peer that nothing was cut off before the connection closes: a peer that reads to
  // the end takes an end without close_notify for a truncation (OpenSSL 3 reports it as an
  // error and drops the session, so it cannot be resumed). Best effort and without waiting:
  // only when no write is under way, and only what the socket takes at once.
  void SendCloseNotify() {
    if (!done_ || writing_ || !out_.empty() || (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0) return;
    direct_ = Direct::kOnce;  // straight from OpenSSL's buffer (BioWrite): no output storage for it
    SSL_shutdown(ssl_);
    direct_ = Direct::kNo;
    ERR_clear_error();
    out_.clear();
  }

  // What the inner stream takes at once of the queued records, unless a writer is running
  // (which sends them); the rest stays queued. The send's error, a full socket aside.
  ErrorCode SendQueuedAtOnce() {
    if (writing_ || out_.empty()) return {};
    const std::string_view records[1] = {out_};
    const IoResult r = inner_->TryWrite(records);
    out_.erase(0, r.n);
    return r.ec == asio::error::would_block ? ErrorCode() : r.ec;
  }

  // Sends what OpenSSL produced. One writer at a time: a second caller leaves its bytes to
  // the writer already running, which loops until the buffer is empty.
  asio::awaitable<ErrorCode> FlushOutput() {
    if (writing_) co_return ErrorCode{};
    writing_ = true;
    ErrorCode result;
    for (std::string_view chunk = NextOutput(); !chunk.empty(); chunk = NextOutput()) {
      // A buffer array of this frame: Conn::Write(std::string_view) would add a frame.
      const std::string_view records[1] = {chunk};
      auto r = co_await inner_->Write(std::span<const std::string_view>(records));
      if ((result = r.ec)) break;
    }
    OutputDone();
    co_return result;
  }
  // The records OpenSSL produced, taken for the writer (`writing_`); empty when none are left.
  // Swapped out: another coroutine may add records while this write waits. Both strings keep
  // their storage for the next write unless it grew large.
  std::string_view NextOutput() {
    if (out_.empty()) return {};
    wchunk_.clear();
    wchunk_.swap(out_);
    return wchunk_;
  }
  void OutputDone() {
    wchunk_.clear();
    if (wchunk_.capacity() > kKeptWriteBuffer) std::string().swap(wchunk_);
    if (out_.capacity() > kKeptWriteBuffer) std::string().swap(out_);
    writing_ = false;
  }

  void FillState() {
    kept_pair_.reset();
    // Shared with the requests (SharedTLS): they copy no part of it.
    state_ = std::make_shared<TLSConnectionState>();
    TLSConnectionState& state = *state_;
    state.handshake_complete = true;
    state.version = uint16_t(SSL_version(ssl_));
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) {
      state.cipher_suite = uint16_t(SSL_CIPHER_get_protocol_id(c));
      if (const char* n = SSL_CIPHER_standard_name(c)) state.cipher_suite_name = n;
    }
    if (const char* sn = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) state.server_name = sn;
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
    if (alpn) state.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    state.did_resume = SSL_session_reused(ssl_) == 1;
    bool server = SSL_is_server(ssl_) == 1;
    if (X509* leaf = SSL_get1_peer_certificate(ssl_)) {
      state.peer_certificates.push_back(MakeCertificate(leaf));
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
      // A client's view of the chain starts with the leaf; a server's does not.
      for (int i = server ? 0 : 1; chain && i < sk_X509_num(chain); ++i) {
        X509* x = sk_X509_value(chain, i);
        X509_up_ref(x);
        state.peer_certificates.push_back(MakeCertificate(x));
      }
      state.peer_verified = SSL_get_verify_result(ssl_) == X509_V_OK && (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) &&
                            SSL_get_verify_callback(ssl_) != AcceptAnyPeer;
    }
  }

  ConnPtr inner_;
  SSL* ssl_;
  std::shared_ptr<const void> keep_ctx_;
  bool done_ = false;
  bool failed_ = false;
  bool writing_ = false;
  // Where OpenSSL's next writes go (BioWrite).
  enum class Direct : uint8_t {
    kNo,          // into the output, for the writer
    kOnce,        // the next one straight to the inner stream (a handshake's flight, close_notify)
    kWhileTaken,  // each straight to the inner stream until one is not taken whole (TryWrite's)
  };
  Direct direct_ = Direct::kNo;
  ErrorCode direct_ec_;       // how the last direct send ended
  bool first_flight_ = true;  // the handshake has written nothing yet
  bool last_write_ = false;   // Close follows the next write (MarkLastWrite)
  static constexpr std::size_t kKeptWriteBuffer = 4096;
  static constexpr std::size_t kRecordPlaintext = 16384;
  // A record's header, explicit nonce, tag or MAC and padding, at most.
  static constexpr std::size_t kRecordOverhead = 128;
  static constexpr std::size_t kTriedWrite = 65536;
  // Records gathered for one write to the inner stream (BioWrite fills it while set): a record
  // of a full plaintext with close_notify behind it.
  struct Stage {
    char bytes[kRecordPlaintext + 256];
    std::size_t size = 0;
  };
  Stage* stage_ = nullptr;
  std::string out_;     // records OpenSSL produced, not yet taken by the writer
  std::string wchunk_;  // the records being written
  // Records read from the inner stream, [in_beg_, in_end_) not yet taken by OpenSSL.
  std::unique_ptr<char[]> in_;
  std::size_t in_beg_ = 0, in_end_ = 0;
  // The loop socket under the inner stream once its layers pass straight through to it (found
  // by a cast through the layers; it stays while the session owns the stream, whatever layers
  // CompactLayers drops).
  LoopTCPSocket* loop_socket_ = nullptr;
  std::string last_error_;
  KeyPairPtr kept_pair_;
  std::shared_ptr<TLSConnectionState> state_;  // from the finished handshake
};

TLSConnImpl* SessionOf(BIO* bio) { return static_cast<TLSConnImpl*>(BIO_get_data(bio)); }

int SessionBioType() {
  static const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
  return type;
}

// The session whose BIO `ssl` reads through, or null for an SSL that is not a TLSConnImpl's.
TLSConnImpl* SessionOf(SSL* ssl) {
  BIO* bio = SSL_get_rbio(ssl);
  return bio && BIO_method_type(bio) == SessionBioType() ? SessionOf(bio) : nullptr;
}

bool KeepForFullHandshake(SSL* ssl, KeyPairPtr& pair) {
  TLSConnImpl* session = SessionOf(ssl);
  if (!session) return false;
  session->KeepPair(std::move(pair));
  return true;
}

int UseKeptPair(SSL* ssl, void*) {
  TLSConnImpl* session = SessionOf(ssl);
  if (!session) return 1;
  if (!session->TakeTurn()) return -1;  // asked again once the turn has come
  KeyPairPtr pair = session->TakePair();
  return !pair || UsePair(ssl, *pair) ? 1 : 0;
}

const BIO_METHOD* SessionBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(SessionBioType(), "ombrix TLS session");
    BIO_meth_set_write_ex(m, [](BIO* bio, const char* data, std::size_t len, std::size_t* written) {
      SessionOf(bio)->BioWrite(data, len);
      *written = len;
      return 1;
    });
    // Nothing buffered: OpenSSL is to ask again once the session has read more.
    BIO_meth_set_read_ex(m, [](BIO* bio, char* out, std::size_t len, std::size_t* read) {
      BIO_clear_retry_flags(bio);
      *read = SessionOf(bio)->BioRead(out, len);
      if (*read > 0) return 1;
      BIO_set_retry_read(bio);
      return 0;
    });
    BIO_meth_set_ctrl(m, [](BIO* bio, int cmd, long, void*) -> long {
      switch (cmd) {
        case BIO_CTRL_PENDING:
          return long(SessionOf(bio)->InputPending());
        case BIO_CTRL_WPENDING:
          return long(SessionOf(bio)->OutputPending());
        case BIO_CTRL_FLUSH:
          return 1;
        default:
          return 0;
      }
    });
    return m;
  }();
  return method;
}

bool IsIPAddress(std::string_view host) {
  unsigned char buf[16];
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

std::unique_ptr<TLSConn> NewTLSServerConn(ConnPtr inner, ServerTLSContextPtr ctx) {
  SSL* ssl = SSL_new(ctx->Native());
  SSL_set_accept_state(ssl);
  return std::make_unique<TLSConnImpl>(std::move(inner), ssl, std::move(ctx));
}

std::unique_ptr<TLSConn> NewTLSServerConn(ConnPtr inner, ServerTLSContextPtr ctx, std::string_view ahead) {
  if (ahead.size() > kRecordBufferSize)
    return NewTLSServerConn(NewPrefixConn(std::move(inner), std::string(ahead)), ctx);
  SSL* ssl = SSL_new(ctx->Native());
  SSL_set_accept_state(ssl);
  auto conn = std::make_unique<TLSConnImpl>(std::move(inner), ssl, std::move(ctx));
  conn->TakeInput(ahead);
  return conn;
}

std::unique_ptr<TLSConn> NewTLSClientConn(ConnPtr inner, ClientTLSContextPtr ctx, std::string server_name) {
  SSL* ssl = NewClientSession(*ctx, server_name).release();
  return std::make_unique<TLSConnImpl>(std::move(inner), ssl, std::move(ctx));
}

void SessionDeleter::operator()(SSL* session) const noexcept { SSL_free(session); }

SessionPtr NewClientSession(const ClientTLSContext& ctx, const std::string& server_name) {
  SessionPtr session(SSL_new(ctx.Native()));
  SSL* ssl = session.get();
  SSL_set_connect_state(ssl);
  const auto& cfg = ctx.Config();
  const std::string& name = cfg.server_name.empty() ? server_name : cfg.server_name;
  if (!name.empty()) {
    if (IsIPAddress(name)) {
      if (!cfg.insecure_skip_verify) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      if (!cfg.insecure_skip_verify) SSL_set1_host(ssl, name.c_str());
    }
  }
  return session;
}

std::string SessionError(const SSL* session) {
  // Without verification a refused certificate cannot be why.
  const long verified = SSL_get_verify_mode(session) == SSL_VERIFY_NONE ? X509_V_OK : SSL_get_verify_result(session);
  if (verified != X509_V_OK) {
    ERR_clear_error();
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified));
  }
  return core::OpenSSLErrors();
}

}  // namespace platform::http
