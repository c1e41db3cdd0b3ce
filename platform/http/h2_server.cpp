// HTTP/2 serving of one connection with nghttp2's session API: one reader loop feeds the
// session, one writer loop drains it, and every stream's handler runs as a coroutine of its
// own on the connection's event loop.
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/core/block_allocator.h"
#include "platform/core/copy_into.h"
#include "platform/core/frame_blocks.h"
#include "platform/http/h2_memory.h"
#include "platform/http/server_impl.h"
#include "platform/http/signal.h"
#include "platform/http/sniff.h"
#include "platform/http/spawn_here.h"
#include "platform/http/status.h"

namespace platform::http::internal {

bool DecodeBase64URL(std::string_view in, std::string& out) {
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-' || c == '+')
      v = 62;
    else if (c == '_' || c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return false;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kStreamWindow = 1 << 20;
constexpr std::size_t kConnWindow = 8 << 20;
constexpr std::size_t kMaxBufferedOut = 256 * 1024;
constexpr std::size_t kBufferBeforeSubmit = 4096;

class H2Conn;

struct H2Stream;

// A stream's request body; a member of its stream, handed out as a pointer that shares the
// stream's ownership, so it takes no block of its own.
class H2Body final : public Body {
 public:
  H2Body(H2Conn* c, H2Stream& s) : c_(c), s_(&s) {}
  asio::awaitable<IoResult> Read(std::span<char> buffer) override;
  const Header& Trailer() const override;
  void Detach() { c_ = nullptr; }

 private:
  H2Conn* c_;
  H2Stream* s_;
};

struct H2Stream {
  H2Stream(int32_t i, H2Conn* c) : id(i), body(c, *this) {}
  int32_t id;
  Request req;
  bool handler_started = false;
  bool end_stream_in = false;  // the client finished its body
  bool closed = false;         // nghttp2 closed the stream (answered, reset or connection gone)
  uint32_t reset_code = 0;
  std::string in;  // received body bytes not read yet
  std::size_t in_pos = 0;
  LazySignal body_sig;  // its waits and out_sig's are on the connection's loop
  // Answer
  std::string out;
  std::size_t out_pos = 0;
  bool out_done = false;  // the handler returned: no more body bytes
  bool deferred = false;
  bool submitted = false;
  // The handler is done with a body the client has not finished: once the answer's last
  // frame is out, RST_STREAM(NO_ERROR) tells the client to stop sending it.
  bool reset_after_answer = false;
  bool handler_done = false;  // body bytes arriving now are released at once
  Header trailers;
  LazySignal out_sig;
  // The request context's cancel, as a handle (a CancelFunc would allocate per stream).
  core::CancelHandle cancel;
  // What `req.body` points to while the handler runs (it holds the stream: Serve drops it).
  H2Body body;
};

const Header& H2Body::Trailer() const { return s_->req.trailer; }

class H2Writer final : public ResponseWriter {
 public:
  // `s` outlives the writer: the stream's Serve holds both.
  H2Writer(H2Conn& c, H2Stream& s) : c_(c), s_(&s) { head_ = s_->req.method == kMethodHead; }
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override;
  asio::awaitable<IoResult> Write(std::string_view data) override;
  std::optional<IoResult> TryWrite(std::string_view data) override;
  asio::awaitable<ErrorCode> Flush() override;
  core::Result<ConnPtr> Hijack() override { return core::Failf("http: Hijack is not supported on HTTP/2 connections"); }
  void Finish();

 private:
  // What the commit needs to know of the handler's fields, from one pass over them.
  struct Fields {
    bool has_length = false;        // a Content-Length field is there
    std::optional<int64_t> length;  // the first one's number, if it holds one
    bool trailer = false;           // a "Trailer" field announces trailers
    bool prefixed = false;          // a field named with kTrailerPrefix is a trailer
    bool typed = false;             // Content-Type, Transfer-Encoding or a first Content-Encoding
  };
  Fields Scan() const;

  // Write's part that needs no wait: the checks, the bytes added to the stream's output, the
  // commit once there is enough. What Write then waits for is the output's bound.
  IoResult Queue(std::string_view data);
  void Commit(bool final) { Commit(final, Scan()); }
  void Commit(bool final, const Fields& fields);
  bool BodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }
  H2Conn& c_;
  H2Stream* s_;
  http::Header header_;
  int status_ = 0;
  bool head_ = false;
  bool committed_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::vector<std::string> trailer_keys_;
};

class H2Conn final : public ControlledConn {
 public:
  H2Conn(std::shared_ptr<ServerState> s, ConnEntry& entry, ConnPtr conn)
      : state_(std::move(s)),
        entry_(entry),
        conn_(std::move(conn)),
        ex_(conn_->GetExecutor()),
        write_sig_(ex_),
        done_sig_(ex_),
        watchdog_(ex_) {}
  ~H2Conn() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> Run(std::string preread, Request* upgrade, std::string settings);

  nghttp2_session* Session() { return session_; }
  const asio::any_io_executor& Loop() const { return ex_; }
  // Wakes the writer if it waits; until it runs, the next ones find it woken already (a timer's
  // cancellation each, some five a request).
  void Kick() {
    if (!writer_waiting_) return;
    writer_waiting_ = false;
    write_sig_.Notify();
  }
  bool Dead() const { return dead_; }
  const ServerState& State() const { return *state_; }

  // nghttp2 callbacks.
  int OnBeginFrame(const nghttp2_frame_hd* hd);
  int OnBeginHeaders(const nghttp2_frame* frame);
  int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int OnFrameRecv(const nghttp2_frame* frame);
  int OnDataChunk(int32_t id, const uint8_t* data, size_t len);
  int OnStreamClose(int32_t id, uint32_t code);
  int OnFrameSend(const nghttp2_frame* frame);
  ssize_t ReadData(int32_t id, uint8_t* buf, size_t len, uint32_t* flags);

  void Submit(H2Stream& s, int status, const http::Header& h, bool has_body);

  void OnShutdown() override { GoAway(); }
  asio::any_io_executor Executor() const override { return ex_; }
  void OnClose() override {
    dead_ = true;
    conn_->Close();
    Kick();
  }

 private:
  asio::awaitable<void> Writer();
  asio::awaitable<void> Watchdog();
  // A stream's coroutine, its frame from the thread's blocks (every request makes one).
  EntryPoint Serve(core::FramesFromBlocks, std::shared_ptr<H2Stream> s);
  void StartHandler(const std::shared_ptr<H2Stream>& s);
  void GoAway();
  void Fail(ssize_t error);
  // The open stream `id`, or null. nghttp2 asks for a stream at every field and frame: a scan of
  // the few open streams' identifiers, newest first (the one whose fields are arriving), costs
  // less than hashing, and a plain pointer no reference count round.
  H2Stream* Find(int32_t id) {
    const auto* owner = Owner(id);
    return owner ? owner->get() : nullptr;
  }
  std::shared_ptr<H2Stream>* Owner(int32_t id) {
    for (std::size_t i = stream_ids_.size(); i-- > 0;) {
      if (stream_ids_[i] == id) return &streams_[i];
    }
    return nullptr;
  }
  void AddStream(std::shared_ptr<H2Stream> s) {
    stream_ids_.push_back(s->id);
    streams_.push_back(std::move(s));
  }
  // Takes the stream out of the open ones; the caller holds it while it finishes with it.
  std::shared_ptr<H2Stream> RemoveStream(std::shared_ptr<H2Stream>* owner) {
    std::shared_ptr<H2Stream> s = std::move(*owner);
    const std::size_t i = std::size_t(owner - streams_.data());
    streams_[i] = std::move(streams_.back());
    stream_ids_[i] = stream_ids_.back();
    streams_.pop_back();
    stream_ids_.pop_back();
    return s;
  }

  std::shared_ptr<ServerState> state_;
  ConnEntry& entry_;
  ConnPtr conn_;
  asio::any_io_executor ex_;
  nghttp2_session* session_ = nullptr;
  // The open streams and, at the same index, their identifiers (a scan reads only these).
  std::vector<std::shared_ptr<H2Stream>> streams_;
  std::vector<int32_t> stream_ids_;
  // The highest stream a client opened, and the identifiers it skipped on the way (as
  // [first, end) ranges): HEADERS on one of those is a connection error. nghttp2 ignores such
  // HEADERS, as it cannot tell them from trailers of a stream it has closed.
  int32_t last_opened_ = 0;
  std::vector<std::pair<int32_t, int32_t>> skipped_;
  Signal write_sig_;
  Signal done_sig_;
  int handlers_ = 0;
  bool dead_ = false;
  bool writer_running_ = false;
  bool writer_waiting_ = false;  // on write_sig_, not woken since
  bool going_away_ = false;
  bool failed_ = false;  // a connection error: nothing more is read
  asio::steady_timer watchdog_;
  bool watchdog_running_ = false;
  Clock::time_point idle_since_ = Clock::now();
  std::string remote_addr_;
  std::shared_ptr<const TLSConnectionState> tls_;
  // Scratch storage of Submit: an answer's field list.
  std::vector<nghttp2_nv> nv_;
};

H2Conn* Self(void* user) { return static_cast<H2Conn*>(user); }

// The number `text` holds as std::from_chars reads an int64_t from all of it (a sign, digits),
// without its generic path for the few digits a length has; none when it holds something else
// or a number out of range.
std::optional<int64_t> DecimalInt(std::string_view text) {
  const bool negative = text.starts_with('-');
  const std::string_view digits = text.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 18) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return n;
  }
  int64_t n = 0;  // 18 digits never overflow
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

int CbBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) { return Self(user)->OnBeginFrame(hd); }
int CbBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return Self(user)->OnBeginHeaders(frame);
}
int CbHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
  return Self(user)->OnHeader(frame, {reinterpret_cast<const char*>(name), namelen},
                              {reinterpret_cast<const char*>(value), valuelen});
}
int CbFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) { return Self(user)->OnFrameRecv(frame); }
int CbDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  return Self(user)->OnDataChunk(id, data, len);
}
int CbStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  return Self(user)->OnStreamClose(id, code);
}
int CbFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) { return Self(user)->OnFrameSend(frame); }
ssize_t CbReadData(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                   void* user) {
  return Self(user)->ReadData(id, buf, len, flags);
}

int H2Conn::OnBeginFrame(const nghttp2_frame_hd* hd) {
  constexpr std::size_t kMaxSkippedRanges = 1024;
  if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0) return 0;
  int32_t id = hd->stream_id;
  if (id > last_opened_) {
    int32_t next = last_opened_ + (last_opened_ == 0 ? 1 : 2);
    if (id > next) {
      if (skipped_.size() >= kMaxSkippedRanges) skipped_.erase(skipped_.begin());
      skipped_.emplace_back(next, id);
    }
    last_opened_ = id;
    return 0;
  }
  for (const auto& [first, end] : skipped_) {
    if (id >= first && id < end) {
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  return 0;
}

int H2Conn::OnBeginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::allocate_shared<H2Stream>(core::BlockAllocator<H2Stream>(), frame->hd.stream_id, this);
  s->req.proto = "HTTP/2.0";
  s->req.proto_major = 2;
  s->req.proto_minor = 0;
  s->req.content_length = -1;
  // The fields arrive one at a time: room for a browser's usual head and the forwarding
  // fields the proxy adds, instead of four reallocations of a growing list.
  s->req.header.Reserve(16);
  AddStream(std::move(s));
  return 0;
}

int H2Conn::OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  H2Stream* s = Find(frame->hd.stream_id);
  if (!s) return 0;
  Request& r = s->req;
  if (s->handler_started) {
    // Trailer fields.
    r.trailer.Add(name, value);
    return 0;
  }
  // Copied into the strings' room (an assign is a call that also serves a text within them).
  if (!name.empty() && name.front() == ':') {
    if (name == ":method") {
      core::CopyInto(r.method, value);
    } else if (name == ":path") {
      core::CopyInto(r.request_uri, value);
    } else if (name == ":authority") {
      core::CopyInto(r.host, value);
    } else if (name == ":scheme") {
      core::CopyInto(r.url.scheme, value);
    }
    return 0;
  }
  if (name == "host") {
    if (r.host.empty()) core::CopyInto(r.host, value);
    return 0;
  }
  if (name == "content-length") {
    if (auto n = DecimalInt(value)) r.content_length = *n;
  }
  if (name == "cookie") {
    // Cookie crumbs become one field again, as HTTP/1.1 handlers expect.
    for (auto& f : const_cast<std::vector<HeaderField>&>(r.header.Fields())) {
      if (f.name == "Cookie") {
        f.value += "; ";
        f.value += value;
        return 0;
      }
    }
  }
  r.header.Add(name, value);
  return 0;
}

int H2Conn::OnFrameRecv(const nghttp2_frame* frame) {
  std::shared_ptr<H2Stream>* owner = Owner(frame->hd.stream_id);
  if (!owner) return 0;
  H2Stream* s = owner->get();
  switch (frame->hd.type) {
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        s->end_stream_in = true;
        s->body_sig.Notify();
      }
      break;
    case NGHTTP2_HEADERS:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        s->end_stream_in = true;
        s->body_sig.Notify();
      }
      if (!s->handler_started && frame->headers.cat == NGHTTP2_HCAT_REQUEST) StartHandler(*owner);
      break;
    default:
      break;
  }
  return 0;
}

int H2Conn::OnDataChunk(int32_t id, const uint8_t* data, size_t len) {
  H2Stream* s = Find(id);
  if (!s) {
    nghttp2_session_consume_connection(session_, len);
    return 0;
  }
  if (s->handler_done) {
    nghttp2_session_consume(session_, id, len);
    return 0;
  }
  if (s->in_pos == s->in.size()) {
    s->in.clear();
    s->in_pos = 0;
  }
  s->in.append(reinterpret_cast<const char*>(data), len);
  s->body_sig.Notify();
  return 0;
}

int H2Conn::OnStreamClose(int32_t id, uint32_t code) {
  std::shared_ptr<H2Stream>* owner = Owner(id);
  if (!owner) return 0;
  // Out of the open streams first: what the cancel runs must not find it among them.
  std::shared_ptr<H2Stream> s = RemoveStream(owner);
  s->closed = true;
  s->reset_code = code;
  if (s->cancel && (code != NGHTTP2_NO_ERROR || !s->out_done)) s->cancel();
  s->body_sig.Notify();
  s->out_sig.Notify();
  if (streams_.empty()) idle_since_ = Clock::now();
  return 0;
}

int H2Conn::OnFrameSend(const nghttp2_frame* frame) {
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* s = Find(frame->hd.stream_id);
  if (s && s->reset_after_answer && !s->end_stream_in) {
    s->reset_after_answer = false;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

ssize_t H2Conn::ReadData(int32_t id, uint8_t* buf, size_t len, uint32_t* flags) {
  H2Stream* s = Find(id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t avail = s->out.size() - s->out_pos;
  if (avail == 0 && !s->out_done) {
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = std::min(avail, len);
  std::memcpy(buf, s->out.data() + s->out_pos, n);
  s->out_pos += n;
  if (s->out_pos == s->out.size()) {
    s->out.clear();
    s->out_pos = 0;
    s->out_sig.Notify();
    if (s->out_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s->trailers.Empty()) {
        // nghttp2 writes the names' copies in lower case.
        std::vector<nghttp2_nv> nva;
        nva.reserve(s->trailers.Len());
        for (const auto& f : s->trailers) {
          nva.push_back(
              {(uint8_t*)f.name.data(), (uint8_t*)f.value.data(), f.name.size(), f.value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        if (nghttp2_submit_trailer(session_, id, nva.data(), nva.size()) == 0) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
      }
    }
  }
  return ssize_t(n);
}

// The fields of an HTTP/1.1 answer that HTTP/2 does not carry. The length picks the names to
// compare with, so most fields take one comparison or none (every answer field comes here).
bool SkipInH2(const HeaderField& f) {
  const std::string_view name = f.name;
  if (name.starts_with(kTrailerPrefix)) return true;
  switch (name.size()) {
    case 7:
      return EqualFold(name, "Upgrade") || EqualFold(name, "Trailer");
    case 10:
      return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive");
    case 12:
      return f.value.empty() && EqualFold(name, "Content-Type");
    case 16:
      return EqualFold(name, "Proxy-Connection");
    case 17:
      return EqualFold(name, "Transfer-Encoding");
    default:
      return false;
  }
}

// `lower` when `name` (of the same length) is `canonical` in any case, else null: compared as
// it is first, in words of a known length without a call, since a header mostly holds its
// names in their canonical form.
template <std::size_t N>
[[gnu::always_inline]] inline const char* Spelled(std::string_view name, const char (&canonical)[N],
                                                  const char (&lower)[N]) {
  if (std::memcmp(name.data(), canonical, N - 1) == 0) return lower;
  return EqualFold(name, std::string_view(canonical, N - 1)) ? lower : nullptr;
}

// The lower-case spelling of the answer fields that servers send most, or null for other names.
// nghttp2 takes a name given in lower case as it is (NGHTTP2_NV_FLAG_NO_COPY_NAME), where it
// copies and lower-cases every other one; these texts live as long as the program, as such a
// name must until its frame is out. The length and a letter or two pick the one candidate.
const char* LowerCaseName(std::string_view name) {
  if (name.size() < 3) return nullptr;
  const char first = static_cast<char>(name[0] | 0x20);
  switch (name.size()) {
    case 3:
      if (first == 'a') return Spelled(name, "Age", "age");
      if (first == 'v') return Spelled(name, "Via", "via");
      return nullptr;
    case 4:
      if (first == 'd') return Spelled(name, "Date", "date");
      if (first == 'e') return Spelled(name, "Etag", "etag");
      if (first == 'l') return Spelled(name, "Link", "link");
      if (first == 'v') return Spelled(name, "Vary", "vary");
      return nullptr;
    case 6:
      return first == 's' ? Spelled(name, "Server", "server") : nullptr;
    case 7:
      return first == 'e' ? Spelled(name, "Expires", "expires") : nullptr;
    case 8:
      return first == 'l' ? Spelled(name, "Location", "location") : nullptr;
    case 10:
      return first == 's' ? Spelled(name, "Set-Cookie", "set-cookie") : nullptr;
    case 12:
      return first == 'c' ? Spelled(name, "Content-Type", "content-type") : nullptr;
    case 13:
      if (first == 'a') return Spelled(name, "Accept-Ranges", "accept-ranges");
      if (first == 'l') return Spelled(name, "Last-Modified", "last-modified");
      if (first != 'c') return nullptr;
      // "Cache-Control" and "Content-Range" part at their third letter.
      return (name[2] | 0x20) == 'c' ? Spelled(name, "Cache-Control", "cache-control")
                                     : Spelled(name, "Content-Range", "content-range");
    case 14:
      return first == 'c' ? Spelled(name, "Content-Length", "content-length") : nullptr;
    case 16:
      if (first == 'w') return Spelled(name, "Www-Authenticate", "www-authenticate");
      if (first != 'c') return nullptr;
      // "Content-Encoding", "Content-Language" and "Content-Location" part at their ninth and
      // tenth letters.
      if ((name[8] | 0x20) == 'e') return Spelled(name, "Content-Encoding", "content-encoding");
      return (name[9] | 0x20) == 'a' ? Spelled(name, "Content-Language", "content-language")
                                     : Spelled(name, "Content-Location", "content-location");
    case 19:
      return first == 'c' ? Spelled(name, "Content-Disposition", "content-disposition") : nullptr;
    case 22:
      return first == 'x' ? Spelled(name, "X-Content-Type-Options", "x-content-type-options") : nullptr;
    case 25:
      return first == 's' ? Spelled(name, "Strict-Transport-Security", "strict-transport-security") : nullptr;
    case 27:
      return first == 'a' ? Spelled(name, "Access-Control-Allow-Origin", "access-control-allow-origin") : nullptr;
    default:
      return nullptr;
  }
}

// The listed fields of an HTTP/1.1 answer that HTTP/2 does not carry (SkipInH2's names).
constexpr std::uint64_t kNotInH2 = FieldBit(FieldId::kConnection) | FieldBit(FieldId::kKeepAlive) |
                                   FieldBit(FieldId::kProxyConnection) | FieldBit(FieldId::kTransferEncoding) |
                                   FieldBit(FieldId::kUpgrade) | FieldBit(FieldId::kTrailer);

// The lower-case spelling of every listed name, made once: texts that live as long as the
// program, as nghttp2 wants a name it does not copy (NGHTTP2_NV_FLAG_NO_COPY_NAME).
class ListedLowerCaseNames {
 public:
  ListedLowerCaseNames() {
    for (unsigned i = 1; i < unsigned(FieldId::kCount); ++i) {
      const std::string_view name = FieldName(static_cast<FieldId>(i));
      names_[i].resize(name.size());
      for (std::size_t j = 0; j < name.size(); ++j)
        names_[i][j] = char(name[j] | (name[j] >= 'A' && name[j] <= 'Z' ? 0x20 : 0));
    }
  }
  const char* Of(FieldId id) const { return names_[std::size_t(id)].c_str(); }

 private:
  std::array<std::string, std::size_t(FieldId::kCount)> names_;
};

void H2Conn::Submit(H2Stream& s, int status, const http::Header& h, bool has_body) {
  char code[4];
  auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  (void)ec;
  // nghttp2 copies the fields it is given (the values always: the header may change before the
  // frame goes out) and writes the names' copies in lower case, so the list points at the
  // header's own text, or at a name's lower-case spelling, which nghttp2 then does not copy. Its
  // storage only grows: the entries are written in place, without a call a field.
  if (nv_.size() < h.Len() + 2) nv_.resize(h.Len() + 2);
  nghttp2_nv* nva = nv_.data();
  std::size_t n = 0;
  static const char kStatus[] = ":status";
  nva[n++] = {(uint8_t*)kStatus, (uint8_t*)code, 7, std::size_t(end - code), NGHTTP2_NV_FLAG_NO_COPY_NAME};
  static const char kDate[] = "date";
  static const ListedLowerCaseNames listed;
  bool has_date = false;
  for (const auto& f : h) {
    const FieldId id = f.id();
    const char* lower;
    if (id != FieldId::kOther) {
      // A listed name, as the header worked it out: what SkipInH2 and LowerCaseName find by
      // its text, by its id.
      if ((kNotInH2 & FieldBit(id)) != 0 || (id == FieldId::kContentType && f.value.empty())) continue;
      lower = listed.Of(id);
      has_date |= id == FieldId::kDate;
    } else {
      if (SkipInH2(f)) continue;
      lower = LowerCaseName(f.name);
      has_date |= lower && lower[0] == 'd' && f.name.size() == 4;  // of the names of four it knows, "Date"
    }
    nva[n++] = {(uint8_t*)(lower ? lower : f.name.data()), (uint8_t*)f.value.data(), f.name.size(), f.value.size(),
                lower ? uint8_t(NGHTTP2_NV_FLAG_NO_COPY_NAME) : uint8_t(NGHTTP2_NV_FLAG_NONE)};
  }
  std::string_view date = HTTPDate();
  if (!has_date) nva[n++] = {(uint8_t*)kDate, (uint8_t*)date.data(), 4, date.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME};
  nghttp2_data_provider prd{};
  prd.read_callback = CbReadData;
  nghttp2_submit_response(session_, s.id, nva, n, has_body ? &prd : nullptr);
  s.submitted = true;
  Kick();
}

void H2Conn::StartHandler(const std::shared_ptr<H2Stream>& s) {
  s->handler_started = true;
  Request& r = s->req;
  if (r.method == kMethodConnect) {
    r.url.host = r.host;
  } else {
    // Parsed in place, replacing all of the URL: it stays in origin form (no ":scheme"), as
    // over HTTP/1.1.
    if (!ParseRequestURI(r.request_uri, r.url) || r.method.empty()) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
      Kick();
      return;
    }
  }
  if (s->end_stream_in && r.content_length < 0) r.content_length = 0;
  auto [ctx, cancel] = core::WithCancelHandle(core::Context());
  r.SetContext(std::move(ctx));
  s->cancel = std::move(cancel);
  if (remote_addr_.empty()) remote_addr_ = conn_->RemoteAddr();
  r.remote_addr = remote_addr_;
  if (!tls_) tls_ = conn_->SharedTLS();
  if (tls_) r.tls = SharedTLSState(tls_);
  r.body = std::shared_ptr<Body>(s, &s->body);
  ++handlers_;
  LaunchHere(ex_, Serve({}, s));
}

EntryPoint H2Conn::Serve(core::FramesFromBlocks, std::shared_ptr<H2Stream> s) {
  // The bottom frame of the stream's coroutine thread (LaunchHere): what nothing below catches
  // ends it quietly, as SpawnHere's entry frame did.
  try {
    // The server's handler never changes, and the connection (holding the server's state)
    // waits for every stream's Serve to end: no reference of its own is needed.
    Handler& handler = *state_->handler;
    {
      H2Writer w(*this, *s);
      try {
        // As over HTTP/1.1: the layers that only hand the request on run without frames.
        {
          DispatchScope scope(w, s->req, /*guards=*/true);
          std::exception_ptr raised;
          try {
            if (Handler* serving = Resolve(handler, scope)) co_await serving->ServeHTTP(scope.Writer(), s->req);
          } catch (...) {
            if (!scope.Guarded()) throw;
            raised = std::current_exception();
          }
          if (raised) [[unlikely]]
            co_await scope.Recover(std::move(raised));
        }
        if (!dead_ && !s->closed) w.Finish();
      } catch (const std::exception& e) {
        state_->Log(fmt::format("http2: panic serving {}: {}", s->req.remote_addr, e.what()));
        if (!dead_ && !s->closed) {
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
        }
      }
      if (s->req.body.get() == &s->body) s->body.Detach();
      s->handler_done = true;
      // Unread request body still counts against the windows: release it.
      if (!dead_ && !s->closed) {
        std::size_t left = s->in.size() - s->in_pos;
        if (left) nghttp2_session_consume(session_, s->id, left);
        s->in.clear();
        s->in_pos = 0;
        // The answer is complete; the rest of the request body is not wanted. The reset waits
        // for the answer's last frame: sent earlier it would cut the answer off.
        if (!s->end_stream_in) s->reset_after_answer = true;
      }
      Kick();
    }
    if (s->cancel && s->closed) s->cancel();
    // The body refers back to the stream; dropping it here ends that cycle.
    s->req.body.reset();
    --handlers_;
    done_sig_.Notify();
  } catch (...) {
  }
}

asio::awaitable<IoResult> H2Body::Read(std::span<char> buffer) {
  for (;;) {
    if (!c_) co_return IoResult{asio::error::operation_aborted, 0};
    std::size_t avail = s_->in.size() - s_->in_pos;
    if (avail > 0) {
      std::size_t n = std::min(avail, buffer.size());
      std::memcpy(buffer.data(), s_->in.data() + s_->in_pos, n);
      s_->in_pos += n;
      if (!c_->Dead() && !s_->closed) {
        nghttp2_session_consume(c_->Session(), s_->id, n);
        c_->Kick();
      }
      bool eof = s_->end_stream_in && s_->in_pos == s_->in.size();
      co_return IoResult{eof ? ErrorCode(asio::error::eof) : ErrorCode(), n};
    }
    if (s_->end_stream_in) co_return IoResult{asio::error::eof, 0};
    if (s_->closed || c_->Dead()) co_return IoResult{asio::error::connection_reset, 0};
    co_await s_->body_sig.Wait(c_->Loop());
  }
}

void H2Writer::WriteHeader(int code) {
  if (committed_ || status_ != 0) return;
  if (code < 100 || code > 999) code = 500;
  if (code >= 100 && code < 200) {
    if (code == 100 || code == 103) {
      c_.Submit(*s_, code, header_, false);
      s_->submitted = false;
    }
    return;
  }
  status_ = code;
}

H2Writer::Fields H2Writer::Scan() const {
  Fields out;
  bool encoding_seen = false;
  for (const auto& f : header_) {
    const std::string_view name = f.name;
    switch (name.size()) {
      case 7:
        out.trailer |= EqualFold(name, "Trailer");
        break;
      case 12:
        out.typed |= EqualFold(name, "Content-Type");
        break;
      case 14:
        if (!out.has_length && EqualFold(name, "Content-Length")) {
          out.has_length = true;
          out.length = DecimalInt(f.value);
        }
        break;
      case 16:
        // Only the first Content-Encoding counts, as Header::Get reads it.
        if (!encoding_seen && EqualFold(name, "Content-Encoding")) {
          encoding_seen = true;
          out.typed |= !f.value.empty();
        }
        break;
      case 17:
        out.typed |= EqualFold(name, "Transfer-Encoding");
        break;
      default:
        break;
    }
    out.prefixed |= name.starts_with(kTrailerPrefix);
  }
  return out;
}

void H2Writer::Commit(bool final, const Fields& fields) {
  if (committed_) return;
  committed_ = true;
  if (status_ == 0) status_ = 200;
  // As DetectedContentType, from the pass made already: the field is not there, so it is added.
  if (BodyAllowed() && !s_->out.empty() && !fields.typed) header_.AddRaw("Content-Type", DetectContentType(s_->out));
  if (fields.trailer) {
    for (const auto& f : header_) {
      if (f.name.size() == 7 && EqualFold(f.name, "Trailer")) AppendTrailerKeys(f.value, trailer_keys_);
    }
  }
  if (fields.length) declared_ = *fields.length;
  const bool prefixed = fields.prefixed;
  bool body = BodyAllowed();
  if (!body && fields.has_length) header_.Del("Content-Length");
  if (body && final && declared_ < 0 && !(head_ && s_->out.empty()) && trailer_keys_.empty() && !prefixed) {
    header_.Set("Content-Length", fmt::format("{}", s_->out.size()));
  }
  bool has_data = body && !head_ && (!final || !s_->out.empty() || !trailer_keys_.empty() || prefixed);
  if (!has_data) {
    s_->out.clear();
    s_->out_pos = 0;
  }
  c_.Submit(*s_, status_, header_, has_data);
}

IoResult H2Writer::Queue(std::string_view data) {
  if (c_.Dead() || s_->closed) return IoResult{asio::error::connection_reset, 0};
  if (!committed_ && status_ == 0) status_ = 200;
  if (!BodyAllowed()) return IoResult{make_error_code(boost::system::errc::operation_not_permitted), 0};
  if (declared_ >= 0 && written_ + int64_t(data.size()) > declared_) {
    return IoResult{make_error_code(boost::system::errc::message_size), 0};
  }
  written_ += int64_t(data.size());
  if (head_) return IoResult{{}, data.size()};
  s_->out += data;
  if (!committed_) {
    const Fields fields = Scan();
    if (s_->out.size() <= kBufferBeforeSubmit && !fields.has_length) return IoResult{{}, data.size()};
    Commit(false, fields);
  }
  if (s_->deferred) {
    s_->deferred = false;
    nghttp2_session_resume_data(c_.Session(), s_->id);
  }
  c_.Kick();
  return IoResult{{}, data.size()};
}

std::optional<IoResult> H2Writer::TryWrite(std::string_view data) {
  // Only a write that leaves the stream's output within its bound: Write waits otherwise.
  if (!head_ && s_->out.size() + data.size() - s_->out_pos > kMaxBufferedOut) return std::nullopt;
  return Queue(data);
}

asio::awaitable<IoResult> H2Writer::Write(std::string_view data) {
  IoResult queued = Queue(data);
  if (queued.ec) co_return queued;
  // Back-pressure: the client's flow-control window decides how fast this drains.
  while (s_->out.size() - s_->out_pos > kMaxBufferedOut) {
    if (c_.Dead() || s_->closed) co_return IoResult{asio::error::connection_reset, 0};
    co_await s_->out_sig.Wait(c_.Loop());
  }
  co_return queued;
}

asio::awaitable<ErrorCode> H2Writer::Flush() {
  if (c_.Dead() || s_->closed) co_return make_error_code(asio::error::connection_reset);
  if (!committed_) Commit(false);
  if (s_->deferred && s_->out.size() > s_->out_pos) {
    s_->deferred = false;
    nghttp2_session_resume_data(c_.Session(), s_->id);
  }
  c_.Kick();
  co_return ErrorCode{};
}

void H2Writer::Finish() {
  if (!committed_) Commit(true);
  for (const auto& k : trailer_keys_) {
    for (auto v : header_.Values(k)) s_->trailers.Add(k, v);
  }
  for (const auto& f : header_) {
    if (f.name.starts_with(kTrailerPrefix))
      s_->trailers.Add(std::string_view(f.name).substr(kTrailerPrefix.size()), f.value);
  }
  s_->out_done = true;
  if (s_->deferred) {
    s_->deferred = false;
    nghttp2_session_resume_data(c_.Session(), s_->id);
  }
  c_.Kick();
}

asio::awaitable<void> H2Conn::Writer() {
  writer_running_ = true;
  std::string buf;
  while (!dead_) {
    buf.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        dead_ = true;
        break;
      }
      if (n == 0) break;
      buf.append(reinterpret_cast<const char*>(data), std::size_t(n));
      if (buf.size() >= 64 * 1024) break;
    }
    if (!buf.empty()) {
      // Most writes go out at once: no frame and no operation for those.
      std::string_view parts[] = {buf};
      IoResult r = conn_->TryWrite(parts);
      if (r.ec == asio::error::would_block) r = co_await conn_->Write(Unwritten(parts, r.n));
      if (r.ec) {
        dead_ = true;
        break;
      }
      continue;
    }
    if (dead_) break;
    if ((!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) ||
        (going_away_ && streams_.empty() && !nghttp2_session_want_write(session_))) {
      // Both sides are done, or our GOAWAY is out and no stream is left.
      dead_ = true;
      conn_->Close();
      break;
    }
    writer_waiting_ = true;
    co_await write_sig_.Wait();
    writer_waiting_ = false;
  }
  writer_running_ = false;
  done_sig_.Notify();
}

// A connection error found while reading (a bad preface, a frame out of order): nghttp2 has
// queued its GOAWAY for most; the others get GOAWAY(PROTOCOL_ERROR). The writer sends it,
// then the connection closes.
void H2Conn::Fail(ssize_t error) {
  // A no-op when nghttp2 already terminated the session with its own code.
  nghttp2_session_terminate_session(session_,
                                    error == NGHTTP2_ERR_NOMEM ? NGHTTP2_INTERNAL_ERROR : NGHTTP2_PROTOCOL_ERROR);
  going_away_ = true;
  failed_ = true;
  Kick();
}

void H2Conn::GoAway() {
  if (going_away_ || dead_) return;
  going_away_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  Kick();
}

asio::awaitable<void> H2Conn::Watchdog() {
  watchdog_running_ = true;
  const auto& opt = state_->options;
  auto idle = opt.idle_timeout.count() > 0 ? opt.idle_timeout : opt.read_timeout;
  while (!dead_ && idle.count() > 0) {
    watchdog_.expires_after(std::chrono::milliseconds(100) + (streams_.empty() ? idle / 2 : idle));
    ErrorCode ec;
    co_await watchdog_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (dead_) break;
    if (streams_.empty() && Clock::now() - idle_since_ >= idle) {
      GoAway();  // the writer closes the connection once the GOAWAY is out
      break;
    }
  }
  watchdog_running_ = false;
  done_sig_.Notify();
}

asio::awaitable<void> H2Conn::Run(std::string preread, Request* upgrade, std::string settings) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, CbBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, CbBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, CbHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, CbFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, CbDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, CbStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, CbFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  // A server session would keep up to MAX_CONCURRENT_STREAMS closed streams (some 250 blocks of
  // 256 bytes a connection) in case a later stream's priority names one; without them such a
  // stream gets the default priority, as RFC 9113 has it for a stream without priority state.
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_session_server_new3(&session_, cbs, this, opt, PooledH2Memory());
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       uint32_t(std::min<std::size_t>(state_->options.max_header_bytes, 1u << 30))},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, int32_t(kConnWindow));

  state_->Attach(entry_, this);

  if (upgrade) {
    std::string payload;
    DecodeBase64URL(settings, payload);
    if (nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                                 upgrade->method == kMethodHead, nullptr) == 0) {
      auto s = std::allocate_shared<H2Stream>(core::BlockAllocator<H2Stream>(), 1, this);
      last_opened_ = 1;
      s->req = std::move(*upgrade);
      s->req.proto = "HTTP/2.0";
      s->req.proto_major = 2;
      s->req.proto_minor = 0;
      s->end_stream_in = true;
      s->req.content_length = 0;
      AddStream(s);
      s->handler_started = true;
      auto [ctx, cancel] = core::WithCancelHandle(core::Context());
      s->req.SetContext(std::move(ctx));
      s->cancel = std::move(cancel);
      s->req.body = std::shared_ptr<Body>(s, &s->body);
      ++handlers_;
      LaunchHere(ex_, Serve({}, s));
    } else {
      dead_ = true;
    }
  }

  asio::co_spawn(ex_, Writer(), asio::detached);
  asio::co_spawn(ex_, Watchdog(), asio::detached);
  if (state_->shutting_down.load()) GoAway();

  if (!preread.empty() && !dead_) {
    ssize_t n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(preread.data()), preread.size());
    if (n < 0) Fail(n);
    Kick();
  }
  std::vector<char> buf(16384);
  while (!dead_ && !failed_) {
    auto [ec, n] = co_await conn_->ReadSome(buf);
    if (n == 0) break;
    ssize_t r = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), n);
    if (r < 0) {
      Fail(r);
      break;
    }
    Kick();
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
  }
  // Let the writer send what is queued (a GOAWAY, the last answers), then stop everything.
  for (int i = 0; i < 50 && writer_running_ && !dead_ && nghttp2_session_want_write(session_); ++i) {
    Kick();
    asio::steady_timer t(ex_, std::chrono::milliseconds(10));
    ErrorCode ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  dead_ = true;
  conn_->Close();
  for (auto& s : streams_) {
    s->closed = true;
    if (s->cancel) s->cancel();
    s->body_sig.Notify();
    s->out_sig.Notify();
  }
  Kick();
  watchdog_.cancel();
  state_->Attach(entry_, nullptr);
  while (handlers_ > 0 || writer_running_ || watchdog_running_) {
    watchdog_.cancel();
    Kick();
    co_await done_sig_.Wait();
  }
}

}  // namespace

asio::awaitable<void> ServeH2(std::shared_ptr<ServerState> state, ConnEntry& entry, ConnPtr conn, std::string preread,
                              Request* upgrade, std::string settings) {
  auto c = std::make_unique<H2Conn>(std::move(state), entry, std::move(conn));
  co_await c->Run(std::move(preread), upgrade, std::move(settings));
}

}  // namespace platform::http::internal
