// Test helper: loopback ports and the child processes of tests (a real nginx, slapd or pebble
// started from a test), each stopped and reaped when its owner ends.
//
//   uint16_t port = testing::FreeLoopbackPort();
//   auto upstream = testing::BindLoopback(SOCK_STREAM, 16);   // listening; upstream.Address()
//   testing::ChildProcess p({"/usr/sbin/slapd", "-h", url}, {.output = dir + "/slapd.log"});
//   if (!p.Started() || !testing::WaitLoopbackAccepts(port, 5s, &p)) ...;
//   p.Stop();   // SIGTERM, then waits for it; the destructor does the same
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace platform::core::testing {

// A socket and the port on 127.0.0.1 it is bound to; the owner closes `fd`.
struct BoundSocket {
  int fd = -1;        // -1: no socket could be made
  uint16_t port = 0;  // 0: the bind failed
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

// A socket bound to 127.0.0.1 on a port the kernel picks: TCP, or UDP with SOCK_DGRAM. A TCP one
// listens when `backlog` is above 0. Each of `options` (SO_REUSEADDR, SO_REUSEPORT) is switched
// on before the bind.
inline BoundSocket BindLoopback(int type = SOCK_STREAM, int backlog = 0, std::initializer_list<int> options = {}) {
  BoundSocket s{.fd = ::socket(AF_INET, type, 0)};
  if (s.fd < 0) return s;
  for (int option : options) {
    int on = 1;
    ::setsockopt(s.fd, SOL_SOCKET, option, &on, sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    s.port = ntohs(addr.sin_port);
  }
  if (backlog > 0) ::listen(s.fd, backlog);
  return s;
}

// A TCP port on 127.0.0.1 that refuses connections for as long as this lives: bound, without
// SO_REUSEADDR and not listening, so no other socket (another test's server) can take it, as
// it could a port found free and let go.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort() : s_(BindLoopback(SOCK_STREAM, 0)) {}
  ~RefusingLoopbackPort() {
    if (s_.fd >= 0) ::close(s_.fd);
  }
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  uint16_t Port() const { return s_.port; }

 private:
  BoundSocket s_;
};

// A listening TCP socket on 127.0.0.1 (connections complete into its backlog and wait there),
// closed when it goes.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16) : s_(BindLoopback(SOCK_STREAM, backlog)) {}
  ~LoopbackListener() {
    if (s_.fd >= 0) ::close(s_.fd);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t Port() const { return s_.port; }
  std::string Address() const { return s_.Address(); }

 private:
  BoundSocket s_;
};

// Ports on 127.0.0.1 handed out to the tests of every process of this user, as lease files
// under one directory. A port found free stays free only until someone binds it: a server that
// a test starts seconds after the pick, or a cluster node stopped for a while and restarted on
// the same address, lost its port now and then to another test running beside it that drew the
// same one. A lease lasts longer than any test, so one run of the suites hands a port out once.
class LoopbackPortLeases {
 public:
  static constexpr std::time_t kLeaseSeconds = 20 * 60;

  // Leases `port` unless an unexpired lease of another pick holds it; false when one does.
  // Without the directory (unwritable /tmp) every port counts as leased by the caller.
  static bool TryTake(int type, int port) { return Update(type, port, /*take_held=*/false); }

  // Leases `port` whether held or not: for a test that must listen on a fixed port, so that no
  // pick hands it to another test meanwhile.
  static void Hold(int type, int port) { (void)Update(type, port, /*take_held=*/true); }

 private:
  static bool Update(int type, int port, bool take_held) {
    const std::string dir = "/tmp/ombrix-test-ports-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    const int lock = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return true;
    ::flock(lock, LOCK_EX);
    const std::string path = dir + (type == SOCK_DGRAM ? "/udp-" : "/tcp-") + std::to_string(port);
    struct stat st {};
    const bool held = ::stat(path.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime < kLeaseSeconds;
    const bool take = take_held || !held;
    if (take) {
      const int lease = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (lease >= 0) {
        ::futimens(lease, nullptr);
        ::close(lease);
      }
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return take;
  }
};

// A port on 127.0.0.1 that was free at the time of the call and is leased to the caller (see
// LoopbackPortLeases): TCP, or UDP with SOCK_DGRAM. A process that is no test may still take it
// before the caller binds it, so launchers retry on a new one.
// It is drawn from below the kernel's ephemeral range: a port the kernel hands out for bind(0)
// is also what the next outgoing connection of any test running beside this one may take,
// which happened often enough to lose an entry point that a proxy was told to open seconds later.
inline uint16_t FreeLoopbackPort(int type = SOCK_STREAM) {
  int ephemeralLow = 32768;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int low = 0, high = 0;
    if (std::fscanf(range, "%d %d", &low, &high) == 2 && low > 2048) ephemeralLow = low;
    std::fclose(range);
  }
  constexpr int kLowest = 10000;
  thread_local std::mt19937 random{std::random_device{}()};
  if (ephemeralLow > kLowest + 1000) {
    std::uniform_int_distribution<int> pick(kLowest, ephemeralLow - 1);
    for (int attempt = 0; attempt < 400; ++attempt) {
      const int port = pick(random);
      int fd = ::socket(AF_INET, type, 0);
      if (fd < 0) break;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (free && LoopbackPortLeases::TryTake(type, port)) return static_cast<uint16_t>(port);
    }
  }
  auto s = BindLoopback(type);
  if (s.fd >= 0) ::close(s.fd);
  return s.port;
}

// Whether something accepts TCP connections on 127.0.0.1:`port` now.
inline bool LoopbackAccepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

struct ChildOptions {
  // Where the child's standard output and error go (appended); empty: /dev/null.
  std::string output = {};
  // Added to this process's environment for the child ("NAME=value").
  std::vector<std::string> env = {};
  // Look the program up in PATH when its name has no slash.
  bool search_path = false;
};

// A child process started with posix_spawn; Stop (and the destructor) ends it with SIGTERM and
// reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& args, const ChildOptions& options = {}) {
    if (args.empty()) return;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = options.output.empty() ? "/dev/null" : options.output;
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = options.search_path ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data())
                                 : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
      pid_ = pid;
      started_ = true;
    }
  }
  ~ChildProcess() { Stop(); }
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), status_(other.status_), started_(other.started_) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      Stop();
      pid_ = std::exchange(other.pid_, -1);
      status_ = other.status_;
      started_ = other.started_;
    }
    return *this;
  }

  // False when the program could not be started at all.
  bool Started() const { return started_; }
  // False once the process has ended (its wait status is then Status()).
  bool Running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }
  // Waits for the process to end by itself and returns its wait status.
  int Wait() {
    if (pid_ > 0) {
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }
  // Ends the process with SIGTERM and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    Wait();
  }
  int Status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool started_ = false;
};

// Polls until 127.0.0.1:`port` accepts connections, for at most `limit`; false at once when
// `process` (if given) ends first.
inline bool WaitLoopbackAccepts(uint16_t port, std::chrono::milliseconds limit, ChildProcess* process = nullptr) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (process && !process->Running()) return false;
    if (LoopbackAccepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return LoopbackAccepts(port);
}

}  // namespace platform::core::testing
