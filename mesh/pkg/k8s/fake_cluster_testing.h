// Test helper: the fake Kubernetes API server serving every resource the mesh reads (Services,
// Endpoints, Pods and the SMI kinds), and the mesh's clients over one connection to it.
//
//   mesh::k8s::testing::FakeMeshCluster cluster;
//   cluster.api.Apply(k8s::kServices, json::parse(R"({"metadata":{"name":"web","namespace":"a"}})"));
//   auto controller = NewMeshController(cluster.clients, cfg, store, logger);
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "engine/pkg/provider/kubernetes/k8s/fake_apiserver_testing.h"
#include "mesh/pkg/k8s/client.h"

namespace mesh::k8s::testing {

struct FakeMeshCluster {
  kube::testing::FakeAPIServer api;
  std::shared_ptr<Client> clients;

  FakeMeshCluster() {
    for (const auto& gvr :
         {kServices, kEndpoints, kPods, kTrafficSplits, kTrafficTargets, kHTTPRouteGroups, kTCPRoutes}) {
      api.Serve(gvr);
    }
    auto rest = kube::RESTClient::New(api.Config());
    EXPECT_TRUE(rest);
    if (!rest) return;
    clients = std::make_shared<ClientWrapper>(
        std::make_shared<KubernetesClientset>(*rest), std::make_shared<AccessClientset>(*rest),
        std::make_shared<SpecsClientset>(*rest), std::make_shared<SplitClientset>(*rest));
  }
};

}  // namespace mesh::k8s::testing
