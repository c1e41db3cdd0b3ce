// Helpers shared by the integration tests: bounded polls, loopback ports, files, commands, and
// the engine-harness process, the upstream handler that names itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/process_testing.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace integration {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `condition` every 100 ms for up to `limit`.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

inline uint16_t freePort(int type) { return platform::core::testing::FreeLoopbackPort(type); }

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const fs::path& path, const std::string& text) {
  // Written aside and renamed, so that the harness never reads half a file.
  fs::path tmp = path;
  tmp += ".tmp";
  std::ofstream(tmp) << text;
  fs::rename(tmp, path);
}

// Runs a command and returns its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

#ifdef OMBRIX_ENGINE_HARNESS
// The harness process; stopped with SIGTERM when the test ends.
class Harness {
 public:
  // `extra` goes after the harness's usual arguments (for example {"--dashboard", dir}); `env`
  // ("NAME=value") is added to this process's environment for it.
  Harness(const fs::path& dir, const fs::path& static_file, const fs::path& dynamic_file,
          std::vector<std::string> extra = {}, std::vector<std::string> env = {})
      : log_(dir / "harness.log") {
    std::vector<std::string> args = {OMBRIX_ENGINE_HARNESS,
                                     "--static",
                                     static_file.string(),
                                     "--dynamic",
                                     dynamic_file.string(),
                                     "--workers",
                                     "2",
                                     "--runtime-out",
                                     (dir / "runtime.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Made before the fork: the child of a threaded process may only exec.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::FILE* err = std::freopen(log_.c_str(), "w", stderr);
      (void)err;
      ::execve(OMBRIX_ENGINE_HARNESS, argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Harness() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  std::string Log() const { return readFile(log_); }
  // False once the process has ended (a crash shows in the log and the wait status).
  bool Running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }
  int Status() const { return status_; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int status_ = 0;
};

#endif  // OMBRIX_ENGINE_HARNESS

// An upstream handler that answers "<name> <path>", so a test sees which server a request reached.
inline platform::http::HandlerPtr answer(std::string name) {
  namespace http = platform::http;
  return http::HandlerFunc([name](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    co_await w.Write(name + " " + r.url.path);
  });
}

}  // namespace integration
