// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "pkg/auth/ldap/ldap.h"

#include <fmt/format.h>
#include <ldap.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/core/strings.h"
#include "platform/http/tls_config.h"
#include "platform/http/url.h"

namespace ombrix::auth::ldap {
namespace {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;
using platform::core::Wrapf;
using clock = std::chrono::steady_clock;

// Codes on errors: the directory refused the user; the network failed (worth another attempt).
constexpr int kInvalidCredentials = LDAP_INVALID_CREDENTIALS;
constexpr int kNetworkError = 200;

// Gives the connection-level results one shared code so that callers can test for a single value.
// Other results keep their own: LDAP_SERVER_DOWN gets kNetworkError, while
// LDAP_INVALID_CREDENTIALS stays as it is. The text still shows the original result code.
Error ldapError(int rc, std::string_view what) {
  int code = (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT || rc == LDAP_UNAVAILABLE)
                 ? kNetworkError
                 : rc;
  return Error(fmt::format("{}LDAP Result Code {} {:?}: {}", what, rc, ldap_err2string(rc), ldap_err2string(rc)))
      .WithCode(code);
}

// Looks through the chain of causes, since the pool and the bind steps wrap the original error in
// their own message.
bool isNetwork(const Error& err) {
  for (const Error* e = &err; e; e = e->Cause()) {
    if (e->Code() == kNetworkError) return true;
  }
  return false;
}

struct tlsSettings {
  bool enabled = false;
  bool insecure = false;
  std::string caFile;  // a file holding the configured authorities, owned by the client
};

// One open connection of the pool.
class conn {
 public:
  conn(LDAP* ld, std::chrono::nanoseconds ttl) : ld_(ld), createdAt_(clock::now()), ttl_(ttl) {}
  ~conn() { ldap_unbind_ext_s(ld_, nullptr, nullptr); }
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // Age counts from when the connection was made, not from its last use, so even a busy connection
  // is replaced once its TTL has passed.
  bool isStale() const {
    std::lock_guard lock(mu_);
    return stale_ || clock::now() > createdAt_ + ttl_;
  }
  void markStale() {
    std::lock_guard lock(mu_);
    stale_ = true;
  }

  // Simple bind; an empty password is an unauthenticated bind.
  Status bind(const std::string& dn, const std::string& password) {
    // The length is passed separately, so a password containing a zero byte is sent whole. The
    // cast is needed because berval has no const form.
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    int rc = ldap_sasl_bind_s(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    return result(rc);
  }

  // The DNs of the entries found (at most two are asked for).
  Result<std::vector<std::string>> search(const std::string& base, const std::string& filter) {
    timeval limit{10, 0};
    LDAPMessage* res = nullptr;
    // Asking for two entries is enough to tell a unique match from an ambiguous one. The time
    // limit is 10 seconds.
    int rc = ldap_search_ext_s(ld_, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0, nullptr, nullptr,
                               &limit, 2, &res);
    std::vector<std::string> dns;
    if (rc == LDAP_SUCCESS) {
      for (LDAPMessage* e = ldap_first_entry(ld_, res); e; e = ldap_next_entry(ld_, e)) {
        char* dn = ldap_get_dn(ld_, e);
        dns.emplace_back(dn ? dn : "");
        ldap_memfree(dn);
      }
    }
    // libldap can hand back a result even when the search fails, so it is freed outside the
    // success branch.
    if (res) ldap_msgfree(res);
    if (auto st = result(rc); !st) return Failure(st.error());
    return dns;
  }

 private:
  Status result(int rc) {
    if (rc == LDAP_SUCCESS) return platform::core::Ok();
    Error err = ldapError(rc, "");
    // A connection that failed at network level is marked here, so that Put drops it and it is not
    // handed to the next attempt.
    if (err.Code() == kNetworkError) markStale();
    return Failure(std::move(err));
  }

  LDAP* ld_;
  mutable std::mutex mu_;
  const clock::time_point createdAt_;
  const std::chrono::nanoseconds ttl_;
  bool stale_ = false;
};

// At most size + burst connections; one dial at a time; a caller never waits for a free slot.
class pool {
 public:
  pool(std::string url, bool start_tls, tlsSettings tls, PoolOptions options)
      : url_(std::move(url)),
        startTLS_(start_tls),
        tls_(std::move(tls)),
        options_(options),
        maxConns_(options.size + options.burst) {}

  // Hands out an idle connection, or dials one if there is room. The caller owns the result and
  // must give it back through Put, or its slot stays counted as open.
  Result<std::unique_ptr<conn>> Get(clock::time_point deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!idle_.empty()) {
        auto c = std::move(idle_.front());
        idle_.pop_front();
        if (!c->isStale()) return c;
        // The count covers idle and borrowed connections, so dropping a stale one frees a slot for
        // the dial below.
        --openedConns_;  // discarded: closed when it goes out of scope
      }
      // A dial in progress is not yet in openedConns_, hence the extra 1. With a maximum of 3, one
      // open connection and one dial, 1 + 1 is below 3 and the caller waits; with two open, 2 + 1
      // reaches 3 and it is refused at once.
      if (openedConns_ >= maxConns_ || (hasPendingDial_ && openedConns_ + 1 >= maxConns_)) {
        return Failf("too many opened connections");
      }
      if (!hasPendingDial_) {
        hasPendingDial_ = true;
        // The lock is released while dialling, so that other callers can still return connections
        // or take idle ones.
        lock.unlock();
        auto dialed = dialServer();
        lock.lock();
        hasPendingDial_ = false;
        if (dialed) ++openedConns_;
        // Waiters are woken after a failed dial too; one of them can then start the next dial.
        changed_.notify_all();
        return dialed;
      }
      // Another caller dials: wait for a connection to come back or for that dial to end.
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return Failf("context deadline exceeded");
    }
  }

  void Put(std::unique_ptr<conn> c) {
    std::lock_guard lock(mu_);
    // Only `size` connections are kept idle, so the burst ones close on return. With size 2 and
    // burst 1, the third connection to come back is closed and its slot freed.
    if (!c->isStale() && idle_.size() < options_.size) {
      idle_.push_back(std::move(c));
    } else {
      --openedConns_;
    }
    changed_.notify_all();
  }

 private:
  Result<std::unique_ptr<conn>> dialServer() {
    LDAP* ld = nullptr;
    int rc = ldap_initialize(&ld, url_.c_str());
    if (rc != LDAP_SUCCESS)
      return Failure(Wrapf(ldapError(rc, ""), "unable to dial LDAP server: {}", ldap_err2string(rc)));
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // Referrals are not followed, so answers come only from the configured server.
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    timeval connect_timeout{60, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect_timeout);
    if (tls_.enabled) {
      int require = tls_.insecure ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
      ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
      if (!tls_.caFile.empty()) ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, tls_.caFile.c_str());
      int is_server = 0;
      // This must come after the other TLS options: it builds the TLS context from the values set
      // so far. Zero asks for a client context.
      ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);
    }
    // From here conn owns the handle, so the error returns below also close it.
    auto c = std::make_unique<conn>(ld, options_.ttl);
    bool ldaps = url_.starts_with("ldaps://");
    // ldap_initialize only prepares the handle; this opens the connection, so an unreachable
    // server shows up here and not at the first bind.
    rc = ldap_connect(ld);
    if (rc != LDAP_SUCCESS) {
      Error err = ldapError(rc, "");
      if (ldaps) return Failure(Wrapf(err, "unable to dialTLS LDAP server: {}", err));
      return Failure(Wrapf(err, "unable to dial LDAP server: {}", err));
    }
    // The connection is upgraded before it leaves this method, so no bind sends a password ahead
    // of the TLS handshake.
    if (startTLS_) {
      rc = ldap_start_tls_s(ld, nullptr, nullptr);
      if (rc != LDAP_SUCCESS) {
        Error err = ldapError(rc, "");
        return Failure(Wrapf(err, "unable to send startTLS command: {} ", err));
      }
    }
    return c;
  }

  const std::string url_;
  const bool startTLS_;
  const tlsSettings tls_;
  const PoolOptions options_;
  const std::size_t maxConns_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<conn>> idle_;
  // Connections that are idle or borrowed; guarded by mu_, like idle_ and hasPendingDial_.
  std::size_t openedConns_ = 0;
  bool hasPendingDial_ = false;
};

class client final : public Client {
 public:
  client(std::unique_ptr<pool> p, std::string search_dn, std::string search_pwd, PoolOptions options, tlsSettings tls)
      : pool_(std::move(p)),
        searchDN_(std::move(search_dn)),
        searchPwd_(std::move(search_pwd)),
        options_(options),
        tls_(std::move(tls)),
        workers_(std::max<std::size_t>(2, std::min<std::size_t>(options.size + options.burst, 8))) {}
  ~client() override {
    // Attempts still running use the pool and may read the authority file while dialling, so they
    // have to finish before the file is removed.
    workers_.join();
    if (!tls_.caFile.empty()) std::remove(tls_.caFile.c_str());
  }

  asio::awaitable<Status> Bind(platform::core::Context ctx, std::string base_dn, std::string attribute,
                               std::string username, std::string password) override {
    // Only the user name is escaped; attribute and base DN come from the caller and are used as
    // written. Attribute "uid", user "a,b" and base "dc=x" give "uid=a\,b,dc=x".
    std::string dn = attribute + "=" + EscapeDN(username) + "," + base_dn;
    return run(std::move(ctx),
               [this, dn, password](clock::time_point deadline) { return bind(deadline, dn, password); });
  }

  asio::awaitable<Status> SearchAndBind(platform::core::Context ctx, std::string base_dn, std::string filter,
                                        std::string username, std::string password) override {
    std::string escaped = EscapeFilter(username);
    std::string f;
    // Every "%s" in the filter is replaced. The inserted name is not scanned again, so a user name
    // that itself contains "%s" stays literal. "(uid=%s)" with "a*b" becomes "(uid=a\2ab)".
    for (std::size_t i = 0; i < filter.size(); ++i) {
      if (filter.compare(i, 2, "%s") == 0) {
        f += escaped;
        ++i;
      } else {
        f += filter[i];
      }
    }
    return run(std::move(ctx), [this, base_dn, f, password](clock::time_point deadline) {
      return searchAndBind(deadline, base_dn, f, password);
    });
  }

 private:
  // Runs the attempts on the worker pool, at most three when the network fails, 1 s apart.
  template <typename Attempt>
  asio::awaitable<Status> run(platform::core::Context ctx, Attempt attempt) {
    auto deadline = clock::now() + options_.callTimeout;
    // The context's deadline is on another clock, so the time it has left is measured and added to
    // the steady clock. The earlier of the two limits wins.
    if (auto d = ctx.Deadline())
      deadline = std::min(deadline, clock::now() + (*d - platform::core::Context::Clock::now()));
    auto work = [this, ctx, attempt, deadline]() -> asio::awaitable<Status> {
      Status st = platform::core::Ok();
      for (int i = 0; i < 3; ++i) {
        if (i > 0) {
          // If the pause would pass the deadline, no further attempt starts and the last network
          // error is returned.
          if (clock::now() + options_.retryPause > deadline) break;
          std::this_thread::sleep_for(options_.retryPause);
          if (ctx.Done()) co_return Failure(ctx.Err().value_or(Error("context canceled")));
        }
        st = attempt(deadline);
        // Success and any refusal by the directory end the loop; repeating a wrong password would
        // not change the answer.
        if (st || !isNetwork(st.error())) co_return st;
      }
      co_return st;
    };
    // The coroutine reads its captures through the `work` object, which stays alive because this
    // frame waits here for it to end.
    co_return co_await asio::co_spawn(workers_.get_executor(), work(), asio::use_awaitable);
  }

  Status bind(clock::time_point deadline, const std::string& dn, const std::string& password) {
    // Under LDAP a simple bind with a DN and no password is unauthenticated, and a server may
    // answer it with success. Without this check an empty password could pass as a login.
    if (password.empty()) return Failf("ldap: empty password not allowed by the client");
    auto c = pool_->Get(deadline);
    if (!c) return Failure(Wrapf(c.error(), "unable to established a connection to the LDAP server: {}", c.error()));
    Status st = (*c)->bind(dn, password);
    // The connection goes back before the result is examined, so every outcome returns it. If the
    // bind met a network error it is already marked stale and Put discards it.
    pool_->Put(std::move(*c));
    if (st) return st;
    // A refusal is returned unwrapped and keeps its code, which IsInvalidCredentials looks for.
    if (st.error().Code() == kInvalidCredentials) return Failure(st.error());
    return Failure(Wrapf(st.error(), "unable to send bind request: {}", st.error()));
  }

  Status searchAndBind(clock::time_point deadline, const std::string& base, const std::string& filter,
                       const std::string& password) {
    if (password.empty()) return Failf("ldap: empty password not allowed by the client");
    auto c = pool_->Get(deadline);
    if (!c) return Failure(Wrapf(c.error(), "unable to establish a connection to the LDAP server: {}", c.error()));
    // Gives the connection back and passes the status on. Each return below goes through it
    // exactly once, since `c` is empty afterwards.
    auto done = [&](Status st) {
      pool_->Put(std::move(*c));
      return st;
    };
    // An empty password makes this an unauthenticated (or, without a DN, anonymous) bind.
    std::string service_pwd = searchDN_.empty() ? std::string() : searchPwd_;
    // A pooled connection may still be bound as the last user who logged in, so the service
    // identity is set again before each search.
    if (auto st = (*c)->bind(searchDN_, service_pwd); !st) {
      Error err = st.error();
      // The error is rebuilt with only the network code kept. If the service account is refused,
      // its invalid-credentials code must not reach the caller, who would take it for a wrong user
      // password.
      return done(Failure(Wrapf(Error(err.What()).WithCode(err.Code().value_or(0) == kNetworkError ? kNetworkError : 0),
                                "unable to send bind request to perform search queries: {}", err)));
    }
    auto found = (*c)->search(base, filter);
    if (!found) return done(Failure(Wrapf(found.error(), "unable to perform a search query: {}", found.error())));
    // An unknown user gets the same code as a wrong password, so IsInvalidCredentials holds for
    // both.
    if (found->empty()) return done(Failure(Error("user not found").WithCode(kInvalidCredentials)));
    if (found->size() > 1) return done(Failf("search query returned more than one result"));
    // The password is checked by binding as the entry found, on the same connection.
    Status st = (*c)->bind(found->front(), password);
    if (st) return done(st);
    if (st.error().Code() == kInvalidCredentials) return done(Failure(st.error()));
    return done(Failure(Wrapf(st.error(), "unable to send bind request: {}", st.error())));
  }

  std::unique_ptr<pool> pool_;
  const std::string searchDN_;
  const std::string searchPwd_;
  const PoolOptions options_;
  const tlsSettings tls_;
  asio::thread_pool workers_;
};

}  // namespace

bool IsInvalidCredentials(const Error& err) {
  for (const Error* e = &err; e; e = e->Cause()) {
    if (e->Code() == kInvalidCredentials) return true;
  }
  return false;
}

std::string EscapeDN(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\';
    if (c == '\0') {
      out += "\\00";
      continue;
    }
    if (special || (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ')) out += '\\';
    out += c;
  }
  return out;
}

// Replaces the characters that have a meaning in search filters, and every byte from 0x80 up, with
// a backslash and two hex digits. The bytes c3 a9 become "\c3\a9".
std::string EscapeFilter(std::string_view value) {
  std::string out;
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\0' || c == '(' || c == ')' || c == '*' || c == '\\' || u >= 0x80) {
      out += fmt::format("\\{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The authority must hold at least one certificate that parses, not only a PEM header.
Status checkCertificateAuthority(const LDAPConfig& config) {
  if (config.CertificateAuthority.empty()) return platform::core::Ok();
  platform::http::CertPool roots;
  if (roots.AppendPEM(config.CertificateAuthority) == 0) return Failf("unable to append provided certificate");
  return platform::core::Ok();
}

}  // namespace

Result<PoolOptions> BuildPoolOptions(const LDAPConfig& config) {
  if (auto st = checkCertificateAuthority(config); !st) return Failure(st.error());
  PoolOptions options;
  // Zero or negative settings leave the defaults of PoolOptions in place.
  if (config.ConnPool.Size > 0) options.size = std::size_t(config.ConnPool.Size);
  if (config.ConnPool.Burst > 0) options.burst = std::size_t(config.ConnPool.Burst);
  if (config.ConnPool.TTL.Nanoseconds() > 0) options.ttl = std::chrono::nanoseconds(config.ConnPool.TTL.Nanoseconds());
  return options;
}

Result<std::shared_ptr<Client>> NewClient(const LDAPConfig& config) {
  auto options = BuildPoolOptions(config);
  if (!options) return Failure(options.error());
  return NewClient(config, *options);
}

Result<std::shared_ptr<Client>> NewClient(const LDAPConfig& config, PoolOptions options) {
  auto url = platform::http::ParseURL(config.URL);
  if (!url) return Failure(url.error());
  std::string scheme = platform::core::ToLower(url->scheme);
  if (scheme != "ldap" && scheme != "ldaps") {
    return Failf("invalid LDAP host scheme: expected {:?} or {:?}; got {:?}", "ldap", "ldaps", scheme);
  }
  if (config.StartTLS && scheme == "ldaps")
    return Failf("{:?} command incompatible with scheme {:?}", "startTLS", "ldaps");
  // A URL without a port talks to the scheme's well-known port.
  std::string host = url->host;
  if (url->Port().empty())
    host = std::string(url->Hostname()).find(':') != std::string::npos ? "[" + std::string(url->Hostname()) + "]"
                                                                       : std::string(url->Hostname());
  if (url->Port().empty()) host += scheme == "ldaps" ? ":636" : ":389";
  tlsSettings tls;
  tls.enabled = scheme == "ldaps" || config.StartTLS;
  tls.insecure = config.InsecureSkipVerify;
  if (auto st = checkCertificateAuthority(config); !st) return Failure(st.error());
  // libldap takes the authorities as a file path, so the PEM text is written to a file for which
  // mkstemp picks a unique name. The path is needed for each new dial, so the file stays until the
  // client is destroyed.
  if (!config.CertificateAuthority.empty()) {
    char path[] = "/tmp/ombrix-ldap-ca-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return Failf("unable to store the certificate authority: {}", std::strerror(errno));
    std::size_t written = 0;
    // write may take fewer bytes than offered, so each round continues after what is already
    // stored.
    while (written < config.CertificateAuthority.size()) {
      ssize_t n =
          ::write(fd, config.CertificateAuthority.data() + written, config.CertificateAuthority.size() - written);
      if (n <= 0) break;
      written += std::size_t(n);
    }
    ::close(fd);
    tls.caFile = path;
  }
  // Only scheme, host and port go into the URL used for dialling. The pool gets a copy of the TLS
  // settings, and the client the instance whose file it removes.
  auto p = std::make_unique<pool>(scheme + "://" + host, config.StartTLS, tls, options);
  return std::shared_ptr<Client>(
      std::make_shared<client>(std::move(p), config.BindDN, config.BindPassword, options, std::move(tls)));
}

// Builds a client for each source that has LDAP settings. A source that fails does not stop the
// others: its message is joined to the rest with ", ", so the result can hold working clients and
// an error together.
Clients CreateClients(const Sources& sources) {
  Clients out;
  std::string messages;
  for (const auto& [name, source] : sources) {
    if (!source.LDAP) continue;
    auto fail = [&](std::string_view what, const Error& err) {
      if (!messages.empty()) messages += ", ";
      messages += fmt::format("{} for authentication source {:?}: {}", what, name, err.What());
    };
    auto options = BuildPoolOptions(*source.LDAP);
    if (!options) {
      fail("unable to build pool options", options.error());
      continue;
    }
    auto c = NewClient(*source.LDAP, *options);
    if (!c) {
      fail("unable to create new LDAP connection pool", c.error());
      continue;
    }
    out.clients[name] = std::move(*c);
  }
  if (!messages.empty()) out.error = Error(messages);
  return out;
}

}  // namespace ombrix::auth::ldap
