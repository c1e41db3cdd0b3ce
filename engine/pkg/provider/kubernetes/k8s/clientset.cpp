/*
 * Builds typed clients for Services, Endpoints, Secrets and Ingresses on top of one shared REST
 * client, and asks the server for its version and the resources it serves. The informer factory
 * takes those clients, scoped to its namespace, and hands InformerFor a type name together with a
 * function that makes the informer when it is needed.
 */
#include "engine/pkg/provider/kubernetes/k8s/clientset.h"

#include "platform/json/json.h"

namespace engine::provider::kubernetes::k8s {

using platform::core::Failure;
using platform::core::Result;

Result<std::shared_ptr<Clientset>> Clientset::NewForConfig(RESTConfig cfg) {
  // Has to run before the next line, which moves cfg into the REST client.
  if (auto st = ApplyRateLimiter(cfg); !st) return Failure(st.error());
  auto rest = RESTClient::New(std::move(cfg));
  if (!rest) return Failure(rest.error());
  return std::make_shared<Clientset>(std::move(*rest));
}

ResourceClient Clientset::Services(const std::string& ns) const {
  return ResourceClient(rest_, kServicesResource, ns, DecoderFor<Service>());
}
ResourceClient Clientset::Endpoints(const std::string& ns) const {
  // Qualified because inside this class the plain name Endpoints means the method.
  return ResourceClient(rest_, kEndpointsResource, ns, DecoderFor<k8s::Endpoints>());
}
ResourceClient Clientset::Secrets(const std::string& ns) const {
  return ResourceClient(rest_, kSecretsResource, ns, DecoderFor<Secret>());
}
ResourceClient Clientset::Ingresses(const std::string& ns, const GroupVersionResource& version) const {
  return ResourceClient(rest_, version, ns, DecoderFor<Ingress>());
}

Result<std::string> Clientset::ServerVersion(const platform::core::Context& ctx) const {
  auto body = rest_->Do({.Path = "/version"}, ctx);
  if (!body) return Failure(body.error());
  // With an error code, malformed JSON is reported here instead of being thrown.
  boost::system::error_code ec;
  auto v = json::parse(*body, ec);
  if (ec || !v.is_object()) return platform::core::Failf("cannot decode the server version: {:?}", *body);
  return JSONString(v.get_object(), "gitVersion");
}

Result<bool> Clientset::ServesResource(const GroupVersionResource& gvr, const platform::core::Context& ctx) const {
  // The core group has an empty name and its own root: v1 gives /api/v1, while networking.k8s.io
  // and v1 give /apis/networking.k8s.io/v1.
  const std::string path = gvr.Group.empty() ? "/api/" + gvr.Version : "/apis/" + gvr.Group + "/" + gvr.Version;
  auto body = rest_->Do({.Path = path}, ctx);
  if (!body) {
    // Only a 404 counts as "not served". Other failures are passed on, so a caller can tell a
    // refusal from an absent version.
    if (IsNotFound(body.error())) return false;
    return Failure(body.error());
  }
  boost::system::error_code ec;
  auto v = json::parse(*body, ec);
  if (ec || !v.is_object()) return false;
  if (const auto* resources = JSONArray(v.get_object(), "resources")) {
    for (const auto& r : *resources) {
      if (r.is_object() && JSONString(r.get_object(), "name") == gvr.Resource) return true;
    }
  }
  return false;
}

namespace {
template <typename T>
CoreInformerFactory::NewInformerFunc Make(ResourceClient client, std::string type_name) {
  // The client and the name are captured by value, so the function can be kept and called after
  // the factory method has returned.
  return [client = std::move(client), type_name = std::move(type_name)](std::chrono::nanoseconds resync) {
    return std::make_shared<SharedIndexInformer>(client, type_name, resync);
  };
}
}  // namespace

std::shared_ptr<SharedIndexInformer> CoreInformerFactory::Services() {
  return InformerFor("*v1.Service", Make<Service>(cs_->Services(Namespace()), "*v1.Service"));
}
std::shared_ptr<SharedIndexInformer> CoreInformerFactory::Endpoints() {
  return InformerFor("*v1.Endpoints", Make<k8s::Endpoints>(cs_->Endpoints(Namespace()), "*v1.Endpoints"));
}
std::shared_ptr<SharedIndexInformer> CoreInformerFactory::Secrets() {
  return InformerFor("*v1.Secret", Make<Secret>(cs_->Secrets(Namespace()), "*v1.Secret"));
}
std::shared_ptr<SharedIndexInformer> CoreInformerFactory::Ingresses(const GroupVersionResource& version) {
  // The group is part of the name because two Ingress versions are both called v1beta1:
  // *v1beta1.Ingress(extensions) and *v1beta1.Ingress(networking.k8s.io) must stay distinct.
  const std::string name = "*" + version.Version + ".Ingress(" + version.Group + ")";
  return InformerFor(name, Make<Ingress>(cs_->Ingresses(Namespace(), version), name));
}

}  // namespace engine::provider::kubernetes::k8s
