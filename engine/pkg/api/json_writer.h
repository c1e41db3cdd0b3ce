// JSON answers of the engine API and the cluster API: documents written with map keys in
// ascending order, record fields in their declared order, and <, > and & inside strings as
// \u003c, \u003e and \u0026, so that a browser never reads an answer as markup.
//
//   co_await writeJSON(w, r, value);           // 200, application/json, document + "\n"
//   co_await writeError(w, "router not found: a@b", 404);
#pragma once

#include <string>
#include <string_view>

#include "platform/asio/asio.h"
#include "platform/http/handler.h"
#include "platform/json/json.h"

namespace engine::api {

// The document's text, HTML characters escaped, without a line end.
std::string EncodeJSON(const boost::json::value& value);

// Sets "Content-Type: application/json" and writes the document and a line end.
asio::awaitable<void> writeJSON(platform::http::ResponseWriter& w, const platform::http::Request& r,
                                const boost::json::value& value);

// The error body {"message": ...} and a line end with `code`, through the platform's plain error
// writer ("Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff").
asio::awaitable<void> writeError(platform::http::ResponseWriter& w, std::string_view message, int code);

// Replaces secrets (users lists, keys, passwords, client and session secrets) anywhere in a
// middleware's JSON with "XXXXX"; a users entry keeps its user name ("bob:XXXXX").
void MaskMiddlewareSecrets(boost::json::value& middleware);

}  // namespace engine::api
