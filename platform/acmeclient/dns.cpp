#include "platform/acmeclient/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/core/hostport.h"

namespace platform::acmeclient {

using core::Failf;
using core::Result;

namespace {

constexpr std::uint16_t kTypeTXT = 16;

std::string Query(const std::string& fqdn, std::uint16_t id) {
  std::string q;
  q += char(id >> 8);
  q += char(id & 0xff);
  q += std::string("\x01\x00", 2);                          // recursion desired
  q += std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);  // one question
  std::string name = fqdn;
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::size_t start = 0;
  while (start <= name.size() && !name.empty()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += char(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += '\0';
  q += std::string("\x00\x10\x00\x01", 4);  // TXT, IN
  return q;
}

// Skips a possibly compressed name; false when it runs past the end.
bool SkipName(const std::string& m, std::size_t& i) {
  while (i < m.size()) {
    const auto len = static_cast<unsigned char>(m[i]);
    if (len == 0) {
      ++i;
      return true;
    }
    if ((len & 0xc0) == 0xc0) {
      i += 2;
      return i <= m.size();
    }
    i += 1 + len;
  }
  return false;
}

std::uint16_t U16(const std::string& m, std::size_t i) {
  return std::uint16_t(static_cast<unsigned char>(m[i]) << 8 | static_cast<unsigned char>(m[i + 1]));
}

Result<std::vector<std::string>> ParseAnswer(const std::string& m, std::uint16_t id) {
  if (m.size() < 12 || U16(m, 0) != id) return Failf("invalid DNS answer");
  const int rcode = m[3] & 0x0f;
  if (rcode == 3) return std::vector<std::string>{};  // NXDOMAIN
  if (rcode != 0) return Failf("DNS answer code {}", rcode);
  const int qd = U16(m, 4), an = U16(m, 6);
  std::size_t i = 12;
  for (int k = 0; k < qd; ++k) {
    if (!SkipName(m, i) || i + 4 > m.size()) return Failf("truncated DNS answer");
    i += 4;
  }
  std::vector<std::string> out;
  for (int k = 0; k < an; ++k) {
    if (!SkipName(m, i) || i + 10 > m.size()) return Failf("truncated DNS answer");
    const std::uint16_t type = U16(m, i);
    const std::uint16_t rdlen = U16(m, i + 8);
    i += 10;
    if (i + rdlen > m.size()) return Failf("truncated DNS answer");
    if (type == kTypeTXT) {
      std::string value;
      for (std::size_t j = i; j < i + rdlen;) {
        const auto n = static_cast<unsigned char>(m[j]);
        value += m.substr(j + 1, n);
        j += 1 + n;
      }
      out.push_back(std::move(value));
    }
    i += rdlen;
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> LookupTXT(const std::string& fqdn, const std::string& nameserver,
                                           std::chrono::milliseconds timeout) {
  std::string host = nameserver, port = "53";
  if (auto hp = core::SplitHostPort(nameserver)) {
    host = hp->first;
    port = hp->second;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    return Failf("invalid name server address {:?}", nameserver);
  }
  int fd = socket(res->ai_family, SOCK_DGRAM, 0);
  if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    freeaddrinfo(res);
    if (fd >= 0) close(fd);
    return Failf("unable to reach name server {}", nameserver);
  }
  freeaddrinfo(res);
  static thread_local std::mt19937 rng{std::random_device{}()};
  const auto id = static_cast<std::uint16_t>(rng());
  const std::string q = Query(fqdn, id);
  Result<std::vector<std::string>> result = Failf("no answer from name server {} for {}", nameserver, fqdn);
  if (send(fd, q.data(), q.size(), 0) == ssize_t(q.size())) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(timeout.count())) == 1) {
      std::string buf(4096, '\0');
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n > 0) {
        buf.resize(std::size_t(n));
        result = ParseAnswer(buf, id);
      }
    }
  }
  close(fd);
  return result;
}

std::vector<std::string> SystemNameservers() {
  std::vector<std::string> out;
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver") out.push_back(value);
  }
  return out;
}

Result<bool> CheckTXT(const std::string& fqdn, const std::string& value, const std::vector<std::string>& nameservers) {
  const std::vector<std::string> servers = nameservers.empty() ? SystemNameservers() : nameservers;
  if (servers.empty()) return Failf("no name server to check {} with", fqdn);
  std::string errors;
  for (const auto& ns : servers) {
    auto values = LookupTXT(fqdn, ns);
    if (!values) {
      errors += (errors.empty() ? "" : "; ") + values.error().What();
      continue;
    }
    return std::find(values->begin(), values->end(), value) != values->end();
  }
  return Failf("unable to check the TXT record of {}: {}", fqdn, errors);
}

}  // namespace platform::acmeclient
