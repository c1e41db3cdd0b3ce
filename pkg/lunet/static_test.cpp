/*
 * Tests what BuildStaticConfig derives from a cluster configuration. A small builder makes a
 * cluster holding settings that must not leak through, another makes a mesh section with chosen
 * port limits, and each test feeds one into the other and inspects the result. The first test
 * checks which entry points exist, the second what an entry point record holds, and the last which
 * log and mesh settings win. The tests share no state, since each builds its own cluster.
 */
#include "pkg/lunet/static.h"

#include <gtest/gtest.h>

namespace ombrix::lunet {
namespace {

using ombrix::config::static_::Config;
using ombrix::config::static_::MeshConfig;

// The "web" entry point, the providers and the access log are there to be dropped: a test fails if
// they show up in the result. The INFO level tells the cluster's log settings from those of a mesh
// section.
Config LunetStaticCluster(std::optional<MeshConfig> mesh) {
  Config c;
  c.Configuration.EntryPoints["web"].Address = ":80";
  c.Configuration.Providers.emplace();
  c.Configuration.AccessLog.emplace();
  c.Configuration.Log.emplace().Level = "INFO";
  c.Mesh = std::move(mesh);
  return c;
}

// SetDefaults runs before the limits are set, so that it can't overwrite them. The other fields
// keep their defaults, which is where the "http" DefaultMode checked further down comes from.
MeshConfig LunetStaticMesh(std::int64_t http, std::int64_t tcp, std::int64_t udp) {
  MeshConfig m;
  m.SetDefaults();
  m.HTTPPortLimit = http;
  m.TCPPortLimit = tcp;
  m.UDPPortLimit = udp;
  return m;
}

TEST(LunetStaticConfig, EntryPointsFollowTheLimits) {
  struct Case {
    std::string name;
    std::optional<MeshConfig> mesh;
    std::size_t entryPoints;
    std::vector<std::string> present, absent;
  };
  // The counts are the three fixed entry points plus one for each port, so limits of 10, 25 and 25
  // give 3 + 10 + 25 + 25 = 63. A range ends at first port + limit - 1: ten HTTP ports from 5000
  // end at 5009, and "http-5010" must be absent. A negative limit gives no ports, just as zero
  // does.
  const std::vector<Case> cases = {
      {"no mesh section", std::nullopt, 3, {"readiness", "liveness", "drovane"}, {"http-5000", "web"}},
      {"default limits",
       LunetStaticMesh(10, 25, 25),
       63,
       {"http-5000", "http-5009", "tcp-10000", "tcp-10024", "udp-15000", "udp-15024"},
       {"http-5010", "tcp-10025", "udp-15025", "web"}},
      {"zero HTTP limit", LunetStaticMesh(0, 1, 1), 5, {"tcp-10000", "udp-15000"}, {"http-5000"}},
      {"negative limits", LunetStaticMesh(-1, -5, 0), 3, {"drovane"}, {"http-5000", "tcp-10000", "udp-15000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cluster = LunetStaticCluster(c.mesh);
    const auto got = BuildStaticConfig(cluster);
    const auto& eps = got.Configuration.EntryPoints;
    EXPECT_EQ(eps.size(), c.entryPoints);
    for (const auto& n : c.present) EXPECT_TRUE(eps.contains(n)) << n;
    for (const auto& n : c.absent) EXPECT_FALSE(eps.contains(n)) << n;
    EXPECT_EQ(got.Mesh.has_value(), c.mesh.has_value());
    EXPECT_FALSE(got.Configuration.Providers);
    EXPECT_FALSE(got.Configuration.AccessLog);
    EXPECT_EQ(cluster.Configuration.EntryPoints.size(), 1u) << "the argument is left alone";
  }
}

TEST(LunetStaticConfig, EntryPointRecords) {
  const auto got = BuildStaticConfig(LunetStaticCluster(LunetStaticMesh(10, 25, 25)));
  const auto& eps = got.Configuration.EntryPoints;
  struct Case {
    std::string name, address;
    bool insecure;
  };
  // Forwarded headers are insecure on the fixed and HTTP entry points but not on TCP and UDP ones.
  // The UDP address also carries a "/udp" suffix.
  for (const auto& c : std::vector<Case>{{"readiness", ":1081", true},
                                         {"liveness", ":1082", true},
                                         {"drovane", ":8080", true},
                                         {"http-5003", ":5003", true},
                                         {"tcp-10007", ":10007", false},
                                         {"udp-15000", ":15000/udp", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eps.contains(c.name));
    const auto& ep = eps.at(c.name);
    EXPECT_EQ(ep.Address, c.address);
    // ASSERT stops the test here, because the next lines dereference the value and must not run on
    // an empty one.
    ASSERT_TRUE(ep.ForwardedHeaders);
    EXPECT_EQ(ep.ForwardedHeaders->Insecure, c.insecure);
    EXPECT_TRUE(ep.ForwardedHeaders->TrustedIPs.empty());
    EXPECT_FALSE(ep.ProxyProtocol);
    ASSERT_TRUE(ep.Transport && ep.Transport->LifeCycle && ep.Transport->RespondingTimeouts);
    EXPECT_EQ(ep.Transport->LifeCycle->GraceTimeOut, engine::types::Duration(std::chrono::seconds(10)));
    EXPECT_EQ(ep.Transport->LifeCycle->RequestAcceptGraceTimeout, engine::types::Duration());
    EXPECT_EQ(ep.Transport->RespondingTimeouts->IdleTimeout, engine::types::Duration(std::chrono::seconds(180)));
    EXPECT_EQ(ep.Transport->RespondingTimeouts->ReadTimeout, engine::types::Duration());
  }
  ASSERT_TRUE(got.Configuration.API && got.Configuration.Ping);
  EXPECT_TRUE(got.Configuration.API->Insecure);
  EXPECT_FALSE(got.Configuration.API->Dashboard);
  // Ping is bound to the "drovane" entry point on 8080, not to the readiness or liveness one.
  EXPECT_EQ(got.Configuration.Ping->EntryPoint, "drovane");
}

TEST(LunetStaticConfig, MeshSectionSettingsReplaceTheClusterOnes) {
  auto mesh = LunetStaticMesh(1, 1, 1);
  mesh.ACL = true;
  mesh.IgnoreNamespaces = {"kube-system"};
  mesh.Log.emplace().Level = "DEBUG";
  // The section is passed as a copy, so `mesh` still holds its namespaces for the comparison
  // below.
  const auto got = BuildStaticConfig(LunetStaticCluster(mesh));
  ASSERT_TRUE(got.Configuration.Log);
  EXPECT_EQ(got.Configuration.Log->Level, "DEBUG");
  ASSERT_TRUE(got.Mesh);
  EXPECT_TRUE(got.Mesh->ACL);
  EXPECT_EQ(got.Mesh->IgnoreNamespaces, mesh.IgnoreNamespaces);
  EXPECT_EQ(got.Mesh->DefaultMode, "http");
  EXPECT_FALSE(got.Mesh->Log) << "the mesh section's own log settings are moved, not copied";

  // With no mesh section there is nothing to replace the cluster's log settings, so INFO survives.
  const auto withoutMesh = BuildStaticConfig(LunetStaticCluster(std::nullopt));
  ASSERT_TRUE(withoutMesh.Configuration.Log);
  EXPECT_EQ(withoutMesh.Configuration.Log->Level, "INFO");
}

}  // namespace
}  // namespace ombrix::lunet
