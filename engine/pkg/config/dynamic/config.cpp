/*
 * Describes the top-level dynamic configuration records to the parser and builds their empty
 * forms. The descriptions tie each field to the key under which generic code such as the JSON
 * reader and writer finds it. The Empty functions give a provider sections whose maps are present
 * though they hold nothing, and EmptyConfiguration puts three of those sections together.
 */
#include "engine/pkg/config/dynamic/config.h"

#include "engine/pkg/config/parser/field_impl.h"

namespace engine::config::dynamic {

// The keys are part of the text form: renaming one changes what is written and what is recognised
// when read, so nodes exchanging configurations must agree on them.
OMBRIX_DESCRIBE(HTTPConfiguration, "dynamic.HTTPConfiguration",
                .Field<&HTTPConfiguration::Routers>("Routers", {.key = "routers"})
                    .Field<&HTTPConfiguration::Services>("Services", {.key = "services"})
                    .Field<&HTTPConfiguration::Middlewares>("Middlewares", {.key = "middlewares"})
                    .Field<&HTTPConfiguration::Models>("Models", {.key = "models"}))

OMBRIX_DESCRIBE(TLSConfiguration, "dynamic.TLSConfiguration",
                .Field<&TLSConfiguration::Certificates>("Certificates", {.key = "certificates"})
                    .Field<&TLSConfiguration::Options>("Options", {.key = "options"})
                    .Field<&TLSConfiguration::Stores>("Stores", {.key = "stores"}))

OMBRIX_DESCRIBE(Configuration, "dynamic.Configuration",
                .Field<&Configuration::HTTP>("HTTP", {.key = "http"})
                    .Field<&Configuration::TCP>("TCP", {.key = "tcp"})
                    .Field<&Configuration::UDP>("UDP", {.key = "udp"})
                    .Field<&Configuration::TLS>("TLS", {.key = "tls"}))

HTTPConfiguration EmptyHTTPConfiguration() {
  HTTPConfiguration http;
  // Empty() makes a present map, whereas a default-constructed one is absent. The two compare as
  // different, so these assignments are not redundant.
  http.Routers = decltype(http.Routers)::Empty();
  http.Services = decltype(http.Services)::Empty();
  http.Middlewares = decltype(http.Middlewares)::Empty();
  return http;
}

TCPConfiguration EmptyTCPConfiguration() {
  TCPConfiguration tcp;
  tcp.Routers = decltype(tcp.Routers)::Empty();
  tcp.Services = decltype(tcp.Services)::Empty();
  return tcp;
}

UDPConfiguration EmptyUDPConfiguration() {
  UDPConfiguration udp;
  udp.Routers = decltype(udp.Routers)::Empty();
  udp.Services = decltype(udp.Services)::Empty();
  return udp;
}

TLSConfiguration EmptyTLSConfiguration() {
  TLSConfiguration tls;
  tls.Options = decltype(tls.Options)::Empty();
  tls.Stores = decltype(tls.Stores)::Empty();
  return tls;
}

Configuration EmptyConfiguration() {
  Configuration conf;
  conf.HTTP = EmptyHTTPConfiguration();
  conf.TCP = EmptyTCPConfiguration();
  conf.UDP = EmptyUDPConfiguration();
  return conf;
}

}  // namespace engine::config::dynamic
