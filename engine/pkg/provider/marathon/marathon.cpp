/*
 * Connects to Marathon and turns each successful fetch into a message for the aggregator. Provide
 * retries connectOnce, which creates a client, stores it and the readiness checker under mu_,
 * starts the event loop when watching, and then sends a first configuration. The loop and that
 * first fetch both go through getConfigurations, which reads the stored client and passes the
 * applications to buildConfiguration. Init has to succeed before Provide, since the conversion
 * uses the template it parses. The readiness checker holds only constants, so both paths can use
 * it at the same time.
 */
#include "engine/pkg/provider/marathon/marathon.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "engine/pkg/config/dynamic/secrets.h"
#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/retry.h"
#include "engine/pkg/provider/router.h"
#include "engine/pkg/types/client_tls.h"
#include "engine/pkg/types/duration.h"

namespace engine::provider::marathon {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;
namespace dynamic = config::dynamic;

namespace {

// The event types whose events can change what the provider builds.
const std::set<std::string>& subscribedEvents() {
  // Built once on the first call; the returned reference stays valid for the rest of the program.
  static const std::set<std::string> events = {
      "status_update_event",     "add_health_check_event", "failed_health_check_event", "health_status_changed_event",
      "deployment_success",      "deployment_failed",      "deployment_info",           "deployment_step_success",
      "deployment_step_failure", "app_terminated_event"};
  return events;
}

// A line the client logs becomes one debug line, cut at 1 MiB.
constexpr size_t kClientLogLineLimit = 1 << 20;

// An RFC 3339 date-time ("2024-05-01T10:00:00.123Z", "2024-05-01T12:00:00+02:00").
std::optional<std::chrono::system_clock::time_point> parseRFC3339(const std::string& text) {
  int y, mo, d, h, mi;
  double s;
  char sep;
  int consumed = 0;
  // The %n is not counted among the seven fields. The %lf takes the fraction too, so for
  // "2024-05-01T10:00:00.123Z" consumed is 23 and the zone is "Z".
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%lf%n", &y, &mo, &d, &sep, &h, &mi, &s, &consumed) != 7) {
    return std::nullopt;
  }
  if (sep != 'T' && sep != 't') return std::nullopt;
  std::string zone = text.substr(consumed);
  int offset_minutes = 0;
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int zh = std::stoi(zone.substr(1, 2)), zm = std::stoi(zone.substr(4, 2));
    // The sign applies to hours and minutes together: "-05:30" is -330 minutes.
    offset_minutes = (zh * 60 + zm) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  using namespace std::chrono;
  auto ymd = year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
  // ok() rejects dates such as 30 February. A second of 60 passes, as a leap second, and runs over
  // into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s < 0 || s >= 61) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00 at "+02:00" has an offset of 120 and becomes
  // 10:00.
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + duration_cast<system_clock::duration>(duration<double>(s)) -
            minutes(offset_minutes);
  return time_point_cast<system_clock::duration>(tp);
}

std::string durationText(std::chrono::nanoseconds d) { return types::Duration(d).String(); }

}  // namespace

void readinessChecker::trace(const std::string& message) const {
  if (traceLogging_) log::Debugf("Marathon readiness check: {}", message);
}

bool readinessChecker::Do(const mt::Task& task, const mt::Application& app,
                          std::chrono::system_clock::time_point now) const {
  // The tests go from certain to assumed: no deployment or no checks means ready, then a reported
  // result decides, and only without one is the task's age used.
  if (app.Deployments.empty()) {
    trace(fmt::format("task {} app {}: ready = true [no deployment ongoing]", task.ID, app.ID));
    return true;
  }
  if (!app.ReadinessChecks || app.ReadinessChecks->empty()) {
    trace(fmt::format("task {} app {}: ready = true [no readiness checks on app]", task.ID, app.ID));
    return true;
  }
  for (const auto& result : app.ReadinessCheckResults) {
    if (result.TaskID != task.ID) continue;
    trace(fmt::format("task {} app {}: ready = {} [evaluating readiness check ready state]", task.ID, app.ID,
                      result.Ready));
    // The first result for this task is final in both directions, so a reported "not ready" is not
    // overruled by age.
    return result.Ready;
  }
  std::chrono::nanoseconds window;
  // No result yet means either a new task whose check is still pending or an old one outside the
  // deployment, and the window tells them apart. Only the first check's timeout is used. The
  // margin is added to a set timeout but not to the default: with a margin of 5 s, a timeout of 30
  // gives 35 s, while 0 gives the plain default.
  if (const auto timeout = app.ReadinessChecks->front().TimeoutSeconds; timeout == 0) {
    window = checkDefaultTimeout_;
    trace(fmt::format("task {} app {}: readiness check timeout not set, using default value {}", task.ID, app.ID,
                      durationText(window)));
  } else {
    window = std::chrono::seconds(timeout) + checkSafetyMargin_;
  }
  auto started = parseRFC3339(task.StartedAt);
  // An empty start time fails to parse as well, so such a task gets no traffic.
  if (!started) {
    log::Warnf("Failed to parse start-time {} of task {} from application {}: {} (assuming unready)", task.StartedAt,
               task.ID, app.ID, fmt::format("parsing time {:?} as RFC 3339 failed", task.StartedAt));
    return false;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *started);
  // With a window of 35 s a task is unready at 34 s and ready at exactly 35 s. A start time ahead
  // of the local clock gives a negative age, which also counts as unready.
  if (elapsed < window) {
    trace(fmt::format(
        "task {} app {}: ready = false [task with start-time {} not within assumed check timeout window of {} "
        "(elapsed time since task start: {})]",
        task.ID, app.ID, task.StartedAt, durationText(window), durationText(elapsed)));
    return false;
  }
  trace(fmt::format(
      "task {} app {}: ready = true [task with start-time {} not involved in deployment (elapsed time since task "
      "start: {})]",
      task.ID, app.ID, task.StartedAt, durationText(elapsed)));
  return true;
}

Status Provider::Init() {
  platform::tmpl::FuncMap extra;
  // A list of texts as a list of generic values: template values are generic already.
  extra["strsToItfs"] = [](std::span<const platform::tmpl::Value> args) -> Result<platform::tmpl::Value> {
    if (args.size() != 1) return Failf("strsToItfs: wrong number of args: want 1 got {}", args.size());
    return args[0];
  };
  return ParseDefaultRule(defaultRuleTpl_, settings_.DefaultRule, std::move(extra));
}

Result<std::string> Provider::SettingsJSON() const {
  // The masks go into a copy, because connectOnce still needs the real values.
  auto copy = settings_;
  const std::string mask(config::dynamic::kMaskedSecret);
  // Empty secrets stay empty, so the output shows whether one is set.
  if (!copy.DCOSToken.empty()) copy.DCOSToken = mask;
  if (copy.Basic && !copy.Basic->HTTPBasicPassword.empty()) copy.Basic->HTTPBasicPassword = mask;
  // The key may be a file path or the PEM text itself; only the text has this marker, and a path
  // is shown as it is.
  if (copy.TLS && copy.TLS->Key.find("-----BEGIN") != std::string::npos) copy.TLS->Key = mask;
  return config::parser::MarshalJSON(copy);
}

Status Provider::Provide(MessageChan& out, safe::Pool& pool) {
  // Bound to the pool, so that stopping the pool ends the attempts too.
  const Context ctx = log::With(pool.Ctx(), log::Str("providerName", std::string(kProviderName)));
  if (auto st = RetryConnection(ctx, ctx, [&] { return connectOnce(ctx, out, pool); }); !st) {
    // The failure ends in the log: the caller gets Ok even if no attempt ever succeeded.
    log::FromContext(ctx).Errorf("Cannot connect to Provider server: {}", st.error().What());
  }
  return Ok();
}

Status Provider::connectOnce(const Context& ctx, MessageChan& out, safe::Pool& pool) {
  auto logger = log::FromContext(ctx);
  mt::Config config;
  config.URL = settings_.Endpoint;
  config.EventsTransport = mt::EventsTransport::kSSE;
  if (settings_.Trace) {
    config.LogOutput = [](std::string_view line) { log::Debug(std::string(line.substr(0, kClientLogLineLimit))); };
  }
  if (settings_.Basic) {
    config.HTTPBasicAuthUser = settings_.Basic->HTTPBasicAuthUser;
    config.HTTPBasicPassword = settings_.Basic->HTTPBasicPassword;
  }
  std::shared_ptr<const readinessChecker> checker;
  if (settings_.RespectReadinessChecks) {
    logger.Debug("Enabling Marathon readiness checker");
    // The default window is 10 s, and 5 s are added to a timeout that the application sets.
    checker = std::make_shared<readinessChecker>(std::chrono::seconds(10), std::chrono::seconds(5), settings_.Trace);
  }
  {
    std::lock_guard l(mu_);
    // Stored even when null, and before the first fetch, because taskFilter reads it during the
    // conversion.
    readiness_ = checker;
  }
  config.DCOSToken = settings_.DCOSToken;
  auto tls = types::CreateTLSConfig(ctx, settings_.TLS ? &*settings_.TLS : nullptr);
  if (!tls) return Failure(tls.error());
  config.HTTPClient.dial_timeout = settings_.DialerTimeout.Std();
  config.HTTPClient.keep_alive_period = settings_.KeepAlive.Std();
  config.HTTPClient.response_header_timeout = settings_.ResponseHeaderTimeout.Std();
  config.HTTPClient.tls_handshake_timeout = settings_.TLSHandshakeTimeout.Std();
  config.HTTPClient.enable_http2 = false;
  // A missing TLS section passes null above and is no error; the client's own TLS settings are
  // changed only if a configuration came back.
  if (*tls) config.HTTPClient.tls = **tls;
  auto client = mt::Client::New(std::move(config));
  if (!client) {
    logger.Errorf("Failed to create a client for marathon, error: {}", client.error().What());
    return Failure(client.error());
  }
  {
    std::lock_guard l(mu_);
    // Has to be stored before the event loop starts and before the first fetch, since
    // getApplications takes the client from here.
    client_ = *client;
  }
  if (settings_.Watch) {
    // Listening starts before the first fetch, so a change that happens between the two still
    // arrives as an event.
    auto sub = (*client)->AddEventsListener(subscribedEvents());
    if (!sub) {
      logger.Errorf("Failed to register for events, {}", sub.error().What());
      return Failure(sub.error());
    }
    // Members end in reverse order: the subscription before the client it reads from.
    struct Listening {
      std::shared_ptr<mt::Client> client;
      std::unique_ptr<mt::EventSubscription> events;
    };
    // Shared ownership keeps the lambda copyable, which a captured unique_ptr would not, and keeps
    // the client alive for the loop even if client_ is replaced.
    auto listening = std::make_shared<Listening>(Listening{*client, std::move(*sub)});
    // The task holds this and out without owning them, so both must outlive the pool's tasks.
    pool.GoCtx([this, listening, &out](const Context& pool_ctx) {
      const Context loop_ctx = log::With(pool_ctx, log::Str("providerName", std::string(kProviderName)));
      while (auto event = listening->events->Next(pool_ctx)) {
        log::FromContext(loop_ctx).Debugf("Received provider event {}", event->String());
        // A failed fetch is already logged and sends nothing; the loop just waits for the next
        // event.
        if (auto conf = getConfigurations(loop_ctx)) {
          out.Send(dynamic::Message{.ProviderName = std::string(kProviderName), .Configuration = std::move(*conf)},
                   pool_ctx);
        }
      }
    });
  }
  auto conf = getConfigurations(ctx);
  if (!conf) {
    // Without events nothing would ever fetch again: the attempt is retried instead.
    if (!settings_.Watch) return Failf("unable to fetch the Marathon applications");
    // The event loop is already running, so the next event fetches again. An error here would
    // cause a retry and start a second loop beside it.
    return Ok();
  }
  out.Send(dynamic::Message{.ProviderName = std::string(kProviderName), .Configuration = std::move(*conf)}, ctx);
  return Ok();
}

std::optional<dynamic::Configuration> Provider::getConfigurations(const Context& ctx) const {
  auto apps = getApplications(ctx);
  if (!apps) {
    log::FromContext(ctx).Errorf("Failed to retrieve Marathon applications: {}", apps.error().What());
    // No value means that the fetch failed, which is different from the configuration built from
    // an empty application list: that one is sent.
    return std::nullopt;
  }
  return buildConfiguration(ctx, *apps);
}

Result<std::vector<mt::Application>> Provider::getApplications(const Context& ctx) const {
  std::shared_ptr<mt::Client> client;
  {
    // The copied pointer lets the request run without the lock and keeps the client alive until it
    // returns.
    std::lock_guard l(mu_);
    client = client_;
  }
  if (!client) return Failf("no Marathon client");
  // Asks for tasks, deployments and readiness results along with the applications. The conversion
  // builds servers from the tasks, and the readiness checker reads the other two.
  return client->Applications(ctx,
                              {{"embed", "apps.tasks"}, {"embed", "apps.deployments"}, {"embed", "apps.readiness"}});
}

// The keys nest under the decoder's root, so the index is read from
// "drovane.marathon.ipAddressIdx".
OMBRIX_DESCRIBE(specificConfiguration, "marathon.specificConfiguration",
                .Field<&specificConfiguration::IPAddressIdx>("IPAddressIdx", {.key = "ipAddressIdx"}))
OMBRIX_DESCRIBE(configuration, "marathon.configuration",
                .Field<&configuration::Enable>("Enable", {.key = "enable"})
                    .Field<&configuration::Marathon>("Marathon", {.key = "marathon"}))

}  // namespace engine::provider::marathon
