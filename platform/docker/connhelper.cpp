#include "platform/docker/connhelper.h"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>
#include <cstring>

#include "platform/asio/asio.h"
#include "platform/http/url.h"

extern char** environ;

namespace platform::docker {

using core::Failf;
using core::Failure;
using core::Result;
using http::ConnPtr;

namespace {

// The engine's side of a connection: the remote docker CLI relays its standard input and
// output to the engine's socket.
const std::vector<std::string> kDialStdio = {"docker", "system", "dial-stdio"};

// The connection to a command's standard input and output. The command's lifetime is the
// connection's: Close (or the destructor) kills it and reaps it, so no process outlives the
// pool that dropped its connection and no zombie is left behind.
class CommandConn final : public http::Conn {
 public:
  CommandConn(ConnPtr inner, pid_t pid) : inner_(std::move(inner)), pid_(pid) {}
  ~CommandConn() override { Close(); }

  http::asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  http::asio::awaitable<http::IoResult> ReadSome(std::span<char> buffer) override { return inner_->ReadSome(buffer); }
  http::asio::awaitable<http::ErrorCode> WaitReadable() override { return inner_->WaitReadable(); }
  void WatchReadable(std::shared_ptr<http::ReadableListener> listener) override {
    inner_->WatchReadable(std::move(listener));
  }
  http::IoResult TryReadSome(std::span<char> buffer) override { return inner_->TryReadSome(buffer); }
  http::asio::awaitable<http::IoResult> Write(std::span<const std::string_view> buffers) override {
    return inner_->Write(buffers);
  }
  // The command reads the end of its input and can still answer.
  http::asio::awaitable<http::ErrorCode> CloseWrite() override { return inner_->CloseWrite(); }
  void Cancel() override { inner_->Cancel(); }
  void Close() override {
    inner_->Close();
    if (pid_ <= 0) return;
    // SIGKILL, not SIGTERM: the wait below then cannot block the loop on a command that
    // ignores the polite signal.
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  bool PeerClosed() const override { return inner_->PeerClosed(); }

 private:
  ConnPtr inner_;
  pid_t pid_;
};

http::asio::awaitable<Result<ConnPtr>> DialSSH(http::asio::any_io_executor executor, std::vector<std::string> args) {
  co_return DialCommand(executor, args);
}

bool Digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

}  // namespace

Result<SSHDestination> ParseSSHURL(std::string_view text) {
  auto url = http::ParseURL(text);
  if (!url) return Failure(url.error());
  if (url->scheme != "ssh") return Failf("invalid SSH URL {:?}: the scheme is not ssh", text);
  SSHDestination dest;
  if (!url->user.empty()) {
    if (url->user.find(':') != std::string::npos) {
      return Failf("invalid SSH URL {:?}: plain-text password is not supported", text);
    }
    auto user = http::PathUnescape(url->user);
    if (!user) return Failure(user.error());
    dest.User = std::move(*user);
  }
  dest.Host = std::string(url->Hostname());
  dest.Port = std::string(url->Port());
  if (dest.Host.empty()) return Failf("invalid SSH URL {:?}: no host", text);
  if (!dest.Port.empty() && !Digits(dest.Port)) return Failf("invalid SSH URL {:?}: bad port {:?}", text, dest.Port);
  if (!url->path.empty()) return Failf("invalid SSH URL {:?}: extra path after the host: {:?}", text, url->path);
  if (!url->raw_query.empty() || url->force_query) {
    return Failf("invalid SSH URL {:?}: extra query after the host: {:?}", text, url->raw_query);
  }
  if (!url->fragment.empty()) return Failf("invalid SSH URL {:?}: extra fragment after the host", text);
  // ssh would read these as options ("-oProxyCommand=..." runs a command of the URL's).
  if (dest.Host.starts_with('-')) return Failf("invalid SSH URL {:?}: the host starts with \"-\"", text);
  if (dest.User.starts_with('-')) return Failf("invalid SSH URL {:?}: the user starts with \"-\"", text);
  return dest;
}

std::vector<std::string> SSHArgs(const SSHDestination& dest, const std::vector<std::string>& flags,
                                 const std::vector<std::string>& remote_command) {
  std::vector<std::string> args{"ssh"};
  args.insert(args.end(), flags.begin(), flags.end());
  if (!dest.User.empty()) args.insert(args.end(), {"-l", dest.User});
  if (!dest.Port.empty()) args.insert(args.end(), {"-p", dest.Port});
  // No terminal: the channel carries the engine's bytes unchanged.
  args.insert(args.end(), {"-T", "--", dest.Host});
  args.insert(args.end(), remote_command.begin(), remote_command.end());
  return args;
}

Result<ConnPtr> DialCommand(const http::asio::any_io_executor& executor, const std::vector<std::string>& args) {
  if (args.empty()) return Failf("no command to dial through");
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Failf("unable to dial through {:?}: socketpair: {}", args[0], std::strerror(errno));
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Sockets of ours that lack close-on-exec (listeners among them) stay out of the command too.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The command starts with the default signal dispositions and no blocked signal, whatever
  // this process ignores (SIGPIPE) or blocks in its threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Failf("unable to start {:?}: {}", args[0], std::strerror(rc));
  }
  http::UnixSocket socket(executor);
  boost::system::error_code ec;
  socket.assign(boost::asio::local::stream_protocol(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Failf("unable to dial through {:?}: {}", args[0], ec.message());
  }
  return std::make_unique<CommandConn>(http::NewUnixConn(std::move(socket)), pid);
}

Result<std::optional<ConnectionHelper>> GetConnectionHelper(std::string_view daemon_url,
                                                            std::vector<std::string> ssh_flags) {
  auto url = http::ParseURL(daemon_url);
  if (!url) return Failure(url.error());
  if (url->scheme != "ssh") return std::optional<ConnectionHelper>();
  auto dest = ParseSSHURL(daemon_url);
  if (!dest) return Failure(dest.error());
  auto args = SSHArgs(*dest, ssh_flags, kDialStdio);
  ConnectionHelper helper;
  helper.Dialer = [args = std::move(args)](http::asio::any_io_executor executor, const std::string&) {
    return DialSSH(std::move(executor), args);
  };
  // Any name does: the remote CLI relays the requests to its engine's own socket.
  helper.Host = "http://docker";
  return std::optional<ConnectionHelper>(std::move(helper));
}

}  // namespace platform::docker
