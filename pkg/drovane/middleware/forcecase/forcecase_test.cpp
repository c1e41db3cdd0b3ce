/*
 * Sends one request per table row through the renaming handler and compares the headers on both
 * sides of it: those the backend received and those the recorder sent. The lists are compared
 * field by field, so spelling, order and repeated values all count.
 */
#include "pkg/drovane/middleware/forcecase/forcecase.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace ombrix::drovane::middleware::forcecase {
namespace {

namespace http = platform::http;
namespace tu = engine::middlewares::testutil;

using fields = std::vector<http::HeaderField>;

// Answers with the configured response fields, an explicit status unless `implicit`.
class forceCaseBackend final : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Taken on entry, after the handler has renamed the request's headers.
    seen = r.header.Fields();
    for (const auto& f : answer) w.Header().Add(f.name, f.value);
    // The response is renamed inside this call, so the headers must be added before it.
    if (!implicit) w.WriteHeader(200);
    co_await w.Write("ok");
  }
  fields answer;
  fields seen;
  bool implicit = false;
};

TEST(ForceCase, RenamesRequestAndResponseHeaders) {
  struct Case {
    const char* name;
    std::vector<std::string> config;
    fields request;
    fields answer;
    bool implicit;
    fields want_request;
    fields want_answer;
  };
  // Renaming deletes the old fields and appends the new ones, so a renamed header moves to the
  // end: X-Api-Key, Accept arrives as Accept, x-api-KEY.
  const std::vector<Case> cases = {
      {"renamed both ways",
       {"x-api-KEY"},
       {{"X-Api-Key", "k1"}, {"Accept", "*/*"}},
       {{"X-Api-Key", "r1"}},
       false,
       {{"Accept", "*/*"}, {"x-api-KEY", "k1"}},
       {{"x-api-KEY", "r1"}}},
      {"all values in order",
       {"x-api-KEY"},
       {{"X-Api-Key", "a"}, {"X-Api-Key", "b"}},
       {},
       false,
       {{"x-api-KEY", "a"}, {"x-api-KEY", "b"}},
       {}},
      {"canonical name dropped",
       {"X-Request-Id"},
       {{"X-Request-Id", "1"}},
       {{"X-Request-Id", "2"}},
       false,
       {{"X-Request-Id", "1"}},
       {{"X-Request-Id", "2"}}},
      {"absent header adds nothing", {"x-api-KEY"}, {{"Accept", "a"}}, {}, false, {{"Accept", "a"}}, {}},
      {"implicit status keeps canonical names",
       {"x-api-KEY"},
       {},
       {{"X-Api-Key", "r"}},
       true,
       {},
       {{"X-Api-Key", "r"}}},
      {"canonical beside non-canonical", {"X-Trace", "x-TRACE"}, {{"X-Trace", "t"}}, {}, false, {{"x-TRACE", "t"}}, {}},
  };
  for (const auto& c : cases) {
    auto backend = std::make_shared<forceCaseBackend>();
    backend->answer = c.answer;
    backend->implicit = c.implicit;
    // Built anew for each row, since the names are fixed at construction.
    auto handler = New(backend, c.config);
    auto req = tu::NewServerRequest("GET", "/");
    for (const auto& f : c.request) req.header.Add(f.name, f.value);
    tu::Recorder w;
    tu::RunSync(handler->ServeHTTP(w, req));
    EXPECT_EQ(backend->seen, c.want_request) << c.name;
    // Checks the headers as sent, so a rename done after the status went out would not count.
    EXPECT_EQ(w.sent_header.Fields(), c.want_answer) << c.name;
    EXPECT_EQ(w.body, "ok") << c.name;
  }
}

}  // namespace
}  // namespace ombrix::drovane::middleware::forcecase
