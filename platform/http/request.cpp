/*
 * Copies requests, finds cookies and builds client requests. The lookup takes the Cookie fields in
 * order and stops at the first match; NewRequest checks the URL before it fills in a request, so
 * success means a scheme and a host.
 */
#include "platform/http/request.h"

#include <fmt/format.h>

namespace platform::http {

// Flattened: the strings' copies inline, as in the copy constructor, rather than calls.
[[gnu::flatten]] Request::Request(const Request& from, const URL& to) : RequestFields(from), url(to) {}

[[gnu::flatten]] Request::~Request() = default;

Request Request::WithContext(core::Context ctx) const {
  Request r = *this;
  r.ctx_ = std::move(ctx);
  return r;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& f : header) {
    if (!EqualFold(f.name, "Cookie")) continue;
    std::string_view v = f.value;
    while (!v.empty()) {
      auto semi = v.find(';');
      std::string_view part = v.substr(0, semi);
      // Without the npos case, npos + 1 would wrap to 0 and the last pair would be scanned
      // forever.
      v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      // Split at the first '=': "a=b=c" gives "b=c" for "a".
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view val = part.substr(eq + 1);
      // Only a surrounding pair is dropped; a lone quote stays as the value.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') {
        val = val.substr(1, val.size() - 2);
      }
      return std::string(val);
    }
  }
  return std::nullopt;
}

core::Result<Request> NewRequest(core::Context ctx, std::string_view method, std::string_view url, BodyPtr body) {
  auto u = ParseURL(url);
  if (!u) return core::Failure(u.error());
  if (u->scheme.empty() || u->host.empty()) {
    return core::Failf("unable to make a request for \"{}\": the URL needs a scheme and a host", url);
  }
  Request r;
  r.method = std::string(method);
  // `host` stays empty, so EffectiveHost gives the URL's.
  r.url = std::move(*u);
  // Asked before `body` is moved from.
  r.content_length = body ? body->Remaining() : 0;
  r.body = std::move(body);
  r.SetContext(std::move(ctx));
  return r;
}

}  // namespace platform::http
