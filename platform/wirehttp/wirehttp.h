// A small blocking HTTP/1.1 client for exporters (metrics pushes, span reports): one request
// per connection, plain or TLS, bounded by a time-out. Not for the data plane.
//
//   auto resp = wirehttp::Do({.method = "POST", .url = "http://127.0.0.1:9411/api/v2/spans",
//                             .headers = {{"Content-Type", "application/json"}}, .body = json});
//   if (resp && resp->status / 100 == 2) ...
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/result.h"

namespace platform::wirehttp {

struct URL {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string port;    // given or the scheme's default
  std::string target;  // path and query, "/" when empty
  std::string user;
  std::string password;
};

// Parses an absolute http or https URL.
core::Result<URL> ParseURL(std::string_view text);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Basic authentication when user is not empty.
  std::string user;
  std::string password;
  std::chrono::milliseconds timeout{10000};
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

core::Result<Response> Do(const Request& request);
core::Result<Response> Get(std::string url, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
core::Result<Response> Post(std::string url, std::string contentType, std::string body);

std::string Base64(std::string_view data);
// Percent-encodes a query component.
std::string QueryEscape(std::string_view text);

}  // namespace platform::wirehttp
