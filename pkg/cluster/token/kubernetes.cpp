// The Kubernetes secrets calls of the token store, over the platform HTTP client.
#include <cstdlib>
#include <fstream>

#include "pkg/cluster/token/http_call.h"
#include "pkg/cluster/token/store.h"
#include "platform/core/encoding.h"
#include "platform/http/url.h"
#include "platform/json/json.h"

namespace ombrix::cluster::token {
namespace {

using internal::ReadWhole;

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;

constexpr std::string_view kServiceAccount = "/var/run/secrets/kubernetes.io/serviceaccount";

// The API server's error text: the message of its Status answer, else the status code.
Error ApiError(const internal::HttpAnswer& answer) {
  // The error code overload keeps a body that is not JSON, such as a proxy's HTML page, from
  // throwing; it falls through to the generic text. Both forms carry the HTTP status as the
  // error's code.
  std::error_code ec;
  auto v = json::parse(answer.body, ec);
  if (!ec && v.is_object()) {
    if (auto* m = v.as_object().if_contains("message"); m && m->is_string()) {
      return Error(std::string(m->as_string())).WithCode(answer.status);
    }
  }
  return platform::core::NewError("the server responded with the status code {}", answer.status)
      .WithCode(answer.status);
}

// Missing or wrongly typed metadata leaves the matching field empty and is not an error. Data is
// stricter: a string that is not valid base64 fails the whole secret.
Result<Secret> FromJSON(const json::value& v) {
  if (!v.is_object()) return Failf("unexpected secret representation");
  Secret s;
  const auto& o = v.as_object();
  // Metadata is read before the data because the decoding error below quotes the secret's name.
  if (auto* meta = o.if_contains("metadata"); meta && meta->is_object()) {
    const auto& m = meta->as_object();
    if (auto* n = m.if_contains("name"); n && n->is_string()) s.Name = n->as_string();
    if (auto* r = m.if_contains("resourceVersion"); r && r->is_string()) s.ResourceVersion = r->as_string();
    if (auto* l = m.if_contains("labels"); l && l->is_object()) {
      for (const auto& [k, val] : l->as_object()) {
        if (val.is_string()) s.Labels[std::string(k)] = val.as_string();
      }
    }
  }
  if (auto* d = o.if_contains("data"); d && d->is_object()) {
    for (const auto& [k, val] : d->as_object()) {
      if (!val.is_string()) continue;
      auto raw = platform::core::Base64Decode(val.as_string());
      if (!raw) return Failf("secret {} key {}: {}", s.Name, std::string_view(k), raw.error().What());
      s.Data[std::string(k)] = std::move(*raw);
    }
  }
  return s;
}

// The reverse of FromJSON: values are raw bytes in Secret and base64 in the API's data map, so
// callers do not encode anything themselves.
std::string ToJSON(const Secret& s) {
  json::object meta{{"name", s.Name}};
  json::object labels;
  for (const auto& [k, v] : s.Labels) labels[k] = v;
  meta["labels"] = std::move(labels);
  // On an update the version read earlier goes back with the secret, and the API server rejects
  // the write with a conflict if the object has changed since. A new secret has no version, so the
  // field is left out.
  if (!s.ResourceVersion.empty()) meta["resourceVersion"] = s.ResourceVersion;
  json::object data;
  for (const auto& [k, v] : s.Data) data[k] = platform::core::Base64Encode(v);
  return json::serialize(
      json::object{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", std::move(meta)}, {"data", std::move(data)}});
}

// Each method is one request through Call, which adds the credentials and turns a non-2xx answer
// into an error. The methods therefore parse only successful bodies.
class KubernetesSecrets final : public SecretsAPI {
 public:
  KubernetesSecrets(KubeConfig cfg, std::string ns) : cfg_(std::move(cfg)), ns_(std::move(ns)) {
    // With no CA given, the root set stays as ClientTLSConfig creates it.
    if (!cfg_.CACert.empty()) tls_.root_cas.AppendPEM(cfg_.CACert);
  }

  Result<std::vector<Secret>> List(const Context& ctx, const std::string& selector) override {
    // Escaping keeps the selector a single query value: "metadata.name=prod-tokens" is sent as
    // "metadata.name%3Dprod-tokens".
    auto answer = Call(ctx, "GET", Base() + "?fieldSelector=" + platform::http::QueryEscape(selector), "");
    if (!answer) return Failure(answer.error());
    std::error_code ec;
    auto v = json::parse(answer->body, ec);
    if (ec || !v.is_object()) return Failf("unable to decode the secret list: {}", ec ? ec.message() : "not an object");
    std::vector<Secret> out;
    // An answer without an items array yields an empty list, which KubernetesStore::Get takes as
    // no token stored yet.
    if (auto* items = v.as_object().if_contains("items"); items && items->is_array()) {
      for (const auto& item : items->as_array()) {
        auto s = FromJSON(item);
        // One item that cannot be converted fails the whole listing, so a caller does not mistake
        // a partial list for a complete one.
        if (!s) return Failure(s.error());
        out.push_back(std::move(*s));
      }
    }
    return out;
  }

  Result<Secret> Get(const Context& ctx, const std::string& name) override {
    auto answer = Call(ctx, "GET", Base() + "/" + platform::http::PathEscape(name), "");
    if (!answer) return Failure(answer.error());
    std::error_code ec;
    auto v = json::parse(answer->body, ec);
    if (ec) return Failf("unable to decode the secret: {}", ec.message());
    // A body that is valid JSON but not an object is caught by FromJSON.
    return FromJSON(v);
  }

  Status Create(const Context& ctx, const Secret& secret) override {
    auto answer = Call(ctx, "POST", Base(), ToJSON(secret));
    if (!answer) return Failure(answer.error());
    return platform::core::Ok();
  }

  Status Update(const Context& ctx, const Secret& secret) override {
    // PUT replaces the object at the named path, so the secret passed in has to hold all the data
    // keys that should remain, not just the changed one.
    auto answer = Call(ctx, "PUT", Base() + "/" + platform::http::PathEscape(secret.Name), ToJSON(secret));
    if (!answer) return Failure(answer.error());
    return platform::core::Ok();
  }

 private:
  std::string Base() const { return cfg_.Host + "/api/v1/namespaces/" + platform::http::PathEscape(ns_) + "/secrets"; }

  // The strings are taken by value and moved into the call. An empty body, as List and Get pass,
  // is sent as no body at all.
  Result<internal::HttpAnswer> Call(const Context& ctx, std::string method, std::string url, std::string body) {
    internal::HttpCall call{.method = std::move(method), .url = std::move(url), .headers = {}, .body = std::move(body)};
    if (!cfg_.BearerToken.empty()) call.headers.emplace_back("Authorization", "Bearer " + cfg_.BearerToken);
    auto answer = internal::Do(ctx, tls_, call);
    if (!answer) return Failure(answer.error());
    // An exchange that completed can still be a refusal: 404 or 409 becomes an error here, while
    // 201 after a create passes.
    if (answer->status < 200 || answer->status > 299) return Failure(ApiError(*answer));
    return answer;
  }

  KubeConfig cfg_;
  std::string ns_;
  // Built once in the constructor and passed to every call, since internal::Do creates a new HTTP
  // client each time.
  platform::http::ClientTLSConfig tls_;
};

}  // namespace

Result<KubeConfig> InClusterConfig() {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  // Variables that are set but empty count as missing, since they would give a URL without host or
  // port.
  if (!host || !*host || !port || !*port) {
    return Failf(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be "
        "defined");
  }
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  auto token = ReadWhole(std::string(kServiceAccount) + "/token");
  if (!token) return Failure(token.error());
  auto ca = ReadWhole(std::string(kServiceAccount) + "/ca.crt");
  if (!ca) return Failure(ca.error());
  // Token and CA are read once, so a client built from this configuration keeps using the token as
  // it was at that moment.
  return KubeConfig{.Host = "https://" + h + ":" + port, .BearerToken = std::move(*token), .CACert = std::move(*ca)};
}

Result<std::shared_ptr<SecretsAPI>> NewKubernetesSecrets(const KubeConfig& cfg, std::string ns) {
  if (cfg.Host.empty()) return Failf("host must be a URL or a host:port pair");
  return std::shared_ptr<SecretsAPI>(std::make_shared<KubernetesSecrets>(cfg, std::move(ns)));
}

}  // namespace ombrix::cluster::token
