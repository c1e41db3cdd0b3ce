/*
 * Builds the typed client set from a REST config. Rate limiting is settled first, on a private
 * copy of the config; the group client is built next, and discovery is wrapped around its REST
 * client last. A failing step returns its error and no client set.
 */
#include "engine/pkg/provider/kubernetes/crd/generated/clientset.h"

namespace engine::provider::kubernetes::crd::generated::versioned {

using platform::core::Failure;
using platform::core::Result;

Result<std::shared_ptr<DrovaneV1alpha1Client>> DrovaneV1alpha1Client::NewForConfig(k8s::RESTConfig cfg) {
  if (cfg.UserAgent.empty()) cfg.UserAgent = k8s::DefaultUserAgent();
  auto rest = k8s::RESTClient::New(std::move(cfg));
  if (!rest) return Failure(rest.error());
  return std::make_shared<DrovaneV1alpha1Client>(std::move(*rest));
}

Result<std::shared_ptr<Clientset>> Clientset::NewForConfig(k8s::RESTConfig cfg) {
  // Must precede the next call, which takes the config by copy: a limiter applied afterwards would
  // not reach the group client.
  if (auto st = k8s::ApplyRateLimiter(cfg); !st) return Failure(st.error());
  auto group = DrovaneV1alpha1Client::NewForConfig(cfg);
  if (!group) return Failure(group.error());
  auto cs = std::make_shared<Clientset>();
  cs->drovaneV1alpha1_ = std::move(*group);
  // Discovery shares the group client's connection and bucket.
  cs->discoveryClient_ = std::make_shared<k8s::Clientset>(cs->drovaneV1alpha1_->RESTClient());
  return cs;
}

}  // namespace engine::provider::kubernetes::crd::generated::versioned
