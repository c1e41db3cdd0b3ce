// GCC 12 reports coroutine frames freed by Asio's frame allocator as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/pkg/provider/kubernetes/k8s/resource_client.h"

#include "engine/pkg/provider/kubernetes/k8s/errors.h"
#include "platform/http/url.h"
#include "platform/json/json.h"

namespace engine::provider::kubernetes::k8s {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

namespace {
// Each verb becomes an APIRequest whose path is built by Path(); the shared REST client sends it,
// and the JSON that comes back goes through decoder_. Answers with one object pass through
// DecodeAnswer, lists through DecodeList, and a watch decodes event by event inside its callback.
// The blocking verbs use the REST client's Do, which refuses calls from its own loop, so
// coroutines there need ListAsync and WatchAsync. An empty namespace is accepted only for list,
// watch and collection delete.
constexpr std::string_view kEmptyNamespaceCreate = "an empty namespace may not be set during creation";
constexpr std::string_view kEmptyNamespaceName = "an empty namespace may not be set when a resource name is provided";

// Gives an empty name for a non-object or missing metadata; Path() then leaves the name segment
// out, so updates need metadata.name to be set.
std::string NameOf(const json::value& object) {
  if (!object.is_object()) return {};
  const auto* meta = JSONObject(object.get_object(), "metadata");
  return meta ? JSONString(*meta, "name") : std::string();
}
}  // namespace

std::vector<std::pair<std::string, std::string>> ListOptions::Query() const {
  std::vector<std::pair<std::string, std::string>> q;
  if (!LabelSelector.empty()) q.emplace_back("labelSelector", LabelSelector);
  if (!FieldSelector.empty()) q.emplace_back("fieldSelector", FieldSelector);
  if (Watch) q.emplace_back("watch", "true");
  if (AllowWatchBookmarks) q.emplace_back("allowWatchBookmarks", "true");
  if (!ResourceVersion.empty()) q.emplace_back("resourceVersion", ResourceVersion);
  // Presence decides here, so a set 0 is sent as "0"; Limit instead drops zero and negative
  // values.
  if (TimeoutSeconds) q.emplace_back("timeoutSeconds", std::to_string(*TimeoutSeconds));
  if (Limit > 0) q.emplace_back("limit", std::to_string(Limit));
  if (!Continue.empty()) q.emplace_back("continue", Continue);
  return q;
}

// Group "apps", version "v1", resource "deployments", namespace "default", name "web" and
// {"status"} give "/apis/apps/v1/namespaces/default/deployments/web/status". Only the namespace
// and the name are escaped; subresources must already be valid path segments.
std::string ResourceClient::Path(std::string_view name, const std::vector<std::string>& subresources) const {
  std::string p = gvr_.Group.empty() ? "/api/" + gvr_.Version : "/apis/" + gvr_.Group + "/" + gvr_.Version;
  if (!ns_.empty()) p += "/namespaces/" + platform::http::PathEscape(ns_);
  p += "/" + gvr_.Resource;
  if (!name.empty()) p += "/" + platform::http::PathEscape(name);
  for (const auto& s : subresources) p += "/" + s;
  return p;
}

// Takes the whole Result so that a verb can pass its request straight in; a failed request keeps
// its original error, status errors included.
Result<ObjectPtr> ResourceClient::DecodeAnswer(const Result<std::string>& body) const {
  if (!body) return Failure(body.error());
  boost::system::error_code ec;
  json::value v = json::parse(*body, ec);
  if (ec) return Failf("cannot decode the answer to {}: {}", Path(), ec.message());
  return decoder_(v);
}

// All or nothing: one item that cannot be decoded fails the list. Missing metadata leaves the
// version and continue token empty, and missing items give an empty list.
Result<ListResult> ResourceClient::DecodeList(const std::string& body) const {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object())
    return Failf("cannot decode the list of {}: {}", Path(), ec ? ec.message() : "not an object");
  ListResult out;
  const auto& o = v.get_object();
  if (const auto* meta = JSONObject(o, "metadata")) {
    out.ResourceVersion = JSONString(*meta, "resourceVersion");
    out.Continue = JSONString(*meta, "continue");
  }
  if (const auto* items = JSONArray(o, "items")) {
    for (const auto& item : *items) {
      auto obj = decoder_(item);
      if (!obj) return Failure(Error::Wrap(fmt::format("cannot decode an item of {}", Path()), obj.error()));
      out.Items.push_back(std::move(*obj));
    }
  }
  return out;
}

// Options and context are taken by value because the coroutine frame must own them across
// suspensions; the client itself must outlive the awaitable.
asio::awaitable<Result<ListResult>> ResourceClient::ListAsync(ListOptions opts, Context ctx) const {
  APIRequest req{.Path = Path(), .Query = opts.Query()};
  // The limit is passed on twice: 30 gives "timeoutSeconds=30" from Query(), and the REST client
  // adds "timeout=30s" and a deadline of its own.
  if (opts.TimeoutSeconds) req.Timeout = std::chrono::seconds(*opts.TimeoutSeconds);
  auto body = co_await rest_->DoAsync(std::move(req), ctx);
  if (!body) co_return Failure(body.error());
  co_return DecodeList(*body);
}

asio::awaitable<Status> ResourceClient::WatchAsync(ListOptions opts, Context ctx, WatchFn fn) const {
  opts.Watch = false;  // the REST client adds it
  APIRequest req{.Path = Path(), .Query = opts.Query()};
  // For a watch this only adds the "timeout" parameter to the URL; the REST client sets no
  // deadline on the stream.
  if (opts.TimeoutSeconds) req.Timeout = std::chrono::seconds(*opts.TimeoutSeconds);
  // The raw callback can only answer true or false, so a decoding failure is kept here, in the
  // coroutine frame, until the stream has stopped.
  Status decode_error = Ok();
  RESTClient::EventFn on_raw = [&](const json::value& raw) {
    WatchEvent ev;
    // A line that is JSON but not an object is passed over and the watch goes on.
    if (!raw.is_object()) return true;
    const auto& o = raw.get_object();
    ev.Type = JSONString(o, "type");
    auto it = o.find("object");
    // An error event carries a status rather than an object of this kind, so it must not reach
    // decoder_. The callback decides whether the watch continues.
    if (ev.Type == "ERROR") {
      int code = 0;
      std::string message = "watch error";
      if (it != o.end() && it->value().is_object()) {
        code = static_cast<int>(JSONInt(it->value().get_object(), "code"));
        message = JSONString(it->value().get_object(), "message");
      }
      ev.Error = NewStatusError(code, message);
      return fn(std::move(ev));
    }
    if (it != o.end()) {
      // The version is read from the raw JSON because a bookmark is never decoded: its event has a
      // version and a null Object.
      if (const auto* meta = it->value().is_object() ? JSONObject(it->value().get_object(), "metadata") : nullptr) {
        ev.ResourceVersion = JSONString(*meta, "resourceVersion");
      }
      if (ev.Type != "BOOKMARK") {
        auto obj = decoder_(it->value());
        if (!obj) {
          decode_error = Failure(obj.error());
          // Stopping this way makes the REST client close the stream and report Ok.
          return false;
        }
        ev.Object = std::move(*obj);
      }
    }
    return fn(std::move(ev));
  };
  auto st = co_await rest_->WatchAsync(std::move(req), ctx, on_raw);
  // Checked before `st`, which is Ok after a decoding failure and would hide it.
  if (!decode_error) co_return decode_error;
  co_return st;
}

// Blocks the calling thread until the answer is read.
Result<ObjectPtr> ResourceClient::Get(const std::string& name, const GetOptions& opts, const Context& ctx) const {
  if (ns_.empty()) return Failure(Error(std::string(kEmptyNamespaceName)));
  APIRequest req{.Path = Path(name)};
  if (!opts.ResourceVersion.empty()) req.Query.emplace_back("resourceVersion", opts.ResourceVersion);
  return DecodeAnswer(rest_->Do(std::move(req), ctx));
}

// Fetches one page: when the result's Continue is not empty, the caller puts it in the next call's
// options to get the rest.
Result<ListResult> ResourceClient::List(const ListOptions& opts, const Context& ctx) const {
  APIRequest req{.Path = Path(), .Query = opts.Query()};
  if (opts.TimeoutSeconds) req.Timeout = std::chrono::seconds(*opts.TimeoutSeconds);
  auto body = rest_->Do(std::move(req), ctx);
  if (!body) return Failure(body.error());
  return DecodeList(*body);
}

// The path carries no name, since the server takes it from the posted object.
Result<ObjectPtr> ResourceClient::Create(const json::value& object, const Context& ctx) const {
  if (ns_.empty()) return Failure(Error(std::string(kEmptyNamespaceCreate)));
  return DecodeAnswer(rest_->Do({.Verb = "POST", .Path = Path(), .Body = json::serialize(object)}, ctx));
}

// The object replaces the stored one whole, and the server answers with a conflict if its resource
// version is stale. The namespace in the path is the client's, not the object's.
Result<ObjectPtr> ResourceClient::Update(const json::value& object, const Context& ctx) const {
  if (ns_.empty()) return Failure(Error(std::string(kEmptyNamespaceName)));
  return DecodeAnswer(rest_->Do({.Verb = "PUT", .Path = Path(NameOf(object)), .Body = json::serialize(object)}, ctx));
}

// Writes through the "status" subresource, where the server ignores changes to the spec.
Result<ObjectPtr> ResourceClient::UpdateStatus(const json::value& object, const Context& ctx) const {
  if (ns_.empty()) return Failure(Error(std::string(kEmptyNamespaceName)));
  return DecodeAnswer(
      rest_->Do({.Verb = "PUT", .Path = Path(NameOf(object), {"status"}), .Body = json::serialize(object)}, ctx));
}

// A successful answer's body is dropped undecoded, as it may be a Status rather than the deleted
// object.
Status ResourceClient::Delete(const std::string& name, const json::value* options, const Context& ctx) const {
  if (ns_.empty()) return Failure(Error(std::string(kEmptyNamespaceName)));
  APIRequest req{.Verb = "DELETE", .Path = Path(name)};
  if (options) req.Body = json::serialize(*options);
  auto body = rest_->Do(std::move(req), ctx);
  if (!body) return Failure(body.error());
  return Ok();
}

// The selectors in `list` choose what is deleted; with none set, the request covers the whole
// collection at the path.
Status ResourceClient::DeleteCollection(const json::value* options, const ListOptions& list, const Context& ctx) const {
  APIRequest req{.Verb = "DELETE", .Path = Path(), .Query = list.Query()};
  if (list.TimeoutSeconds) req.Timeout = std::chrono::seconds(*list.TimeoutSeconds);
  if (options) req.Body = json::serialize(*options);
  auto body = rest_->Do(std::move(req), ctx);
  if (!body) return Failure(body.error());
  return Ok();
}

// `data` is sent untouched, and `patch_type` becomes the Content-Type by which the server tells
// patch formats apart, such as "application/merge-patch+json".
Result<ObjectPtr> ResourceClient::Patch(const std::string& name, const std::string& patch_type, const std::string& data,
                                        const std::vector<std::string>& subresources, const Context& ctx) const {
  if (ns_.empty()) return Failure(Error(std::string(kEmptyNamespaceName)));
  return DecodeAnswer(
      rest_->Do({.Verb = "PATCH", .Path = Path(name, subresources), .Body = data, .ContentType = patch_type}, ctx));
}

}  // namespace engine::provider::kubernetes::k8s
