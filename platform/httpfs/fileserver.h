// The static file server over a FileSystem, its prefix-stripping wrapper and the redirect
// writer. A directory is answered with its "index.html" (or a listing), ".../index.html" is
// redirected to "./", content types follow file names, and Last-Modified with
// If-Modified-Since and single byte ranges are honoured.
//
//   auto files = StripPrefix("/dashboard/", FileServer(assets));
//   co_await Redirect(w, r, "/dashboard/", 302);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/asio/asio.h"
#include "platform/http/handler.h"
#include "platform/httpfs/fs.h"

namespace platform::httpfs {

http::HandlerPtr FileServer(std::shared_ptr<const FileSystem> fs);

// Serves the request with `next` after removing `prefix` from the front of its path; a path
// without the prefix gets 404.
http::HandlerPtr StripPrefix(std::string prefix, http::HandlerPtr next);

// Answers `code` with Location `url`. A location without a scheme that does not start with "/"
// is taken relative to the request path's directory; either way it is cleaned, keeping a
// trailing "/". GET and HEAD get a short HTML body naming the location.
asio::awaitable<void> Redirect(http::ResponseWriter& w, const http::Request& r, std::string_view url, int code);

// The lexically cleaned form of a slash-separated path: no doubled slashes, no "." or ".."
// elements; "" becomes ".".
std::string CleanPath(std::string_view path);

// The media type of a file name's extension; "" when unknown.
std::string_view ContentTypeByName(std::string_view name);

// The time in the HTTP date form ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

}  // namespace platform::httpfs
