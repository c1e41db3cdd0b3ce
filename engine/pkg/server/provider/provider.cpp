/*
 * Joins and splits names at the '@' and keeps the provider half as a value in the context.
 * AddInContext stores the provider that GetQualifiedName later appends, so it has to run first for
 * a bare name to be qualified.
 */
#include "engine/pkg/server/provider/provider.h"

#include "engine/pkg/log/log.h"

namespace engine::server::provider {

namespace {
const platform::core::ContextKey<std::string> kProviderKey{};
}

std::string MakeQualifiedName(std::string_view provider_name, std::string_view element_name) {
  std::string out(element_name);
  out += '@';
  out += provider_name;
  return out;
}

platform::core::Context AddInContext(const platform::core::Context& ctx, std::string_view name) {
  auto at = name.find('@');
  if (at == std::string_view::npos) {
    log::FromContext(ctx).Debugf("Could not find a provider for {}.", name);
    return ctx;
  }
  std::string_view rest = name.substr(at + 1);
  // For "a@b@c" the rest is "b@c" and the provider "b". Without a second '@', find returns npos
  // and substr keeps the whole rest.
  std::string provider(rest.substr(0, rest.find('@')));
  if (const std::string* current = ctx.Value(kProviderKey); current && *current == provider) return ctx;
  return ctx.WithValue(kProviderKey, std::move(provider));
}

std::string GetQualifiedName(const platform::core::Context& ctx, std::string_view name) {
  if (name.find('@') != std::string_view::npos) return std::string(name);
  if (const std::string* p = ctx.Value(kProviderKey)) return MakeQualifiedName(*p, name);
  return std::string(name);
}

const std::string* ProviderOf(const platform::core::Context& ctx) { return ctx.Value(kProviderKey); }

}  // namespace engine::server::provider
