/*
 * Checks how a name gains the provider held by the context, through a table of context name, name
 * and expected result, and that a context is kept when a name brings no new provider.
 */
#include "engine/pkg/server/provider/provider.h"

#include <gtest/gtest.h>

namespace engine::server::provider {
namespace {

TEST(QualifiedNameTest, GetQualifiedName) {
  platform::core::Context none;
  struct Case {
    std::string context_name;  // given to AddInContext; empty: no provider
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"api@file", "auth", "auth@file"},
      {"api@file", "auth@docker", "auth@docker"},
      {"", "auth", "auth"},
      {"a@b@c", "x", "x@b"},
      {"a@b@c", "a@b@c", "a@b@c"},
      {"name@", "x", "x@"},
      {"noprovider", "x", "x"},
  };
  for (const auto& c : cases) {
    // An empty context name skips AddInContext, so that case sees a context that never held a
    // provider, while "noprovider" goes through the call and gets its context back.
    auto ctx = c.context_name.empty() ? none : AddInContext(none, c.context_name);
    EXPECT_EQ(GetQualifiedName(ctx, c.name), c.want) << c.context_name << " " << c.name;
  }
  EXPECT_EQ(MakeQualifiedName("file", "auth"), "auth@file");
}

TEST(QualifiedNameTest, AddInContextKeepsTheContextWhenNothingChanges) {
  platform::core::Context ctx = AddInContext({}, "r@file");
  ASSERT_NE(ProviderOf(ctx), nullptr);
  EXPECT_EQ(*ProviderOf(ctx), "file");
  auto same = AddInContext(ctx, "other@file");
  EXPECT_EQ(ProviderOf(same), ProviderOf(ctx));  // the very same context
  // A name without '@' does not clear the provider set earlier.
  auto unqualified = AddInContext(ctx, "plain");
  EXPECT_EQ(*ProviderOf(unqualified), "file");
  EXPECT_EQ(*ProviderOf(AddInContext(ctx, "x@docker")), "docker");
}

}  // namespace
}  // namespace engine::server::provider
