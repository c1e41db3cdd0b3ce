/*
 * Checks the order, failure and copy rules of the chain without serving a request. Fixture makes
 * constructors that log their names when run, and the handlers they build link to the one they
 * wrap. Walk follows those links, so a test can compare the nesting of the stack with the order in
 * which it was built.
 */
#include "lib/alice/alice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lib::alice {
namespace {

namespace http = platform::http;

// A handler that only remembers its name and what it wraps, so a test can walk the stack.
class Tagged : public http::Handler {
 public:
  Tagged(std::string name, http::HandlerPtr next) : name(std::move(name)), next(std::move(next)) {}
  boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter&, http::Request&) override { co_return; }
  std::string name;
  http::HandlerPtr next;
};

// Walks the stack from the outermost handler and returns the names, "H" for the final one.
std::vector<std::string> Walk(http::HandlerPtr h) {
  std::vector<std::string> names;
  while (h) {
    auto* t = dynamic_cast<Tagged*>(h.get());
    // A handler of another type, such as the not-found one, ends the walk without adding a name.
    if (!t) break;
    names.push_back(t->name);
    h = t->next;
  }
  return names;
}

// The constructors capture this fixture's address to write to the shared log, so the fixture must
// outlive every chain that runs them.
struct Fixture {
  std::vector<std::string> called;
  Constructor Tag(std::string name) {
    return [this, name](http::HandlerPtr next) -> platform::core::Result<http::HandlerPtr> {
      // Logged when the chain runs the constructor, not when Tag is called.
      called.push_back(name);
      return std::make_shared<Tagged>(name, std::move(next));
    };
  }
  Constructor Fail(std::string name) {
    return [this, name](http::HandlerPtr) -> platform::core::Result<http::HandlerPtr> {
      // Logged before failing, so the failing constructor also appears in the log.
      called.push_back(name);
      return platform::core::Failf("{} failed", name);
    };
  }
};

TEST(ChainTest, FirstConstructorIsOutermost) {
  Fixture f;
  auto final_handler = std::make_shared<Tagged>("H", nullptr);
  auto h = Chain({f.Tag("A"), f.Tag("B"), f.Tag("C")}).Then(final_handler);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(Walk(*h), (std::vector<std::string>{"A", "B", "C", "H"}));
  // Applied from the last to the first.
  EXPECT_EQ(f.called, (std::vector<std::string>{"C", "B", "A"}));
}

TEST(ChainTest, FailureStopsBeforeEarlierConstructors) {
  Fixture f;
  auto h = Chain({f.Tag("A"), f.Fail("B"), f.Tag("C")}).Then(std::make_shared<Tagged>("H", nullptr));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().What(), "B failed");
  // C runs first and succeeds, B fails, and A is missing because the loop returned before reaching
  // it.
  EXPECT_EQ(f.called, (std::vector<std::string>{"C", "B"}));
}

TEST(ChainTest, EmptyChainReturnsFinalHandler) {
  auto final_handler = std::make_shared<Tagged>("H", nullptr);
  auto h = Chain().Then(final_handler);
  ASSERT_TRUE(h.has_value());
  // Comparing addresses shows that the very same handler comes back, with no wrapper around it.
  EXPECT_EQ(h->get(), final_handler.get());
  // Without a final handler the default not-found handler serves.
  auto nf = Chain().Then(nullptr);
  ASSERT_TRUE(nf.has_value());
  EXPECT_NE(*nf, nullptr);
}

TEST(ChainTest, AppendAndExtendLeaveTheOriginalUnchanged) {
  Fixture f;
  const Chain base({f.Tag("A"), f.Tag("B")});
  const Chain with_c = base.Append({f.Tag("C")});
  const Chain with_d = base.Append({f.Tag("D")});
  const Chain extended = base.Extend(Chain({f.Tag("E"), f.Tag("F")}));
  auto final_handler = std::make_shared<Tagged>("H", nullptr);
  // The base chain is applied after all three derivations, so a change leaking from any of them
  // would show up as an extra name here. The final handler can be shared because each Then builds
  // new wrappers around it.
  EXPECT_EQ(Walk(*base.Then(final_handler)), (std::vector<std::string>{"A", "B", "H"}));
  EXPECT_EQ(Walk(*with_c.Then(final_handler)), (std::vector<std::string>{"A", "B", "C", "H"}));
  EXPECT_EQ(Walk(*with_d.Then(final_handler)), (std::vector<std::string>{"A", "B", "D", "H"}));
  EXPECT_EQ(Walk(*extended.Then(final_handler)), (std::vector<std::string>{"A", "B", "E", "F", "H"}));
}

TEST(ChainTest, MakingAChainCopiesTheList) {
  Fixture f;
  std::vector<Constructor> list{f.Tag("A")};
  // The list is passed as an lvalue, so the constructor's by-value parameter is a copy and the
  // later push_back of B cannot reach it.
  const Chain chain(list);
  list.push_back(f.Tag("B"));
  EXPECT_EQ(Walk(*chain.Then(std::make_shared<Tagged>("H", nullptr))), (std::vector<std::string>{"A", "H"}));
}

}  // namespace
}  // namespace lib::alice
