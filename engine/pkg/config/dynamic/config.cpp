#include "engine/pkg/config/dynamic/config.h"

#include "engine/pkg/config/parser/field_impl.h"

namespace engine::config::dynamic {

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

}  // namespace engine::config::dynamic
