#include "platform/docker/connhelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/asio/asio.h"
#include "platform/docker/client.h"
#include "platform/docker/fake_engine_testing.h"
#include "platform/docker/sshd_testing.h"

namespace platform::docker {
namespace {

namespace asio = boost::asio;

const std::vector<std::string> kRemote = {"docker", "system", "dial-stdio"};

TEST(DockerSSHURL, DestinationAndArguments) {
  struct Case {
    std::string url;
    SSHDestination dest;
    std::vector<std::string> args;  // after "ssh" and the flags
  };
  const std::vector<std::string> tail = {"docker", "system", "dial-stdio"};
  for (const auto& c : std::vector<Case>{
           {"ssh://engine.internal", {"", "engine.internal", ""}, {"-T", "--", "engine.internal"}},
           {"ssh://deploy@10.0.0.5:2222",
            {"deploy", "10.0.0.5", "2222"},
            {"-l", "deploy", "-p", "2222", "-T", "--", "10.0.0.5"}},
           {"ssh://[::1]:22", {"", "::1", "22"}, {"-p", "22", "-T", "--", "::1"}},
           {"ssh://d%65ploy@host", {"deploy", "host", ""}, {"-l", "deploy", "-T", "--", "host"}},
       }) {
    SCOPED_TRACE(c.url);
    auto dest = ParseSSHURL(c.url);
    ASSERT_TRUE(dest) << dest.error().What();
    EXPECT_EQ(*dest, c.dest);
    std::vector<std::string> want{"ssh", "-F", "cfg"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(SSHArgs(*dest, {"-F", "cfg"}, kRemote), want);
  }
}

TEST(DockerSSHURL, Refused) {
  struct Case {
    std::string url;
    std::string error;  // a part of the message
  };
  for (const auto& c : std::vector<Case>{
           {"ssh://deploy:secret@host", "plain-text password is not supported"},
           {"ssh://host/var/run/docker.sock", "extra path after the host"},
           {"ssh://host?socket=x", "extra query after the host"},
           {"ssh://host#x", "extra fragment"},
           {"ssh://", "no host"},
           {"ssh://deploy@", "no host"},
           // Either would reach ssh as an option, and ProxyCommand runs a command.
           {"ssh://-oProxyCommand=touch%20x", "the host starts with \"-\""},
           {"ssh://-oProxyCommand=x@host", "the user starts with \"-\""},
           {"ssh://%2DoProxyCommand=x@host", "the user starts with \"-\""},
           {"tcp://host:2375", "the scheme is not ssh"},
       }) {
    SCOPED_TRACE(c.url);
    auto dest = ParseSSHURL(c.url);
    ASSERT_FALSE(dest) << "parsed as host " << dest->Host;
    EXPECT_NE(dest.error().What().find(c.error), std::string::npos) << dest.error().What();
  }
}

TEST(DockerConnectionHelper, OnlyForSSH) {
  for (std::string url : {"unix:///var/run/docker.sock", "tcp://127.0.0.1:2375", "https://engine:2376"}) {
    SCOPED_TRACE(url);
    auto helper = GetConnectionHelper(url);
    ASSERT_TRUE(helper) << helper.error().What();
    EXPECT_FALSE(*helper);
  }
  auto helper = GetConnectionHelper("ssh://deploy@engine");
  ASSERT_TRUE(helper && *helper);
  EXPECT_EQ((*helper)->Host, "http://docker");
  EXPECT_TRUE((*helper)->Dialer);

  // Text that is no URL fails with the parser's own error.
  const std::string bad = "://engine";
  auto parsed = http::ParseURL(bad);
  ASSERT_FALSE(parsed);
  auto refused = GetConnectionHelper(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), parsed.error().What());
}

// The children of this process whose command is `comm`, zombies included.
std::set<int> ChildrenNamed(const std::string& comm) {
  std::set<int> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == comm) out.insert(pid);
  }
  ::closedir(proc);
  return out;
}

// Runs `fn` as a coroutine on a loop of its own until it ends.
template <typename F>
void RunOnLoop(F fn) {
  asio::io_context io;
  asio::co_spawn(io, fn(io.get_executor()), asio::detached);
  io.run();
}

asio::awaitable<std::string> ReadToEnd(http::Conn& conn) {
  std::string out;
  char buf[256];
  for (;;) {
    auto r = co_await conn.ReadSome(buf);
    if (r.ec) break;
    out.append(buf, r.n);
  }
  co_return out;
}

TEST(DockerDialCommand, StreamsThroughTheCommandAndReapsIt) {
  // A descriptor without close-on-exec, as a listener of ours may be: the command must not get it.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  std::string echoed, fds;
  RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cat = DialCommand(ex, {"cat"});
    EXPECT_TRUE(cat) << cat.error().What();
    if (!cat) co_return;
    co_await (*cat)->Write("through the pipe");
    // The command reads the end of its input and can still answer.
    co_await (*cat)->CloseWrite();
    echoed = co_await ReadToEnd(**cat);
    EXPECT_EQ(ChildrenNamed("cat").size(), 1u);
    (*cat)->Close();

    auto sh = DialCommand(
        ex, {"sh", "-c", "test -e /proc/$$/fd/" + std::to_string(leaky) + " && echo leaked || echo closed"});
    EXPECT_TRUE(sh) << sh.error().What();
    if (sh) fds = co_await ReadToEnd(**sh);
  });
  ::close(leaky);
  EXPECT_EQ(echoed, "through the pipe");
  EXPECT_EQ(fds, "closed\n");
  EXPECT_TRUE(ChildrenNamed("cat").empty());
  EXPECT_TRUE(ChildrenNamed("sh").empty());
}

TEST(DockerDialCommand, ProgramThatCannotStart) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto conn = DialCommand(ex, {"/nonexistent/ssh"});
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error().What(), "unable to start \"/nonexistent/ssh\": No such file or directory");
    }
    co_return;
  });
}

// The engine's API through a real sshd: each connection of the client is an ssh process of its
// own, relayed on the remote side by `docker system dial-stdio`.
TEST(DockerSSH, EngineThroughSSHD) {
  testing::FakeEngine engine;
  engine.SetVersion("24.0.5", "1.43");
  engine.AddContainer(R"({"Id":"c1","Name":"/web","State":{"Running":true}})");
  testing::SSHServer sshd(engine.SocketPath());
  if (!sshd.Ready()) GTEST_SKIP() << sshd.SkipReason();

  {
    auto helper = GetConnectionHelper(sshd.URL(), sshd.ClientFlags());
    ASSERT_TRUE(helper && *helper);
    auto client = Client::New({.Host = (*helper)->Host, .UserAgent = "Drovane dev", .Dial = (*helper)->Dialer});
    ASSERT_TRUE(client) << client.error().What();
    auto version = (*client)->ServerVersion({});
    ASSERT_TRUE(version) << version.error().What() << "\n" << sshd.Log();
    EXPECT_EQ(version->Version, "24.0.5");
    auto ids = (*client)->ContainerList({});
    ASSERT_TRUE(ids) << ids.error().What();
    EXPECT_EQ(*ids, std::vector<std::string>{"c1"});
    EXPECT_EQ(engine.RequestsTo("/v1.24/version").size(), 1u);
    // Kept alive: the second call went over the first process.
    EXPECT_EQ(sshd.Dials(), 1);

    // The event stream holds its connection, so a call meanwhile dials a second process.
    std::string action;
    std::thread events([&] {
      auto st = (*client)->Events({}, {{"type", {"container"}}}, [&](const Event& e) {
        action = e.Action;
        return false;
      });
      EXPECT_TRUE(st) << st.error().What();
    });
    ASSERT_TRUE(engine.WaitForEventStreams(1));
    auto inspect = (*client)->ContainerInspect({}, "c1");
    ASSERT_TRUE(inspect) << inspect.error().What();
    EXPECT_EQ(inspect->Name, "/web");
    engine.Emit(R"({"Type":"container","Action":"start","id":"c1"})");
    events.join();
    EXPECT_EQ(action, "start");
    EXPECT_EQ(sshd.Dials(), 2);
  }
  // The client is gone, and with it every ssh process it started.
  EXPECT_TRUE(ChildrenNamed("ssh").empty());
}

TEST(DockerSSH, HostKeyNotTrusted) {
  testing::FakeEngine engine;
  testing::SSHServer sshd(engine.SocketPath());
  if (!sshd.Ready()) GTEST_SKIP() << sshd.SkipReason();
  auto flags = sshd.ClientFlags();
  flags.insert(flags.end(), {"-o", "UserKnownHostsFile=/dev/null"});
  auto helper = GetConnectionHelper(sshd.URL(), flags);
  ASSERT_TRUE(helper && *helper);
  auto client = Client::New({.Host = (*helper)->Host, .Dial = (*helper)->Dialer});
  ASSERT_TRUE(client) << client.error().What();
  // ssh refuses the server and ends; the call fails instead of waiting.
  EXPECT_FALSE((*client)->ServerVersion({}));
  EXPECT_EQ(sshd.Dials(), 0);
}

}  // namespace
}  // namespace platform::docker
