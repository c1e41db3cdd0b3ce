#include "platform/http/handler.h"

#include <string>
#include <utility>

#include "platform/http/status.h"

namespace platform::http {

namespace {

constexpr std::string URL::*kURLTexts[] = {&URL::scheme,   &URL::user,      &URL::host,    &URL::path,
                                           &URL::raw_path, &URL::raw_query, &URL::fragment};
// Every text of a URL is in the table (and force_query beside them).
static_assert(sizeof(URL) == std::size(kURLTexts) * sizeof(std::string) + alignof(std::string));

}  // namespace

void DispatchScope::KeepURL() {
  if (url_) return;
  URL& kept = url_.emplace();
  kept.force_query = r_.url.force_query;
  for (std::size_t i = 0; i < std::size(kURLTexts); ++i) {
    std::string& text = r_.url.*kURLTexts[i];
    if (text.empty()) continue;
    kept.*kURLTexts[i] = std::move(text);  // leaves `text` empty, as the whole URL's move did
    kept_texts_ |= 1u << i;
  }
}

void DispatchScope::GiveURLBack() {
  URL& url = r_.url;
  url.force_query = url_->force_query;
  for (std::size_t i = 0; i < std::size(kURLTexts); ++i) {
    std::string& text = url.*kURLTexts[i];
    if ((kept_texts_ >> i) & 1) {
      text = std::move((*url_).*kURLTexts[i]);
    } else {
      text.clear();
    }
  }
}

asio::awaitable<void> DispatchScope::Recover(std::exception_ptr raised) {
  if (wrapped_ && !guard_wrapped_) {
    std::destroy_at(w_);
    wrapped_ = false;
  }
  w_ = guard_w_;
  if (url_) {  // kept after the guard: Guard refuses a scope whose URL is kept
    GiveURLBack();
    url_.reset();
    kept_texts_ = 0;
  }
  r_.SetContext(std::move(*guard_ctx_));
  guard_ctx_.reset();
  RequestGuard* guard = std::exchange(guard_, nullptr);
  co_await guard->Recover(*w_, r_, std::move(raised));
}

asio::awaitable<void> Error(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  co_await w.Write(body);
}

asio::awaitable<void> NotFound(ResponseWriter& w, Request&) {
  co_await Error(w, "404 page not found", kStatusNotFound);
}

HandlerPtr NotFoundHandler() {
  static const HandlerPtr kHandler = HandlerFunc(NotFound);
  return kHandler;
}

}  // namespace platform::http
