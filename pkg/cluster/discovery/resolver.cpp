// The name resolver of DNS discovery, on c-ares: it reads the system's resolver configuration
// like the C library does, can be pointed at other name servers, and gives up when the
// caller's context ends.
#include <ares.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>

#include <mutex>

#include "pkg/cluster/discovery/discovery.h"

namespace ombrix::cluster::discovery {
namespace {

using platform::core::Failf;
using platform::core::Failure;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IPAddr> addrs;
};

void OnAnswer(void* arg, int status, int, ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  for (ares_addrinfo_node* n = res ? res->nodes : nullptr; n; n = n->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    IPAddr a;
    if (n->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, text, sizeof text);
    } else if (n->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(n->ai_addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      if (in6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        a.Zone =
            if_indextoname(in6->sin6_scope_id, name) ? name : std::to_string(in6->sin6_scope_id);
      }
    } else {
      continue;
    }
    a.IP = text;
    l->addrs.push_back(std::move(a));
  }
  if (res) ares_freeaddrinfo(res);
}

class AresResolver final : public IPResolver {
 public:
  explicit AresResolver(std::vector<std::string> servers) : servers_(std::move(servers)) {
    InitLibrary();
  }

  Result<std::vector<IPAddr>> LookupIPAddr(const Context& ctx, const std::string& host) override {
    ares_channel channel = nullptr;
    ares_options opts{};
    int mask = 0;
    if (!servers_.empty()) {
      // Only the named servers: no hosts file, no search list.
      opts.flags = ARES_FLAG_NOSEARCH;
      opts.lookups = const_cast<char*>("b");
      mask = ARES_OPT_FLAGS | ARES_OPT_LOOKUPS;
    }
    if (int st = ares_init_options(&channel, &opts, mask); st != ARES_SUCCESS) {
      return Failf("lookup {}: {}", host, ares_strerror(st));
    }
    std::unique_ptr<ares_channeldata, decltype(&ares_destroy)> guard(channel, &ares_destroy);
    if (!servers_.empty()) {
      std::string csv;
      for (const auto& s : servers_) csv += (csv.empty() ? "" : ",") + s;
      if (int st = ares_set_servers_ports_csv(channel, csv.c_str()); st != ARES_SUCCESS) {
        return Failf("lookup {}: bad name servers {:?}: {}", host, csv, ares_strerror(st));
      }
    }
    Lookup lookup;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, OnAnswer, &lookup);
    while (!lookup.done) {
      if (ctx.Done()) {
        ares_cancel(channel);  // runs the callback with ARES_ECANCELLED
        return Failf("lookup {}: {}", host, ctx.Err()->What());
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev) fds.push_back({socks[i], ev, 0});
      }
      timeval tv{0, 100000};  // wake at least every 100 ms to look at the context
      timeval* t = ares_timeout(channel, &tv, &tv);
      int ms = int(t->tv_sec * 1000 + t->tv_usec / 1000);
      int n = ::poll(fds.data(), fds.size(), ms);
      if (n <= 0) {
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (const auto& p : fds) {
        ares_process_fd(channel,
                        (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                        (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
      }
    }
    if (lookup.status == ARES_ENOTFOUND || lookup.status == ARES_ENODATA) {
      return Failf("lookup {}: no such host", host);
    }
    if (lookup.status != ARES_SUCCESS)
      return Failf("lookup {}: {}", host, ares_strerror(lookup.status));
    return lookup.addrs;
  }

 private:
  std::vector<std::string> servers_;
};

}  // namespace

std::shared_ptr<IPResolver> NewResolver(std::vector<std::string> servers) {
  return std::make_shared<AresResolver>(std::move(servers));
}

}  // namespace ombrix::cluster::discovery
