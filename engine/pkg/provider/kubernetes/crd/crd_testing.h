// A cluster for the custom-resource provider's tests: the fake API server serving the custom
// kinds and the core kinds, objects written as JSON texts, and a client whose caches have
// synced with them.
//
//   crd::testing::Cluster c;
//   c.Add(v1alpha1::kIngressRoutes, R"({"metadata":{"name":"web","namespace":"default"},"spec":{...}})");
//   auto client = c.SyncedClient();
//   auto conf = provider.loadConfigurationFromCRD(ctx, *client);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/provider/kubernetes/crd/client.h"
#include "engine/pkg/provider/kubernetes/k8s/fake_apiserver_testing.h"
#include "platform/core/encoding.h"
#include "platform/json/json.h"

namespace engine::provider::kubernetes::crd::testing {

inline const std::vector<k8s::GroupVersionResource>& AllKinds() {
  static const std::vector<k8s::GroupVersionResource> kinds = {
      v1alpha1::kIngressRoutes, v1alpha1::kIngressRouteTCPs, v1alpha1::kIngressRouteUDPs, v1alpha1::kMiddlewares,
      v1alpha1::kTLSOptions,    v1alpha1::kTLSStores,        v1alpha1::kDrovaneServices,  k8s::kServicesResource,
      k8s::kEndpointsResource,  k8s::kSecretsResource};
  return kinds;
}

class Cluster {
 public:
  Cluster() {
    for (const auto& gvr : AllKinds()) api.Serve(gvr);
    std::tie(stop_, cancel_) = platform::core::WithCancel({});
  }
  ~Cluster() {
    cancel_();
    clients_.clear();
  }

  // Adds an object given as JSON text.
  void Add(const k8s::GroupVersionResource& gvr, std::string_view text) {
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    ASSERT_FALSE(ec) << text;
    api.Apply(gvr, std::move(v));
  }

  // A client for the namespaces (all when empty) whose caches hold everything added so far.
  std::shared_ptr<clientWrapper> SyncedClient(const std::vector<std::string>& namespaces = {},
                                              const std::string& label_selector = "") {
    auto client = NewClient(label_selector);
    auto events = client->WatchAll(namespaces, stop_);
    EXPECT_TRUE(events) << (events ? "" : events.error().What());
    return client;
  }

  std::shared_ptr<clientWrapper> NewClient(const std::string& label_selector = "") {
    auto cs_crd = generated::versioned::Clientset::NewForConfig(api.Config());
    auto cs_kube = k8s::Clientset::NewForConfig(api.Config());
    auto client = std::make_shared<clientWrapper>(*cs_crd, *cs_kube);
    client->SetLabelSelector(*k8s::ParseSelector(label_selector));
    clients_.push_back(client);
    return client;
  }

  const platform::core::Context& Stop() const { return stop_; }

  k8s::testing::FakeAPIServer api;

 private:
  platform::core::Context stop_;
  platform::core::CancelFunc cancel_;
  std::vector<std::shared_ptr<clientWrapper>> clients_;
};

// A Service with one port, and its Endpoints with one subset of ready addresses.
inline std::string ServiceJSON(const std::string& ns, const std::string& name, int port,
                               const std::string& port_name = "http", const std::string& type = "ClusterIP",
                               const std::string& external_name = "") {
  return fmt::format(
      R"({{"metadata":{{"name":"{}","namespace":"{}"}},"spec":{{"type":"{}","externalName":"{}","ports":[{{"name":"{}","port":{}}}]}}}})",
      name, ns, type, external_name, port_name, port);
}

inline std::string EndpointsJSON(const std::string& ns, const std::string& name, int port,
                                 const std::vector<std::string>& ips, const std::string& port_name = "http") {
  std::string addrs;
  for (const auto& ip : ips) addrs += (addrs.empty() ? "" : ",") + fmt::format(R"({{"ip":"{}"}})", ip);
  return fmt::format(
      R"({{"metadata":{{"name":"{}","namespace":"{}"}},"subsets":[{{"addresses":[{}],"ports":[{{"name":"{}","port":{}}}]}}]}})",
      name, ns, addrs, port_name, port);
}

// A Secret whose data entries are given in clear (the server form is base64).
inline std::string SecretJSON(const std::string& ns, const std::string& name,
                              const std::vector<std::pair<std::string, std::string>>& data) {
  json::object d;
  for (const auto& [k, v] : data) d[k] = platform::core::Base64Encode(v);
  return json::serialize(json::object{{"metadata", json::object{{"name", name}, {"namespace", ns}}}, {"data", d}});
}

}  // namespace engine::provider::kubernetes::crd::testing
