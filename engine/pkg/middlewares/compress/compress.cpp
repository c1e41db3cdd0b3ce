/*
 * Decides for each request whether its answer may be gzip-compressed, and passes it either
 * straight to the next handler or to a gzip handler wrapped around that same handler. The choice
 * rests on the request's Content-Type, not the answer's. Exclusions and request types both go
 * through ParseMediaType, so they are compared in one form: lower case, without parameters. New
 * rejects a malformed exclusion, while a malformed request header is logged and the request still
 * served.
 */
#include "engine/pkg/middlewares/compress/compress.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/asio/asio.h"
#include "platform/core/strings.h"
#include "platform/gzhandler/gzhandler.h"

namespace engine::middlewares::compress {

namespace http = platform::http;
using platform::core::Error;

namespace {

constexpr const char* kTypeName = "Compress";
constexpr std::size_t kMinSize = 1400;

bool IsTokenChar(char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  // Bytes above 0x7f fail whether char is signed or not: as negative values they miss the lower
  // bound, as positive ones the upper.
  return c > 0x20 && c < 0x7f && kSpecials.find(c) == std::string_view::npos;
}

std::string_view SkipSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Cuts the leading token off s and returns it. An empty result means s does not start with a token
// and is left unchanged.
std::string_view Token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// Checks "; name=value" parameters; values are tokens or quoted texts.
bool ValidParams(std::string_view s) {
  for (;;) {
    s = SkipSpace(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s = SkipSpace(s.substr(1));
    if (s.empty()) return true;  // a trailing ";" is allowed
    if (Token(s).empty()) return false;
    s = SkipSpace(s);
    if (s.empty() || s.front() != '=') return false;
    s = SkipSpace(s.substr(1));
    if (!s.empty() && s.front() == '"') {
      std::size_t i = 1;
      // A backslash skips the character after it, so in "a\"b" the inner quote does not end the
      // text and i stops at index 5. A backslash at the very end pushes i past the size, which is
      // why the check below uses >=.
      for (; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      if (i >= s.size()) return false;
      s.remove_prefix(i + 1);
    } else if (Token(s).empty()) {
      return false;
    }
  }
}

class compress final : public http::Handler, public tracing::Tracable {
 public:
  // next_ takes a copy and gzip_ the moved pointer. This relies on next_ being declared before
  // gzip_, since members are initialised in declaration order.
  compress(http::HandlerPtr next, std::string name, std::vector<std::string> excludes)
      : next_(next),
        name_(std::move(name)),
        excludes_(std::move(excludes)),
        gzip_(platform::gzhandler::New(std::move(next), {.level = -1, .min_size = kMinSize})) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    MediaType mt = ParseMediaType(r.header.Get("Content-Type"));
    if (mt.err) {
      log::FromContext(middlewares::GetLoggerCtx(r.Ctx(), name_, kTypeName)).Debug(mt.err->What());
    }
    // A missing Content-Type gives an empty type. The list holds no empty entry, because New
    // stores only types that parsed, so such a request goes to gzip_.
    if (contains(excludes_, mt.type)) {
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    co_await gzip_->ServeHTTP(w, r);
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  const http::HandlerPtr next_;
  const std::string name_;
  const std::vector<std::string> excludes_;
  // The settings never change, so one gzip handler serves every request.
  const http::HandlerPtr gzip_;
};

}  // namespace

MediaType ParseMediaType(std::string_view text) {
  std::string_view s = SkipSpace(text);
  std::string_view type = Token(s);
  if (type.empty()) return {{}, Error(fmt::format("no media type in \"{}\"", text))};
  if (s.empty() || s.front() != '/') {
    return {{}, Error(fmt::format("expected slash after first token in \"{}\"", text))};
  }
  s.remove_prefix(1);
  std::string_view subtype = Token(s);
  if (subtype.empty()) return {{}, Error(fmt::format("expected token after slash in \"{}\"", text))};
  std::string_view rest = SkipSpace(s);
  if (!rest.empty() && rest.front() != ';') {
    return {{}, Error(fmt::format("unexpected content after media subtype in \"{}\"", text))};
  }
  MediaType mt{platform::core::ToLower(type) + "/" + platform::core::ToLower(subtype), std::nullopt};
  if (!ValidParams(rest)) mt.err = Error(fmt::format("invalid media parameter in \"{}\"", text));
  return mt;
}

bool contains(const std::vector<std::string>& values, std::string_view value) {
  for (const auto& v : values) {
    if (v == value) return true;
  }
  return false;
}

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next, Compress config,
                                             std::string name) {
  middlewares::LogCreation(ctx, name, kTypeName);
  // Present from the start, so the configuration can add exclusions but not remove this one.
  std::vector<std::string> excludes = {"application/grpc"};
  for (const auto& v : config.ExcludedContentTypes) {
    MediaType mt = ParseMediaType(v);
    // A bad parameter counts here too: "text/html; charset" fails New although its type could be
    // read.
    if (mt.err) return platform::core::Failure(*mt.err);
    excludes.push_back(std::move(mt.type));
  }
  return std::make_shared<compress>(std::move(next), std::move(name), std::move(excludes));
}

}  // namespace engine::middlewares::compress
