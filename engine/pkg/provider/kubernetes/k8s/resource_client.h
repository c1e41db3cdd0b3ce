// ResourceClient: the standard verbs of one resource kind (Get, List, Watch, Create, Update,
// UpdateStatus, Delete, DeleteCollection, Patch) under one namespace ("" for all), with the
// kind's decoder turning answers into cached objects.
//
//   k8s::ResourceClient svc(rest, {"", "v1", "services"}, "default", k8s::DecoderFor<k8s::Service>());
//   auto obj = svc.Get("web");   // ObjectPtr, or a status error such as NotFound
//
// Paths: "/api/v1" for the core group, "/apis/<group>/<version>" for the others, then
// "namespaces/<ns>" when the namespace is set, the resource, the name and the subresources.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/provider/kubernetes/k8s/objects.h"
#include "engine/pkg/provider/kubernetes/k8s/rest.h"

namespace engine::provider::kubernetes::k8s {

struct GroupVersionResource {
  std::string Group{};
  std::string Version{};
  std::string Resource{};
  // "group/version, Resource=resource".
  std::string String() const { return Group + "/" + Version + ", Resource=" + Resource; }
  bool operator==(const GroupVersionResource&) const = default;
};

// List and watch options; zero values are left out of the query.
struct ListOptions {
  std::string LabelSelector{};
  std::string FieldSelector{};
  bool Watch = false;
  bool AllowWatchBookmarks = false;
  std::string ResourceVersion{};
  std::optional<int64_t> TimeoutSeconds{};
  int64_t Limit = 0;
  std::string Continue{};
  // The standard query parameters ("labelSelector", "fieldSelector", "watch",
  // "allowWatchBookmarks", "resourceVersion", "timeoutSeconds", "limit", "continue").
  std::vector<std::pair<std::string, std::string>> Query() const;
};

struct GetOptions {
  std::string ResourceVersion{};
};

using Decoder = std::function<platform::core::Result<ObjectPtr>(const json::value&)>;

template <typename T>
Decoder DecoderFor() {
  return [](const json::value& v) -> platform::core::Result<ObjectPtr> {
    auto obj = DecodeObject<T>(v);
    if (!obj) return platform::core::Failure(obj.error());
    return std::make_shared<const TypedObject<T>>(std::move(*obj));
  };
}

struct ListResult {
  std::string ResourceVersion{};
  std::string Continue{};
  std::vector<ObjectPtr> Items{};
};

// One event of a watch stream. "ERROR" events carry the server's status as `Error`.
struct WatchEvent {
  std::string Type{};  // "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR"
  ObjectPtr Object{};
  std::string ResourceVersion{};
  std::optional<platform::core::Error> Error{};
};

class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<RESTClient> rest, GroupVersionResource gvr, std::string ns, Decoder decoder)
      : rest_(std::move(rest)), gvr_(std::move(gvr)), ns_(std::move(ns)), decoder_(std::move(decoder)) {}

  asio::awaitable<platform::core::Result<ListResult>> ListAsync(ListOptions opts, platform::core::Context ctx) const;
  using WatchFn = std::function<bool(WatchEvent)>;
  asio::awaitable<platform::core::Status> WatchAsync(ListOptions opts, platform::core::Context ctx, WatchFn fn) const;

  platform::core::Result<ObjectPtr> Get(const std::string& name, const GetOptions& opts = {},
                                        const platform::core::Context& ctx = {}) const;
  platform::core::Result<ListResult> List(const ListOptions& opts = {}, const platform::core::Context& ctx = {}) const;
  // `object` is the JSON form; Update and UpdateStatus address it by its metadata name.
  platform::core::Result<ObjectPtr> Create(const json::value& object, const platform::core::Context& ctx = {}) const;
  platform::core::Result<ObjectPtr> Update(const json::value& object, const platform::core::Context& ctx = {}) const;
  platform::core::Result<ObjectPtr> UpdateStatus(const json::value& object,
                                                 const platform::core::Context& ctx = {}) const;
  // `options`, the delete options' JSON form, may be null (none sent).
  platform::core::Status Delete(const std::string& name, const json::value* options = nullptr,
                                const platform::core::Context& ctx = {}) const;
  platform::core::Status DeleteCollection(const json::value* options, const ListOptions& list,
                                          const platform::core::Context& ctx = {}) const;
  platform::core::Result<ObjectPtr> Patch(const std::string& name, const std::string& patch_type,
                                          const std::string& data, const std::vector<std::string>& subresources = {},
                                          const platform::core::Context& ctx = {}) const;

  // The request path of the resource, a name and subresources.
  std::string Path(std::string_view name = {}, const std::vector<std::string>& subresources = {}) const;
  const GroupVersionResource& GVR() const { return gvr_; }
  const std::string& Namespace() const { return ns_; }
  const std::shared_ptr<RESTClient>& REST() const { return rest_; }

 private:
  platform::core::Result<ObjectPtr> DecodeAnswer(const platform::core::Result<std::string>& body) const;
  platform::core::Result<ListResult> DecodeList(const std::string& body) const;

  std::shared_ptr<RESTClient> rest_;
  GroupVersionResource gvr_;
  std::string ns_;
  Decoder decoder_;
};

}  // namespace engine::provider::kubernetes::k8s
