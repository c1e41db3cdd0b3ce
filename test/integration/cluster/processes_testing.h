// Real ombrix processes for the cluster tests: one process with its output in a log file, a
// TCP probe, and the nodes as a controller's control socket lists them (and whether one is
// ready).
//
//   OmbrixProcess controller({"controller", "--name=c1", ...}, root / "c1.log");
//   waitFor([&] { return !Nodes(root / "c1" / "cluster.sock").empty(); });
#pragma once

#include <grpcpp/grpcpp.h>

#include <optional>
#include <string>
#include <vector>

#include "../harness_testing.h"
#include "pkg/cluster/controller/socket.h"
#include "platform/core/context.h"
#include "platform/core/process_testing.h"

namespace integration {

// One ombrix process, its standard output and error in a log file. `launcher`, when given, is a
// command that runs it in its place, e.g. {"ip", "netns", "exec", "ns1"}: it must exec ombrix,
// so that signals reach ombrix itself.
class OmbrixProcess {
 public:
  OmbrixProcess(std::vector<std::string> args, fs::path log, std::vector<std::string> launcher = {})
      : args_(std::move(args)), log_(std::move(log)), launcher_(std::move(launcher)) {
    Start();
  }
  ~OmbrixProcess() { Kill(SIGKILL); }

  void Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::FILE* out = std::freopen(log_.c_str(), "a", stdout);
      (void)out;
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& a : launcher_) argv.push_back(a.data());
      std::string bin = OMBRIX_BINARY;
      argv.push_back(bin.data());
      for (auto& a : args_) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv.front(), argv.data());
      ::_exit(127);
    }
  }
  void Kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (sig == SIGKILL) Reap(10s);
  }
  // The exit status once the process has ended within `limit`.
  std::optional<int> Reap(std::chrono::seconds limit) {
    if (pid_ <= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  std::string Log() const { return readFile(log_); }

 private:
  std::vector<std::string> args_;
  fs::path log_;
  std::vector<std::string> launcher_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

using platform::core::testing::LoopbackAccepts;

// A wrapper (see OmbrixProcess) that runs the process in a mount namespace of its own: with
// `account` (a directory holding "token" and "ca.crt") where a pod finds its Kubernetes service
// account, with `hosts` over /etc/hosts, and with `env` ("NAME=value") in its environment. The
// host's files stay as they are. Needs the right to make mount namespaces (root).
inline std::vector<std::string> PrivateMounts(const fs::path& account, const fs::path& hosts,
                                              const std::vector<std::string>& env = {}) {
  std::vector<std::string> out{"/usr/bin/env"};
  out.insert(out.end(), env.begin(), env.end());
  out.insert(out.end(), {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                         "set -e\n"
                         "if [ -n \"$1\" ]; then\n"
                         "  mount -t tmpfs tmpfs /run\n"
                         "  mkdir -p /run/secrets/kubernetes.io/serviceaccount\n"
                         "  cp \"$1/token\" \"$1/ca.crt\" /run/secrets/kubernetes.io/serviceaccount/\n"
                         "fi\n"
                         "if [ -n \"$2\" ]; then mount --bind \"$2\" /etc/hosts; fi\n"
                         "shift 2\n"
                         "exec \"$@\"\n",
                         "private-mounts", account.string(), hosts.string()});
  return out;
}

// Whether PrivateMounts can work here.
inline bool PrivateMountsAvailable() { return ::system("unshare --mount true >/dev/null 2>&1") == 0; }

// The nodes as a controller's control socket reports them; empty when it does not answer.
inline std::vector<platform::orchestration::api::Node> Nodes(const fs::path& socket) {
  auto [ctx, cancel] = platform::core::WithTimeout(platform::core::Context(), 3s);
  auto channel = ombrix::cluster::controller::DialInsecureTLS(ctx, "unix:" + socket.string(), {});
  if (!channel) return {};
  auto stub = platform::orchestration::api::Control::NewStub(*channel);
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 3s);
  platform::orchestration::api::ListNodesResponse resp;
  if (!stub->ListNodes(&call, {}, &resp).ok()) return {};
  return {resp.nodes().begin(), resp.nodes().end()};
}

// Whether the node of that host name is READY among the nodes `socket`'s controller lists.
inline bool NodeReady(const fs::path& socket, const std::string& hostname) {
  for (const auto& n : Nodes(socket)) {
    if (n.description().hostname() == hostname && n.status().state() == platform::orchestration::api::NodeStatus::READY)
      return true;
  }
  return false;
}

}  // namespace integration
