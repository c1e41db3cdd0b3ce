#include "pkg/omctl/server.h"

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <condition_variable>
#include <mutex>

#include "pkg/config/manager.h"
#include "pkg/omctl/api_testing.h"
#include "platform/gzip/gzip.h"
#include "platform/http/certs_testing.h"

namespace ombrix::omctl {
namespace {

using testing::Call;
using testing::LocalAPI;

// One control API call and what it must give.
struct ServerCase {
  std::string name;
  std::function<grpc::Status(APIClient&)> call;
  grpc::StatusCode code;
  std::string message;  // exact, or a prefix when it ends with "..."
};

void ExpectServerStatus(const ServerCase& c, const grpc::Status& st) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(st.error_code(), c.code) << st.error_message();
  if (c.message.ends_with("...")) {
    EXPECT_TRUE(st.error_message().starts_with(c.message.substr(0, c.message.size() - 3))) << st.error_message();
  } else {
    EXPECT_EQ(st.error_message(), c.message);
  }
}

template <typename Req, typename Resp>
std::function<grpc::Status(APIClient&)> ServerCall(grpc::Status (APIClient::*method)(grpc::ClientContext*, const Req&,
                                                                                     Resp*),
                                                   Req req) {
  return [method, req](APIClient& api) {
    Resp resp;
    return (api.*method)(Call().get(), req, &resp);
  };
}

template <typename Req>
Req ServerRequest(std::function<void(Req&)> fill) {
  Req r;
  fill(r);
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  // The dynamic configuration is the controller's own manager, the one its provider reads.
  void SetUp() override {
    ASSERT_TRUE(api_.Start([this](Delegates& d) {
      d.dynamicConfig =
          std::make_shared<config::DynamicManager>(std::make_shared<config::ClusterRecords>(api_.sharedStore()));
    }));
  }
  LocalAPI api_;
};

TEST_F(ServerTest, EveryMethodAnswersWithItsStatusAndMessage) {
  using S = grpc::StatusCode;
  const ServerCase cases[] = {
      {"apply with empty bytes", ServerCall(&APIClient::Apply, ::ApplyRequest{}), S::INVALID_ARGUMENT,
       "unable to unmarshal configuration: ..."},
      {"apply static with a JSON array",
       ServerCall(&APIClient::ApplyStatic, ServerRequest<::ApplyStaticRequest>([](auto& r) { r.set_config("[1]"); })),
       S::INVALID_ARGUMENT, "unable to unmarshal configuration: ..."},
      {"apply static with JSON that is no static configuration",
       ServerCall(&APIClient::ApplyStatic,
                  ServerRequest<::ApplyStaticRequest>([](auto& r) { r.set_config(R"({"entryPoints":"web"})"); })),
       S::INVALID_ARGUMENT, "unable to unmarshal configuration: ..."},
      {"apply with JSON that is no static configuration",
       ServerCall(&APIClient::Apply, ServerRequest<::ApplyRequest>([](auto& r) { r.set_config(R"({"mesh":[1]})"); })),
       S::INVALID_ARGUMENT, "unable to unmarshal configuration: ..."},
      {"apply and apply static alike without a static manager",
       ServerCall(&APIClient::Apply, ServerRequest<::ApplyRequest>([](auto& r) { r.set_config("{}"); })), S::INTERNAL,
       "unable to apply new configuration: the static configuration manager is not available on "
       "this controller"},
      {"apply dynamic with empty bytes", ServerCall(&APIClient::ApplyDynamic, ::ApplyDynamicRequest{}),
       S::INVALID_ARGUMENT, "unable to unmarshal configuration: ..."},
      {"apply dynamic with broken JSON",
       ServerCall(&APIClient::ApplyDynamic,
                  ServerRequest<::ApplyDynamicRequest>([](auto& r) { r.set_config("{\"http\":"); })),
       S::INVALID_ARGUMENT, "unable to unmarshal configuration: ..."},
      {"dynamic configuration with TLS certificates",
       ServerCall(&APIClient::ApplyDynamic, ServerRequest<::ApplyDynamicRequest>([](auto& r) {
         r.set_config(R"({"tls":{"certificates":[{"certFile":"/c.pem","keyFile":"/k.pem"}]}})");
       })),
       S::INTERNAL,
       "unable to apply new configuration: unable to manage TLS certificates using dynamic "
       "configuration"},
      {"TLS certificate without the certificate manager",
       ServerCall(&APIClient::AddTLSCertificate, ServerRequest<::AddTLSCertificateRequest>([](auto& r) {
         r.set_certificate("c");
         r.set_key("k");
       })),
       S::INTERNAL, "unable to add certificate: the TLS certificate manager is not available on this controller"},
      {"backup with an upper-case type",
       ServerCall(&APIClient::Backup, ServerRequest<::BackupRequest>([](auto& r) { r.set_archive_type("TAR"); })),
       S::INVALID_ARGUMENT, "unsupported archive type: TAR"},
      {"backup without type", ServerCall(&APIClient::Backup, ::BackupRequest{}), S::INVALID_ARGUMENT,
       "unsupported archive type: "},
      {"restore of a gz archive",
       ServerCall(&APIClient::Restore, ServerRequest<::RestoreRequest>([](auto& r) { r.set_archive_type("gz"); })),
       S::INVALID_ARGUMENT, "unsupported archive type: gz"},
      {"backup without a backuper",
       ServerCall(&APIClient::Backup, ServerRequest<::BackupRequest>([](auto& r) { r.set_archive_type("tar"); })),
       S::UNAVAILABLE, "backup is not available on this controller"},
      {"recover without a node", ServerCall(&APIClient::Recover, Empty{}), S::UNAVAILABLE,
       "recovery is not available on this controller"},
      {"remove node with an empty id", ServerCall(&APIClient::RemoveNode, ::RemoveNodeRequest{}), S::INTERNAL,
       "unable to remove node: ..."},
      {"remove ACME certificate with an empty id",
       ServerCall(&APIClient::RemoveACMECertificate, ::RemoveACMECertificateRequest{}), S::INTERNAL,
       "unable to remove ACME certificate: ..."},
      {"TLS certificate with a key only",
       ServerCall(&APIClient::AddTLSCertificate,
                  ServerRequest<::AddTLSCertificateRequest>([](auto& r) { r.set_key("k"); })),
       S::INVALID_ARGUMENT, "invalid arguments: TLS certificate and key must be specified"},
      {"TLS certificate with a certificate only",
       ServerCall(&APIClient::AddTLSCertificate,
                  ServerRequest<::AddTLSCertificateRequest>([](auto& r) { r.set_certificate("c"); })),
       S::INVALID_ARGUMENT, "invalid arguments: TLS certificate and key must be specified"},
      {"remove TLS certificate without id",
       ServerCall(&APIClient::RemoveTLSCertificate, ::RemoveTLSCertificateRequest{}), S::INVALID_ARGUMENT,
       "invalid arguments: certificate ID must be specified"},
      {"credentials without cluster", ServerCall(&APIClient::CreateCredentials, ::CreateCredentialsRequest{}),
       S::INVALID_ARGUMENT, "cluster must be not empty"},
      {"credentials without a CA",
       ServerCall(&APIClient::CreateCredentials,
                  ServerRequest<::CreateCredentialsRequest>([](auto& r) { r.set_cluster("prod"); })),
       S::INTERNAL, "unable to generate credentials: CA must be defined"},
      {"support dump without support", ServerCall(&APIClient::SupportDump, Empty{}), S::UNAVAILABLE,
       "support is not available on this controller"},
  };
  for (const auto& c : cases) ExpectServerStatus(c, c.call(api_.api()));
}

TEST_F(ServerTest, StoredConfigurationsReadBackWithTheirSecretsMasked) {
  auto ctx = Context::Background();
  ::GetStaticConfigurationResponse st;
  ::GetDynamicConfigurationResponse dyn;
  ASSERT_TRUE(api_.api().GetStaticConfiguration(Call().get(), Empty{}, &st).ok());
  ASSERT_TRUE(api_.api().GetDynamicConfiguration(Call().get(), Empty{}, &dyn).ok());
  EXPECT_EQ(st.config(), "{}");
  EXPECT_EQ(dyn.config(), "null");

  const std::string stored = R"({"entryPoints":{"web":{"address":":80"}},
    "authSources":{"corp":{"ldap":{"bindPassword":"hunter2","url":"ldap://x"},
                           "oidc":{"clientSecret":"s3cr3t","session":{"secret":"abc"}}}},
    "tls":{"stores":{"default":{"defaultCertificate":{"certFile":"/c.pem",
      "keyFile":"-----BEGIN EC PRIVATE KEY-----\nAAA\n-----END EC PRIVATE KEY-----\n"}}}}})";
  ASSERT_TRUE(api_.store().CreateConfig(ctx, {.Name = "static-config"}, stored));
  auto gz = platform::gzip::Compress(
      R"J({"http":{"routers":{"r":{"rule":"Host(`a`)","service":"s"}},
          "middlewares":{"auth":{"basicAuth":{"users":["u:$apr1$hash"]}}}}})J");
  ASSERT_TRUE(gz);
  ASSERT_TRUE(api_.store().CreateConfig(ctx, {.Prefix = "dynamic-config"}, *gz));

  ASSERT_TRUE(api_.api().GetStaticConfiguration(Call().get(), Empty{}, &st).ok());
  ASSERT_TRUE(api_.api().GetDynamicConfiguration(Call().get(), Empty{}, &dyn).ok());
  for (const char* secret : {"hunter2", "s3cr3t", "abc\"", "PRIVATE KEY", "$apr1$hash"}) {
    EXPECT_EQ(st.config().find(secret), std::string::npos) << secret << " in " << st.config();
    EXPECT_EQ(dyn.config().find(secret), std::string::npos) << secret << " in " << dyn.config();
  }
  // What is not secret still shows.
  auto doc = boost::json::parse(st.config());
  EXPECT_EQ(doc.at_pointer("/entryPoints/web/address"), ":80");
  EXPECT_EQ(doc.at_pointer("/authSources/corp/ldap/url"), "ldap://x");
  EXPECT_EQ(doc.at_pointer("/tls/stores/default/defaultCertificate/certFile"), "/c.pem");
  EXPECT_NE(dyn.config().find("Host(`a`)"), std::string::npos) << dyn.config();
}

TEST_F(ServerTest, ADynamicConfigurationIsStoredReadBackReplacedAndDeleted) {
  auto ctx = Context::Background();
  auto apply = [&](const std::string& rule) {
    ::ApplyDynamicRequest req;
    req.set_config(R"J({"http":{"routers":{"r":{"rule":")J" + rule + R"J(","service":"s"}}}})J");
    Empty out;
    return api_.api().ApplyDynamic(Call().get(), req, &out);
  };
  auto get = [&] {
    ::GetDynamicConfigurationResponse resp;
    EXPECT_TRUE(api_.api().GetDynamicConfiguration(Call().get(), Empty{}, &resp).ok());
    return resp.config();
  };
  ASSERT_TRUE(apply("Host(`a`)").ok());
  ASSERT_TRUE(apply("Host(`b`)").ok());
  EXPECT_NE(get().find("Host(`b`)"), std::string::npos) << get();
  auto records = api_.store().GetConfigs(ctx, {.Prefixes = {"dynamic-config"}});
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 1u);
  Empty out;
  ASSERT_TRUE(api_.api().DeleteDynamicConfiguration(Call().get(), Empty{}, &out).ok());
  EXPECT_EQ(get(), "null");
  // Deleting nothing succeeds.
  EXPECT_TRUE(api_.api().DeleteDynamicConfiguration(Call().get(), Empty{}, &out).ok());
}

TEST_F(ServerTest, TLSCertificatesAreListedWithTheirStoresDefault) {
  auto ctx = Context::Background();
  auto id = api_.store().CreateConfig(
      ctx,
      {.Prefix = "ombrix-tls-certificate-config",
       .Labels = {{"domains", "a.example,b.example"}, {"store", "default"}, {"not-after", "2030-01-02T03:04:05Z"}}},
      "{}");
  ASSERT_TRUE(id);
  ASSERT_TRUE(api_.store().CreateConfig(
      ctx, {.Prefix = "ombrix-tls-certificate-config", .Labels = {{"domains", "c.example"}, {"store", "internal"}}},
      "{}"));
  ASSERT_TRUE(api_.store().CreateConfig(
      ctx, {.Name = "ombrix-default-tls-certificate-config", .Labels = {{"store", "default"}}}, *id));
  ::GetTLSCertificatesResponse resp;
  ASSERT_TRUE(api_.api().GetTLSCertificates(Call().get(), Empty{}, &resp).ok());
  ASSERT_EQ(resp.certificates_size(), 2);
  for (const auto& c : resp.certificates()) {
    if (c.id() == *id) {
      EXPECT_EQ(c.domains_size(), 2);
      EXPECT_EQ(c.domains(0), "a.example");
      EXPECT_EQ(c.store(), "default");
      EXPECT_EQ(c.not_after(), "2030-01-02T03:04:05Z");
      EXPECT_TRUE(c.default_());
    } else {
      EXPECT_EQ(c.store(), "internal");
      EXPECT_FALSE(c.default_());
    }
  }
}

TEST_F(ServerTest, ACMECertificatesAreListedFromTheirRecords) {
  auto ctx = Context::Background();
  ASSERT_TRUE(api_.store().CreateConfig(
      ctx, {.Prefix = "acme-certificate-config", .Labels = {{"ombrix/acme-cert-resolver-name", "le"}}},
      R"({"Domain":{"main":"a.example","sans":["b.example"]},"Content":"","Key":"","Store":"default",)"
      R"("CAServer":"https://acme.test/dir","NotAfter":"2030-01-02T03:04:05.25+02:00"})"));
  ::GetACMECertificatesResponse resp;
  auto st = api_.api().GetACMECertificates(Call().get(), Empty{}, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(resp.certificates_size(), 1);
  const auto& c = resp.certificates(0);
  EXPECT_FALSE(c.id().empty());
  EXPECT_EQ(c.cn(), "a.example");
  ASSERT_EQ(c.sans_size(), 1);
  EXPECT_EQ(c.sans(0), "b.example");
  EXPECT_EQ(c.not_after(), "2030-01-02T03:04:05+02:00");
  EXPECT_EQ(c.resolver_name(), "le");
}

TEST(ServerTime, RFC3339KeepsItsZoneOffset) {
  const std::pair<std::string, std::string> cases[] = {
      {"2030-01-02T03:04:05Z", "2030-01-02T03:04:05Z"},
      {"2030-01-02T03:04:05.999999999-05:30", "2030-01-02T03:04:05-05:30"},
      {"2030-01-02T03:04:05", "invalid RFC 3339 time \"2030-01-02T03:04:05\""},
      {"2030-02-30T03:04:05Z", "invalid RFC 3339 time \"2030-02-30T03:04:05Z\""},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseRFC3339(in);
    EXPECT_EQ(got ? FormatRFC3339(got->first, got->second) : got.error().What(), want) << in;
  }
}

TEST_F(ServerTest, NodesAreListedByRoleAndReadyNodesStay) {
  ::GetNodesResponse all;
  ASSERT_TRUE(api_.api().GetNodes(Call().get(), ::GetNodesRequest{}, &all).ok());
  ASSERT_EQ(all.nodes_size(), 1);
  const ::Node& n = all.nodes(0);
  EXPECT_FALSE(n.id().empty());
  EXPECT_EQ(n.membership(), "ACCEPTED");
  EXPECT_EQ(n.availability(), "ACTIVE");
  EXPECT_EQ(n.raft_reachability(), "REACHABLE");
  EXPECT_TRUE(n.is_leader());

  ::GetNodesRequest ingress;
  ingress.add_roles("ingress");
  ::GetNodesResponse none;
  ASSERT_TRUE(api_.api().GetNodes(Call().get(), ingress, &none).ok());
  EXPECT_EQ(none.nodes_size(), 0);

  ::RemoveNodeRequest rm;
  rm.set_id(n.id());
  Empty out;
  auto st = api_.api().RemoveNode(Call().get(), rm, &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "unable to remove node: unable to remove a ready node");
}

TEST_F(ServerTest, CredentialsComeFromTheControllersCA) {
  // The generator with a CA, as a controller with an API certificate bundle has it.
  LocalAPI withCA;
  auto gen = std::make_shared<tlsutil::CertGenerator>();
  ASSERT_TRUE(withCA.Start([&](Delegates& d) { d.credGen = std::make_shared<CAGenerator>(gen); }));
  auto ca = platform::http::testing::MakeCert("api-ca", {}, nullptr);
  ASSERT_TRUE(gen->SetCA(ca.cert, ca.key));

  ::CreateCredentialsRequest req;
  req.set_cluster("prod");
  ::CreateCredentialsResponse resp;
  auto st = withCA.api().CreateCredentials(Call().get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.ca(), ca.cert);
  EXPECT_TRUE(resp.cert().starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(resp.key().starts_with("-----BEGIN EC PRIVATE KEY-----"));
}

}  // namespace
}  // namespace ombrix::omctl

namespace ombrix::omctl {
namespace {

// Raw bytes to a method path, as another client might send them.
grpc::Status ServerRawCall(LocalAPI& api, const std::string& path, const std::string& body, std::string* reply) {
  auto channel = grpc::CreateChannel("unix:" + api.socket(), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::Slice slice(body);
  grpc::ByteBuffer request(&slice, 1), response;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status result;
  stub.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &response, [&](grpc::Status st) {
    std::lock_guard lock(mu);
    result = std::move(st);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  if (result.ok() && reply) {
    std::vector<grpc::Slice> slices;
    (void)response.Dump(&slices);
    reply->clear();
    for (const auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return result;
}

TEST_F(ServerTest, MethodPathsDispatchAndRequestBytesAreCheckedFirst) {
  std::string reply;
  // A method without a request of its own takes any well-formed bytes: fields it does not
  // declare are skipped.
  auto st = ServerRawCall(api_, "/API/GetStaticConfiguration", std::string("\x0a\x01x", 3), &reply);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ::GetStaticConfigurationResponse resp;
  ASSERT_TRUE(resp.ParseFromString(reply));
  EXPECT_EQ(resp.config(), "{}");
  // Bytes that do not decode never reach the endpoint (which would refuse the type).
  st = ServerRawCall(api_, "/API/Backup", std::string("\x0a\x05tar", 5), nullptr);
  EXPECT_NE(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
  EXPECT_FALSE(st.ok());
  // Each path reaches its own operation.
  ::CreateCredentialsRequest creds;
  st = ServerRawCall(api_, "/API/CreateCredentials", creds.SerializeAsString(), nullptr);
  EXPECT_EQ(st.error_message(), "cluster must be not empty");
  st = ServerRawCall(api_, "/API/Nope", "", nullptr);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // The service is registered by its bare path, not under a package.
  st = ServerRawCall(api_, "/omctl.API/GetNodes", "", nullptr);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace ombrix::omctl
