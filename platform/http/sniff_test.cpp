/*
 * Checks content sniffing at two levels. A table first feeds byte strings straight to
 * DetectContentType; then a live server answers requests over the http and h2c schemes, and the
 * Content-Type that arrives is compared. The second test has two event loops, the server's own and
 * one for the client, each on its own thread, while the test thread starts one request at a time
 * and blocks until its result is there.
 */
#include "platform/http/sniff.h"

#include <gtest/gtest.h>

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/use_future.hpp>

#include "platform/http/client.h"
#include "platform/http/handler.h"
#include "platform/http/support_testing.h"

namespace platform::http {
namespace {

using namespace std::string_literals;
using testing::TestServer;

TEST(DetectContentType, Signatures) {
  struct Case {
    std::string name;
    // Held as std::string because many signatures contain NUL bytes: rows with the s suffix keep
    // their full length, where a bare literal would end at the first NUL and the icon row would
    // become empty input.
    std::string data;
    std::string_view want;
  };
  // Some literals are split because a hex escape takes every hex digit after it: \x18 directly
  // before ftyp would swallow the f. The two MP4 rows differ in where the brand stands: mp42 is at
  // offset 8, while mp4x is at offset 12, so that row matches no signature and its NULs make it
  // binary. The last row's \x01 is at offset 512, one past the kSniffLen bytes examined.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"HTML document", "<!DOCTYPE HTML PUBLIC>", "text/html; charset=utf-8"},
      {"HTML tag after white space, any case", " \t\r\n<HtMl><bOdY>", "text/html; charset=utf-8"},
      {"HTML tag closed at once", "<b>bold</b>", "text/html; charset=utf-8"},
      {"a tag name must end in space or '>'", "<bold>", "text/plain; charset=utf-8"},
      {"a tag cut short is no tag", "<html", "text/plain; charset=utf-8"},
      {"HTML comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"XML after white space", "\n<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"PDF", "%PDF-1.7", "application/pdf"},
      {"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
      {"UTF-16 big-endian mark", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"UTF-16 little-endian mark", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"UTF-8 mark", "\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BMP", "BM\x3A\x00"s, "image/bmp"},
      {"GIF 87a", "GIF87a....", "image/gif"},
      {"GIF 89a", "GIF89a....", "image/gif"},
      {"WebP", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF without a known form is binary", "RIFF\x24\x00\x00\x00WEBX"s, "application/octet-stream"},
      {"PNG", "\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
      {"JPEG", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"Sun audio", ".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"AIFF",
       "FORM\x00\x00\x00\x10"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"MP3 with ID3", "ID3\x03\x00"s, "audio/mpeg"},
      {"Ogg", "OggS\x00\x02"s, "application/ogg"},
      {"MIDI", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"AVI",
       "RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"WAVE", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"MP4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp41isom"s,
       "video/mp4"},
      {"MP4 brand only in the ignored version field",
       "\x00\x00\x00\x10"
       "ftypisom"
       "mp4x"s,
       "application/octet-stream"},
      {"WebM", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"TrueType", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"OpenType", "OTTO\x00\x10"s, "font/otf"},
      {"font collection", "ttcf\x00\x01"s, "font/collection"},
      {"WOFF", "wOFF\x00\x01"s, "font/woff"},
      {"WOFF2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"RAR 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"RAR 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"WebAssembly", "\x00\x61\x73\x6D\x01\x00"s, "application/wasm"},
      {"plain text", "plain words, one line\n", "text/plain; charset=utf-8"},
      {"a control byte makes it binary", "text\x01more", "application/octet-stream"},
      {"escape and form feed are text", "\x1B[1mbold\x0C", "text/plain; charset=utf-8"},
      {"only the first 512 bytes count", std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
}

// Both servers give an answer that names no type the detected one, unless a Content-Type (even
// the empty "present, no value" one), a Transfer-Encoding or a Content-Encoding is set, or
// the answer has no body; the empty field itself is not sent.
TEST(DetectContentType, ServersDetectTheTypeOfAnswersWithoutOne) {
  // Fields are set before the first Write because detection happens when the header is sent. Paths
  // without a branch of their own, such as "/", go straight to the final Write.
  auto h = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    const std::string_view path = r.url.path;
    if (path == "/set") w.Header().Set("Content-Type", "application/x-mine");
    if (path == "/unset") w.Header().Set("Content-Type", "");
    if (path == "/encoded") w.Header().Set("Content-Encoding", "gzip");
    // 13 is the length of the body written below: 6 bytes for the opening tag and 7 for the
    // closing one. A declared length does not prevent detection.
    if (path == "/declared") w.Header().Set("Content-Length", "13");
    if (path == "/nobody") {
      w.WriteHeader(204);
      co_return;
    }
    if (path == "/large") {
      // One write of 70,006 bytes, far beyond the 512 that are sniffed; the complete tag at its
      // start decides the type.
      co_await w.Write("<html>" + std::string(70000, ' '));
      co_return;
    }
    co_await w.Write("<html></html>");
  });
  struct Case {
    std::string path;
    // Kept distinct from an empty string, so the "/unset" row fails if the server sends the field
    // with no value.
    std::optional<std::string> want;  // none: no Content-Type field at all
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/declared", "text/html; charset=utf-8"},
      {"/large", "text/html; charset=utf-8"},
      {"/set", "application/x-mine"},
      {"/unset", std::nullopt},
      {"/encoded", std::nullopt},
      {"/nobody", std::nullopt},
  };
  // With h2c on, one port serves both schemes of the loop below.
  TestServer ts(h, {.h2c = true});
  asio::io_context io{1};
  // Keeps io.run() from returning while no request is pending, before the first case and between
  // cases.
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  {
    // Scoped so that the client is destroyed while its loop still runs.
    Client client;
    for (const std::string scheme : {"http", "h2c"}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(scheme + " " + c.path);
        const std::string url = scheme + "://127.0.0.1:" + std::to_string(ts.Port()) + c.path;
        // The lambda captures by reference, which holds because get() blocks until the coroutine
        // has finished. It must be called off the loop's thread, or the wait would never end.
        auto got = asio::co_spawn(
                       io,
                       [&]() -> asio::awaitable<core::Result<std::optional<std::string>>> {
                         auto req = NewRequest({}, "GET", url);
                         auto res = co_await client.RoundTrip(*req);
                         if (!res) co_return core::Failure(res.error());
                         (void)co_await ReadAll(*res->body);
                         auto type = res->header.Lookup("Content-Type");
                         // Copies the value out, since the response ends with this coroutine.
                         co_return type ? std::optional<std::string>(*type) : std::nullopt;
                       },
                       asio::use_future)
                       .get();
        ASSERT_TRUE(got) << got.error().What();
        EXPECT_EQ(*got, c.want);
      }
    }
  }
  work.reset();
  io.stop();
  // The join must come before io is destroyed, as the thread is still inside its run until then.
  loop.join();
}

}  // namespace
}  // namespace platform::http
