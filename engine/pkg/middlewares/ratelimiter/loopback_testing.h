// Loopback tests of the middlewares: curl as the client of a real server on 127.0.0.1.
//
//   CurlAnswer a = Curl("--compressed " + server.URL() + "/");   // a.code, a.Header(...), a.body
#pragma once

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

namespace engine::middlewares::loopback {

struct CurlAnswer {
  // Stays 0 when curl printed no status line, for instance because the connection failed.
  int code = 0;
  // Begins with an added newline, so that each line, the first included, follows a "\n".
  std::string head;
  std::string body;
  // Finds the first header of that name in any letter case; empty when there is none. The search
  // runs on a lowered copy of equal length, so its offsets also fit head, from which the value is
  // cut with its case kept.
  std::string Header(std::string_view name) const {
    std::string lower_head = head;
    for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\n" + std::string(name) + ":";
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower_head.find(key);
    if (at == std::string::npos) return {};
    auto start = at + key.size();
    auto end = head.find("\r\n", start);
    // The last header has no "\r\n" left behind it; end is then npos and substr stops at the end
    // of head.
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
};

// "http://127.0.0.1:<port><path>".
inline std::string URL(unsigned port, std::string_view path = "/") {
  std::string url = "http://127.0.0.1:";
  url.append(std::to_string(port)).append(path);
  return url;
}

inline CurlAnswer Curl(const std::string& args) {
  FILE* p = ::popen(("curl -s -i --max-time 30 " + args).c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  CurlAnswer a;
  auto split = out.find("\r\n\r\n");
  a.head = "\n" + out.substr(0, split);
  a.body = split == std::string::npos ? "" : out.substr(split + 4);
  // "%*s" skips the version: "HTTP/1.1 200 OK" gives 200.
  std::sscanf(out.c_str(), "HTTP/%*s %d", &a.code);
  return a;
}

}  // namespace engine::middlewares::loopback
