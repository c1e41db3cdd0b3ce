/*
 * Checks the generated control API messages on three sides: their exact wire bytes, the order in
 * which the schema declares them, and the equality and printing helpers. Expected values are
 * written out as bytes or text, so a changed field number, declaration order or member spelling
 * shows up as a failed comparison.
 */
#include "pkg/omctl/messages.h"

#include <gtest/gtest.h>

#include "pkg/omctl/api.pb.h"

namespace ombrix::omctl {
namespace {

TEST(Messages, WireFormFollowsTheSchema) {
  ::RestoreRequest restore;
  restore.set_archive_type("tar");
  // 0a is field 1, length-delimited (1 << 3 | 2), and 03 is the length of the text.
  EXPECT_EQ(restore.SerializeAsString(), std::string("\x0a\x03tar", 5));
  restore.set_force(true);
  // 18 is field 3 as a varint (3 << 3 | 0), and 01 is true.
  EXPECT_EQ(restore.SerializeAsString(), std::string("\x0a\x03tar\x18\x01", 7));

  EXPECT_EQ(::ApplyRequest{}.SerializeAsString(), "");
  ::GetNodesRequest roles;
  roles.add_roles("controller");
  // An empty element of a repeated field is still sent, as tag 0a and length 00, which makes 2 +
  // 10 + 2 = 14 bytes. The size is passed below because a string built from the bare literal would
  // stop at the zero byte.
  roles.add_roles("");
  const std::string two(
      "\x0a\x0a"
      "controller"
      "\x0a\x00",
      14);
  EXPECT_EQ(roles.SerializeAsString(), two);
  ::GetNodesRequest back;
  ASSERT_TRUE(back.ParseFromString(two));
  EXPECT_EQ(back.roles_size(), 2);

  ::ACMECertResolver with, without;
  with.mutable_tls_challenge();
  // 2a is field 5, length-delimited, with an empty body: the bytes carry nothing but the member's
  // presence.
  EXPECT_EQ(with.SerializeAsString(), std::string("\x2a\x00", 2));
  ASSERT_TRUE(without.ParseFromString(with.SerializeAsString()));
  EXPECT_TRUE(without.has_tls_challenge());
  without.clear_tls_challenge();
  EXPECT_FALSE(Equal(&with, &without));

  // Field 3 sent length-delimited is skipped: force stays false.
  ::RestoreRequest odd;
  ASSERT_TRUE(odd.ParseFromString(std::string("\x1a\x01x", 3)));
  EXPECT_FALSE(odd.force());
}

// Indexes count from 0, so the last of 39 messages has index 38. Inserting a message in the schema
// shifts those declared after it.
TEST(Messages, DeclarationOrderGivesTheSchemaIndex) {
  EXPECT_EQ(::ApplyRequest::descriptor()->index(), 0);
  EXPECT_EQ(::Node::descriptor()->index(), 11);
  EXPECT_EQ(::TLSChallenge::descriptor()->index(), 18);
  EXPECT_EQ(::Task::descriptor()->index(), 38);
  EXPECT_EQ(::Task::descriptor()->file()->message_type_count(), 39);
  EXPECT_EQ(::Task::descriptor()->file()->package(), "");
}

TEST(Messages, EqualityComparesFieldsOfTheSameMessage) {
  ::ApplyRequest empty, unset;
  empty.set_config("");
  ::GetNodesResponse one, two;
  one.add_nodes()->set_name("n1");
  two.add_nodes()->set_name("n1");
  // A node with no fields set still makes the list longer, which is enough for a difference.
  two.add_nodes();
  ::BackupRequest req;
  ::BackupResponse resp;
  ::TLSChallenge a, b;
  const ::ApplyRequest* none = nullptr;
  EXPECT_TRUE(Equal(&empty, &unset));
  EXPECT_FALSE(Equal(&one, &two));
  EXPECT_FALSE(Equal(&req, &resp));
  EXPECT_TRUE(Equal(none, none));
  EXPECT_FALSE(Equal(none, &unset));
  EXPECT_TRUE(Equal(&a, &b));
}

TEST(Messages, TextAndSourceFormsUseTheMemberNames) {
  ::RestoreRequest restore;
  restore.set_archive_type("tar");
  restore.set_force(true);
  ::GetNodesResponse nodes;
  nodes.add_nodes()->set_name("n1");
  ::SupportConfig support;
  support.set_id("c1");
  ::CertificateMeta meta;
  meta.add_sans("a");
  meta.add_sans("b");
  ::BackupResponse bytes;
  bytes.set_archive(std::string("\x01\xff", 2));
  const std::pair<const google::protobuf::Message*, std::string> cases[] = {
      {nullptr, "nil"},
      {&::TLSChallenge::default_instance(), "&TLSChallenge{}"},
      {&restore, "&RestoreRequest{ArchiveType:tar,Archive:[],Force:true,}"},
      {&nodes,
       "&GetNodesResponse{Nodes:[]*Node{&Node{ID:,Name:n1,Membership:,Status:,Availability:,Role:,IP:,"
       "RaftReachability:,IsLeader:false,},},}"},
      {&support, "&SupportConfig{Id:c1,Name:,Created:,}"},
      {&meta, "&CertificateMeta{ID:,CN:,SANs:[a b],NotAfter:,ResolverName:,}"},
      {&bytes, "&BackupResponse{Archive:[1 255],}"},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(String(m), want);

  EXPECT_EQ(GoString(nullptr), "nil");
  EXPECT_EQ(GoString(&::TLSChallenge::default_instance()), "&omctl.TLSChallenge{}");
  EXPECT_EQ(GoString(&restore), "&omctl.RestoreRequest{ArchiveType: \"tar\",\nArchive: []byte{},\nForce: true,\n}");
  ::ACMECertResolver resolver;
  resolver.set_name("le");
  // The unset account name is printed as "", while the unset challenge messages are missing
  // altogether.
  EXPECT_EQ(GoString(&resolver), "&omctl.ACMECertResolver{Name: \"le\",\nAccountName: \"\",\n}");
}

}  // namespace
}  // namespace ombrix::omctl
