// ResourceFilter: which cluster objects the mesh ignores (namespaces not watched or ignored,
// objects of ignored apps, ignored services and ExternalName services).
//
//   auto filter = NewResourceFilter(IgnoreNamespaces({"kube-system"}), IgnoreService("default", "kubernetes"));
//   if (filter.IsIgnored(*obj)) return;
//
// A built filter is immutable and read from any thread without a lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mesh/pkg/k8s/objects.h"

namespace mesh::k8s {

struct namespaceName {
  std::string Name{};
  std::string Namespace{};
};

class ResourceFilter {
 public:
  // True when the mesh must not look at the object.
  bool IsIgnored(const engine::provider::kubernetes::k8s::Object& obj) const;
  // The same for an object's metadata; `service` is the object when it is a core service.
  bool IsIgnored(const engine::provider::kubernetes::k8s::ObjectMeta& meta, const Service* service) const;

  std::vector<std::string> watchedNamespaces;  // empty: every namespace
  std::vector<std::string> ignoredNamespaces;
  std::vector<namespaceName> ignoredServices;
  std::vector<std::string> ignoredApps;  // values of the label "app"
};

using ResourceFilterOption = std::function<void(ResourceFilter&)>;

ResourceFilterOption WatchNamespaces(std::vector<std::string> namespaces);
ResourceFilterOption IgnoreNamespaces(std::vector<std::string> namespaces);
ResourceFilterOption IgnoreService(std::string ns, std::string name);
template <typename... S>
ResourceFilterOption IgnoreApps(S... apps) {
  return [list = std::vector<std::string>{std::string(apps)...}](ResourceFilter& f) {
    f.ignoredApps.insert(f.ignoredApps.end(), list.begin(), list.end());
  };
}

template <typename... O>
ResourceFilter NewResourceFilter(O&&... options) {
  ResourceFilter f;
  (ResourceFilterOption(std::forward<O>(options))(f), ...);
  return f;
}

}  // namespace mesh::k8s
