// SSHServer: a real OpenSSH server for tests, on a loopback port and in a temporary directory
// of its own (generated host and user keys, no system configuration), whose remote side has a
// fake `docker` on its PATH: `docker system dial-stdio` relays its standard input and output to
// a Unix socket (a FakeEngine's) through socat, and records each relay.
//
//   docker::testing::FakeEngine engine;
//   docker::testing::SSHServer sshd(engine.SocketPath());
//   if (!sshd.Ready()) GTEST_SKIP() << sshd.SkipReason();
//   auto helper = docker::GetConnectionHelper(sshd.URL(), sshd.ClientFlags());
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/process_testing.h"

namespace platform::docker::testing {

class SSHServer {
 public:
  explicit SSHServer(const std::string& engine_socket) {
    namespace fs = std::filesystem;
    for (const char* program : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/socat"}) {
      if (::access(program, X_OK) != 0) {
        skip_ = std::string(program) + " is not installed (scripts/install-deps.sh installs it)";
        return;
      }
    }
    const passwd* pw = ::getpwuid(::getuid());
    if (!pw) {
      skip_ = "this process's user has no name to log in as";
      return;
    }
    user_ = pw->pw_name;
    // sshd started by root wants its privilege-separation directory, which the Debian service
    // would create at boot.
    if (::getuid() == 0 && ::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
      skip_ = std::string("cannot create /run/sshd: ") + std::strerror(errno);
      return;
    }
    char dir_template[] = "/tmp/sshd-test-XXXXXX";
    if (!::mkdtemp(dir_template)) {
      skip_ = "no temporary directory";
      return;
    }
    dir_ = dir_template;
    for (const char* key : {"host_key", "user_key"}) {
      core::testing::ChildProcess keygen(
          {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/" + key});
      if (!keygen.Started() || keygen.Wait() != 0) {
        skip_ = "ssh-keygen failed";
        return;
      }
    }
    fs::copy_file(dir_ + "/user_key.pub", dir_ + "/authorized_keys");
    fs::create_directories(dir_ + "/bin");
    Write(
        dir_ + "/bin/docker",
        "#!/bin/sh\n"
        "if [ \"$*\" != \"system dial-stdio\" ]; then echo \"fake docker: unexpected arguments: $*\" >&2; exit 64; fi\n"
        "echo \"$$\" >> " +
            dir_ +
            "/dials\n"
            "exec socat - UNIX-CONNECT:" +
            engine_socket + "\n",
        0755);
    // For code that runs plain "ssh" with no flags of the test's: first on PATH, it gives the
    // real client this server's configuration.
    fs::create_directories(dir_ + "/wrapper");
    Write(dir_ + "/wrapper/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + dir_ + "/ssh_config \"$@\"\n", 0755);
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) Start();
    if (!ready_) skip_ = "sshd did not start on loopback: " + Log();
  }
  ~SSHServer() {
    sshd_.Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  SSHServer(const SSHServer&) = delete;
  SSHServer& operator=(const SSHServer&) = delete;

  bool Ready() const { return ready_; }
  const std::string& SkipReason() const { return skip_; }
  // The engine's address through this server, as a provider's endpoint names it.
  std::string URL() const { return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port_); }
  // Flags that make ssh trust this server and log in with the generated key.
  std::vector<std::string> ClientFlags() const { return {"-F", dir_ + "/ssh_config"}; }
  // A directory to put first on PATH so that a bare "ssh" gets ClientFlags.
  std::string WrapperDir() const { return dir_ + "/wrapper"; }
  // How many `docker system dial-stdio` relays the remote side has started.
  int Dials() const {
    std::ifstream in(dir_ + "/dials");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::string Log() const {
    std::ifstream in(dir_ + "/sshd.log");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  static void Write(const std::string& path, const std::string& text, int mode = 0644) {
    std::ofstream(path) << text;
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  void Start() {
    port_ = core::testing::FreeLoopbackPort();
    Write(dir_ + "/sshd_config",
          "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + dir_ +
              "/host_key\nPidFile none\nAuthorizedKeysFile " + dir_ +
              "/authorized_keys\n"
              // The keys live under /tmp, whose modes StrictModes refuses.
              "StrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
              // The remote command runs through the user's login shell. A bash started by sshd
              // would read the user's ~/.bashrc (seconds on a developer's machine, and free to
              // change PATH) unless it counts as a nested shell.
              "SetEnv PATH=" +
              dir_ + "/bin:/usr/bin:/bin SHLVL=1\n");
    std::string host_key = Read(dir_ + "/host_key.pub");
    host_key = host_key.substr(0, host_key.find(' ', host_key.find(' ') + 1));
    Write(dir_ + "/known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_key + "\n");
    Write(dir_ + "/ssh_config", "Host *\n  IdentityFile " + dir_ +
                                    "/user_key\n  IdentitiesOnly yes\n  UserKnownHostsFile " + dir_ +
                                    "/known_hosts\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n"
                                    "  BatchMode yes\n  LogLevel ERROR\n");
    sshd_ = core::testing::ChildProcess({"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config"},
                                        {.output = dir_ + "/sshd.log"});
    ready_ = sshd_.Started() && core::testing::WaitLoopbackAccepts(port_, std::chrono::seconds(5), &sshd_);
    if (!ready_) sshd_.Stop();
  }

  std::string skip_;
  std::string dir_;
  std::string user_;
  uint16_t port_ = 0;
  bool ready_ = false;
  core::testing::ChildProcess sshd_;
};

}  // namespace platform::docker::testing
