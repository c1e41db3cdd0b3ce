// GCC 12 reports coroutine frames freed by Asio's frame allocator as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "platform/dns/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fstream>
#include <memory>
#include <mutex>

namespace platform::dns {
namespace {

using core::Context;
using core::Failf;
using core::Failure;
using core::Result;
using core::Status;

// ares_library_init changes global state, so call_once runs it for the first caller and makes
// concurrent ones wait until it has finished.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

using Channel = std::unique_ptr<ares_channeldata, decltype(&ares_destroy)>;

// A channel for one call. `flags` are added to those the options imply; `resolv_conf` names
// the configuration file read when no server is named (empty: the system's).
Result<Channel> NewChannel(const Options& o, int flags, const std::string& resolv_conf, std::string_view what) {
  InitLibrary();
  ares_options opts{};
  int mask = 0;
  opts.flags = flags;
  if (!o.servers.empty()) {
    // Only the named servers: no hosts file, no search list.
    opts.flags |= ARES_FLAG_NOSEARCH;
    // In c-ares's lookup order "b" stands for DNS and "f" for the hosts file. The cast only fits
    // the C field's type.
    opts.lookups = const_cast<char*>("b");
    mask |= ARES_OPT_LOOKUPS;
  }
  // c-ares reads an option field only when its mask bit is set. Without this bit it keeps its
  // default flags, just as an unset time-out or number of tries below leaves its own.
  if (opts.flags != 0) mask |= ARES_OPT_FLAGS;
  if (o.timeout > std::chrono::milliseconds::zero()) {
    opts.timeout = static_cast<int>(o.timeout.count());
    mask |= ARES_OPT_TIMEOUTMS;
  }
  if (o.tries > 0) {
    opts.tries = o.tries;
    mask |= ARES_OPT_TRIES;
  }
  if (!resolv_conf.empty()) {
    opts.resolvconf_path = const_cast<char*>(resolv_conf.c_str());
    mask |= ARES_OPT_RESOLVCONF;
  }
  ares_channel raw = nullptr;
  if (int st = ares_init_options(&raw, &opts, mask); st != ARES_SUCCESS) {
    return Failf("{}: {}", what, ares_strerror(st));
  }
  // From here on the channel is owned, so the error return below destroys it too.
  Channel channel(raw, &ares_destroy);
  if (!o.servers.empty()) {
    std::string csv;
    // Servers "a" and "b" give "a,b". The list replaces whatever servers the initialisation put
    // into the channel.
    for (const auto& s : o.servers) csv += (csv.empty() ? "" : ",") + s;
    if (int st = ares_set_servers_ports_csv(channel.get(), csv.c_str()); st != ARES_SUCCESS) {
      return Failf("{}: bad name servers {:?}: {}", what, csv, ares_strerror(st));
    }
  }
  return channel;
}

// Splits a duration into seconds and microseconds, as 1500 ms into 1 and 500000. A negative one
// becomes zero, which means no wait at all.
timeval ToTimeval(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 0) us = 0;
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Runs the channel's queries on the calling thread until `done`, waking at least every 100 ms
// to look at the context; when it ends first the queries are cancelled (their callbacks run).
Status WaitBlocking(ares_channel channel, const bool& done, const Context& ctx) {
  // `done` refers to the flag in the caller's lookup state. The callback sets it on this same
  // thread, from inside a c-ares call, so it needs no lock; it may be set before the first round.
  while (!done) {
    if (ctx.Done()) {
      ares_cancel(channel);
      return Failure(*ctx.Err());
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // `bits` holds a readable and a writable bit for each slot of `socks`; a slot with neither is
    // unused. The set is asked for again each round, since processing may open or close sockets.
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back({socks[i], ev, 0});
    }
    timeval max_wait{0, 100000}, tv;
    // Gives the shorter of the 100 ms limit and the time to the next query time-out, so retries
    // are not delayed by the limit.
    timeval* t = ares_timeout(channel, &max_wait, &tv);
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000));
    if (n <= 0) {
      // With no socket named, c-ares handles only its expired queries: it sends them again or ends
      // them. The loop then looks at the context again.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const auto& p : fds) {
      // poll reports errors and hang-ups even though they were not asked for. They are passed on
      // as readable, so that c-ares meets the failure in its own read and can go on from there.
      ares_process_fd(channel, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
  }
  return core::Ok();
}

// A socket of c-ares watched by the loop for one round: released, never closed, at the end
// (c-ares owns it).
struct Watched {
  asio::posix::stream_descriptor descriptor;
  explicit Watched(const asio::any_io_executor& executor) : descriptor(executor) {}
  Watched(Watched&&) = default;
  ~Watched() {
    // The destructor of an open descriptor would close the socket under c-ares. Releasing it also
    // ends its pending waits with an error. A moved-from descriptor is not open and is skipped.
    if (descriptor.is_open()) descriptor.release();
  }
};

// Runs the channel's queries on the caller's executor until `done`; at the deadline the
// queries are cancelled (their callbacks run with ARES_ECANCELLED).
asio::awaitable<Status> WaitOnLoop(ares_channel channel, const bool& done, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the handlers of the socket waits, which may run after this frame is gone.
  auto timer = std::make_shared<asio::steady_timer>(executor);
  while (!done) {
    auto now = Clock::now();
    // Each round's timer is capped at the time left, so the deadline is noticed here at the start
    // of the next round. The result is still Ok: the caller learns of the time-out from the
    // ARES_ECANCELLED its callback received.
    if (now >= deadline) {
      ares_cancel(channel);
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    struct Ready {
      ares_socket_t fd;
      bool write;
    };
    // One list per round: a handler that runs late adds to the list of its own round, not to the
    // one being collected now.
    auto ready = std::make_shared<std::vector<Ready>>();
    std::vector<Watched> watched;
    watched.reserve(ARES_GETSOCK_MAXNUM);
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      bool read = ARES_GETSOCK_READABLE(bits, i), write = ARES_GETSOCK_WRITABLE(bits, i);
      if (!read && !write) continue;
      auto& d = watched.emplace_back(executor).descriptor;
      boost::system::error_code ec;
      d.assign(socks[i], ec);
      if (ec) {
        ares_cancel(channel);
        co_return Failf("watching a DNS socket: {}", ec.message());
      }
      // Makes the handler for one direction of one socket. It notes the socket and cancels the
      // timer, which wakes the coroutine. Asio never runs a handler inside async_wait itself, so
      // on a loop with one thread none can run before the coroutine is suspended on the timer
      // below.
      auto on_ready = [timer, ready, fd = socks[i]](bool for_write) {
        return [timer, ready, fd, for_write](const boost::system::error_code& wait_ec) {
          if (wait_ec) return;  // released at the end of its round
          ready->push_back({fd, for_write});
          timer->cancel();
        };
      };
      if (read) d.async_wait(asio::posix::descriptor_base::wait_read, on_ready(false));
      if (write) d.async_wait(asio::posix::descriptor_base::wait_write, on_ready(true));
    }
    timeval max_wait = ToTimeval(deadline - now), tv;
    timeval* t = ares_timeout(channel, &max_wait, &tv);
    timer->expires_after(std::chrono::seconds(t->tv_sec) + std::chrono::microseconds(t->tv_usec));
    boost::system::error_code ec;
    // A cancelled timer is the normal sign of a ready socket. Redirecting the error keeps it from
    // being thrown, and `ready` tells the two cases apart.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Must come before c-ares processes anything: it may close a socket there, and the descriptor
    // has to be out of Asio's reactor by then.
    watched.clear();
    // Also runs c-ares's time-outs, with or without a ready socket.
    if (ready->empty()) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    for (const Ready& r : *ready) {
      ares_process_fd(channel, r.write ? ARES_SOCKET_BAD : r.fd, r.write ? r.fd : ARES_SOCKET_BAD);
    }
  }
  co_return core::Ok();
}

// State of one address lookup, filled by OnAddrs through a raw pointer, so it must stay in place
// until the callback has run.
struct AddrLookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Address> addrs;
};

// Runs once the lookup ends, be it by success, failure, cancellation or the channel's destruction.
// `res` may be null; otherwise it belongs to this callback, which frees it after copying the
// addresses out.
void OnAddrs(void* arg, int status, int, ares_addrinfo* res) {
  auto* l = static_cast<AddrLookup*>(arg);
  l->done = true;
  l->status = status;
  for (ares_addrinfo_node* n = res ? res->nodes : nullptr; n; n = n->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    Address a;
    if (n->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, text, sizeof text);
    } else if (n->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(n->ai_addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      if (in6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        // A link-local address is usable only with its interface. If index 7 no longer has a name,
        // the zone is "7".
        a.zone = if_indextoname(in6->sin6_scope_id, name) ? name : std::to_string(in6->sin6_scope_id);
      }
    } else {
      continue;
    }
    a.ip = text;
    l->addrs.push_back(std::move(a));
  }
  if (res) ares_freeaddrinfo(res);
}

struct Reply {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> message;  // empty when none came
};

// The buffer is c-ares's and is valid only during the callback, hence the copy. A failure status
// may come with a message, so both are kept.
void OnReply(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* r = static_cast<Reply*>(arg);
  r->done = true;
  r->status = status;
  if (abuf && alen > 0) r->message.assign(abuf, abuf + alen);
}

// Reads two bytes in network order: 0x01 0x02 gives 258. The caller makes sure that both are
// there.
uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Expands the possibly compressed name at `p` into `out` and moves `p` past it.
bool ReadName(const std::vector<unsigned char>& m, const unsigned char*& p, std::string* out) {
  char* name = nullptr;
  long length = 0;
  if (ares_expand_name(p, m.data(), static_cast<int>(m.size()), &name, &length) != ARES_SUCCESS) return false;
  if (out) *out = name;
  ares_free_string(name);
  // `length` counts the bytes the name takes up at `p`, not those of the expanded text: a bare
  // compression pointer is 2 bytes however long the name it points to.
  p += length;
  return true;
}

// Walks the raw message: the 12-byte header, the questions, then the first answer only. A reply
// without answers gives an empty optional, not an error. Each read is preceded by a check of the
// bytes left, as the message comes from the network.
Result<std::optional<Record>> FirstAnswer(const std::vector<unsigned char>& m) {
  if (m.size() < 12) return Failf("dns: message too short");
  const unsigned char* p = m.data() + 12;
  const unsigned char* end = m.data() + m.size();
  const int questions = U16(m.data() + 4), answers = U16(m.data() + 6);
  for (int i = 0; i < questions; ++i) {
    if (!ReadName(m, p, nullptr) || end - p < 4) return Failf("dns: bad question");
    // Skips the question's type and class, two bytes each.
    p += 4;
  }
  if (answers == 0) return std::optional<Record>();
  Record rec;
  if (!ReadName(m, p, nullptr) || end - p < 10) return Failf("dns: bad answer record");
  rec.type = U16(p);
  // The fixed part is type, class, TTL and data length, 2 + 2 + 4 + 2 bytes. The TTL is joined
  // from two halves: 1 and 20864 give 65536 + 20864 = 86400 seconds.
  rec.ttl = std::chrono::seconds((uint32_t(U16(p + 4)) << 16) | U16(p + 6));
  const uint16_t length = U16(p + 8);
  p += 10;
  if (end - p < length) return Failf("dns: bad answer record");
  // The target is expanded against the whole message, because it may point back to a name before
  // it. For other types `target` is not set.
  if (rec.type == kTypeCNAME && !ReadName(m, p, &rec.target)) return Failf("dns: bad CNAME target");
  return std::optional<Record>(std::move(rec));
}

}  // namespace

Result<std::vector<std::string>> NameServers(const std::string& resolv_conf) {
  // c-ares takes a file it cannot open for one without servers.
  if (!std::ifstream(resolv_conf)) return Failf("open {}: no such file or unreadable", resolv_conf);
  // No query is sent: the channel is made only to have c-ares parse the file, and its server list
  // is then read back. Ports are left out of the result.
  auto channel = NewChannel({}, 0, resolv_conf, "read " + resolv_conf);
  if (!channel) return Failure(channel.error());
  ares_addr_port_node* list = nullptr;
  if (int st = ares_get_servers_ports(channel->get(), &list); st != ARES_SUCCESS) {
    return Failf("read {}: {}", resolv_conf, ares_strerror(st));
  }
  std::vector<std::string> servers;
  for (auto* n = list; n; n = n->next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (n->family == AF_INET) {
      inet_ntop(AF_INET, &n->addr.addr4, text, sizeof text);
    } else if (n->family == AF_INET6) {
      inet_ntop(AF_INET6, &n->addr.addr6, text, sizeof text);
    } else {
      continue;
    }
    servers.emplace_back(text);
  }
  ares_free_data(list);
  return servers;
}

// The lookups share nothing but these options: each makes a channel of its own and drops it at the
// end.
Resolver::Resolver(Options options) : options_(std::move(options)) {}

Result<std::vector<Address>> Resolver::LookupAddrs(const Context& ctx, const std::string& host) const {
  // The lookup outlives the channel: destroying the channel runs the callback.
  AddrLookup lookup;
  auto channel = NewChannel(options_, 0, "", "lookup " + host);
  if (!channel) return Failure(channel.error());
  ares_addrinfo_hints hints{};
  // Asks for both IPv4 and IPv6 addresses.
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(channel->get(), host.c_str(), nullptr, &hints, OnAddrs, &lookup);
  if (auto st = WaitBlocking(channel->get(), lookup.done, ctx); !st) {
    return Failf("lookup {}: {}", host, st.error().What());
  }
  if (lookup.status == ARES_ENOTFOUND || lookup.status == ARES_ENODATA) return Failf("lookup {}: no such host", host);
  if (lookup.status != ARES_SUCCESS) return Failf("lookup {}: {}", host, ares_strerror(lookup.status));
  // A member of a local is not moved implicitly on return; without std::move the list would be
  // copied.
  return std::move(lookup.addrs);
}

// Unlike LookupAddrs, a name that does not exist or has no TXT record is a success with an empty
// list.
Result<std::vector<std::string>> Resolver::LookupTXT(const Context& ctx, const std::string& name) const {
  Reply reply;
  auto channel = NewChannel(options_, 0, "", "lookup " + name);
  if (!channel) return Failure(channel.error());
  ares_query(channel->get(), name.c_str(), 1 /* IN */, kTypeTXT, OnReply, &reply);
  if (auto st = WaitBlocking(channel->get(), reply.done, ctx); !st) {
    return Failf("lookup {}: {}", name, st.error().What());
  }
  if (reply.status == ARES_ENOTFOUND || reply.status == ARES_ENODATA) return std::vector<std::string>{};
  if (reply.status != ARES_SUCCESS) return Failf("lookup {}: {}", name, ares_strerror(reply.status));
  ares_txt_ext* txt = nullptr;
  if (int st = ares_parse_txt_reply_ext(reply.message.data(), static_cast<int>(reply.message.size()), &txt);
      st != ARES_SUCCESS) {
    if (st == ARES_ENODATA) return std::vector<std::string>{};
    return Failf("lookup {}: {}", name, ares_strerror(st));
  }
  std::vector<std::string> values;
  for (auto* t = txt; t; t = t->next) {
    // One TXT record may hold several strings, which are joined: "ab" (start), "c", "d" (start)
    // give "abc" and "d".
    if (t->record_start || values.empty()) values.emplace_back();
    values.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(txt);
  return values;
}

// `name` is taken by value, as the coroutine starts only when awaited and may then outlast the
// caller's argument. The Resolver itself must still exist at that point.
asio::awaitable<Result<std::optional<Record>>> Resolver::QueryCNAME(std::string name,
                                                                    Clock::time_point deadline) const {
  Reply reply;
  // Every reply reaches the callback, a failure code included: its answer records are read all
  // the same, and a server that fails is not replaced by another.
  auto channel = NewChannel(options_, ARES_FLAG_NOCHECKRESP, "", "query " + name);
  if (!channel) co_return Failure(channel.error());
  ares_query(channel->get(), name.c_str(), 1 /* IN */, kTypeCNAME, OnReply, &reply);
  auto ran = co_await WaitOnLoop(channel->get(), reply.done, deadline);
  if (!ran) co_return Failure(ran.error());
  // The message is looked at before the status, so a reply with a failure code is still parsed.
  // The status counts only when no message came, as at the deadline.
  if (!reply.message.empty()) co_return FirstAnswer(reply.message);
  if (reply.status == ARES_ECANCELLED) co_return Failf("query {}: i/o timeout", name);
  co_return Failf("query {}: {}", name, ares_strerror(reply.status));
}

}  // namespace platform::dns
