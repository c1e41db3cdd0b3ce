#include "engine/pkg/config/dynamic/tcp_config.h"

#include "engine/pkg/config/parser/field_impl.h"

namespace engine::config::dynamic {

void TCPServersLoadBalancer::SetDefaults() { TerminationDelay = 100; }
bool TCPServersLoadBalancer::Mergeable(const TCPServersLoadBalancer& other) const {
  return TerminationDelay == other.TerminationDelay;
}
void TCPWRRService::SetDefaults() { Weight = 1; }
void UDPWRRService::SetDefaults() { Weight = 1; }

OMBRIX_DESCRIBE(RouterTCPTLSConfig, "dynamic.RouterTCPTLSConfig",
                .Field<&RouterTCPTLSConfig::Passthrough>("Passthrough", {.key = "passthrough", .always = true})
                    .Field<&RouterTCPTLSConfig::Options>("Options", {.key = "options"})
                    .Field<&RouterTCPTLSConfig::CertResolver>("CertResolver", {.key = "certResolver"})
                    .Field<&RouterTCPTLSConfig::Domains>("Domains", {.key = "domains"}))

OMBRIX_DESCRIBE(TCPRouter, "dynamic.TCPRouter",
                .Field<&TCPRouter::EntryPoints>("EntryPoints", {.key = "entryPoints"})
                    .Field<&TCPRouter::Service>("Service", {.key = "service"})
                    .Field<&TCPRouter::Rule>("Rule", {.key = "rule"})
                    .Field<&TCPRouter::TLS>("TLS", {.key = "tls", .label = "allowEmpty", .file = "allowEmpty"}))

OMBRIX_DESCRIBE(TCPServer, "dynamic.TCPServer",
                .Field<&TCPServer::Address>("Address", {.key = "address"}).Field<&TCPServer::Port>("Port", {}))

OMBRIX_DESCRIBE(TCPServersLoadBalancer, "dynamic.TCPServersLoadBalancer",
                .Field<&TCPServersLoadBalancer::TerminationDelay>("TerminationDelay", {.key = "terminationDelay"})
                    .Field<&TCPServersLoadBalancer::Servers>("Servers",
                                                             {.key = "servers", .label_slice_as_struct = "server"}))

OMBRIX_DESCRIBE(
    TCPWRRService, "dynamic.TCPWRRService",
    .Field<&TCPWRRService::Name>("Name", {.key = "name"}).Field<&TCPWRRService::Weight>("Weight", {.key = "weight"}))

OMBRIX_DESCRIBE(TCPWeightedRoundRobin, "dynamic.TCPWeightedRoundRobin",
                .Field<&TCPWeightedRoundRobin::Services>("Services", {.key = "services"}))

OMBRIX_DESCRIBE(TCPService, "dynamic.TCPService",
                .Field<&TCPService::LoadBalancer>("LoadBalancer", {.key = "loadBalancer"})
                    .Field<&TCPService::Weighted>("Weighted", {.key = "weighted"}))

OMBRIX_DESCRIBE(TCPConfiguration, "dynamic.TCPConfiguration",
                .Field<&TCPConfiguration::Routers>("Routers", {.key = "routers"})
                    .Field<&TCPConfiguration::Services>("Services", {.key = "services"}))

OMBRIX_DESCRIBE(UDPRouter, "dynamic.UDPRouter",
                .Field<&UDPRouter::EntryPoints>("EntryPoints", {.key = "entryPoints"})
                    .Field<&UDPRouter::Service>("Service", {.key = "service"}))

OMBRIX_DESCRIBE(UDPServer, "dynamic.UDPServer",
                .Field<&UDPServer::Address>("Address", {.key = "address"}).Field<&UDPServer::Port>("Port", {}))

OMBRIX_DESCRIBE(UDPServersLoadBalancer, "dynamic.UDPServersLoadBalancer",
                .Field<&UDPServersLoadBalancer::Servers>("Servers",
                                                         {.key = "servers", .label_slice_as_struct = "server"}))

OMBRIX_DESCRIBE(
    UDPWRRService, "dynamic.UDPWRRService",
    .Field<&UDPWRRService::Name>("Name", {.key = "name"}).Field<&UDPWRRService::Weight>("Weight", {.key = "weight"}))

OMBRIX_DESCRIBE(UDPWeightedRoundRobin, "dynamic.UDPWeightedRoundRobin",
                .Field<&UDPWeightedRoundRobin::Services>("Services", {.key = "services"}))

OMBRIX_DESCRIBE(UDPService, "dynamic.UDPService",
                .Field<&UDPService::LoadBalancer>("LoadBalancer", {.key = "loadBalancer"})
                    .Field<&UDPService::Weighted>("Weighted", {.key = "weighted"}))

OMBRIX_DESCRIBE(UDPConfiguration, "dynamic.UDPConfiguration",
                .Field<&UDPConfiguration::Routers>("Routers", {.key = "routers"})
                    .Field<&UDPConfiguration::Services>("Services", {.key = "services"}))

}  // namespace engine::config::dynamic
