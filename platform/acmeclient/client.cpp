/*
 * Obtains, renews and revokes certificates over ACME through blocking calls. New reads the
 * server's directory and starts a private event loop thread on which the HTTP exchanges run as
 * coroutines while the caller waits. Signed requests go through Poster, which takes a nonce,
 * signs, sends and repeats the request if the nonce is refused. The account URL, given to New or
 * learned by Register or ResolveAccountByKey, identifies the account in later requests, so one of
 * these has to come before Obtain. One mutex guards the nonce pool, the account URL and the
 * challenge providers, and it is not held during network calls.
 */
#include "platform/acmeclient/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/acmeclient/dns.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/json/json.h"

namespace platform::acmeclient {

using core::Failf;
using core::Failure;
using core::Result;
using core::Status;

namespace {

constexpr std::size_t kMaxBodySize = 4 << 20;
// Counts repeats after the first attempt, so one call to Post sends at most six requests.
constexpr int kBadNonceRetries = 5;
// Applies to each authorization separately and once more to the order becoming ready, so an order
// with three pending names may wait four such periods in turn.
constexpr auto kAuthorizationTimeout = std::chrono::seconds(90);
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

// A response read to its end. It owns its data, so it stays usable after the coroutine and its
// connection are done with the response.
struct Exchange {
  int status = 0;
  http::Header header;
  std::string body;
};

// A missing key and a value of another type both give an empty string, so callers need only test
// for empty.
std::string Text(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}

// Malformed JSON and JSON that is not an object are the same failure. The message quotes at most
// 200 bytes of the body, in escaped form so that control characters cannot break up a log line.
Result<json::object> ParseObject(std::string_view body, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return Failf("acme: invalid {} answer: {:?}", what, body.substr(0, 200));
  return std::move(v.as_object());
}

// Does not fail: a body that is not a JSON object, such as an HTML page from a proxy, has its
// first 200 bytes put into Detail. Type is then not set, so Post does not take the answer for a
// refused nonce.
Problem ParseProblem(const Exchange& ex) {
  Problem p;
  p.Status = ex.status;
  boost::system::error_code ec;
  json::value v = json::parse(ex.body, ec);
  if (!ec && v.is_object()) {
    p.Type = Text(v.as_object(), "type");
    p.Detail = Text(v.as_object(), "detail");
  } else {
    p.Detail = ex.body.substr(0, 200);
  }
  return p;
}

core::Error ProblemError(std::string_view method, std::string_view url, const Problem& p) {
  return core::NewError("acme: error: {} :: {} :: {} :: {} :: {}", p.Status, method, url, p.Type, p.Detail);
}

std::string ChallengeErrorText(const json::object& challenge) {
  auto* e = challenge.if_contains("error");
  if (!e || !e->is_object()) return "no error given";
  const auto& o = e->as_object();
  return fmt::format("{} :: {}", Text(o, "type"), Text(o, "detail"));
}

// Leaves unset members out instead of sending them as empty or false. For example, an empty email
// with only_existing alone gives {"onlyReturnExisting":true}.
std::string AccountJSON(std::string_view email, bool tos, bool only_existing) {
  json::object o;
  if (!email.empty()) o["contact"] = json::array{json::string("mailto:" + std::string(email))};
  if (tos) o["termsOfServiceAgreed"] = true;
  if (only_existing) o["onlyReturnExisting"] = true;
  return json::serialize(o);
}

AccountObject ParseAccount(const json::object& o) {
  AccountObject a;
  a.Status = Text(o, "status");
  if (auto* c = o.if_contains("contact"); c && c->is_array()) {
    for (const auto& v : c->as_array()) {
      if (v.is_string()) a.Contact.emplace_back(v.as_string());
    }
  }
  if (auto* t = o.if_contains("termsOfServiceAgreed"); t && t->is_bool()) a.TermsOfServiceAgreed = t->as_bool();
  a.Orders = Text(o, "orders");
  // Kept as serialized JSON text because the binding is a nested structure; an explicit null
  // counts as absent.
  if (auto* e = o.if_contains("externalAccountBinding"); e && !e->is_null())
    a.ExternalAccountBinding = json::serialize(*e);
  return a;
}

// Reads the header as whole seconds and bounds the result to 0.1 to 10 seconds: "3" gives 3000 ms,
// "0" gives 100 ms and "60" gives 10000 ms. The date form of the header starts with a letter, does
// not parse as a number and so gives the fallback.
std::chrono::milliseconds RetryAfter(const http::Header& h, std::chrono::milliseconds fallback) {
  const std::string_view v = h.Get("Retry-After");
  int seconds = 0;
  if (v.empty() || std::from_chars(v.data(), v.data() + v.size(), seconds).ec != std::errc()) return fallback;
  return std::clamp(std::chrono::milliseconds(seconds * 1000), std::chrono::milliseconds(100),
                    std::chrono::milliseconds(10000));
}

}  // namespace

// Gives the record's absolute name and its value. Both "*.example.com" and "example.com" map to
// "_acme-challenge.example.com.", so a wildcard and its base name share one record name and differ
// only in the value.
std::pair<std::string, std::string> DNS01Record(const std::string& domain, const std::string& key_authorization) {
  std::string name = domain;
  if (name.starts_with("*.")) name.erase(0, 2);
  if (!name.ends_with(".")) name += ".";
  return {"_acme-challenge." + name, Base64URL(SHA256(key_authorization))};
}

// The HTTP side: a platform HTTP client on a loop of its own, used through blocking calls.
struct Client::Impl {
  // Must stay declared before http, whose initializer reads options.http after the constructor
  // argument has been moved in here.
  Options options;
  asio::io_context io{1};
  // Keeps io.run() from returning while no request is in flight; without it the thread would end
  // before the first request.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::unique_ptr<http::Client> http;
  std::thread thread;

  std::mutex mu;  // nonces, account URL and providers
  // Oldest nonce first: Nonce takes from the front, and Do appends at the back.
  std::deque<std::string> nonces;
  std::string accountURL;
  // Shared ownership lets a running Obtain keep its own copies while a setter installs another
  // provider.
  std::shared_ptr<ChallengeProvider> http01, tlsalpn01, dns01;
  DNS01Options dnsOptions;

  explicit Impl(Options o) : options(std::move(o)), http(std::make_unique<http::Client>(options.http)) {
    // Started in the constructor body, when all members exist, including those declared after the
    // thread.
    thread = std::thread([this] { io.run(); });
  }
  // Waits for work on the loop and then joins its thread, so it must not run on that thread.
  ~Impl() {
    // The HTTP client closes its idle connections on the loop, so the loop outlives it.
    asio::post(io, asio::use_future([this] { http.reset(); })).get();
    guard.reset();
    // Makes run() return even if handlers are still queued; the join then has to finish before io
    // and the other members are destroyed.
    io.stop();
    thread.join();
  }

  // Blocks until the exchange is over, so calling it from the loop thread would deadlock. An HTTP
  // error status is not a failure here: it comes back in the Exchange and the caller has to judge
  // it. Failure means that the request could not be built, sent or read within the limits.
  Result<Exchange> Do(std::string method, std::string url, std::string body) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), options.request_timeout);
    // The closure and what it captures by reference live in this frame, which waits for the future
    // below. Returning before the coroutine ends would leave it with dangling references.
    auto run = [&, ctx = ctx]() -> asio::awaitable<Result<Exchange>> {
      auto req = http::NewRequest(ctx, method, url, body.empty() ? nullptr : http::NewStringBody(body));
      if (!req) co_return Failure(req.error());
      if (!options.user_agent.empty()) req->header.Set("User-Agent", options.user_agent);
      if (!body.empty()) {
        req->header.Set("Content-Type", "application/jose+json");
        req->content_length = static_cast<int64_t>(body.size());
      }
      auto res = co_await http->RoundTrip(*req);
      if (!res) co_return Failure(res.error());
      Exchange ex;
      ex.status = res->status_code;
      ex.header = res->header;
      // The body is read inside the coroutine because reading it needs the loop; the caller gets
      // only finished data.
      auto data = co_await http::ReadAll(*res->body, kMaxBodySize);
      if (!data) co_return Failure(data.error());
      ex.body = std::move(*data);
      co_return ex;
    };
    auto result = asio::co_spawn(io, run(), asio::use_future).get();
    cancel();
    if (!result) return Failf("acme: {} {}: {}", method, url, result.error().What());
    // Nonces are collected from error answers too. That gives Post a fresh one after a refusal,
    // often without an extra round trip.
    if (auto nonce = result->header.Get("Replay-Nonce"); !nonce.empty()) {
      std::lock_guard lock(mu);
      nonces.emplace_back(nonce);
      // The pool holds at most 16 nonces. A seventeenth pushes out the oldest, which is the
      // likeliest to have expired on the server.
      if (nonces.size() > 16) nonces.pop_front();
    }
    return result;
  }

  // A nonce is good for one request, so it is removed from the pool when handed out. Only an empty
  // pool costs a HEAD request.
  Result<std::string> Nonce(const std::string& new_nonce_url) {
    {
      std::lock_guard lock(mu);
      if (!nonces.empty()) {
        std::string n = std::move(nonces.front());
        nonces.pop_front();
        return n;
      }
    }
    // Must run after the block above has released the lock: Do locks mu itself to pool the nonce,
    // and a std::mutex cannot be locked twice by one thread.
    auto ex = Do("HEAD", new_nonce_url, "");
    if (!ex) return Failure(ex.error());
    std::string n(ex->header.Get("Replay-Nonce"));
    if (n.empty()) return Failf("acme: server did not return a nonce from {}", new_nonce_url);
    std::lock_guard lock(mu);
    // Do pooled it already; take it back out for this request.
    if (auto it = std::find(nonces.begin(), nonces.end(), n); it != nonces.end()) nonces.erase(it);
    return n;
  }
};

Client::Client(std::unique_ptr<Impl> impl, Signer signer) : impl_(std::move(impl)), signer_(std::move(signer)) {}
Client::~Client() = default;

// An empty account_url is accepted and means that the account is not known yet. A failure at any
// step destroys the Impl, which also ends its thread.
Result<std::unique_ptr<Client>> Client::New(Options options, PrivateKey account_key, std::string account_url) {
  if (options.directory_url.empty()) return Failf("acme: no directory URL given");
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->accountURL = std::move(account_url);
  // Copied because impl is null once moved into the client, while the last error message still
  // needs the URL.
  const std::string url = impl->options.directory_url;
  auto ex = impl->Do("GET", url, "");
  if (!ex) return Failf("acme: unable to read the directory {}: {}", url, ex.error().What());
  if (ex->status != 200) return Failf("acme: directory {} answered {}", url, ex->status);
  auto dir = ParseObject(ex->body, "directory");
  if (!dir) return Failure(dir.error());
  std::unique_ptr<Client> client(new Client(std::move(impl), Signer(std::move(account_key))));
  Directory& d = client->directory_;
  d.NewNonce = Text(*dir, "newNonce");
  d.NewAccount = Text(*dir, "newAccount");
  d.NewOrder = Text(*dir, "newOrder");
  d.RevokeCert = Text(*dir, "revokeCert");
  d.KeyChange = Text(*dir, "keyChange");
  if (auto* meta = dir->if_contains("meta"); meta && meta->is_object())
    d.TermsOfService = Text(meta->as_object(), "termsOfService");
  // Only these three are required up front. A directory without revokeCert is accepted, and Revoke
  // reports the lack when called.
  if (d.NewNonce.empty() || d.NewAccount.empty() || d.NewOrder.empty()) {
    return Failf("acme: directory {} lacks newNonce, newAccount or newOrder", url);
  }
  return client;
}

// Returns a copy made under the lock, since Register or ResolveAccountByKey may replace the string
// from another thread.
std::string Client::AccountURL() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accountURL;
}

namespace {

// One signed POST with the nonce retries; `jwk` forces the embedded key instead of the kid.
struct Poster {
  // Holds references only, so a Poster must not outlive the client call that creates it.
  Client::Impl& impl;
  const Signer& signer;
  const Directory& dir;

  // Success means a status below 400, so callers need not check it again. The kid is read once
  // before the loop, and leaving it empty is how the embedded key is requested from Sign.
  Result<Exchange> Post(const std::string& url, const std::string& payload, bool jwk = false) {
    std::string kid;
    if (!jwk) {
      std::lock_guard lock(impl.mu);
      kid = impl.accountURL;
    }
    for (int attempt = 0;; ++attempt) {
      // The nonce is part of the signed data, so each attempt needs a new nonce and a new
      // signature; resending the old body would be refused again.
      auto nonce = impl.Nonce(dir.NewNonce);
      if (!nonce) return Failure(nonce.error());
      auto body = signer.Sign(url, *nonce, kid, payload);
      if (!body) return Failure(body.error());
      auto ex = impl.Do("POST", url, *body);
      if (!ex) return ex;
      if (ex->status < 400) return ex;
      Problem p = ParseProblem(*ex);
      // Attempts 0 to 4 may go round again and attempt 5 returns the error. Other problems and
      // transport failures end the call at once.
      if (p.Type == kBadNonce && attempt < kBadNonceRetries) continue;
      return Failure(ProblemError("POST", url, p));
    }
  }
  // An empty payload is ACME's signed form of a read, used where plain HTTP would use GET.
  Result<json::object> PostObject(const std::string& url, const std::string& payload, std::string_view what,
                                  http::Header* header = nullptr) {
    auto ex = Post(url, payload);
    if (!ex) return Failure(ex.error());
    if (header) *header = ex->header;
    return ParseObject(ex->body, what);
  }
};

}  // namespace

Result<Registration> Client::Register(const std::string& email, bool terms_of_service_agreed) {
  Poster p{*impl_, signer_, directory_};
  // Signed with the embedded key, because the server has not yet named an account URL to refer to.
  auto ex = p.Post(directory_.NewAccount, AccountJSON(email, terms_of_service_agreed, false), true);
  if (!ex) return Failf("acme: unable to register account: {}", ex.error().What());
  auto obj = ParseObject(ex->body, "account");
  if (!obj) return Failure(obj.error());
  // The account URL comes in the Location header, not in the body. It is stored only after the
  // answer has parsed, so a failed registration leaves the former URL in place.
  Registration reg{ParseAccount(*obj), std::string(ex->header.Get("Location"))};
  if (reg.URI.empty()) return Failf("acme: account registration returned no account URL");
  std::lock_guard lock(impl_->mu);
  impl_->accountURL = reg.URI;
  return reg;
}

// Asks for an existing account only, so a key unknown to the server gives an error instead of a
// new account.
Result<Registration> Client::ResolveAccountByKey() {
  Poster p{*impl_, signer_, directory_};
  auto ex = p.Post(directory_.NewAccount, AccountJSON("", false, true), true);
  if (!ex) return Failf("acme: unable to find the account of the key: {}", ex.error().What());
  auto obj = ParseObject(ex->body, "account");
  if (!obj) return Failure(obj.error());
  Registration reg{ParseAccount(*obj), std::string(ex->header.Get("Location"))};
  std::lock_guard lock(impl_->mu);
  impl_->accountURL = reg.URI;
  return reg;
}

// Takes effect with the next Obtain, as a running one works on copies. A null provider switches
// this challenge type off.
void Client::SetHTTP01Provider(std::shared_ptr<ChallengeProvider> provider) {
  std::lock_guard lock(impl_->mu);
  impl_->http01 = std::move(provider);
}
void Client::SetTLSALPN01Provider(std::shared_ptr<ChallengeProvider> provider) {
  std::lock_guard lock(impl_->mu);
  impl_->tlsalpn01 = std::move(provider);
}
void Client::SetDNS01Provider(std::shared_ptr<ChallengeProvider> provider, DNS01Options options) {
  // Provider and options change under one lock, so Obtain cannot pick up a new provider with the
  // old options.
  std::lock_guard lock(impl_->mu);
  impl_->dns01 = std::move(provider);
  impl_->dnsOptions = std::move(options);
}

namespace {

// Waits until `check` stops saying "not yet", within `timeout`.
template <typename F>
Result<json::object> PollUntil(F&& fetch, std::chrono::nanoseconds timeout, std::string_view what,
                               const std::function<std::optional<Result<json::object>>(const json::object&)>& done) {
  // The first fetch happens without a wait, so a state that is already final returns at once. A
  // failed fetch ends the polling and is not retried.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto wait = std::chrono::milliseconds(100);
  for (;;) {
    http::Header header;
    auto obj = fetch(header);
    if (!obj) return obj;
    // An empty optional means "not yet"; a value, whether object or failure, is final.
    if (auto r = done(*obj)) return std::move(*r);
    if (std::chrono::steady_clock::now() + wait > deadline) return Failf("acme: {} timed out", what);
    std::this_thread::sleep_for(RetryAfter(header, wait));
    // Without a Retry-After header the waits are 100, 200, 400, 800 and 1600 ms, then 2000 ms
    // each. The header replaces a single sleep but does not change this sequence.
    wait = std::min(wait * 2, std::chrono::milliseconds(2000));
  }
}

// The provider sets the time limit and the interval. A precheck given in the options replaces the
// built-in TXT lookup entirely. A check that answers false is repeated, while one that fails ends
// the wait.
Status WaitForDNS(const ChallengeProvider& provider, const DNS01Options& options, const std::string& fqdn,
                  const std::string& value) {
  auto [timeout, interval] = provider.Timeout();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Result<bool> seen = options.precheck ? options.precheck(fqdn, value) : CheckTXT(fqdn, value, options.nameservers);
    if (!seen) return Failure(seen.error());
    if (*seen) return core::Ok();
    // Gives up as soon as the next check would fall past the deadline. With a limit of 10 s and an
    // interval of 4 s, quick checks run at 0, 4 and 8 s, and the wait ends at 8 s.
    if (std::chrono::steady_clock::now() + interval > deadline) {
      return Failf("acme: time limit exceeded: the TXT record {} of {} did not propagate", value, fqdn);
    }
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace

// Works strictly in sequence: create the order, prove each name, wait for the order to be ready,
// finalize, wait for issuance, download. Each step uses URLs from the answers before it, so the
// order cannot change.
Result<CertificateResource> Client::Obtain(const ObtainRequest& request) {
  std::vector<std::string> domains;
  // Removes duplicates but keeps the order, as the first name becomes the Domain of the result: a,
  // b, a gives a, b.
  for (const auto& d : request.domains) {
    if (std::find(domains.begin(), domains.end(), d) == domains.end()) domains.push_back(d);
  }
  if (domains.empty()) return Failf("acme: no domain to obtain a certificate for");
  Poster post{*impl_, signer_, directory_};

  json::array identifiers;
  for (const auto& d : domains) identifiers.push_back(json::object{{"type", "dns"}, {"value", d}});
  http::Header header;
  auto order = post.PostObject(directory_.NewOrder, json::serialize(json::object{{"identifiers", identifiers}}),
                               "order", &header);
  if (!order) return Failf("acme: unable to create an order for {}: {}", fmt::join(domains, ","), order.error().What());
  // The order's own URL is sent only in this header, and both later polls need it.
  const std::string orderURL(header.Get("Location"));
  if (orderURL.empty()) return Failf("acme: the order for {} has no URL", fmt::join(domains, ","));

  std::shared_ptr<ChallengeProvider> http01, tlsalpn01, dns01;
  DNS01Options dnsOptions;
  {
    // The copies keep the providers alive for the whole call. The lock ends with this block,
    // because the requests below lock mu themselves.
    std::lock_guard lock(impl_->mu);
    http01 = impl_->http01;
    tlsalpn01 = impl_->tlsalpn01;
    dns01 = impl_->dns01;
    dnsOptions = impl_->dnsOptions;
  }

  std::vector<std::string> authzURLs;
  if (auto* a = order->if_contains("authorizations"); a && a->is_array()) {
    for (const auto& v : a->as_array()) {
      if (v.is_string()) authzURLs.emplace_back(v.as_string());
    }
  }
  for (const auto& authzURL : authzURLs) {
    auto authz = post.PostObject(authzURL, "", "authorization");
    if (!authz) return Failure(authz.error());
    const std::string status = Text(*authz, "status");
    // The server may still hold an earlier proof for this name; then no challenge has to be
    // answered.
    if (status == "valid") continue;
    std::string domain;
    if (auto* id = authz->if_contains("identifier"); id && id->is_object()) domain = Text(id->as_object(), "value");
    if (status != "pending") return Failf("acme: authorization of {} is {}", domain, status);

    // The first offered challenge that a provider answers, in this order of preference.
    const std::pair<std::string_view, ChallengeProvider*> preference[] = {
        {"http-01", http01.get()}, {"tls-alpn-01", tlsalpn01.get()}, {"dns-01", dns01.get()}};
    // Points into authz, which must stay alive and unchanged until the token and URL have been
    // copied out.
    const json::object* chosen = nullptr;
    ChallengeProvider* provider = nullptr;
    std::string type;
    // The outer loop runs over the preferences, so the order of the server's list has no
    // influence: if it offers dns-01 before http-01 and both have providers, http-01 is chosen.
    for (const auto& [want, prov] : preference) {
      if (!prov) continue;
      if (auto* cs = authz->if_contains("challenges"); cs && cs->is_array()) {
        for (const auto& c : cs->as_array()) {
          if (c.is_object() && Text(c.as_object(), "type") == want) {
            chosen = &c.as_object();
            break;
          }
        }
      }
      if (chosen) {
        provider = prov;
        type = want;
        break;
      }
    }
    if (!chosen) return Failf("acme: no solver for the challenges offered for {}", domain);
    const std::string token = Text(*chosen, "token");
    const std::string challengeURL = Text(*chosen, "url");
    const std::string keyAuth = KeyAuthorization(token, signer_);
    // A failed Present returns before the guard below exists, so CleanUp is not called for it.
    if (auto st = provider->Present(domain, token, keyAuth); !st) {
      return Failf("acme: error presenting token for {} ({}): {}", domain, type, st.error().What());
    }
    // CleanUp runs on every way out once the proof was presented.
    struct CleanUp {
      ChallengeProvider* p;
      // These refer to locals declared before the guard, which are therefore destroyed after it.
      const std::string &d, &t, &k;
      // The result is dropped so that a failed cleanup does not replace the outcome of the
      // validation. It runs at the end of the iteration, which keeps the proof in place during
      // polling.
      ~CleanUp() { (void)p->CleanUp(d, t, k); }
    } cleanup{provider, domain, token, keyAuth};

    // The record has to be visible before the server is told to look, since a lookup that comes
    // too early can fail the authorization for good.
    if (type == "dns-01") {
      auto [fqdn, value] = DNS01Record(domain, keyAuth);
      if (auto st = WaitForDNS(*provider, dnsOptions, fqdn, value); !st) {
        return Failf("acme: propagation check of {} failed: {}", domain, st.error().What());
      }
    }
    // The empty JSON object tells the server to start validating; an empty payload would merely
    // read the challenge.
    if (auto st = post.Post(challengeURL, "{}"); !st) return Failure(st.error());
    auto done = PollUntil(
        [&](http::Header& h) {
          auto ex = post.Post(authzURL, "");
          if (!ex) return Result<json::object>(Failure(ex.error()));
          h = ex->header;
          return ParseObject(ex->body, "authorization");
        },
        kAuthorizationTimeout, "validation of " + domain,
        [&](const json::object& a) -> std::optional<Result<json::object>> {
          const std::string s = Text(a, "status");
          if (s == "valid") return a;
          if (s == "pending" || s == "processing") return std::nullopt;
          std::string why = "no error given";
          // The server puts the reason for a refusal in the challenge, so the entry of the type
          // just tried is looked up for the message.
          if (auto* cs = a.if_contains("challenges"); cs && cs->is_array()) {
            for (const auto& c : cs->as_array()) {
              if (c.is_object() && Text(c.as_object(), "type") == type) why = ChallengeErrorText(c.as_object());
            }
          }
          return Result<json::object>(Failf("acme: authorization of {} by {} is {}: {}", domain, type, s, why));
        });
    if (!done) return Failure(done.error());
  }

  // Used by both order polls below, which differ in the states they accept and in their time
  // limits.
  auto fetchOrder = [&](http::Header& h) {
    auto ex = post.Post(orderURL, "");
    if (!ex) return Result<json::object>(Failure(ex.error()));
    h = ex->header;
    return ParseObject(ex->body, "order");
  };
  auto ready = PollUntil(fetchOrder, kAuthorizationTimeout, "order " + orderURL,
                         [](const json::object& o) -> std::optional<Result<json::object>> {
                           const std::string s = Text(o, "status");
                           if (s == "ready" || s == "valid") return o;
                           // The order may lag behind its last authorization for a moment, so
                           // pending is not an error yet.
                           if (s == "pending") return std::nullopt;
                           return Result<json::object>(Failf("acme: order is {}", s));
                         });
  if (!ready) return Failure(ready.error());

  std::optional<PrivateKey> key = request.private_key;
  // A key from the request is reused, as in a renewal that keeps its key; otherwise a new one of
  // the configured type is generated.
  if (!key) {
    auto generated = PrivateKey::Generate(impl_->options.certificate_key_type);
    if (!generated) return Failure(generated.error());
    key = std::move(*generated);
  }
  // Uses the same deduplicated names as the order, because the server refuses a request whose
  // names differ from it.
  auto csr = MakeCSR(*key, domains, request.must_staple);
  if (!csr) return Failure(csr.error());
  if (Text(*ready, "status") == "ready") {
    auto fin = post.Post(Text(*ready, "finalize"), json::serialize(json::object{{"csr", Base64URL(*csr)}}));
    if (!fin)
      return Failf("acme: unable to finalize the order for {}: {}", fmt::join(domains, ","), fin.error().What());
  }
  auto valid = PollUntil(fetchOrder, impl_->options.certificate_timeout, "issuance for " + domains.front(),
                         [](const json::object& o) -> std::optional<Result<json::object>> {
                           const std::string s = Text(o, "status");
                           if (s == "valid") return o;
                           // Ready still counts as waiting here, since the order may not show the
                           // effect of the finalize request yet.
                           if (s == "processing" || s == "ready") return std::nullopt;
                           return Result<json::object>(Failf("acme: order is {}", s));
                         });
  if (!valid) return Failure(valid.error());
  const std::string certURL = Text(*valid, "certificate");
  auto chain = post.Post(certURL, "");
  if (!chain) return Failf("acme: unable to download the certificate {}: {}", certURL, chain.error().What());
  auto certs = ParsePEMBundle(chain->body);
  if (!certs) return Failf("acme: invalid certificate from {}: {}", certURL, certs.error().What());

  CertificateResource res;
  res.Domain = domains.front();
  res.CertURL = certURL;
  res.PrivateKey = key->PEM();
  res.CSR = std::move(*csr);
  // The first certificate in the chain is the leaf and the rest are issuers. With three
  // certificates, IssuerCertificate gets the last two, and Certificate gets all three if bundle is
  // set or just the first if not.
  for (std::size_t i = 0; i < certs->size(); ++i) {
    std::string pem = CertificatePEM((*certs)[i].der);
    if (i == 0 || request.bundle) res.Certificate += pem;
    if (i > 0) res.IssuerCertificate += pem;
  }
  return res;
}

// Places a new order for the names in the old certificate; how long that one remains valid is not
// considered.
Result<CertificateResource> Client::Renew(const std::string& certificate_pem, const std::string& key_pem,
                                          const std::string& main_domain, bool bundle, bool must_staple) {
  auto certs = ParsePEMBundle(certificate_pem);
  if (!certs) return Failf("acme: unable to parse the certificate to renew: {}", certs.error().What());
  const ParsedCertificate& leaf = certs->front();
  if (leaf.is_ca) return Failf("acme: the certificate to renew for {} is a CA certificate", main_domain);
  ObtainRequest req{.domains = {}, .bundle = bundle, .private_key = std::nullopt, .must_staple = must_staple};
  // The main domain goes first so that it stays the Domain of the result. The same name often
  // returns as common name and DNS name, and Obtain drops the repeats.
  if (!main_domain.empty()) req.domains.push_back(main_domain);
  if (!leaf.common_name.empty()) req.domains.push_back(leaf.common_name);
  for (const auto& n : leaf.dns_names) req.domains.push_back(n);
  // Without a key the request leaves private_key unset, and Obtain generates a new one.
  if (!key_pem.empty()) {
    auto key = PrivateKey::FromPEM(key_pem);
    if (!key) return Failure(key.error());
    req.private_key = std::move(*key);
  }
  return Obtain(req);
}

Status Client::Revoke(const std::string& certificate_pem) {
  auto certs = ParsePEMBundle(certificate_pem);
  if (!certs) return Failf("acme: unable to parse the certificate to revoke: {}", certs.error().What());
  if (certs->front().is_ca) return Failf("trying to revoke a CA certificate");
  if (directory_.RevokeCert.empty()) return Failf("acme: the directory offers no revocation");
  Poster post{*impl_, signer_, directory_};
  // With no account URL there is no kid to send, so the request carries the account's public key
  // instead.
  const bool byKey = AccountURL().empty();
  auto ex = post.Post(directory_.RevokeCert,
                      json::serialize(json::object{{"certificate", Base64URL(certs->front().der)}}), byKey);
  if (!ex) return Failure(ex.error());
  return core::Ok();
}

}  // namespace platform::acmeclient
