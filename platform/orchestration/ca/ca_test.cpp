/*
 * Runs the CA functions end to end with freshly generated keys: certificates are issued, parsed
 * and verified, and join tokens are built, parsed and compared. No fixtures are needed, and the
 * expectations rest on names, roles and lengths, not on fixed key bytes.
 */
#include "platform/orchestration/ca/ca.h"

#include <gtest/gtest.h>

namespace platform::orchestration::ca {
namespace {

TEST(CA, IssuesNodeCertificatesThatVerifyOnlyAgainstTheirRoot) {
  auto root = CreateRootCA();
  ASSERT_TRUE(root) << root.error().What();
  // A second root with the same subject name but another key, so the Verify failure below comes
  // from the key and not from the name.
  auto other = CreateRootCA();
  ASSERT_TRUE(other);
  auto key = NewPrivateKey();
  auto csr = CreateCSR(*key);
  ASSERT_TRUE(csr);
  auto cert = SignCSR(*root, *csr, {.node_id = "node1", .cluster_id = "c1", .role = api::MANAGER});
  ASSERT_TRUE(cert) << cert.error().What();

  auto id = ParseIdentity(*cert);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->node_id, "node1");
  EXPECT_EQ(id->cluster_id, "c1");
  EXPECT_EQ(id->role, api::MANAGER);
  EXPECT_TRUE(Verify(root->cert_pem, *cert));
  EXPECT_FALSE(Verify(other->cert_pem, *cert));
  EXPECT_FALSE(SignCSR(*root, "not a csr", {.node_id = "n", .cluster_id = "c", .role = api::WORKER}));

  // The same request is signed again for another identity, showing that the names come from the
  // argument.
  auto worker = SignCSR(*root, *csr, {.node_id = "node2", .cluster_id = "c1", .role = api::WORKER});
  EXPECT_EQ(ParseIdentity(*worker)->role, api::WORKER);
  // The root itself names no node role.
  EXPECT_FALSE(ParseIdentity(root->cert_pem));
}

TEST(CA, JoinTokensPinTheRootAndCarryTheRole) {
  auto root = CreateRootCA();
  auto digest = Digest(root->cert_pem);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size(), 64u);
  EXPECT_NE(*digest, *Digest(CreateRootCA()->cert_pem));

  std::string manager = NewJoinToken(api::MANAGER, *digest);
  std::string worker = NewJoinToken(api::WORKER, *digest);
  EXPECT_TRUE(manager.starts_with("o1.m." + *digest + "."));
  EXPECT_TRUE(worker.starts_with("o1.w."));
  auto parsed = ParseJoinToken(manager);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->role, api::MANAGER);
  EXPECT_EQ(parsed->ca_digest, *digest);
  EXPECT_EQ(ParseJoinToken(worker)->role, api::WORKER);
  EXPECT_TRUE(SameToken(manager, manager));
  EXPECT_FALSE(SameToken(manager, worker));

  // In order: empty, no second dot, wrong prefix, unknown role letter, a digest of 3 characters
  // instead of 64, and a secret of 37 instead of 32.
  for (const std::string& bad :
       std::vector<std::string>{"", "o1.m", "o2.m." + *digest + ".x", "o1.x." + *digest + "." + std::string(32, 'a'),
                                "o1.m.abc." + std::string(32, 'a'), manager + "extra"}) {
    auto st = ParseJoinToken(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().What(), "invalid join token");
  }
}

}  // namespace
}  // namespace platform::orchestration::ca
