/*
 * Takes in the configurations that ingress proxies accept on their REST routes and passes them to
 * this controller's REST provider. ProxyStreams is given a factory that dials a proxy and returns
 * two closures, one that serves the stream and one that cancels it. Serving answers each request
 * with the provider's verdict until the stream ends. Run must store its context before it starts
 * the streams, because serving hands that context to the provider.
 */
#include "pkg/service/provider/rest.h"

namespace ombrix::service::provider {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failure;
using platform::core::Result;
namespace streams = distributed::streams;

RESTIntake::RESTIntake(std::shared_ptr<::engine::provider::rest::Provider> rest, distributed::NodeLister* nodes,
                       distributed::api::TransportCredentials creds, engine::log::Logger logger,
                       streams::ProxyStreams::Options options)
    : rest_(std::move(rest)),
      creds_(std::move(creds)),
      logger_(std::move(logger)),
      streams_(
          nodes, logger_,
          [this](const std::string& address, const std::string& nodeID) -> Result<streams::ProxyStreams::Stream> {
            auto client = distributed::api::NewRESTProviderClient(address, creds_);
            if (!client) return Failure(client.error());
            // Both closures share ownership of the client, so a cancel that comes late still finds
            // a live call context.
            auto held = std::make_shared<distributed::api::RESTProviderClient>(std::move(*client));
            // TryCancel makes a blocked Read return false, which is how serve gets out of its
            // loop.
            return streams::ProxyStreams::Stream{.serve = [this, held, nodeID] { serve(nodeID, *held); },
                                                 .cancel = [held] { held->Context->TryCancel(); }};
          },
          std::move(options)) {}

void RESTIntake::Run(const Context& ctx) {
  runCtx_ = ctx;
  streams_.Run(ctx);
}

void RESTIntake::serve(const std::string& nodeID, distributed::api::RESTProviderClient& client) {
  auto log = logger_.WithField("nodeID", nodeID);
  ::RESTConfigurationRequest req;
  // One response for each request, in order; Read returns false once the proxy has finished or the
  // call has broken or been cancelled.
  while (client.Stream->Read(&req)) {
    ::RESTConfigurationResponse resp;
    if (auto st = rest_->Accept(req.configuration(), runCtx_); !st) {
      // An error that carries a status code keeps it; one without a code is answered with the
      // provider's not-running status.
      resp.set_status(st.error().Code().value_or(::engine::provider::rest::kNotRunningStatus));
      resp.set_error(st.error().What());
    } else {
      resp.set_status(200);
      log.Debug("Configuration received from the REST provider of an ingress proxy");
    }
    if (!client.Stream->Write(resp)) {
      // The loop is not left here: on a broken stream the next Read fails and ends it.
      log.WithError(Error("stream closed")).Error("unable to answer the REST configuration of an ingress proxy");
    }
  }
  // Finish gives the final status of the call. A cancelled call is the normal way to stop and is
  // not logged.
  auto st = client.Stream->Finish();
  if (!st.ok() && st.error_code() != grpc::StatusCode::CANCELLED) {
    log.WithError(Error(st.error_message())).Debug("REST provider stream ended");
  }
}

}  // namespace ombrix::service::provider
