/*
 * Checks what Clone, CloneTo and WithContext carry from one request to another. A helper builds a
 * request with its fields set away from their defaults, so that a field a copy forgets shows up as
 * a mismatch. A second helper compares copy and source but leaves the URL to the caller, because
 * CloneTo replaces it. Ownership is tested apart from that, through a weak pointer to an object
 * given to Hold.
 */
#include "platform/http/request.h"

#include <gtest/gtest.h>

#include <memory>

namespace platform::http {
namespace {

const core::ContextKey<int> kNumber;

// A request with every field a handler can set away from its default.
Request FullRequest(const URL& upstream) {
  Request r;
  r.method = "PATCH";
  r.url = *ParseURL("http://own.example:81/own/path?q=1");
  r.request_uri = "/own/path?q=1";
  r.proto = "HTTP/1.0";
  r.proto_major = 1;
  r.proto_minor = 0;
  r.header.Add("User-Agent", "probe");
  r.header.Add("X-Custom-Field-With-A-Long-Name", std::string(100, 'v'));
  r.host = "a-host-name-longer-than-fifteen.example";
  r.content_length = 42;
  r.transfer_encoding = {"chunked"};
  r.close = true;
  r.body = NoBody();
  r.trailer.Add("Checksum", "abc");
  r.remote_addr = "192.0.2.7:40000";
  r.tls.emplace().server_name = "sni.example";
  // The request keeps a bare pointer, so the caller's URL must outlive the returned request and
  // its copies.
  r.upstream = &upstream;
  r.SetContext(core::Context::Background().WithValue(kNumber, 7));
  r.Hold(std::make_shared<int>(1));
  return r;
}

void ExpectSameFields(const Request& got, const Request& from) {
  EXPECT_EQ(got.method, from.method);
  EXPECT_EQ(got.request_uri, from.request_uri);
  EXPECT_EQ(got.proto, from.proto);
  EXPECT_EQ(got.proto_major, from.proto_major);
  EXPECT_EQ(got.proto_minor, from.proto_minor);
  EXPECT_EQ(got.header, from.header);
  EXPECT_EQ(got.host, from.host);
  EXPECT_EQ(got.content_length, from.content_length);
  EXPECT_EQ(got.transfer_encoding, from.transfer_encoding);
  EXPECT_EQ(got.close, from.close);
  EXPECT_EQ(got.body, from.body);  // shared, not copied
  EXPECT_EQ(got.trailer, from.trailer);
  EXPECT_EQ(got.remote_addr, from.remote_addr);
  // ASSERT returns from this helper alone: it guards the dereference below, and the calling test
  // still goes on.
  ASSERT_TRUE(got.tls.has_value());
  EXPECT_EQ(&*got.tls, &*from.tls);  // shared
  EXPECT_EQ(got.upstream, from.upstream);
  ASSERT_NE(got.Ctx().Value(kNumber), nullptr);
  EXPECT_EQ(*got.Ctx().Value(kNumber), 7);
}

TEST(Request, CopiesCarryEveryField) {
  const URL upstream = *ParseURL("http://10.0.0.9:8080/base");
  const Request r = FullRequest(upstream);

  const Request clone = r.Clone();
  ExpectSameFields(clone, r);
  EXPECT_EQ(clone.url.String(), r.url.String());

  // The proxy's copy: every field as the request has it, the URL the one given.
  const Request to = r.CloneTo(upstream);
  ExpectSameFields(to, r);
  EXPECT_EQ(to.url.String(), "http://10.0.0.9:8080/base");
  EXPECT_EQ(r.url.String(), "http://own.example:81/own/path?q=1");

  // The new context replaces the old one instead of wrapping it, so the number 7 can no longer be
  // found.
  const Request other = r.WithContext(core::Context::Background());
  EXPECT_EQ(other.Ctx().Value(kNumber), nullptr);
  EXPECT_EQ(other.header, r.header);
  EXPECT_EQ(other.url.String(), r.url.String());
}

TEST(Request, CopiesDoNotHoldWhatTheRequestHolds) {
  const URL upstream = *ParseURL("http://10.0.0.9:8080");
  auto held = std::make_shared<int>(3);
  std::weak_ptr<int> watch = held;
  Request r;
  // Moving the pointer in leaves no owner in the test itself.
  r.Hold(std::move(held));
  {
    const Request clone = r.Clone();
    const Request to = r.CloneTo(upstream);
    r = Request();  // the original lets go
    // Both copies are still in scope here, so expiry shows that neither took a share.
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
}  // namespace platform::http
