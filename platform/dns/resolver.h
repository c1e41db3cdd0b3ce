// The DNS resolver, on c-ares: address and TXT look-ups for callers on threads of their own,
// which may block, and CNAME queries for code on an event loop, which may not. Each call opens a c-ares
// channel of its own, so one Resolver serves any number of threads and loops at once.
//
//   dns::Resolver system;                                         // /etc/resolv.conf, /etc/hosts
//   auto addrs = system.LookupAddrs(ctx, "controllers.internal");  // blocks; ends with ctx
//
//   dns::Resolver one({.servers = {"10.0.0.53:53"}, .timeout = std::chrono::seconds(30), .tries = 1});
//   auto first = co_await one.QueryCNAME("www.example.com", dns::Clock::now() + std::chrono::seconds(30));
//   if (first && *first && (*first)->type == dns::kTypeCNAME) use((*first)->target);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace platform::dns {

using Clock = std::chrono::steady_clock;

inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeTXT = 16;

struct Options {
  // The name servers asked: "10.0.0.1" (port 53), "10.0.0.1:5353", "[fd00::1]:53". With any,
  // only they are asked, and names are looked up without the hosts file and the search list;
  // with none, the system's configuration is used as the C library uses it.
  std::vector<std::string> servers{};
  // The time a server has to answer a try, and the tries per server; zero: c-ares's defaults.
  std::chrono::milliseconds timeout{0};
  int tries = 0;
};

struct Address {
  std::string ip{};    // textual form, "10.0.0.1" or "fd00::1"
  std::string zone{};  // IPv6 zone, empty when none
};

// An answer record of a reply.
struct Record {
  uint16_t type = 0;
  std::chrono::seconds ttl{0};
  std::string target{};  // of a CNAME record: the name it points to, without its trailing dot
};

// The name servers of a resolv.conf file ("10.0.0.53", "fd00::53"), in file order, read by
// c-ares as the C library reads them (a file without any gives the local server, 127.0.0.1).
// Fails when the file cannot be read.
core::Result<std::vector<std::string>> NameServers(const std::string& resolv_conf);

class Resolver {
 public:
  explicit Resolver(Options options = {});

  // The A and AAAA addresses of `host`, blocking the calling thread until they arrive, the
  // servers fail, or `ctx` ends ("lookup <host>: no such host" when the name has none).
  core::Result<std::vector<Address>> LookupAddrs(const core::Context& ctx, const std::string& host) const;

  // The strings of the TXT records of `name` (each record's strings joined), blocking the calling
  // thread until the reply arrives, the servers fail, or `ctx` ends; none when the name has no
  // such record or does not exist.
  core::Result<std::vector<std::string>> LookupTXT(const core::Context& ctx, const std::string& name) const;

  // On the caller's executor: the first answer record of the reply to a CNAME query for `name`
  // (absolute whether or not it ends in a dot), which a server may give with another type;
  // none when the reply has no answer, whatever its response code. Fails when no reply came
  // before the deadline or the tries ran out.
  asio::awaitable<core::Result<std::optional<Record>>> QueryCNAME(std::string name, Clock::time_point deadline) const;

 private:
  Options options_;
};

}  // namespace platform::dns
