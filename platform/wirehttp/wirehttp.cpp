#include "platform/wirehttp/wirehttp.h"

#include <fmt/format.h>

#include <functional>
#include <memory>

// Plain sockets and the Asio TLS stream, and only Beast's HTTP message, read and write: the
// Beast stream layers (timed streams, flat TLS streams) would instantiate their composed
// operations here for the two stream types, most of this unit's compile time, for time-outs the
// loop's run_for already bounds.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/asio/asio.h"

namespace platform::wirehttp {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

core::Result<URL> ParseURL(std::string_view text) {
  URL u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return core::Failf("parse {:?}: missing scheme", text);
  u.scheme = std::string(text.substr(0, sep));
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "http" && u.scheme != "https")
    return core::Failf("parse {:?}: unsupported scheme {:?}", text, u.scheme);
  auto rest = text.substr(sep + 3);
  auto slash = rest.find_first_of("/?");
  auto authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target.starts_with('?')) u.target = "/" + u.target;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto info = authority.substr(0, at);
    auto colon = info.find(':');
    u.user = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) u.password = std::string(info.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return core::Failf("parse {:?}: missing ']' in host", text);
    u.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = std::string(authority.substr(close + 2));
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty()) return core::Failf("parse {:?}: empty host", text);
  for (char c : u.port) {
    if (c < '0' || c > '9') return core::Failf("parse {:?}: invalid port {:?} after host", text, u.port);
  }
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : "80";
  return u;
}

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t n = uint8_t(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

// Runs the loop's pending operations for at most `timeout`; false when they did not all end.
bool RunFor(asio::io_context& ioc, std::chrono::milliseconds timeout) {
  ioc.restart();
  return ioc.run_for(timeout) != 0 && ioc.stopped();
}

// The plain socket and the TLS stream behind one stream type, so that Beast's read and write
// (most of this unit's compile time) are instantiated once, and each transport's operations
// once, for one handler type. A blocking client: a heap handler per read or write costs nothing
// that matters here.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using Done = std::function<void(const beast::error_code&, std::size_t)>;

  explicit AnyStream(asio::io_context& ioc) : executor_(ioc.get_executor()) {}
  virtual ~AnyStream() = default;

  executor_type get_executor() { return executor_; }

  // A partial read or write is what these calls promise, so the first buffer of a sequence
  // is enough for a read; a write hands on every buffer.
  template <typename MutableBuffers, typename Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    auto first = asio::buffer_sequence_begin(buffers);
    asio::mutable_buffer b = first == asio::buffer_sequence_end(buffers) ? asio::mutable_buffer() : *first;
    ReadSome(b, Wrap(std::forward<Handler>(handler)));
  }
  template <typename ConstBuffers, typename Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    WriteSome(std::vector<asio::const_buffer>(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)),
              Wrap(std::forward<Handler>(handler)));
  }

 protected:
  virtual void ReadSome(asio::mutable_buffer buffer, Done done) = 0;
  virtual void WriteSome(std::vector<asio::const_buffer> buffers, Done done) = 0;

 private:
  // Beast's operations are move-only; std::function wants a copyable target.
  template <typename Handler>
  static Done Wrap(Handler&& handler) {
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    return [h](const beast::error_code& ec, std::size_t n) { (*h)(ec, n); };
  }

  executor_type executor_;
};

template <typename Next>
class StreamOf final : public AnyStream {
 public:
  StreamOf(asio::io_context& ioc, Next& next) : AnyStream(ioc), next_(next) {}

 protected:
  void ReadSome(asio::mutable_buffer buffer, Done done) override { next_.async_read_some(buffer, std::move(done)); }
  void WriteSome(std::vector<asio::const_buffer> buffers, Done done) override {
    next_.async_write_some(std::move(buffers), std::move(done));
  }

 private:
  Next& next_;
};

core::Result<Response> Exchange(AnyStream& stream, const http::request<http::string_body>& req, asio::io_context& ioc,
                                std::chrono::milliseconds timeout) {
  beast::error_code ec;
  http::response<http::string_body> res;
  beast::flat_buffer buffer;
  http::async_write(stream, req, [&](beast::error_code e, size_t) {
    if (e) {
      ec = e;
      return;
    }
    http::async_read(stream, buffer, res, [&](beast::error_code e2, size_t) { ec = e2; });
  });
  if (!RunFor(ioc, timeout)) return core::Failf("timeout after {} ms", timeout.count());
  if (ec) return core::Failf("{}", ec.message());
  Response out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  return out;
}

}  // namespace

core::Result<Response> Do(const Request& request) {
  auto url = ParseURL(request.url);
  if (!url) return core::Failure(url.error());
  auto fail = [&](std::string_view what) { return core::Failf("{} {:?}: {}", request.method, request.url, what); };
  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(url->target);
  req.version(11);
  bool defaultPort = (url->scheme == "http" && url->port == "80") || (url->scheme == "https" && url->port == "443");
  std::string hostHeader = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  req.set(http::field::host, defaultPort ? hostHeader : hostHeader + ":" + url->port);
  req.set(http::field::connection, "close");
  for (const auto& [k, v] : request.headers) req.set(k, v);
  std::string user = request.user.empty() ? url->user : request.user;
  std::string password = request.user.empty() ? url->password : request.password;
  if (!user.empty()) req.set(http::field::authorization, "Basic " + Base64(user + ":" + password));
  req.body() = request.body;
  req.prepare_payload();

  try {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::error_code ec;
    auto endpoints = resolver.resolve(url->host, url->port, ec);
    if (ec) return fail(ec.message());
    auto timed_out = [&] { return fail(fmt::format("timeout after {} ms", request.timeout.count())); };
    if (url->scheme == "http") {
      tcp::socket stream(ioc);
      asio::async_connect(stream, endpoints, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
      if (!RunFor(ioc, request.timeout)) return timed_out();
      if (ec) return fail(ec.message());
      StreamOf<tcp::socket> any(ioc, stream);
      auto res = Exchange(any, req, ioc, request.timeout);
      if (!res) return fail(res.error().What());
      return res;
    }
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> stream(ioc, tls);
    SSL_set_tlsext_host_name(stream.native_handle(), url->host.c_str());
    stream.set_verify_callback(asio::ssl::host_name_verification(url->host));
    asio::async_connect(stream.next_layer(), endpoints, [&](beast::error_code e, const tcp::endpoint&) {
      if (e) {
        ec = e;
        return;
      }
      stream.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e2) { ec = e2; });
    });
    if (!RunFor(ioc, request.timeout)) return timed_out();
    if (ec) return fail(ec.message());
    StreamOf<asio::ssl::stream<tcp::socket>> any(ioc, stream);
    auto res = Exchange(any, req, ioc, request.timeout);
    if (!res) return fail(res.error().What());
    return res;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

core::Result<Response> Get(std::string url, std::chrono::milliseconds timeout) {
  Request req;
  req.url = std::move(url);
  req.timeout = timeout;
  return Do(req);
}

core::Result<Response> Post(std::string url, std::string contentType, std::string body) {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.emplace_back("Content-Type", std::move(contentType));
  req.body = std::move(body);
  return Do(req);
}

}  // namespace platform::wirehttp
