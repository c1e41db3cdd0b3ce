/*
 * Turns a service's health check record into probe options and runs the probes on one private loop
 * thread. An entry given to SetBackendsConfiguration becomes an execute task, which runs
 * checkBackend at once and then on each period. checkBackend calls checkHealth per server and
 * moves servers between the balancer and disabledURLs. Two contexts steer a task: the
 * configuration's own ends the wait between rounds, while shutdownCtx bounds the probes
 * themselves. The destructor relies on a strict order: cancel, wait for the tasks, drop the
 * backends, then stop the loop.
 */
#include "engine/pkg/healthcheck/healthcheck.h"

#include <fmt/format.h>

#include <mutex>

#include "engine/pkg/log/log.h"
#include "engine/pkg/safe/spawn.h"
#include "engine/pkg/types/duration.h"
#include "platform/core/context_asio.h"
#include "platform/http/status.h"

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::healthcheck {
namespace http = platform::http;
namespace core = platform::core;
using namespace std::chrono_literals;

namespace {

// These stand in for a duration that is empty, unreadable or not positive.
constexpr auto kDefaultInterval = 30s;
constexpr auto kDefaultTimeout = 5s;
// As many redirects as the usual HTTP clients follow before giving up.
constexpr int kMaxRedirects = 10;

std::string DurationText(std::chrono::nanoseconds d) { return types::Duration(d).String(); }

// Removes "." and ".." segments (RFC 3986, 5.2.4).
std::string RemoveDotSegments(std::string_view path) {
  // Segments are kept on a stack: "/app/../health" pushes "app", pops it at "..", pushes "health"
  // and gives "/health". "/a/b/.." ends on a dot segment and gives "/a/".
  std::vector<std::string_view> out;
  bool absolute = path.starts_with('/');
  bool trailing = false;
  std::size_t pos = absolute ? 1 : 0;
  // The bound includes path.size() so that the empty segment after a final slash is seen: "/app/"
  // yields "app" and "", which join back to "/app/".
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      // A ".." above the root has nothing to pop and is dropped, so "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (trailing && !result.ends_with('/')) result += '/';
  return result;
}

// Resolves the reference `ref` against `base` (RFC 3986, 5.2.2), on escaped paths.
http::URL ResolveReference(const http::URL& base, const http::URL& ref) {
  // Starts from a copy of the reference, so its query and fragment stay unless replaced below; the
  // parts it lacks are then filled in from the base.
  http::URL u = ref;
  if (!ref.scheme.empty()) {
    (void)u.SetEscapedPath(RemoveDotSegments(ref.EscapedPath()));
    return u;
  }
  u.scheme = base.scheme;
  if (!ref.host.empty()) {
    (void)u.SetEscapedPath(RemoveDotSegments(ref.EscapedPath()));
    return u;
  }
  u.host = base.host;
  u.user = base.user;
  std::string refPath = ref.EscapedPath();
  // A reference without a path points at the base's own path. Both stored forms are copied so that
  // the escaping is kept, and the base's query is inherited only when the reference brings none.
  if (refPath.empty()) {
    u.path = base.path;
    u.raw_path = base.raw_path;
    if (ref.raw_query.empty() && !ref.force_query) {
      u.raw_query = base.raw_query;
      u.force_query = base.force_query;
    }
    return u;
  }
  std::string merged;
  if (refPath.starts_with('/')) {
    merged = refPath;
  } else {
    std::string basePath = base.EscapedPath();
    if (basePath.empty() && !base.host.empty()) basePath = "/";
    auto slash = basePath.rfind('/');
    // Keeps the base up to and including its last slash: "/app/x" with "../health" merges to
    // "/app/../health", which is then reduced to "/health".
    merged = (slash == std::string::npos ? std::string() : basePath.substr(0, slash + 1)) + refPath;
  }
  (void)u.SetEscapedPath(RemoveDotSegments(merged));
  return u;
}

// Other 3xx codes, such as 304, are not followed; checkHealth judges them as final answers.
bool IsRedirect(int code) {
  return code == http::kStatusMovedPermanently || code == http::kStatusFound || code == 303 ||
         code == http::kStatusTemporaryRedirect || code == http::kStatusPermanentRedirect;
}

// Empty text means the setting was left out and takes the fallback silently. Text that does not
// parse, such as "10" without a unit, and values of zero or less are logged and take it too, so
// the result is positive as long as the fallback is.
std::chrono::nanoseconds ParsePositive(const core::Context& ctx, const std::string& text,
                                       std::chrono::nanoseconds fallback, const std::string& illegal,
                                       const std::string& notPositive) {
  if (text.empty()) return fallback;
  auto d = types::ParseDuration(text);
  if (!d) {
    log::FromContext(ctx).Errorf("{}: {}", illegal, d.error().What());
    return fallback;
  }
  if (d->Nanoseconds() <= 0) {
    log::FromContext(ctx).Error(notPositive);
    return fallback;
  }
  return d->Std();
}

}  // namespace

// Headers come out sorted by name because the map is ordered, for example "map[A:1 B:2]". Scheme,
// Transport and LB are not part of the text.
std::string Options::String() const {
  std::string headers = "map[";
  bool first = true;
  for (const auto& [k, v] : Headers) {
    if (!first) headers += ' ';
    first = false;
    headers += k + ":" + v;
  }
  headers += "]";
  return fmt::format("[Hostname: {} Headers: {} Path: {} Port: {} Interval: {} Timeout: {} FollowRedirects: {}]",
                     Hostname, headers, Path, Port, DurationText(Interval), DurationText(Timeout), FollowRedirects);
}

std::optional<Options> buildHealthCheckOptions(const core::Context& ctx, std::shared_ptr<Balancer> lb,
                                               const std::string& backend,
                                               const std::optional<config::dynamic::HealthCheck>& hc) {
  if (!hc || hc->Path.empty()) return std::nullopt;
  auto interval =
      ParsePositive(ctx, hc->Interval, kDefaultInterval, fmt::format("Illegal health check interval for '{}'", backend),
                    fmt::format("Health check interval smaller than zero for service '{}'", backend));
  auto timeout = ParsePositive(
      ctx, hc->Timeout, kDefaultTimeout, fmt::format("Illegal health check timeout for backend '{}'", backend),
      fmt::format("Health check timeout smaller than zero for backend '{}', backend", backend));
  // Applies to defaults as well: a timeout of "40s" with no interval starts as 40s against 30s,
  // and the interval becomes 41s. Equal values also count as too close, so "5s" and "5s" give an
  // interval of 6s.
  if (timeout >= interval) {
    interval = timeout + 1s;
    log::FromContext(ctx).Warnf(
        "Health check timeout for backend '{}' should be lower than the health check interval. "
        "Interval set to "
        "timeout + 1 second ({}).",
        backend, DurationText(interval));
  }
  // Transport stays null here. The caller has to set it before the checks start, since checkHealth
  // fails every probe without one.
  Options o;
  for (const auto& [k, v] : hc->Headers) o.Headers[k] = v;
  o.Hostname = hc->Hostname;
  o.Scheme = hc->Scheme;
  o.Path = hc->Path;
  o.Port = int(hc->Port);
  o.FollowRedirects = hc->FollowRedirects.value_or(true);
  o.Interval = interval;
  o.Timeout = timeout;
  o.LB = std::move(lb);
  return o;
}

core::Result<http::Request> BackendConfig::newRequest(const http::URL& server, const core::Context& ctx) const {
  auto ref = http::ParseURL(Path);
  if (!ref) return core::Failure(core::Error::Wrap("failed to create HTTP request", ref.error()));
  // The path follows the rules for links: "/health" replaces the server's path, while "health" on
  // a server at "/app/" gives "/app/health".
  http::URL u = ResolveReference(server, *ref);
  u.fragment.clear();
  if (!Scheme.empty()) u.scheme = Scheme;
  if (Port != 0) {
    std::string host(u.Hostname());
    // Hostname() leaves out the brackets of an IPv6 address, and they must return before a port is
    // appended: "[::1]:80" with Port 8080 goes through "::1" to "[::1]:8080".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    u.host = host + ":" + std::to_string(Port);
  }
  auto req = http::NewRequest(ctx, http::kMethodGet, u.String());
  if (!req) return core::Failure(core::Error::Wrap("failed to create HTTP request", req.error()));
  // Changes only the Host that is sent; the URL still names the server being probed.
  if (!Hostname.empty()) req->host = Hostname;
  for (const auto& [k, v] : Headers) req->header.Set(k, v);
  return req;
}

// The coroutine keeps a reference to the server, so the caller must hold it until the probe ends;
// checkBackend does so in its local lists. One context covers the request and its redirects, and
// each return below cancels it first.
asio::awaitable<core::Status> BackendConfig::checkHealth(const http::URL& server, core::Context probeParent) const {
  // A zero timeout, as in options made by hand, sets no limit.
  auto [ctx, cancel] = Timeout.count() > 0 ? core::WithTimeout(probeParent, Timeout) : core::WithCancel(probeParent);
  auto req = newRequest(server, ctx);
  if (!req) {
    cancel();
    co_return core::Failure(req.error());
  }
  if (!Transport) {
    cancel();
    co_return core::Failf("HTTP request failed: no transport");
  }
  for (int redirects = 0;; ++redirects) {
    auto res = co_await Transport->RoundTrip(*req);
    if (!res) {
      cancel();
      co_return core::Failure(core::Error::Wrap("HTTP request failed", res.error()));
    }
    // Only the status code and the Location header matter, so the body is closed unread.
    res->body->Close();
    int code = res->status_code;
    std::string location(res->header.Get("Location"));
    // A redirect without a Location, or with following turned off, falls through to the status
    // test below, where a 302 counts as healthy.
    if (FollowRedirects && IsRedirect(code) && !location.empty()) {
      // The count starts at 0, so the tenth redirect answer in a row ends the probe and at most
      // ten requests are sent.
      if (redirects + 1 >= kMaxRedirects) {
        cancel();
        co_return core::Failf("HTTP request failed: stopped after {} redirects", kMaxRedirects);
      }
      auto ref = http::ParseURL(location);
      if (!ref) {
        cancel();
        co_return core::Failure(core::Error::Wrap(
            "HTTP request failed",
            core::Error::Wrap(fmt::format("failed to parse Location header {:?}", location), ref.error())));
      }
      // Location may be relative, and is resolved against the URL just requested, which after a
      // first hop is no longer the server's.
      http::URL next = ResolveReference(req->url, *ref);
      next.fragment.clear();
      // A configured Host is carried along only while the redirect stays on the same host and
      // port. The comparison needs the old request, which is overwritten below.
      bool sameHost = next.host == req->url.host;
      auto follow = http::NewRequest(ctx, http::kMethodGet, next.String());
      if (!follow) {
        cancel();
        co_return core::Failure(core::Error::Wrap("HTTP request failed", follow.error()));
      }
      follow->header = req->header;
      if (sameHost) follow->host = req->host;
      *req = std::move(*follow);
      continue;
    }
    cancel();
    // 200 to 399 is healthy: 399 passes, 400 fails, and so does anything below 200.
    if (code >= 200 && code < 400) co_return core::Status{};
    co_return core::Failf("received error status code: {}", code);
  }
}

asio::awaitable<void> BackendConfig::checkBackend(core::Context probeParent) {
  auto logger = log::WithoutContext();
  // The snapshot is taken before the disabled servers are probed again, so one that is put back in
  // this round is not probed a second time. With no LB it is empty, and since disabledURLs is
  // filled only from such snapshots, the LB calls below are not reached.
  std::vector<http::URL> enabled = LB ? LB->Servers() : std::vector<http::URL>{};
  // Taken out of the member first: nothing else touches the list while probes are awaited.
  std::vector<backendURL> disabled = std::move(disabledURLs);
  disabledURLs.clear();
  std::vector<backendURL> stillDisabled;
  for (auto& d : disabled) {
    auto st = co_await checkHealth(d.url, probeParent);
    if (!st) {
      logger.Warnf("Health check still failing. Backend: {:?} URL: {:?} Reason: {}", name, d.url.String(),
                   st.error().What());
      stillDisabled.push_back(std::move(d));
      continue;
    }
    logger.Warnf("Health check up: Returning to server list. Backend: {:?} URL: {:?} Weight: {}", name, d.url.String(),
                 d.weight);
    if (auto up = LB->UpsertServer(d.url, ServerOptions{.Weight = d.weight}); !up) logger.Error(up.error().What());
  }
  for (const auto& server : enabled) {
    auto st = co_await checkHealth(server, probeParent);
    if (st) continue;
    constexpr int weight = 1;
    logger.Warnf(
        "Health check failed, removing from server list. Backend: {:?} URL: {:?} Weight: {} "
        "Reason: {}",
        name, server.String(), weight, st.error().What());
    if (auto down = LB->RemoveServer(server); !down) logger.Error(down.error().What());
    // Recorded even if the removal failed. A server listed by two members of a Balancers is probed
    // twice: the first failure removes it from both, the second finds it gone. Both entries are
    // probed again next round, and the second upsert is then a mere update.
    stillDisabled.push_back(backendURL{server, weight});
  }
  disabledURLs = std::move(stillDisabled);
}

std::shared_ptr<BackendConfig> NewBackendConfig(Options options, std::string name) {
  return std::make_shared<BackendConfig>(std::move(options), std::move(name));
}

// Shared between the callers and the loop thread. The thread holds only a plain pointer to it,
// which stays valid because the destructor joins the thread before the state is released.
struct HealthCheck::State {
  // A single thread runs this loop, so check tasks interleave at their awaits but do not run in
  // parallel; a BackendConfig therefore has no lock.
  asio::io_context io{1};
  // Keeps run() from returning while no check is configured.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  // Cancelled only when the checker goes away: it cuts probes short then.
  core::Context shutdownCtx;
  core::CancelFunc shutdown;

  std::mutex mu;  // Backends and the stop function; taken when configurations change
  BackendConfigs backends;
  core::CancelFunc stopChecks;
  // Held by every check task; expired once all of them have ended.
  std::shared_ptr<int> tasks = std::make_shared<int>(0);
};

namespace {

// Arguments are taken by value so that they live in the coroutine frame. The token is released
// with that frame, which is how the destructor learns that the task has ended.
asio::awaitable<void> execute(core::Context ctx, core::Context probeParent, std::shared_ptr<BackendConfig> backend,
                              std::shared_ptr<int> token) {
  (void)token;
  log::Debugf("Initial health check for backend: {:?}", backend->Name());
  // Rounds get probeParent, not ctx: a new configuration lets a running round finish, and the task
  // stops at its next sleep.
  co_await backend->checkBackend(probeParent);
  // Interval must be positive, as buildHealthCheckOptions ensures; with zero the catch-up loop
  // below would not end. With 2s, a tick at 10s and a round ending at 13.5s, next moves through
  // 12s to 14s and the task sleeps 0.5s.
  auto next = std::chrono::steady_clock::now() + backend->Interval;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Like a ticker: rounds start on the period; ticks missed during a long round are dropped.
    while (next <= now) next += backend->Interval;
    if (!co_await core::AsyncSleep(ctx, next - now)) {
      log::Debugf("Stopping current health check goroutines of backend: {}", backend->Name());
      co_return;
    }
    log::Debugf("Refreshing health check for backend: {}", backend->Name());
    co_await backend->checkBackend(probeParent);
  }
}

}  // namespace

HealthCheck::HealthCheck() : state_(std::make_shared<State>()) {
  std::tie(state_->shutdownCtx, state_->shutdown) = core::WithCancel(core::Context());
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

HealthCheck::~HealthCheck() {
  {
    // The lock is released before the wait below; cancelling here ends tasks that sleep between
    // rounds.
    std::lock_guard lock(state_->mu);
    if (state_->stopChecks) state_->stopChecks();
  }
  state_->shutdown();
  // Tasks end at their next step now; wait for them so that their round trippers are not
  // dropped after the loop they pooled connections on.
  std::weak_ptr<int> tasks = state_->tasks;
  state_->tasks.reset();
  // The state's own token is gone, so the weak pointer expires with the last task. The wait is
  // capped at 3000 steps of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && !tasks.expired(); ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lock(state_->mu);
    state_->backends.clear();
  }
  // After the pools' shutdown posted by dropped clients.
  asio::post(state_->io, [s = state_.get()] { s->io.stop(); });
  state_->guard.reset();
  state_->thread.join();
}

// The previous tasks are cancelled but not waited for, so one may still be finishing a round when
// the new ones start. Pass new BackendConfig objects for that reason; they begin with an empty
// list of servers taken out.
void HealthCheck::SetBackendsConfiguration(const core::Context& parent, BackendConfigs backends) {
  std::lock_guard lock(state_->mu);
  state_->backends = backends;
  if (state_->stopChecks) {
    state_->stopChecks();
    state_->stopChecks = nullptr;
  }
  auto [ctx, cancel] = core::WithCancel(parent);
  state_->stopChecks = cancel;
  for (const auto& [name, backend] : backends) {
    // The lambda owns copies of all it needs, since the task starts on the checker's thread and
    // outlasts this call.
    safe::SpawnWithRecover(state_->io.get_executor(),
                           [ctx = ctx, probeParent = state_->shutdownCtx, backend = backend, token = state_->tasks] {
                             return execute(ctx, probeParent, backend, token);
                           });
  }
}

// The map is a copy, but its pointers are the same objects the running tasks work on.
BackendConfigs HealthCheck::Backends() const {
  std::lock_guard lock(state_->mu);
  return state_->backends;
}

HealthCheck& GetHealthCheck() {
  static HealthCheck checker;
  return checker;
}

}  // namespace engine::healthcheck
