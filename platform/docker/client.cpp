/*
 * Talks to the Docker engine's HTTP API: builds a client from options or environment variables,
 * sends requests and turns the JSON answers into plain structs. New settles once how the engine is
 * reached and which base URL the paths are added to; the methods then share that state. Ordinary
 * requests go through Call, which turns a status outside 2xx into an error, and their bodies on to
 * the parsers, while TaskLogs and Events receive theirs piece by piece. The parsers are lenient: a
 * field that is missing or of another type reads as empty, zero or false.
 */
#include "platform/docker/client.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/core/encoding.h"
#include "platform/core/strings.h"
#include "platform/docker/connhelper.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/loopclient/loopclient.h"

namespace platform::docker {

using core::Context;
using core::Error;
using core::Failf;
using core::Failure;
using core::Ok;
using core::Result;
using core::Status;

struct Client::State {
  ClientOptions options;
  std::string base;  // scheme and authority every path is appended to
  std::unique_ptr<loopclient::LoopClient> loop;
};

namespace {

// The engine takes each filter as a set written as an object: the name "label" with values "a" and
// "b" becomes {"label":{"a":true,"b":true}}. A repeated value collapses into one key.
std::string FiltersJSON(const Filters& filters) {
  json::object o;
  for (const auto& [name, values] : filters) {
    json::object set;
    for (const auto& v : values) set[v] = true;
    o[name] = std::move(set);
  }
  return json::serialize(o);
}

// `path` must not carry a query of its own, since the filters are added with a "?". Without
// filters the parameter is left out altogether.
std::string PathWithFilters(std::string path, const Filters& filters) {
  if (filters.empty()) return path;
  return path + "?filters=" + http::QueryEscape(FiltersJSON(filters));
}

// The engine's error answers carry {"message": ...}.
Error DaemonError(int status, std::string_view body) {
  // Parsing with an error code does not throw on bad syntax, which matters because an error body
  // may be plain text.
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  // The text is chosen in rising order of preference: the status code for a blank body, the
  // trimmed body, then the "message" of a JSON object.
  std::string message(core::TrimSpace(body));
  if (message.empty()) message = fmt::format("status code {}", status);
  if (!ec && v.is_object()) {
    if (auto* m = v.as_object().if_contains("message"); m && m->is_string()) message = std::string(m->get_string());
  }
  // The HTTP status travels as the error's code, so a caller can tell a 404 from a 500 without
  // reading the text.
  return Error(fmt::format("Error response from daemon: {}", message)).WithCode(status);
}

// Keys are matched exactly, case included, and a missing key, a null and a value of another type
// all give an empty string.
std::string Str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The pointer leads into `o` and is valid only while the parsed document lives. Null covers both a
// missing key and another type, so lookups can be nested in `if` conditions.
const json::object* Obj(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

const json::array* Arr(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

std::int64_t Int(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  // Boost.JSON keeps a parsed integer as unsigned only when it exceeds the signed range, so such a
  // value turns negative here; casting it back to uint64_t restores it.
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  return 0;
}

// Takes null so that the result of Obj can be passed straight in; entries whose value is not a
// string are dropped.
Labels LabelsOf(const json::object* o) {
  Labels out;
  if (!o) return out;
  for (const auto& [k, v] : *o) {
    if (v.is_string()) out[std::string(k)] = std::string(v.get_string());
  }
  return out;
}

std::vector<std::string> Strings(const json::array* a) {
  std::vector<std::string> out;
  if (!a) return out;
  for (const auto& v : *a) {
    if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

// `what` names the request in the error, which would otherwise show only the parser's complaint.
Result<json::value> ParseJSON(std::string_view what, const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return Failf("{}: malformed answer: {}", what, ec.message());
  return v;
}

ContainerJSON ParseContainer(const json::object& o) {
  ContainerJSON c;
  c.ID = Str(o, "Id");
  c.Name = Str(o, "Name");
  if (auto* st = Obj(o, "State")) {
    // Tells an answer without a state from one whose container is simply not running; `Running` is
    // false in both.
    c.HasState = true;
    auto* running = st->if_contains("Running");
    // Only a JSON true counts; get_bool must not be reached before the type has been checked.
    c.Running = running && running->is_bool() && running->get_bool();
    if (auto* h = Obj(*st, "Health")) c.Health = Str(*h, "Status");
  }
  if (auto* hc = Obj(o, "HostConfig")) c.NetworkMode = Str(*hc, "NetworkMode");
  if (auto* conf = Obj(o, "Config")) c.Labels = LabelsOf(Obj(*conf, "Labels"));
  if (auto* ns = Obj(o, "NetworkSettings")) {
    if (auto* ports = Obj(*ns, "Ports")) {
      for (const auto& [port, bindings] : *ports) {
        // The entry is made before the bindings are looked at, so a port that is exposed but not
        // published is kept with an empty list: "80/tcp": null still gives a "80/tcp" key.
        auto& list = c.Ports[std::string(port)];
        if (!bindings.is_array()) continue;
        for (const auto& b : bindings.get_array()) {
          if (b.is_object()) list.push_back({Str(b.get_object(), "HostIp"), Str(b.get_object(), "HostPort")});
        }
      }
    }
    if (auto* nets = Obj(*ns, "Networks")) {
      for (const auto& [name, n] : *nets) {
        if (!n.is_object()) continue;
        c.Networks[std::string(name)] = {Str(n.get_object(), "IPAddress"), Str(n.get_object(), "NetworkID")};
      }
    }
  }
  return c;
}

Service ParseService(const json::object& o) {
  Service s;
  s.ID = Str(o, "ID");
  // ServiceUpdate needs this index to name the state of the service that an update is based on.
  if (auto* v = Obj(o, "Version")) s.Version = static_cast<std::uint64_t>(Int(*v, "Index"));
  if (auto* spec = Obj(o, "Spec")) {
    // The whole spec is copied, fields unknown to this code included, so that a caller can change
    // one part and send the rest back unaltered through ServiceUpdate.
    s.Spec = *spec;
    s.Name = Str(*spec, "Name");
    s.Labels = LabelsOf(Obj(*spec, "Labels"));
    // The mode is told by which key is present, as in {"Global":{}}, so the value under it is not
    // examined.
    if (auto* mode = Obj(*spec, "Mode")) s.Global = mode->contains("Global");
    if (auto* es = Obj(*spec, "EndpointSpec")) s.EndpointMode = Str(*es, "Mode");
    if (auto* tt = Obj(*spec, "TaskTemplate")) {
      if (auto* nets = Arr(*tt, "Networks")) {
        for (const auto& n : *nets) {
          if (!n.is_object()) continue;
          NetworkAttachmentConfig a;
          a.Target = Str(n.get_object(), "Target");
          a.Aliases = Strings(Arr(n.get_object(), "Aliases"));
          if (auto* opts = Obj(n.get_object(), "DriverOpts")) a.DriverOpts = LabelsOf(opts);
          s.Networks.push_back(std::move(a));
        }
      }
    }
  }
  if (auto* ep = Obj(o, "Endpoint")) {
    if (auto* vips = Arr(*ep, "VirtualIPs")) {
      for (const auto& v : *vips) {
        if (v.is_object()) s.VirtualIPs.push_back({Str(v.get_object(), "NetworkID"), Str(v.get_object(), "Addr")});
      }
    }
  }
  return s;
}

Task ParseTask(const json::object& o) {
  Task t;
  t.ID = Str(o, "ID");
  t.Slot = Int(o, "Slot");
  if (auto* st = Obj(o, "Status")) {
    t.State = Str(*st, "State");
    // Stays empty for a task that has no container yet.
    if (auto* cs = Obj(*st, "ContainerStatus")) t.ContainerID = Str(*cs, "ContainerID");
  }
  if (auto* atts = Arr(o, "NetworksAttachments")) {
    for (const auto& a : *atts) {
      if (!a.is_object()) continue;
      TaskNetworkAttachment att;
      if (auto* n = Obj(a.get_object(), "Network")) att.NetworkID = Str(*n, "ID");
      att.Addresses = Strings(Arr(a.get_object(), "Addresses"));
      t.NetworksAttachments.push_back(std::move(att));
    }
  }
  return t;
}

}  // namespace

Result<ClientOptions> ClientOptionsFromEnvironment(const std::function<std::string(const char*)>& env) {
  // A given `env` replaces the process environment entirely; a name it does not know is not looked
  // up with getenv. Unset and empty variables are treated alike.
  auto get = [&env](const char* name) {
    if (env) return env(name);
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  ClientOptions options;
  options.Host = get("DOCKER_HOST");
  if (options.Host.empty()) options.Host = "unix:///var/run/docker.sock";
  if (auto version = get("DOCKER_API_VERSION"); !version.empty()) options.APIVersion = version;
  const std::string certs = get("DOCKER_CERT_PATH");
  // Without a certificate directory `TLS` stays unset and DOCKER_TLS_VERIFY is not consulted. With
  // one, all three PEM files must be readable or the call fails.
  if (certs.empty()) return options;
  auto read = [](const std::string& path) -> Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Failf("unable to read {:?}: {}", path, std::strerror(errno));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  };
  auto ca = read(certs + "/ca.pem");
  if (!ca) return Failure(ca.error());
  auto cert = read(certs + "/cert.pem");
  if (!cert) return Failure(cert.error());
  auto key = read(certs + "/key.pem");
  if (!key) return Failure(key.error());
  http::ClientTLSConfig tls;
  // AppendPEM returns how many certificates it took; none means that ca.pem held nothing usable,
  // which is reported here instead of surfacing later as a failed handshake.
  if (tls.root_cas.AppendPEM(*ca) == 0) {
    return Failf("failed to append certificates from PEM file: {:?}", certs + "/ca.pem");
  }
  auto pair = http::LoadKeyPair(*cert, *key);
  if (!pair) return Failure(Error::Wrap(fmt::format("unable to load the key pair of {:?}", certs), pair.error()));
  tls.certificates.push_back(std::move(*pair));
  // Any non-empty value turns verification of the server on, even "0"; only an unset or empty
  // variable turns it off.
  tls.insecure_skip_verify = get("DOCKER_TLS_VERIFY").empty();
  options.TLS = std::move(tls);
  return options;
}

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto state = std::make_shared<State>();
  http::ClientOptions http_options;
  http_options.enable_http2 = false;
  http_options.response_header_timeout = std::chrono::nanoseconds(0);
  // This refers into `options`, so `options` may be moved from only after the last use of `host`.
  const std::string& host = options.Host;
  // A dialer supplied by the caller wins over the ssh helper; the host then serves only as the
  // base URL, less its trailing slashes.
  if (!options.Dial && host.starts_with("ssh://")) {
    auto helper = GetConnectionHelper(host);
    if (!helper) return Failure(Error::Wrap(fmt::format("unable to parse docker host {:?}", host), helper.error()));
    options.Dial = (*helper)->Dialer;
    state->base = (*helper)->Host;
  } else if (options.Dial) {
    state->base = host;
    while (state->base.ends_with('/')) state->base.pop_back();
  }
  // Tested again and not joined to the branches above, because the ssh branch has just set a
  // dialer too. Both cases skip the socket and URL handling below.
  if (options.Dial) {
    http_options.dial = options.Dial;
  } else if (host.starts_with("unix://")) {
    std::string path = host.substr(7);
    if (path.empty()) return Failf("unable to parse docker host {:?}: the socket path is empty", host);
    http_options.unix_socket = path;
    // The name only fills the Host header; the socket is what is dialled.
    state->base = "http://docker";
  } else {
    auto url = http::ParseURL(host);
    if (!url) return Failure(Error::Wrap(fmt::format("unable to parse docker host {:?}", host), url.error()));
    if (url->host.empty()) return Failf("unable to parse docker host {:?}: no host", host);
    std::string scheme = url->scheme;
    // "tcp" does not say whether the connection is encrypted, so the presence of TLS options
    // decides; "http" and "https" are kept as written.
    if (scheme == "tcp") scheme = options.TLS ? "https" : "http";
    if (scheme != "http" && scheme != "https") {
      return Failf("unable to use docker host {:?}: the protocol {:?} is not supported", host, url->scheme);
    }
    if (options.TLS) http_options.tls = *options.TLS;
    // Only the scheme and host are taken over; a path in the configured address is dropped.
    state->base = scheme + "://" + url->host;
  }
  // With a version, "1.43" say, requests go to "/v1.43/..."; without one the prefix is left out
  // and the engine picks the version.
  if (!options.APIVersion.empty()) state->base += "/v" + options.APIVersion;
  // Comes after the last read of `host`. The stored options include the dialer chosen above, so
  // Options() shows it for an ssh host as well.
  state->options = std::move(options);
  state->loop = std::make_unique<loopclient::LoopClient>(std::move(http_options));
  return std::shared_ptr<Client>(new Client(std::move(state)));
}

Client::~Client() = default;

// The reference leads into the client's state and must not be kept beyond the client's life.
const ClientOptions& Client::Options() const { return state_->options; }

namespace {

loopclient::Request NewRequest(const Client::State* s, std::string method, const std::string& path) {
  loopclient::Request req{.method = std::move(method), .url = s->base + path};
  if (!s->options.UserAgent.empty()) req.header.Set("User-Agent", s->options.UserAgent);
  return req;
}

// One exchange; the answer's body for a 2xx status.
Result<std::string> Call(Client::State* s, const Context& ctx, std::string method, const std::string& path,
                         std::optional<std::string> body = std::nullopt) {
  // A request without a body gets no Content-Type; one with a body is taken to be serialized JSON
  // already.
  auto req = NewRequest(s, std::move(method), path);
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = std::move(body);
  }
  auto answer = s->loop->Do(ctx, std::move(req));
  if (!answer) return Failure(answer.error());
  // Integer division keeps the hundreds: 204 gives 2 and passes, 304 gives 3 and becomes an error.
  if (answer->status / 100 != 2) return Failure(DaemonError(answer->status, answer->body));
  return std::move(answer->body);
}

// Fetches a JSON array and turns each object in it into a T with `parse`, skipping elements that
// are not objects. `parse` has no way to report failure, so it suits only conversions that cannot
// fail; `what` appears in error texts alone.
template <typename T, typename Parse>
Result<std::vector<T>> ListCall(Client::State* s, const Context& ctx, std::string what, std::string path, Parse parse) {
  auto body = Call(s, ctx, "GET", std::move(path));
  if (!body) return Failure(body.error());
  auto v = ParseJSON(what, *body);
  if (!v) return Failure(v.error());
  if (!v->is_array()) return Failf("{}: malformed answer: not a list", what);
  std::vector<T> out;
  for (const auto& item : v->get_array()) {
    if (item.is_object()) out.push_back(parse(item.get_object()));
  }
  return out;
}

}  // namespace

Result<Version> Client::ServerVersion(const Context& ctx) {
  auto body = Call(state_.get(), ctx, "GET", "/version");
  if (!body) return Failure(body.error());
  auto v = ParseJSON("version", *body);
  if (!v) return Failure(v.error());
  if (!v->is_object()) return Failf("version: malformed answer: not an object");
  return Version{Str(v->get_object(), "Version"), Str(v->get_object(), "ApiVersion")};
}

// No "all" parameter is sent, so the engine lists running containers only. An item without an "Id"
// still yields an entry, an empty string.
Result<std::vector<std::string>> Client::ContainerList(const Context& ctx) {
  return ListCall<std::string>(state_.get(), ctx, "container list", "/containers/json",
                               [](const json::object& o) { return Str(o, "Id"); });
}

Result<ContainerJSON> Client::ContainerInspect(const Context& ctx, const std::string& id) {
  auto body = Call(state_.get(), ctx, "GET", "/containers/" + http::QueryEscape(id) + "/json");
  if (!body) return Failure(body.error());
  auto v = ParseJSON("container inspect", *body);
  if (!v) return Failure(v.error());
  if (!v->is_object()) return Failf("container inspect: malformed answer: not an object");
  return ParseContainer(v->get_object());
}

Result<std::vector<Service>> Client::ServiceList(const Context& ctx, const Filters& filters) {
  return ListCall<Service>(state_.get(), ctx, "service list", PathWithFilters("/services", filters), ParseService);
}

// The engine spells this key "Id" for networks and containers but "ID" for services, tasks, nodes
// and configs; the wrong spelling would silently give empty IDs.
Result<std::vector<Network>> Client::NetworkList(const Context& ctx, const Filters& filters) {
  return ListCall<Network>(state_.get(), ctx, "network list", PathWithFilters("/networks", filters),
                           [](const json::object& o) {
                             return Network{Str(o, "Id"), Str(o, "Name"), LabelsOf(Obj(o, "Labels"))};
                           });
}

Result<std::vector<Task>> Client::TaskList(const Context& ctx, const Filters& filters) {
  return ListCall<Task>(state_.get(), ctx, "task list", PathWithFilters("/tasks", filters), ParseTask);
}

Result<SystemInfo> Client::Info(const Context& ctx) {
  auto body = Call(state_.get(), ctx, "GET", "/info");
  if (!body) return Failure(body.error());
  auto v = ParseJSON("system information", *body);
  if (!v) return Failure(v.error());
  if (!v->is_object()) return Failf("system information: malformed answer: not an object");
  const auto& o = v->get_object();
  return SystemInfo{Str(o, "Name"), Str(o, "ServerVersion"), Str(o, "KernelVersion"),
                    Strings(Arr(o, "SecurityOptions"))};
}

Result<std::vector<Node>> Client::NodeList(const Context& ctx, const Filters& filters) {
  return ListCall<Node>(state_.get(), ctx, "node list", PathWithFilters("/nodes", filters), [](const json::object& o) {
    const json::object* description = Obj(o, "Description");
    return Node{Str(o, "ID"), description ? Str(*description, "Hostname") : std::string()};
  });
}

// Asks for the logs without "follow", so the stream ends once the existing output has been sent.
// Pieces are handed on as they arrive, and a boundary between two of them need not fall at the end
// of a line.
Status Client::TaskLogs(const Context& ctx, const std::string& id,
                        const std::function<void(std::string_view)>& on_data) {
  auto answer = state_->loop->Stream(
      ctx, NewRequest(state_.get(), "GET", "/tasks/" + http::QueryEscape(id) + "/logs?stdout=1&stderr=1"),
      [&on_data](std::string_view piece) {
        on_data(piece);
        return true;
      });
  if (!answer) return Failure(answer.error());
  if (answer->status / 100 != 2) return Failure(DaemonError(answer->status, answer->body));
  // A stream cut short by the context can still carry a 2xx status; without this check, partial
  // logs would pass for complete ones.
  if (ctx.Done()) return Failure(ctx.Err().value_or(Error("context canceled")));
  return Ok();
}

// `version` must be the index read along with the service: the engine refuses the update if the
// service has changed since. `spec` replaces the entire specification, so start from the one in
// Service::Spec, not from an object holding only the changes.
Status Client::ServiceUpdate(const Context& ctx, const std::string& id, std::uint64_t version,
                             const json::object& spec) {
  auto body =
      Call(state_.get(), ctx, "POST", fmt::format("/services/{}/update?version={}", http::QueryEscape(id), version),
           json::serialize(spec));
  if (!body) return Failure(body.error());
  return Ok();
}

// Has a loop of its own in place of ListCall because decoding the data can fail, and one
// undecodable config fails the whole list.
Result<std::vector<Config>> Client::ConfigList(const Context& ctx, const Filters& filters) {
  auto body = Call(state_.get(), ctx, "GET", PathWithFilters("/configs", filters));
  if (!body) return Failure(body.error());
  auto v = ParseJSON("config list", *body);
  if (!v) return Failure(v.error());
  if (!v->is_array()) return Failf("config list: malformed answer: not a list");
  std::vector<Config> out;
  for (const auto& item : v->get_array()) {
    if (!item.is_object()) continue;
    Config c;
    c.ID = Str(item.get_object(), "ID");
    if (auto* spec = Obj(item.get_object(), "Spec")) {
      c.Name = Str(*spec, "Name");
      auto data = core::Base64Decode(Str(*spec, "Data"));
      if (!data) return Failure(Error::Wrap(fmt::format("config {:?}", c.Name), data.error()));
      c.Data = std::move(*data);
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::string> Client::ConfigCreate(const Context& ctx, const std::string& name, std::string_view data,
                                         const Labels& labels) {
  json::object label_object;
  for (const auto& [k, v] : labels) label_object[k] = v;
  // The API carries the data as Base64 inside the JSON, which lets it hold arbitrary bytes;
  // ConfigList reverses this.
  json::object spec{{"Name", name}, {"Labels", std::move(label_object)}, {"Data", core::Base64Encode(data)}};
  auto body = Call(state_.get(), ctx, "POST", "/configs/create", json::serialize(spec));
  if (!body) return Failure(body.error());
  // The configuration exists once the engine said so; an answer without its ID is no failure.
  boost::system::error_code ec;
  // Parse errors are swallowed on purpose, so a caller must be ready for a successful result that
  // is an empty string.
  json::value v = json::parse(*body, ec);
  return !ec && v.is_object() ? Str(v.get_object(), "ID") : std::string();
}

Status Client::Events(const Context& parent, const Filters& filters, const std::function<bool(const Event&)>& fn) {
  // Holds the start of a line whose end has not arrived, since a piece may stop mid-event or
  // contain several. A tail still without a newline when the stream ends is discarded.
  std::string pending;
  std::optional<Status> stopped;  // set when `fn` or a malformed event ended the stream
  auto on_data = [&](std::string_view piece) {
    pending.append(piece);
    // The engine writes one JSON object per line.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Blank lines carry no event and would otherwise be taken for malformed JSON.
      if (core::TrimSpace(line).empty()) continue;
      boost::system::error_code perr;
      json::value v = json::parse(line, perr);
      if (perr || !v.is_object()) {
        stopped = Failf("malformed event {:?}", line);
        return false;
      }
      const auto& o = v.get_object();
      // The raw line goes along with the three extracted fields, so `fn` can parse whatever else
      // it needs. Returning false asks for the stream to end.
      if (!fn(Event{Str(o, "Type"), Str(o, "Action"), Str(o, "id"), line})) {
        stopped = Ok();
        return false;
      }
    }
    return true;
  };
  auto answer =
      state_->loop->Stream(parent, NewRequest(state_.get(), "GET", PathWithFilters("/events", filters)), on_data);
  // The order of these checks matters. A finished context counts as a normal end and hides
  // whatever error the interruption caused; next comes the reason noted by `on_data`, since the
  // stream's own result does not tell why it was stopped.
  if (parent.Done()) return Ok();
  if (stopped) return *stopped;
  if (!answer) return Failure(answer.error());
  if (answer->status / 100 != 2) return Failure(DaemonError(answer->status, answer->body));
  // Reached when the engine ended the stream by itself. This is an error so that a caller can tell
  // it from a wanted stop and subscribe again.
  return Failure(Error(std::string(kEventStreamClosed)));
}

// Compares number by number and not as text, so "1.9" comes before "1.24". Returns -1, 0 or 1.
int CompareVersions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<long> out;
    while (!v.empty()) {
      auto dot = v.find('.');
      std::string_view part = v.substr(0, dot);
      long n = 0;
      // Reads leading digits only: "24-rc" counts as 24, and a part without any leaves `n` at 0.
      std::from_chars(part.data(), part.data() + part.size(), n);
      out.push_back(n);
      if (dot == std::string_view::npos) break;
      v.remove_prefix(dot + 1);
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // The shorter version is filled up with zeros, which makes "1.40" equal to "1.40.0".
    long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace platform::docker
