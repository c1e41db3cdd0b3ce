/*
 * Speaks just enough DNS to ask one name server for a CNAME. ReadNameservers yields the hosts,
 * BuildCNAMEQuery encodes a question under an id, Exchange sends it and waits for a datagram
 * carrying that id, and ParseReply decodes the first answer. The functions share no state, so the
 * caller passes the bytes and the same id from one to the next. Failures come back as Result
 * values.
 */
#include "engine/pkg/middlewares/requestdecorator/dns.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fstream>
#include <sstream>

namespace engine::middlewares::requestdecorator::dns {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;

// A file that opens but has no nameserver line gives an empty list, not a failure. Just the first
// word after the keyword is taken, and it is not checked to be an address.
Result<std::vector<std::string>> ReadNameservers(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Failf("open {}: no such file or unreadable", path);
  std::vector<std::string> servers;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword;
    if (!(words >> keyword) || keyword.starts_with('#') || keyword.starts_with(';')) continue;
    if (keyword != "nameserver") continue;
    std::string server;
    if (words >> server) servers.push_back(server);
  }
  // Reaching the end of the file also stops getline; only bad() tells a real read error from that.
  if (in.bad()) return Failf("read {}: I/O error", path);
  return servers;
}

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xff));
}

// Splits a presentation-form name into labels at unescaped dots ("\." stays in its label).
Result<std::vector<std::string>> Labels(std::string_view name) {
  std::vector<std::string> labels;
  std::string cur;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // The character after a backslash is taken literally, so "a\.b.c" gives the labels "a.b" and
    // "c".
    if (c == '\\' && i + 1 < name.size()) {
      cur.push_back(name[++i]);
    } else if (c == '.') {
      if (cur.empty()) return Failf("dns: bad rdata: empty label in {}", name);
      labels.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is cleared before the next label is
      // collected.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last label needs no dot after it: "a.b" and "a.b." give the same labels.
  if (!cur.empty()) labels.push_back(std::move(cur));
  return labels;
}

// Bounds-checked, big-endian reads over a message. It keeps a reference, so the bytes must outlive
// it. Each read returns false when the data runs out; the caller must then give up, as the
// position may already have moved.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& b) : b_(b) {}
  bool U16(std::size_t& pos, uint16_t& v) const {
    if (pos + 2 > b_.size()) return false;
    v = static_cast<uint16_t>((b_[pos] << 8) | b_[pos + 1]);
    pos += 2;
    return true;
  }
  bool U32(std::size_t& pos, uint32_t& v) const {
    uint16_t hi, lo;
    if (!U16(pos, hi) || !U16(pos, lo)) return false;
    v = (static_cast<uint32_t>(hi) << 16) | lo;
    return true;
  }
  // Reads a possibly compressed name at pos; pos moves past it in the record.
  bool Name(std::size_t& pos, std::string& out) const {
    std::size_t p = pos;
    bool jumped = false;
    int hops = 0;
    out.clear();
    while (true) {
      if (p >= b_.size()) return false;
      uint8_t len = b_[p];
      if ((len & 0xc0) == 0xc0) {
        // The hop limit ends names whose pointers form a loop.
        if (p + 1 >= b_.size() || ++hops > 64) return false;
        // The low 14 bits are an offset from the start of the message: c0 0c points to 12, the
        // first byte after the header.
        std::size_t target = ((len & 0x3f) << 8) | b_[p + 1];
        // Only the first pointer fixes where the record goes on; later jumps happen elsewhere in
        // the message.
        if (!jumped) pos = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      if ((len & 0xc0) != 0) return false;
      ++p;
      if (len == 0) break;
      if (p + len > b_.size()) return false;
      for (std::size_t i = 0; i < len; ++i) {
        char c = static_cast<char>(b_[p + i]);
        // Dots and backslashes inside a label are escaped, so that they differ from the separators
        // and Labels can split the name again.
        if (c == '.' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('.');
      p += len;
      if (out.size() > 1024) return false;
    }
    // The root name has no labels and is written as a single dot.
    if (out.empty()) out.push_back('.');
    if (!jumped) pos = p;
    return true;
  }

 private:
  const std::vector<uint8_t>& b_;
};

}  // namespace

Result<std::vector<uint8_t>> BuildCNAMEQuery(std::string_view name, uint16_t id) {
  auto labels = Labels(name);
  if (!labels) return Failure(labels.error());
  std::vector<uint8_t> q;
  // 17 is the 12-byte header, the closing zero byte and 4 bytes of type and class.
  q.reserve(17 + name.size() + 2);
  Put16(q, id);
  Put16(q, 0x0100);  // recursion desired
  Put16(q, 1);       // one question
  Put16(q, 0);
  Put16(q, 0);
  Put16(q, 0);
  std::size_t total = 1;
  for (const auto& label : *labels) {
    // A length byte has six usable bits, since the top two mark a pointer.
    if (label.size() > 63) return Failf("dns: bad rdata: label too long in {}", name);
    total += label.size() + 1;
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  if (total > 255) return Failf("dns: domain name too long: {}", name);
  q.push_back(0);
  Put16(q, 5);  // CNAME
  Put16(q, 1);  // IN
  return q;
}

Result<std::optional<AnswerRecord>> ParseReply(const std::vector<uint8_t>& reply, uint16_t id) {
  Reader r(reply);
  std::size_t pos = 0;
  uint16_t rid, flags, qd, an, ns, ar;
  if (!r.U16(pos, rid) || !r.U16(pos, flags) || !r.U16(pos, qd) || !r.U16(pos, an) || !r.U16(pos, ns) ||
      !r.U16(pos, ar)) {
    return Failf("dns: message too short");
  }
  if (rid != id) return Failf("dns: id mismatch");
  if ((flags & 0x8000) == 0) return Failf("dns: reply is not a response");
  std::string name;
  // The questions are decoded only to move pos to the first answer.
  for (uint16_t i = 0; i < qd; ++i) {
    uint16_t t, c;
    if (!r.Name(pos, name) || !r.U16(pos, t) || !r.U16(pos, c)) return Failf("dns: bad question");
  }
  // A reply without answers is a success with no record, distinct from a malformed one.
  if (an == 0) return std::optional<AnswerRecord>();
  AnswerRecord rec;
  uint16_t cls, rdlen;
  if (!r.Name(pos, name) || !r.U16(pos, rec.type) || !r.U16(pos, cls) || !r.U32(pos, rec.ttl) || !r.U16(pos, rdlen) ||
      pos + rdlen > reply.size()) {
    return Failf("dns: bad answer record");
  }
  if (rec.type == 5) {
    // The target is read with its own cursor on the whole message, because it may be compressed
    // with pointers to earlier names.
    std::size_t rd = pos;
    if (!r.Name(rd, rec.target)) return Failf("dns: bad CNAME target");
  }
  return std::optional<AnswerRecord>(std::move(rec));
}

// The query needs at least two bytes, as its id is read from them.
asio::awaitable<Result<std::vector<uint8_t>>> Exchange(std::string host, uint16_t port, std::vector<uint8_t> query,
                                                       std::chrono::steady_clock::duration timeout) {
  namespace ip = asio::ip;
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // Accepts address literals only; a host name is not looked up.
  ip::address address = ip::make_address(host, ec);
  if (ec) co_return Failf("dial udp {}: invalid address", host);
  ip::udp::endpoint endpoint(address, port);
  // Shared with the timer's handler, which may run after this frame is gone.
  auto socket_ptr = std::make_shared<ip::udp::socket>(executor);
  ip::udp::socket& socket = *socket_ptr;
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return Failf("dial udp {}: {}", host, ec.message());

  asio::steady_timer timer(executor);
  // One deadline covers the send and all receives together.
  timer.expires_after(timeout);
  // Cancelling the socket surfaces as an ordinary error in ec; this flag is what identifies it as
  // a time-out.
  auto timed_out = std::make_shared<bool>(false);
  timer.async_wait([timed_out, socket_ptr](const boost::system::error_code& wait_ec) {
    if (wait_ec) return;  // cancelled: the exchange ended first
    *timed_out = true;
    boost::system::error_code ignored;
    socket_ptr->cancel(ignored);
  });
  // Cancels the wait on every return below, so the handler does not hold the socket until the
  // deadline.
  struct CancelTimer {
    asio::steady_timer& t;
    ~CancelTimer() { t.cancel(); }
  } cancel_timer{timer};

  co_await socket.async_send_to(asio::buffer(query), endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Failf("write udp {}: {}", endpoint.address().to_string(), ec.message());

  uint16_t id = static_cast<uint16_t>((query[0] << 8) | query[1]);
  // A UDP length field has 16 bits, so no datagram is cut off by this buffer.
  std::vector<uint8_t> reply(65535);
  while (true) {
    ip::udp::endpoint from;
    std::size_t n =
        co_await socket.async_receive_from(asio::buffer(reply), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (*timed_out) co_return Failf("read udp {}: i/o timeout", endpoint.address().to_string());
      co_return Failf("read udp {}: {}", endpoint.address().to_string(), ec.message());
    }
    // Replies from elsewhere or to another query are dropped; the time-out still bounds us.
    if (from != endpoint || n < 2 || ((reply[0] << 8) | reply[1]) != id) continue;
    // Cuts the buffer to the received size, which ParseReply relies on for its bounds checks.
    reply.resize(n);
    co_return reply;
  }
}

}  // namespace engine::middlewares::requestdecorator::dns
