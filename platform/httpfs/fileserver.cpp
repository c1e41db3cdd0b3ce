/*
 * Answers static file requests from a read-only FileSystem and builds redirects. A request below a
 * mount point passes through stripPrefix first, then through fileHandler, which cleans the path,
 * opens the entry and chooses between a redirect, a file, an index page and a listing.
 * serveContent settles the conditional request before the range, so a 304 wins over a 206 or 416.
 * The redirects made by fileHandler stay relative because it sees the path with the prefix already
 * gone, and an absolute location would lose that prefix.
 */
#include "platform/httpfs/fileserver.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>
#include <vector>

#include "platform/http/status.h"

namespace platform::httpfs {

namespace {

constexpr std::string_view kIndexPage = "/index.html";
constexpr int kStatusPartialContent = 206;                // one byte range of the file
constexpr int kStatusRequestedRangeNotSatisfiable = 416;  // the range starts past the end

struct ByteRange {
  std::size_t start = 0;
  std::size_t length = 0;
};

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The copy gives strptime the terminated string it needs. Text after "GMT" makes the date invalid,
// and timegm reads the fields as UTC where mktime would use the local zone.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Digits must fill the whole of s; a sign, a blank, trailing text or a number too large for size_t
// fails.
bool parseSize(std::string_view s, std::size_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// One "bytes=" range over `size` bytes; none for a header that asks for several ranges or
// is malformed (the whole file is then sent), an error for a range that lies past the end.
core::Result<std::optional<ByteRange>> parseRange(std::string_view header, std::size_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::optional<ByteRange>();
  std::string_view spec = header.substr(kPrefix.size());
  if (spec.find(',') != std::string_view::npos) return std::optional<ByteRange>();
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::optional<ByteRange>();
  std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
  ByteRange r;
  std::size_t a = 0, b = 0;
  if (first.empty()) {  // the last N bytes
    if (!parseSize(last, b)) return std::optional<ByteRange>();
    if (b == 0) return core::Failf("invalid range: failed to overlap");
    // For 1000 bytes, "-200" gives start 800 and length 200, while "-5000" is cut to the whole
    // file.
    b = std::min(b, size);
    r.start = size - b;
    r.length = b;
    return std::optional<ByteRange>(r);
  }
  if (!parseSize(first, a)) return std::optional<ByteRange>();
  if (a >= size) return core::Failf("invalid range: failed to overlap");
  r.start = a;
  if (last.empty()) {
    r.length = size - a;
  } else {
    if (!parseSize(last, b) || b < a) return std::optional<ByteRange>();
    // An end past the file is cut: "900-2000" of 1000 bytes gives 999 - 900 + 1 = 100. size - 1
    // cannot wrap because a < size holds here.
    r.length = std::min(b, size - 1) - a + 1;
  }
  return std::optional<ByteRange>(r);
}

asio::awaitable<void> serveContent(http::ResponseWriter& w, const http::Request& r, const Entry& file) {
  auto& h = w.Header();
  // HTTP dates carry whole seconds. Without the floor, a file changed at 10.5 s would look newer
  // than the 10 s the client sends back and would not get a 304.
  const auto mod_time = std::chrono::floor<std::chrono::seconds>(file.modTime);
  // If-None-Match takes precedence, so its presence switches the date test off. An unreadable date
  // is ignored and the file is sent.
  if (auto since = r.header.Get("If-Modified-Since"); !since.empty() && r.header.Get("If-None-Match").empty()) {
    if (auto t = parseHTTPDate(since); t && mod_time <= *t) {
      h.Del("Content-Type");
      h.Del("Content-Length");
      h.Set("Last-Modified", FormatHTTPDate(mod_time));
      w.WriteHeader(http::kStatusNotModified);
      co_return;
    }
  }
  if (!h.Has("Content-Type")) {
    auto type = ContentTypeByName(file.name);
    h.Set("Content-Type", type.empty() ? "application/octet-stream" : type);
  }
  h.Set("Last-Modified", FormatHTTPDate(mod_time));
  h.Set("Accept-Ranges", "bytes");
  std::string_view body = file.content;
  int code = http::kStatusOK;
  if (auto range_header = r.header.Get("Range"); !range_header.empty()) {
    auto range = parseRange(range_header, body.size());
    if (!range) {
      h.Set("Content-Range", fmt::format("bytes */{}", body.size()));
      co_await http::Error(w, range.error().What(), kStatusRequestedRangeNotSatisfiable);
      co_return;
    }
    if (*range) {
      h.Set("Content-Range",
            fmt::format("bytes {}-{}/{}", (*range)->start, (*range)->start + (*range)->length - 1, body.size()));
      body = body.substr((*range)->start, (*range)->length);
      code = kStatusPartialContent;
    }
  }
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(code);
  // HEAD gets the same status and headers as GET, including the length of the body it does not
  // receive.
  if (r.method != "HEAD" && !body.empty()) co_await w.Write(body);
}

asio::awaitable<void> dirList(http::ResponseWriter& w, const Entry& dir) {
  std::vector<std::string> names = dir.children;
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const auto& name : names) {
    // In href the name is escaped first for the URL and then for the attribute. Directory links
    // carry no final "/"; following one goes through fileHandler's redirect.
    body += fmt::format("<a href=\"{}\">{}</a>\n", htmlEscape(http::PathEscape(name)), htmlEscape(name));
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  co_await w.Write(body);
}

// Redirects to `target` relative to the current directory, keeping the query.
asio::awaitable<void> localRedirect(http::ResponseWriter& w, const http::Request& r, std::string target) {
  if (!r.url.raw_query.empty()) target += "?" + r.url.raw_query;
  w.Header().Set("Location", target);
  w.WriteHeader(http::kStatusMovedPermanently);
  co_return;
}

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class fileHandler final : public http::Handler {
 public:
  explicit fileHandler(std::shared_ptr<const FileSystem> fs) : fs_(std::move(fs)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string upath = r.url.path;
    // stripPrefix can leave "app.js" or "" here; the added "/" makes both rooted.
    if (!upath.starts_with('/')) upath.insert(0, "/");
    // ".../index.html" is named by its directory.
    if (upath.ends_with(kIndexPage)) {
      co_await localRedirect(w, r, "./");
      co_return;
    }
    // Cleaning a rooted path drops a leading "..", so "/../x" opens "x". It also drops the final
    // "/", which is why the slash tests below use upath.
    std::string name = CleanPath(upath);  // starts with "/"
    auto entry = fs_->Open(name == "/" ? "" : std::string_view(name).substr(1));
    if (!entry) {
      co_await http::NotFound(w, r);
      co_return;
    }
    const bool slash = upath.ends_with('/');
    if (entry->isDir && !slash) {
      // From "/docs" the target "docs/" leads to "/docs/", so relative links in the index page
      // resolve inside the directory.
      co_await localRedirect(w, r, std::string(baseName(upath)) + "/");
      co_return;
    }
    if (!entry->isDir && slash) {
      // Relative to "/a.txt/", a plain "a.txt" would lead to "/a.txt/a.txt", hence the "../".
      co_await localRedirect(w, r, "../" + std::string(baseName(upath)));
      co_return;
    }
    if (entry->isDir) {
      const std::string index = (name == "/" ? "" : name.substr(1) + "/") + "index.html";
      // A missing index page, or a directory of that name, falls through to the listing.
      if (auto page = fs_->Open(index); page && !page->isDir) {
        co_await serveContent(w, r, *page);
        co_return;
      }
      co_await dirList(w, *entry);
      co_return;
    }
    co_await serveContent(w, r, *entry);
  }

 private:
  std::shared_ptr<const FileSystem> fs_;
};

class stripPrefix final : public http::Handler {
 public:
  stripPrefix(std::string prefix, http::HandlerPtr next) : prefix_(std::move(prefix)), next_(std::move(next)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (!r.url.path.starts_with(prefix_)) {
      co_await http::NotFound(w, r);
      co_return;
    }
    // The clone leaves the caller's request as it was. raw_path still holds the prefix, so it is
    // emptied and EscapedPath escapes the shortened path instead. The prefix is compared as text,
    // so "/dash" also matches "/dashboard".
    http::Request inner = r.Clone();
    inner.url.path = r.url.path.substr(prefix_.size());
    inner.url.raw_path.clear();
    co_await next_->ServeHTTP(w, inner);
  }

 private:
  std::string prefix_;
  http::HandlerPtr next_;
};

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(i, next - i);
    i = next + 1;
    if (part.empty() || part == ".") continue;
    // A ".." removes the element before it. With nothing left to remove, a rooted path ignores it
    // and a relative one keeps it: "/a/../../b" gives "/b", "a/../../b" gives "../b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string_view ContentTypeByName(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
  };
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  for (const auto& t : kTypes) {
    // Sizes are compared first because std::equal reads as many characters from t.ext as ext has.
    // The name's side alone is lowered, so table entries must be lower case: ".PNG" finds ".png".
    if (t.ext.size() == ext.size() && std::equal(ext.begin(), ext.end(), t.ext.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return t.type;
    }
  }
  return {};
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

http::HandlerPtr FileServer(std::shared_ptr<const FileSystem> fs) {
  return std::make_shared<fileHandler>(std::move(fs));
}

http::HandlerPtr StripPrefix(std::string prefix, http::HandlerPtr next) {
  return std::make_shared<stripPrefix>(std::move(prefix), std::move(next));
}

asio::awaitable<void> Redirect(http::ResponseWriter& w, const http::Request& r, std::string_view url, int code) {
  std::string location(url);
  const auto colon = location.find(':');
  const auto slash = location.find('/');
  const bool has_scheme = colon != std::string::npos && (slash == std::string::npos || colon < slash);
  if (!has_scheme) {
    std::string query;
    // The query is set aside so that cleaning cannot alter slashes or dots in it.
    if (auto q = location.find('?'); q != std::string::npos) {
      query = location.substr(q);
      location.resize(q);
    }
    if (!location.starts_with('/')) {
      std::string dir = r.url.path.empty() ? "/" : r.url.path;
      // Keeps the path through its last "/": for a request to "/a/b/c" and url "../x/?k=1" this is
      // "/a/b/", and the location becomes "/a/x/?k=1".
      dir.resize(dir.rfind('/') + 1);
      location = dir + location;
    }
    // CleanPath drops the final "/"; the second test keeps "/" itself from becoming "//".
    const bool trailing = location.ends_with('/');
    location = CleanPath(location);
    if (trailing && !location.ends_with('/')) location += '/';
    location += query;
  }
  w.Header().Set("Location", location);
  const bool with_body = r.method == "GET" || r.method == "HEAD";
  if (with_body) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  // HEAD has the Content-Type but no body; methods other than GET and HEAD get neither.
  if (with_body && r.method == "GET") {
    co_await w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(location), http::StatusText(code)));
  }
}

}  // namespace platform::httpfs
