#include "platform/http/reverse_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/asio/asio.h"
#include "platform/core/frame_blocks.h"
#include "platform/http/signal.h"
#include "platform/http/status.h"

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace platform::http {
namespace {

std::string_view ClientIP(std::string_view remote) {
  if (remote.starts_with('[')) {
    auto end = remote.find(']');
    return end == std::string_view::npos ? remote : remote.substr(1, end - 1);
  }
  auto colon = remote.rfind(':');
  return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

asio::awaitable<void> Pipe(Conn& from, Conn& to, internal::Signal* done, int* running) {
  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto r = co_await from.ReadSome(buf);
    if (r.n > 0) {
      auto w = co_await to.Write(std::string_view(buf.data(), r.n));
      if (w.ec) break;
    }
    if (r.ec) break;
  }
  co_await to.CloseWrite();
  --*running;
  done->Notify();
}

}  // namespace

namespace {

// Calls `fn` with each name of a "Connection" list, blanks trimmed.
template <typename Fn>
void ForEachConnectionToken(std::string_view list, Fn fn) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view k = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!k.empty() && (k.front() == ' ' || k.front() == '\t')) k.remove_prefix(1);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
    if (!k.empty()) fn(k);
  }
}

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  // The fields named by "Connection" go too. Most heads hold no hop-by-hop field but
  // "Connection", and it names only "keep-alive" or "close": the header's ids tell whether
  // there is one at all, one pass over the fields' ids where it is, and what the parser noted
  // of the names "Connection" lists whether a second pass must see if one can be that of a
  // field that is not hop-by-hop itself (a listed name of a field there, or an unlisted one
  // whose length such a field has).
  if (!h.MayHave(kHopByHopFields)) return;
  std::optional<std::string_view> te;
  std::size_t hops = 0, first_hop = 0, at = 0;
  std::size_t connections = 0, first_connection = 0;
  for (const auto& f : h) {
    const std::size_t i = at++;
    const FieldId id = f.id();
    if (!IsHopByHop(id)) continue;
    if (hops++ == 0) first_hop = i;
    if (!te && id == FieldId::kTe) te = f.value;
    if (id == FieldId::kConnection && connections++ == 0) first_connection = i;
  }
  if (hops == 0) return;
  // What the lists name, as the parser noted it: only a name that is not hop-by-hop needs a
  // look at the fields.
  std::uint8_t tokens = 0;
  if (connections == 1) {
    tokens = h.Fields()[first_connection].ConnectionTokens();
  } else if (connections > 1) {
    for (const auto& f : h) {
      if (f.id() == FieldId::kConnection) tokens |= f.ConnectionTokens();
    }
  }
  const bool names_te = (tokens & kConnectionNamesTe) != 0;
  bool names_others = false;
  if ((tokens & kConnectionNamesOther) != 0) {
    std::uint64_t others = 0;   // the ids of the fields that are not hop-by-hop
    std::uint64_t lengths = 0;  // bit (size % 64) of each unlisted name
    for (const auto& f : h) {
      if (f.id() == FieldId::kOther) {
        lengths |= std::uint64_t{1} << (f.name.size() % 64);
      } else if (!IsHopByHop(f.id())) {
        others |= FieldBit(f.id());
      }
    }
    auto look = [&](std::string_view k) {
      const FieldId id = FieldIdOf(k);
      names_others |= id == FieldId::kOther ? ((lengths >> (k.size() % 64)) & 1) != 0 : (others & FieldBit(id)) != 0;
    };
    for (const auto& f : h) {
      if (f.id() == FieldId::kConnection) ForEachConnectionToken(f.value, look);
    }
  }
  // A "Te" that "Connection" names goes with the others, "trailers" or not.
  const bool te_trailers = te && !names_te && HeaderValuesContainToken(*te, "trailers");
  if (!names_others) {
    if (hops == 1) {
      h.RemoveAt(first_hop);
    } else {
      h.DelIds(kHopByHopFields);
    }
    if (te_trailers) h.Set(FieldId::kTe, "trailers");
    return;
  }
  // The lists are copied out before anything is removed, into one string (which nothing
  // moves), the names as views into it: the first few in place.
  std::string named;
  for (const auto& f : h) {
    if (f.id() != FieldId::kConnection) continue;
    if (!named.empty()) named += ',';
    named += f.value;
  }
  std::array<std::string_view, 8> first;
  std::size_t count = 0;
  std::vector<std::string_view> more;
  ForEachConnectionToken(named, [&](std::string_view k) {
    if (count < first.size()) {
      first[count++] = k;
    } else {
      more.push_back(k);
    }
  });
  auto is_named = [&](std::string_view name) {
    for (std::size_t i = 0; i < count; ++i) {
      if (EqualFold(name, first[i])) return true;
    }
    return !more.empty() &&
           std::any_of(more.begin(), more.end(), [&](std::string_view k) { return EqualFold(name, k); });
  };
  h.DelIf([&](const HeaderField& f) { return IsHopByHop(f.id()) || is_named(f.name); });
  if (te_trailers) h.Set(FieldId::kTe, "trailers");
}

namespace {

// Answers a request whose round trip failed with `err` (the error handler's answer, or 502).
// Cold: the paths that fail leave ServeHTTP's hot code.
[[gnu::cold]] asio::awaitable<void> Fail(const ReverseProxyOptions& options, ResponseWriter& w, Request& r,
                                         const core::Error& err) {
  if (options.error_handler) {
    co_await options.error_handler(w, r, err);
  } else {
    w.WriteHeader(kStatusBadGateway);
  }
}

}  // namespace

asio::awaitable<void> ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) { return Serve({}, w, r); }

asio::awaitable<void> ReverseProxy::Serve(core::FramesFromBlocks, ResponseWriter& w, Request& r) {
  // To the server a balancer chose, when one did: its URL in place of the request's own.
  Request out = r.upstream != nullptr ? r.CloneTo(*r.upstream) : r.Clone();
  out.upstream = nullptr;
  // Most requests come as HTTP/1.1: no assignment then.
  if (std::string_view(out.proto) != "HTTP/1.1") out.proto = "HTTP/1.1";
  out.proto_major = 1;
  out.proto_minor = 1;
  out.close = false;
  out.trailer.Clear();
  if (options_.director) options_.director(out);
  out.request_uri.clear();
  if (r.content_length == 0) out.body = nullptr;

  std::string upgrade_type;
  if (HeaderValuesContainToken(r.header.Get(FieldId::kConnection), "upgrade")) {
    upgrade_type = r.header.Get(FieldId::kUpgrade);
  }
  RemoveHopByHopHeaders(out.header);
  if (!upgrade_type.empty()) {
    out.header.Set(FieldId::kConnection, "Upgrade");
    out.header.Set(FieldId::kUpgrade, upgrade_type);
  }
  std::string_view ip = ClientIP(r.remote_addr);
  if (!ip.empty()) {
    // Without such a field already (most requests), the address is the value: appended by its
    // id, without a search or a string in between.
    if (!out.header.MayHave(FieldBit(FieldId::kXForwardedFor))) {
      out.header.Add(FieldId::kXForwardedFor, ip);
    } else {
      std::string xff;
      for (const auto& f : out.header) {
        if (f.id() != FieldId::kXForwardedFor) continue;
        xff += f.value;
        xff += ", ";
      }
      xff += ip;
      out.header.Set(FieldId::kXForwardedFor, xff);
    }
  }

  if (!options_.transport) {
    core::Error err("http: no transport configured");
    co_await Fail(options_, w, r, err);
    co_return;
  }
  auto res = co_await options_.transport->RoundTrip(out);
  if (!res) {
    core::Error err = res.error();
    co_await Fail(options_, w, r, err);
    co_return;
  }
  if (options_.modify_response) {
    auto st = options_.modify_response(*res, out);
    if (!st) {
      res->body->Close();
      core::Error err = st.error();
      co_await Fail(options_, w, r, err);
      co_return;
    }
  }
  if (res->status_code == kStatusSwitchingProtocols) {
    co_await Upgrade(w, r, *res);
    co_return;
  }

  RemoveHopByHopHeaders(res->header);
  auto& h = w.Header();
  if (h.Empty()) {
    h = std::move(res->header);
  } else {
    h.Reserve(h.Len() + res->header.Len());
    for (const auto& f : res->header) h.AddRaw(f.name, f.value);
  }
  w.WriteHeader(res->status_code);

  std::vector<char> buf = options_.buffer_pool ? options_.buffer_pool->Get() : std::vector<char>(32 * 1024);
  if (buf.empty()) buf.resize(32 * 1024);
  auto interval = options_.flush_interval;
  auto last_flush = std::chrono::steady_clock::now();
  bool unflushed = false;
  for (;;) {
    // A read that finds its bytes buffered and a write that only queues take no frame (a small
    // answer comes with its head).
    IoResult rd;
    if (auto now = res->body->TryRead(buf)) {
      rd = *now;
    } else {
      rd = co_await res->body->Read(buf);
    }
    auto [ec, n] = rd;
    if (n > 0) {
      const std::string_view data(buf.data(), n);
      IoResult wr;
      if (auto now = w.TryWrite(data)) {
        wr = *now;
      } else {
        wr = co_await w.Write(data);
      }
      if (wr.ec) {
        res->body->Close();
        break;
      }
      unflushed = true;
      // The read that ended the body (a small answer's only one) needs no flush: the handler's
      // end sends what is left.
      if (!ec) {
        auto now = std::chrono::steady_clock::now();
        // A short read means the server paused: what it sent so far should reach the client.
        bool due = interval.count() < 0 || (interval.count() > 0 && now - last_flush >= interval) ||
                   (interval.count() >= 0 && n < buf.size());
        if (due) {
          co_await w.Flush();
          last_flush = now;
          unflushed = false;
        }
      }
    }
    if (ec == asio::error::eof) break;
    if (ec) {
      // The answer is already on its way: it can only be cut short.
      break;
    }
  }
  (void)unflushed;
  if (options_.buffer_pool) options_.buffer_pool->Put(std::move(buf));
  for (const auto& f : res->body->Trailer()) {
    h.Add(std::string(kTrailerPrefix) + f.name, f.value);
  }
}

asio::awaitable<void> ReverseProxy::Upgrade(ResponseWriter& w, Request& r, Response& res) {
  std::string want(r.header.Get("Upgrade"));
  std::string got(res.header.Get("Upgrade"));
  if (!res.upgraded || !EqualFold(want, got)) {
    core::Error err(fmt::format("backend tried to switch protocol {:?} when {:?} was requested", got, want));
    if (res.upgraded) res.upgraded->Close();
    if (options_.error_handler) {
      co_await options_.error_handler(w, r, err);
    } else {
      w.WriteHeader(kStatusBadGateway);
    }
    co_return;
  }
  auto hijacked = w.Hijack();
  if (!hijacked) {
    res.upgraded->Close();
    core::Error err = hijacked.error();
    if (options_.error_handler) co_await options_.error_handler(w, r, err);
    co_return;
  }
  ConnPtr client = std::move(*hijacked);
  ConnPtr server = std::move(res.upgraded);
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& f : res.header) head += f.name + ": " + f.value + "\r\n";
  head += "\r\n";
  auto wr = co_await client->Write(head);
  if (wr.ec) {
    client->Close();
    server->Close();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  internal::Signal done(ex);
  int running = 2;
  asio::co_spawn(ex, Pipe(*server, *client, &done, &running), asio::detached);
  asio::co_spawn(ex, Pipe(*client, *server, &done, &running), asio::detached);
  // Either side may end first; the tunnel ends when both directions have.
  auto alive = std::make_shared<int>(0);
  auto reg = r.Ctx().OnCancel([ex, c = client.get(), s = server.get(), token = std::weak_ptr<int>(alive)] {
    asio::post(ex, [c, s, token] {
      if (token.expired()) return;
      c->Close();
      s->Close();
    });
  });
  while (running > 0) co_await done.Wait();
  reg.Reset();
  client->Close();
  server->Close();
}

}  // namespace platform::http
