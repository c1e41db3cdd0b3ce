/*
 * Answers the support requests of a cluster manager. Dump first gathers nodes, tasks, services,
 * platform facts and certificates, noting failures in a list as it goes, then writes the entries
 * in a fixed order through tarWriter and compresses the finished tar. The error list is handed
 * over last, because closing the tar writer is what turns it into the final entry. The listings
 * (configs, services, tasks) work the other way round: they return the first failure instead of a
 * partial answer. Small helpers turn enums, timestamps and names into the text and the entry paths
 * that the dump uses.
 */
#include "pkg/support/support.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>

#include "pkg/archive/archive.h"
#include "pkg/cluster/control.h"
#include "pkg/cluster/rpc.h"
#include "pkg/omctl/mask.h"
#include "platform/core/rfc3339.h"
#include "platform/gzip/gzip.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace ombrix::support {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Wrapf;

namespace {

// Repeats the cause's text after the context, so the message reads whole on its own. Returning a
// Failure lets functions that give a Status and functions that give a Result both return it
// directly.
Failure Wrap(const Error& cause, std::string_view context) {
  return Failure(Wrapf(cause, "{}: {}", context, cause.What()));
}

// JSON (an object or a list) or gzip-compressed bytes: what configurations travel as.
bool MayCarryConfiguration(std::string_view payload) {
  // The two bytes that open a gzip stream.
  if (payload.starts_with("\x1f\x8b")) return true;
  // These four characters are the whitespace JSON allows before a value. An empty or blank payload
  // finds no first character and counts as carrying nothing.
  const auto first = payload.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (payload[first] == '{' || payload[first] == '[');
}

// Protobuf's generated name functions return an empty string for a number the enum does not
// define; the number itself is then shown, so a value of 99 without a name reads "99".
template <typename Enum>
std::string EnumName(const std::string& name, Enum value) {
  return name.empty() ? std::to_string(static_cast<int>(value)) : name;
}

// Gives the bare words, and the number for a value outside the three, so that a node with an
// unknown reachability still gets a readable record.
std::string ReachabilityName(api::RaftMemberStatus r) {
  switch (r) {
    case api::REACHABILITY_UNKNOWN:
      return "UNKNOWN";
    case api::UNREACHABLE:
      return "UNREACHABLE";
    case api::REACHABLE:
      return "REACHABLE";
    default:
      return std::to_string(static_cast<int>(r));
  }
}

std::string TaskStateName(api::TaskState s) { return EnumName(api::TaskState_Name(s), s); }

// RFC 3339 in UTC with the fraction's trailing zeros dropped.
std::string TimeText(const api::Meta& meta, bool has_meta) {
  // Protobuf accessors return a default message when a field is unset, so absence has to be passed
  // in and tested separately. The problem becomes the text of the field, which keeps the node or
  // task in the dump.
  if (!has_meta || !meta.has_created_at()) return "(timestamp: nil Timestamp)";
  const auto& ts = meta.created_at();
  // A protobuf timestamp's nanos count forward within one second, so a value outside 0 to
  // 999999999 would move the result into another second.
  if (ts.nanos() < 0 || ts.nanos() > 999999999) {
    return fmt::format("(timestamp: {} nanos out of range)", ts.nanos());
  }
  return platform::core::FormatRFC3339(std::chrono::sys_seconds(std::chrono::seconds(ts.seconds())) +
                                       std::chrono::nanoseconds(ts.nanos()));
}

// `t` is an instant in UTC; adding the offset before formatting yields the local clock reading.
// With an offset of -330 minutes, m is 330 and the zone "-0530", which is printed twice because no
// zone name is known. A zero offset ends in "+0000 UTC".
std::string ExpiryText(std::chrono::sys_seconds t, std::chrono::minutes offset) {
  auto m = offset.count() < 0 ? -offset.count() : offset.count();
  std::string zone = fmt::format("{}{:02}{:02}", offset.count() < 0 ? '-' : '+', m / 60, m % 60);
  return fmt::format("{:%Y-%m-%d %H:%M:%S} {} {}", t + offset, zone, offset.count() == 0 ? "UTC" : zone);
}

// Holds text ready for YAML: the enum and the timestamp are converted when the record is built, so
// writing it cannot fail on them.
struct TaskInfo {
  std::string ServiceID, ServiceName, CreatedAt, Status;
};

struct NodeInfo {
  std::string ID, Name, Hostname, Address, Status;
  std::string Role, Membership, Availability, CreatedAt, RaftReachability;
  // Written to the node's tasks.yaml by TasksYAML; NodeInfoYAML leaves it out.
  std::vector<TaskInfo> Tasks;
};

// A block mapping whose empty values are left out.
class YAMLMap {
 public:
  // The mapping opens here and closes in the destructor, so the object must go out of scope before
  // the emitter's text is read. Callers use an inner block or a loop body for that.
  explicit YAMLMap(YAML::Emitter& out) : out_(out) { out_ << YAML::BeginMap; }
  ~YAMLMap() { out_ << YAML::EndMap; }
  YAMLMap& Text(std::string_view key, const std::string& value) {
    if (!value.empty()) out_ << YAML::Key << std::string(key) << YAML::Value << value;
    return *this;
  }
  // Zero counts as empty: one controller and no proxy give just "controllers: 1".
  YAMLMap& Number(std::string_view key, long long value) {
    if (value != 0) out_ << YAML::Key << std::string(key) << YAML::Value << value;
    return *this;
  }
  YAMLMap& List(std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) return *this;
    out_ << YAML::Key << std::string(key) << YAML::Value << YAML::BeginSeq;
    for (const auto& v : values) out_ << v;
    out_ << YAML::EndSeq;
    return *this;
  }

 private:
  // Held by reference, so the emitter has to outlive the map, whose destructor still writes to it.
  YAML::Emitter& out_;
};

// yaml-cpp does not end its text with a newline, so one is added. Open maps and lists must be
// closed before this call.
std::string Document(YAML::Emitter& out) { return std::string(out.c_str()) + "\n"; }

std::string TextListYAML(const std::vector<std::string>& values) {
  YAML::Emitter out;
  out << YAML::BeginSeq;
  for (const auto& v : values) out << v;
  out << YAML::EndSeq;
  return Document(out);
}

// The tar stream of the dump and the errors met while writing it.
class tarWriter {
 public:
  // A factory rather than a constructor, since opening the archive can fail. The archive is
  // written into `sink`, which must therefore outlive the writer.
  static Result<std::unique_ptr<tarWriter>> newTarWriter(std::string& sink) {
    auto w = std::make_unique<tarWriter>();
    auto tw = archive::NewWriter(sink, "tar");
    if (!tw) return Failure(tw.error());
    w->tw_ = std::move(*tw);
    return w;
  }

  // A failure is recorded and not returned, so the entries that follow are still attempted. The
  // quoted form of the name keeps odd characters visible in the message.
  void AddRawFile(std::string_view name, std::string_view content) {
    if (auto st = tw_->AddFile(name, content); !st) {
      errs_.push_back(Error(fmt::format("unable to add file {:?} to archive: {}", name, st.error().What())));
    }
  }
  void AddErrors(const std::vector<Error>& errors) { errs_.insert(errs_.end(), errors.begin(), errors.end()); }

  // "errors.yaml" is written here, after the other entries, so that it can report their failures
  // too. Its own failure is dropped, as no later entry could hold it. To be called once, after the
  // last AddRawFile and AddErrors.
  Status Close() {
    std::vector<std::string> texts;
    for (const auto& e : errs_) texts.push_back(e.What());
    (void)tw_->AddFile("errors.yaml", TextListYAML(texts));
    return tw_->Close();
  }

 private:
  std::unique_ptr<archive::Writer> tw_;
  std::vector<Error> errs_;
};

// Directory levels joined by "/" with every level sanitised.
std::string EntryPath(std::string_view dir, std::string_view file) {
  // Only `dir` is sanitised here; `file` is joined as it stands, so a caller whose file name comes
  // from cluster data sanitises it first, as Dump does for configurations. An empty directory adds
  // no slash, which would make the path absolute.
  std::string d = SanitizeEntryName(dir);
  return d.empty() ? std::string(file) : d + "/" + std::string(file);
}

std::string NodeInfoYAML(const NodeInfo& n) {
  YAML::Emitter out;
  {
    // The inner block ends the map before Document reads the emitter.
    YAMLMap m(out);
    m.Text("id", n.ID).Text("name", n.Name).Text("hostname", n.Hostname).Text("address", n.Address);
    m.Text("status", n.Status).Text("role", n.Role).Text("membership", n.Membership);
    m.Text("availability", n.Availability).Text("createdat", n.CreatedAt);
    m.Text("raftreachability", n.RaftReachability);
  }
  return Document(out);
}

std::string TasksYAML(const std::vector<TaskInfo>& tasks) {
  YAML::Emitter out;
  out << YAML::BeginSeq;
  for (const auto& t : tasks) {
    // Destroyed at the end of each pass, which closes this task's mapping before the next one
    // opens.
    YAMLMap m(out);
    m.Text("serviceid", t.ServiceID).Text("servicename", t.ServiceName);
    m.Text("createdat", t.CreatedAt).Text("status", t.Status);
  }
  out << YAML::EndSeq;
  return Document(out);
}

std::vector<std::string> ProcessEnvNames() {
  std::vector<std::string> out;
  // The list ends with a null pointer, and the variable itself may be null once the environment
  // has been cleared.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Cuts the entry at the first "=", so the value is not copied. An entry without "=" is taken
    // whole, since substr accepts npos as a length.
    out.emplace_back(entry.substr(0, entry.find('=')));
  }
  return out;
}

}  // namespace

std::string SanitizeEntryName(std::string_view name) {
  std::string out;
  for (char c : name) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    out.push_back(ok ? c : '_');
  }
  // Dots are allowed characters, so these two names pass the loop unchanged and would still act as
  // path steps. Longer names such as ".._x" are ordinary names and stay.
  if (out == "." || out == "..") return std::string(out.size(), '_');
  return out;
}

std::string RelativeTime(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // The table below works on a distance; the direction survives only in `word`.
  auto diff = t > now ? t - now : now - t;
  std::string word = t > now ? "from now" : "ago";
  // Fractions of a second are cut off, so 300 ms counts as 0 and reads "now", and 1.9 s reads "1
  // second".
  const auto d = duration_cast<seconds>(diff);
  const seconds day = hours(24);
  struct Row {
    seconds below;
    std::string phrase;  // with {} for the count, when a unit is given
    seconds unit;
  };
  // The rows must stay in ascending order, because the first bound above the distance wins. A
  // month counts as 30 days and a year as 360. Ten days miss the 7-day row and fall under 14,
  // giving "1 week"; 100 days fall under 360 and give 100 / 30 = 3 months. The last bound is 37
  // years of 360 days, so the highest count is 36.
  const Row rows[] = {
      {seconds(1), "now", seconds(0)},
      {seconds(2), "1 second", seconds(0)},
      {minutes(1), "{} seconds", seconds(1)},
      {minutes(2), "1 minute", seconds(0)},
      {hours(1), "{} minutes", minutes(1)},
      {hours(2), "1 hour", seconds(0)},
      {day, "{} hours", hours(1)},
      {2 * day, "1 day", seconds(0)},
      {7 * day, "{} days", day},
      {14 * day, "1 week", seconds(0)},
      {30 * day, "{} weeks", 7 * day},
      {60 * day, "1 month", seconds(0)},
      {360 * day, "{} months", 30 * day},
      {540 * day, "1 year", seconds(0)},
      {720 * day, "2 years", seconds(0)},
      {13320 * day, "{} years", 360 * day},
  };
  for (const auto& row : rows) {
    if (d >= row.below) continue;
    if (row.phrase == "now") return "now";
    // Dividing two durations gives a whole count, rounded down. A zero unit marks a fixed phrase
    // and must be tested first, as it would otherwise be a division by zero. The pattern comes
    // from the table, so fmt has to check it at run time.
    std::string phrase = row.unit.count() ? fmt::format(fmt::runtime(row.phrase), d / row.unit) : row.phrase;
    return phrase + " " + word;
  }
  return "a long while " + word;
}

// The request carries no filter, so the services are not narrowed down here. A missing control
// client and a failed call both come back as a Failure.
Result<std::vector<api::Service>> ControlServices::GetServices(const Context& ctx) {
  auto control = ctl_->Control(ctx);
  if (!control) return Failure(control.error());
  api::ListServicesRequest req;
  api::ListServicesResponse resp;
  // Made for this one call, as a gRPC client context cannot serve a second.
  cluster::Rpc call(ctx);
  if (auto st = (*control)->ListServices(call.Get(), req, &resp); !st.ok()) {
    return Failure(cluster::RpcError(st));
  }
  return std::vector<api::Service>(resp.services().begin(), resp.services().end());
}

// Works like GetServices. No filter on state is set either, so callers that want running tasks
// pick them out themselves.
Result<std::vector<api::Task>> ControlServices::GetTasks(const Context& ctx) {
  auto control = ctl_->Control(ctx);
  if (!control) return Failure(control.error());
  api::ListTasksRequest req;
  api::ListTasksResponse resp;
  cluster::Rpc call(ctx);
  if (auto st = (*control)->ListTasks(call.Get(), req, &resp); !st.ok()) {
    return Failure(cluster::RpcError(st));
  }
  return std::vector<api::Task>(resp.tasks().begin(), resp.tasks().end());
}

// Fills the three hooks that were left empty, so later code calls them without a check. The ACME
// manager may stay null, which Dump tests for; the store, the service manager and the cluster
// service are used unchecked and must be given.
Manager::Manager(ManagerDeps deps) : d_(std::move(deps)) {
  if (!d_.detect) d_.detect = [] { return Detect(); };
  if (!d_.envNames) d_.envNames = ProcessEnvNames;
  if (!d_.now) d_.now = [] { return std::chrono::system_clock::now(); };
}

// Fails only when the tar cannot be opened or closed or the compression fails; other errors go
// into the archive. `out` is appended to as the last step, so a failed dump leaves it untouched.
Status Manager::Dump(const Context& ctx, std::string& out) {
  std::string tar;
  auto tw = tarWriter::newTarWriter(tar);
  if (!tw) return Wrap(tw.error(), "unable to create new tar writer");
  std::vector<Error> errors;

  // Cluster information.
  std::optional<std::pair<int, int>> counts;  // controllers, proxies
  auto nodes = d_.clusSvc->GetNodes(ctx, {});
  if (!nodes) {
    errors.push_back(Error(fmt::format("unable to get nodes: {}", nodes.error().What())));
  } else {
    // Set only after a successful listing, which keeps "no such nodes" apart from "could not ask".
    counts.emplace(0, 0);
    for (const auto& n : *nodes) {
      if (n.role() == api::MANAGER) ++counts->first;
      if (n.role() == api::WORKER) ++counts->second;
    }
  }
  // Grouped by node before the nodes are read, so that each node finds its tasks with one lookup.
  // Tasks of a node that is not listed, or that have no node yet, end up in no tasks.yaml.
  std::map<std::string, std::vector<TaskInfo>> byNode;
  if (auto tasks = d_.svcMgr->GetTasks(ctx); !tasks) {
    errors.push_back(Error(fmt::format("unable to get tasks: {}", tasks.error().What())));
  } else {
    for (const auto& t : *tasks) {
      byNode[t.node_id()].push_back({.ServiceID = t.service_id(),
                                     .ServiceName = t.service_annotations().name(),
                                     .CreatedAt = TimeText(t.meta(), t.has_meta()),
                                     .Status = TaskStateName(t.status().state())});
    }
  }
  std::vector<NodeInfo> infos;
  // A listing of its own, apart from the one used for the counts, with its failure recorded
  // separately.
  auto listed = d_.clusSvc->GetNodes(ctx, {});
  if (!listed) {
    errors.push_back(Error(fmt::format("unable to get nodes: {}", listed.error().What())));
  } else {
    for (const auto& n : *listed) {
      NodeInfo info;
      info.ID = n.id();
      info.Name = n.spec().annotations().name();
      // As a directory name this placeholder turns into "N_A".
      info.Hostname = n.has_description() ? n.description().hostname() : "N/A";
      info.Address = n.status().addr();
      info.Status = EnumName(api::NodeStatus_State_Name(n.status().state()), n.status().state());
      info.Role = EnumName(api::NodeRole_Name(n.role()), n.role());
      info.Membership = EnumName(api::NodeSpec_Membership_Name(n.spec().membership()), n.spec().membership());
      info.Availability = EnumName(api::NodeSpec_Availability_Name(n.spec().availability()), n.spec().availability());
      info.CreatedAt = TimeText(n.meta(), n.has_meta());
      info.RaftReachability = n.has_manager_status() ? ReachabilityName(n.manager_status().reachability()) : "N/A";
      if (auto it = byNode.find(n.id()); it != byNode.end()) info.Tasks = it->second;
      infos.push_back(std::move(info));
    }
  }
  // Keyed by service name, so the entries come out sorted by name and a later service of the same
  // name replaces an earlier one.
  std::map<std::string, std::string> configs;
  if (auto services = d_.svcMgr->GetServices(ctx); !services) {
    errors.push_back(services.error());
  } else {
    for (const auto& s : *services) {
      // Presence is tested before the fields are read, since protobuf would hand back an empty
      // message and hide the reason. Such a service is skipped with its error and the loop goes
      // on.
      if (!s.spec().task().has_generic()) {
        errors.push_back(Error("unable to fetch task spec payload: nil generic runtime spec"));
        continue;
      }
      if (!s.spec().task().generic().has_payload()) {
        errors.push_back(Error("unable to fetch task spec payload: nil task payload"));
        continue;
      }
      // Payloads that carry configurations are JSON, and what they hold of secrets stays in the
      // cluster: they are written masked (a gzip-compressed one as its JSON). The others are
      // markers without configuration (the dynamic services' update time, the collector's
      // placeholder) and are written as they are; one that looks like JSON but does not parse
      // (or is compressed) is left out, since nothing in it could be masked.
      const std::string& payload = s.spec().task().generic().payload().value();
      // Plain JSON is tried first, then the decompressed text. "fake payload" fails both, does not
      // look like JSON or gzip, and is kept as it is; gzip bytes holding plain text also fail
      // both, but the gzip signature rules out keeping them.
      auto masked = omctl::MaskJSONText(payload);
      if (!masked) {
        if (auto json = platform::gzip::Decompress(payload)) masked = omctl::MaskJSONText(*json);
      }
      if (!masked && !MayCarryConfiguration(payload)) masked = payload;
      if (!masked) {
        // Names the service alone, because quoting the payload would put its secrets into
        // errors.yaml.
        errors.push_back(
            Error(fmt::format("payload of service {:?} is not JSON and is left out: its secrets could not be masked",
                              s.spec().annotations().name())));
        continue;
      }
      configs[s.spec().annotations().name()] = std::move(*masked);
    }
  }

  // Platform information.
  auto [kind, collector] = d_.detect();
  // Both halves are used: whatever the collector gathered is written even when it also reports
  // errors.
  auto [pinfo, perrors] = collector->Info();
  errors.insert(errors.end(), perrors.begin(), perrors.end());

  // Certificates.
  std::optional<std::vector<omctl::ACMECertificate>> certs;
  // `certs` stays empty when there is no manager or the call fails, and certs.yaml is then left
  // out. An empty list of certificates still produces the entry.
  if (!d_.acmeMgr) {
    errors.push_back(Error("unable to get ACME certificates: the ACME store is not available"));
  } else if (auto got = d_.acmeMgr->GetCertificates(ctx); !got) {
    errors.push_back(got.error());
  } else {
    certs = std::move(*got);
  }

  // Entries, in their order.
  auto& w = **tw;
  w.AddRawFile("env.yaml", TextListYAML(d_.envNames()));
  {
    YAML::Emitter out;
    {
      YAMLMap m(out);
      m.Text("version", d_.version.SemVer).Text("name", d_.version.Name).Text("date", d_.version.BuildDate);
    }
    w.AddRawFile("version.yaml", Document(out));
  }
  // A failed listing is written as null, to be told from a count of zero, which Number omits.
  if (!counts) {
    w.AddRawFile("node-count.yaml", "null\n");
  } else {
    YAML::Emitter out;
    {
      YAMLMap m(out);
      m.Number("controllers", counts->first).Number("proxies", counts->second);
    }
    w.AddRawFile("node-count.yaml", Document(out));
  }
  for (const auto& [name, payload] : configs) {
    // EntryPath does not sanitise its second argument, so the service name is sanitised here:
    // "a/b" becomes "configs/a_b.json".
    w.AddRawFile(EntryPath("configs", SanitizeEntryName(name) + ".json"), payload);
  }
  for (const auto& n : infos) {
    w.AddRawFile(EntryPath(n.Hostname, "info.yaml"), NodeInfoYAML(n));
    w.AddRawFile(EntryPath(n.Hostname, "tasks.yaml"), TasksYAML(n.Tasks));
  }
  {
    YAML::Emitter out;
    // Built without YAMLMap because of the nested map, so each BeginMap needs its own EndMap
    // before Document is called.
    out << YAML::BeginMap;
    if (!kind.empty()) out << YAML::Key << "kind" << YAML::Value << kind;
    if (!pinfo.Version.empty()) out << YAML::Key << "version" << YAML::Value << pinfo.Version;
    if (!pinfo.Resources.empty()) {
      out << YAML::Key << "resources" << YAML::Value << YAML::BeginMap;
      for (const auto& [k, v] : pinfo.Resources) out << YAML::Key << k << YAML::Value << v;
      out << YAML::EndMap;
    }
    out << YAML::EndMap;
    w.AddRawFile("platform.yaml", Document(out));
  }
  // An instance whose log could not be fetched still gets its logs.yaml, with whatever text the
  // collector left there.
  for (const auto& inst : pinfo.Instances) {
    w.AddRawFile(EntryPath(inst.Name, "spec.yaml"), inst.Spec);
    w.AddRawFile(EntryPath(inst.Name, "logs.yaml"), inst.Logs);
  }
  if (certs) {
    YAML::Emitter out;
    out << YAML::BeginSeq;
    for (const auto& c : *certs) {
      YAMLMap m(out);
      m.Text("configid", c.ConfigID).Text("domain", c.Main).List("sans", c.SANs);
      m.Text("expirationdate", ExpiryText(c.NotAfter, c.Offset));
      m.Text("resolver", c.ResolverName).Text("caserver", c.CAServer);
    }
    out << YAML::EndSeq;
    w.AddRawFile("certs.yaml", Document(out));
  }
  // Has to come before Close, which writes the list out. These errors follow those that AddRawFile
  // recorded on the way.
  w.AddErrors(errors);
  // The tar is complete only once closed, so compression has to wait for this.
  if (auto st = w.Close(); !st) return Failf("failed to close tar writer {}", st.error().What());
  auto gz = platform::gzip::Compress(tar);
  if (!gz) return Failf("failed to close gzip writer {}", gz.error().What());
  out.append(*gz);
  return {};
}

// One record without a creation time fails the whole listing, whereas Dump writes a text in its
// place.
Result<std::vector<omctl::SupportConfig>> Manager::GetConfigs(const Context& ctx) {
  auto records = d_.clusStore->GetConfigs(ctx, {});
  if (!records) return Failure(records.error());
  std::vector<omctl::SupportConfig> out;
  // Read once, so that the ages in one answer are measured from the same instant.
  const auto now = d_.now();
  for (const auto& r : *records) {
    if (!r.has_meta() || !r.meta().has_created_at()) {
      return Failf("unable to get config {:?} created time: timestamp: nil Timestamp", r.id());
    }
    const auto& ts = r.meta().created_at();
    // The explicit cast is needed because the system clock may tick more coarsely than
    // nanoseconds, and C++ does not narrow durations implicitly.
    auto created =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos())));
    out.push_back({.ID = r.id(), .Name = r.spec().annotations().name(), .Created = RelativeTime(created, now)});
  }
  return out;
}

Status Manager::RemoveConfig(const Context& ctx, const std::string& id) {
  return d_.clusStore->RemoveConfigByID(ctx, id);
}

// Joins three lists to count running tasks per service. It stops at the first failed call, as a
// missing list would make the counts wrong.
Result<std::vector<omctl::SupportService>> Manager::GetServices(const Context& ctx) {
  auto services = d_.svcMgr->GetServices(ctx);
  if (!services) return Wrap(services.error(), "unable to get services");
  auto nodes = d_.clusSvc->GetNodes(ctx, {});
  if (!nodes) return Wrap(nodes.error(), "unable to get nodes");
  std::set<std::string> up;
  for (const auto& n : *nodes) {
    // A state other than DOWN counts as up. A task still marked RUNNING on a node that is down is
    // therefore not counted.
    if (n.status().state() != api::NodeStatus::DOWN) up.insert(n.id());
  }
  auto tasks = d_.svcMgr->GetTasks(ctx);
  if (!tasks) return Wrap(tasks.error(), "unable to get the service tasks");
  std::map<std::string, int> running;
  for (const auto& t : *tasks) {
    if (up.contains(t.node_id()) && t.status().state() == api::RUNNING) ++running[t.service_id()];
  }
  std::vector<omctl::SupportService> out;
  for (const auto& s : *services) {
    std::string instances;
    if (s.spec().has_replicated()) {
      // Indexing the map yields 0 for a service without running tasks, so three wanted replicas
      // read "0/3". A service that is neither replicated nor global keeps an empty text.
      instances = fmt::format("{}/{}", running[s.id()], s.spec().replicated().replicas());
    } else if (s.spec().has_global()) {
      instances = "Global";
    }
    out.push_back({.ID = s.id(), .Name = s.spec().annotations().name(), .Instances = instances});
  }
  return out;
}

// Lists tasks in whatever state they are, finished ones included, and names service and node by
// id.
Result<std::vector<omctl::SupportTask>> Manager::GetTasks(const Context& ctx) {
  auto tasks = d_.svcMgr->GetTasks(ctx);
  if (!tasks) return Wrap(tasks.error(), "unable to get the service tasks");
  std::vector<omctl::SupportTask> out;
  for (const auto& t : *tasks) {
    out.push_back({.ID = t.id(),
                   .Service = t.service_id(),
                   .DesiredState = TaskStateName(t.desired_state()),
                   .LastState = TaskStateName(t.status().state()),
                   .Node = t.node_id()});
  }
  return out;
}

}  // namespace ombrix::support
