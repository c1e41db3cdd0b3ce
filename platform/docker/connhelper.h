// Connection helpers: reaching a container engine through another program instead of a socket.
// An "ssh://[user@]host[:port]" engine is reached by running ssh to the host with
// `docker system dial-stdio` as the remote command; the process's standard input and output
// are the connection, and every connection has a process of its own.
//
//   auto helper = docker::GetConnectionHelper("ssh://deploy@engine.internal:2222");
//   if (!helper) return helper.error();                 // not a URL, or a refused ssh URL
//   if (*helper) options.Dial = (*helper)->Dialer, options.Host = (*helper)->Host;
//
// A dial runs on the loop of the executor it is given; the connection it returns belongs to
// that loop, and closing or destroying it kills the process and reaps it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/http/conn.h"

namespace platform::docker {

// Where an ssh URL points. Empty parts are left to ssh (and its configuration) to choose.
struct SSHDestination {
  std::string User{};
  std::string Host{};  // without the brackets of an IPv6 literal
  std::string Port{};
  bool operator==(const SSHDestination&) const = default;
};

// Reads "ssh://[user@]host[:port]". Refuses a password, a path, a query or a fragment, and a
// user or host that ssh would take for an option (a leading "-").
core::Result<SSHDestination> ParseSSHURL(std::string_view url);

// The argument vector that runs `remote_command` on `dest`: "ssh", then `flags` (options of the
// caller's, such as "-F" and a configuration file), then the destination's options, and the
// host after "--", so that nothing taken from the URL can be read as an option.
std::vector<std::string> SSHArgs(const SSHDestination& dest, const std::vector<std::string>& flags,
                                 const std::vector<std::string>& remote_command);

// Starts `args` (args[0] looked up in PATH, no shell) with its standard input and output joined
// to one end of a socket pair, and returns the other end as the connection. Its standard error
// is this process's. Fails when the program cannot be started.
core::Result<http::ConnPtr> DialCommand(const http::asio::any_io_executor& executor,
                                        const std::vector<std::string>& args);

struct ConnectionHelper {
  // Makes each connection through a new ssh process; the address it is given is ignored.
  http::DialFunc Dialer{};
  // The URL the client's requests are sent to; it only fills their Host header.
  std::string Host{};
};

// The helper for `daemon_url` when its scheme is "ssh", nothing for another scheme, and the
// URL parser's error for text that is no URL. `ssh_flags` go to every ssh process (SSHArgs).
core::Result<std::optional<ConnectionHelper>> GetConnectionHelper(std::string_view daemon_url,
                                                                  std::vector<std::string> ssh_flags = {});

}  // namespace platform::docker
