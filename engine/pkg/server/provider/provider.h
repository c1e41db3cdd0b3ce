// Qualified names: an item's name, "@" and the provider that declared it (auth@file). Builders
// carry the provider of the object being built in the context and qualify every name it
// refers to with it.
//
//   Context ctx = provider::AddInContext(parent, "api@file");
//   provider::GetQualifiedName(ctx, "auth");         // "auth@file"
//   provider::GetQualifiedName(ctx, "auth@docker");  // unchanged
#pragma once

#include <string>
#include <string_view>

#include "platform/core/context.h"

namespace engine::server::provider {

// element + "@" + provider.
std::string MakeQualifiedName(std::string_view provider_name, std::string_view element_name);

// A context carrying the provider part of `name` (the text between its first and second "@");
// `ctx` itself when it already carries that provider, or when `name` has no "@" (then logged
// at debug level).
platform::core::Context AddInContext(const platform::core::Context& ctx, std::string_view name);

// `name` unchanged when it holds "@" or the context carries no provider; else name@provider.
std::string GetQualifiedName(const platform::core::Context& ctx, std::string_view name);

// The provider carried by the context, or null.
const std::string* ProviderOf(const platform::core::Context& ctx);

}  // namespace engine::server::provider
