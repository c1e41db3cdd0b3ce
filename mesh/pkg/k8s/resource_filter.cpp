/*
 * Tells whether the mesh skips an object, and builds the options that fill a filter's lists. The
 * overload for a whole object works out whether it is a Service and passes its metadata on to the
 * other overload, which applies the tests. Options append to the lists, so repeated ones add up.
 */
#include "mesh/pkg/k8s/resource_filter.h"

#include <algorithm>

#include "mesh/pkg/k8s/objects.h"

namespace mesh::k8s {

namespace {
bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}
}  // namespace

bool ResourceFilter::IsIgnored(const kube::Object& obj) const {
  // The cast gives null for other kinds, so Endpoints named like an ignored service are not
  // ignored with it.
  const auto* svc = dynamic_cast<const kube::TypedObject<Service>*>(&obj);
  return IsIgnored(obj.Meta(), svc != nullptr ? &svc->Value() : nullptr);
}

bool ResourceFilter::IsIgnored(const kube::ObjectMeta& meta, const Service* svc) const {
  if (!watchedNamespaces.empty() && !Contains(watchedNamespaces, meta.Namespace)) return true;
  // Tested after the watch list, so a namespace on both lists is ignored.
  if (Contains(ignoredNamespaces, meta.Namespace)) return true;
  auto app = meta.Labels.find("app");
  // A missing label compares as an empty string.
  if (Contains(ignoredApps, app == meta.Labels.end() ? std::string() : app->second)) return true;

  if (svc == nullptr) return false;
  for (const auto& ignored : ignoredServices) {
    if (ignored.Namespace == meta.Namespace && ignored.Name == meta.Name) return true;
  }
  return svc->Spec.Type == "ExternalName";
}

ResourceFilterOption WatchNamespaces(std::vector<std::string> namespaces) {
  return [namespaces = std::move(namespaces)](ResourceFilter& f) {
    f.watchedNamespaces.insert(f.watchedNamespaces.end(), namespaces.begin(), namespaces.end());
  };
}

ResourceFilterOption IgnoreNamespaces(std::vector<std::string> namespaces) {
  return [namespaces = std::move(namespaces)](ResourceFilter& f) {
    f.ignoredNamespaces.insert(f.ignoredNamespaces.end(), namespaces.begin(), namespaces.end());
  };
}

ResourceFilterOption IgnoreService(std::string ns, std::string name) {
  return [ns = std::move(ns), name = std::move(name)](ResourceFilter& f) {
    // namespaceName takes the name first, the reverse of this function's parameters.
    f.ignoredServices.push_back(namespaceName{name, ns});
  };
}

}  // namespace mesh::k8s
