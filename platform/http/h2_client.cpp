// The HTTP/2 side of the client: one nghttp2 client session per connection, streams
// multiplexed over it, request bodies pumped in as the peer's windows allow.
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <charconv>
#include <cstring>
#include <unordered_map>

#include "platform/http/client_impl.h"
#include "platform/http/h2_memory.h"
#include "platform/http/signal.h"
#include "platform/http/status.h"
#include "platform/httptrace/httptrace.h"

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace platform::http::internal {
namespace {

// Both windows are announced in Start: 4 MiB per stream and 16 MiB for the connection, so four
// streams with full windows use up the connection's share. Received bytes are credited back as the
// caller reads them, which limits how much unread body a stream can pile up in memory.
constexpr std::size_t kClientStreamWindow = 4 << 20;
constexpr std::size_t kClientConnWindow = 16 << 20;
// Pump tests this limit before a read of up to 16 KiB, not after it. With exactly 262144 bytes
// waiting it still reads, so the buffer can reach 278528.
constexpr std::size_t kClientMaxBufferedOut = 256 * 1024;

// State of one request, shared by the connection's map, RoundTrip, Pump and the response body. It
// outlives its map entry, so a caller can still drain `in` after the stream has closed.
struct CStream {
  explicit CStream(const asio::any_io_executor& ex) : sig(ex) {}
  int32_t id = 0;
  int status = 0;
  Header header, trailer;
  // Set by a head with status 200 or above, or by END_STREAM. Header fields that arrive later go
  // to `trailer`.
  bool head_done = false;
  bool end_in = false;
  // Once set, the stream id must not be used in session calls. A local reset sets it at once,
  // before OnClose reports the end of the stream.
  bool closed = false;
  uint32_t error_code = 0;
  bool timed_out = false, canceled = false;
  // Why the request's own body could not be read: the stream was reset for the caller's fault.
  ErrorCode body_error;
  // Bytes before in_pos have been handed to the reader. The same scheme holds for `out` and
  // out_pos, where they have gone to nghttp2.
  std::string in;
  std::size_t in_pos = 0;
  std::string out;
  std::size_t out_pos = 0;
  bool out_done = false;
  // nghttp2 has stopped asking for body data and will not ask again until Pump calls
  // nghttp2_session_resume_data.
  bool deferred = false;
  core::Context ctx;  // the request's, for its client trace
  Signal sig;         // any change of the above
};

// Reader feeds received bytes to the session, whose callbacks (OnHeader, OnData and the like)
// update a CStream and signal it. RoundTrip, Pump and H2ClientBody wait on that signal. In the
// other direction they queue work in the session and call Kick, and Writer turns it into bytes.
// The session has no locking of its own, so these steps must run one at a time on ex_.
class H2ClientConnImpl final : public H2ClientConn, public std::enable_shared_from_this<H2ClientConnImpl> {
 public:
  H2ClientConnImpl(ConnPtr conn, const ClientOptions& o)
      : conn_(std::move(conn)), ex_(conn_->GetExecutor()), options_(o), write_sig_(ex_) {
    tls_ = conn_->SharedTLS();
  }
  ~H2ClientConnImpl() override {
    if (session_) nghttp2_session_del(session_);
  }

  void Start();
  // Needs Start to have created the session. With a peer limit of 100, 99 open streams still leave
  // room and 100 do not.
  bool Usable() const override {
    if (dead_ || goaway_) return false;
    uint32_t max = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return streams_.size() < max;
  }
  asio::awaitable<core::Result<Response>> RoundTrip(Request& req) override;
  void Close() override {
    if (dead_) return;
    // Set before anything is woken, so that coroutines resumed by FailAll or Kick find the
    // connection dead and stop using the session.
    dead_ = true;
    conn_->Close();
    FailAll();
    Kick();
  }

  void Kick() { write_sig_.Notify(); }
  nghttp2_session* Session() { return session_; }
  bool Dead() const { return dead_; }

  // Callbacks.
  CStream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  int OnHeader(const nghttp2_frame* f, std::string_view name, std::string_view value) {
    CStream* s = Find(f->hd.stream_id);
    if (!s) return 0;
    if (s->head_done) {
      s->trailer.Add(name, value);
      return 0;
    }
    if (name == ":status") {
      int code = 0;
      std::from_chars(value.data(), value.data() + value.size(), code);
      s->status = code;
      // An interim response leaves head_done false, so the next :status starts afresh. After a 103
      // with a Link field and then a 200, that Link is dropped.
      s->header.Clear();
      return 0;
    }
    if (!name.empty() && name.front() == ':') return 0;
    s->header.Add(name, value);
    return 0;
  }
  int OnFrameRecv(const nghttp2_frame* f) {
    if (f->hd.type == NGHTTP2_GOAWAY) {
      // Streams already open carry on. Usable turns new requests away, and Writer closes the
      // connection once the map is empty.
      goaway_ = true;
      return 0;
    }
    CStream* s = Find(f->hd.stream_id);
    if (!s) return 0;
    // The status test keeps a 1xx head from ending the wait in RoundTrip.
    if (f->hd.type == NGHTTP2_HEADERS && s->status >= 200) s->head_done = true;
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->end_in = true;
      s->head_done = true;
    }
    s->sig.Notify();
    return 0;
  }
  // Tells the request's client trace when its header, then its last frame, went out.
  int OnFrameSend(const nghttp2_frame* f) {
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    CStream* s = Find(f->hd.stream_id);
    if (!s) return 0;
    if (f->hd.type == NGHTTP2_HEADERS) httptrace::NotifyWroteHeaders(s->ctx);
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) httptrace::NotifyWroteRequest(s->ctx);
    return 0;
  }
  int OnData(int32_t id, const uint8_t* data, size_t len) {
    CStream* s = Find(id);
    if (!s) {
      // Data for a forgotten stream still counts against the connection window. As automatic
      // updates are off, it must be credited here, or the window shared by the other streams would
      // shrink.
      nghttp2_session_consume_connection(session_, len);
      return 0;
    }
    // Reuses the buffer only when it is fully read, so unread bytes never have to be moved.
    if (s->in_pos == s->in.size()) {
      s->in.clear();
      s->in_pos = 0;
    }
    s->in.append(reinterpret_cast<const char*>(data), len);
    s->sig.Notify();
    return 0;
  }
  int OnClose(int32_t id, uint32_t code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    it->second->closed = true;
    it->second->error_code = code;
    it->second->sig.Notify();
    // Erasing frees a slot for Usable. Waiters hold their own shared_ptr and still see closed and
    // error_code.
    streams_.erase(it);
    return 0;
  }
  ssize_t ReadData(int32_t id, uint8_t* buf, size_t len, uint32_t* flags) {
    CStream* s = Find(id);
    // This error makes nghttp2 reset the one stream and keep the connection.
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
      // Wakes Pump when the buffer is empty, not as soon as it falls below the limit.
      s->sig.Notify();
      // Also reached with n == 0 when the body's end came without bytes. An empty DATA frame then
      // carries END_STREAM.
      if (s->out_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return ssize_t(n);
  }

 private:
  static asio::awaitable<void> Reader(std::shared_ptr<H2ClientConnImpl> self);
  static asio::awaitable<void> Writer(std::shared_ptr<H2ClientConnImpl> self);
  static asio::awaitable<void> Pump(std::shared_ptr<H2ClientConnImpl> self, std::shared_ptr<CStream> s, BodyPtr body);
  void FailAll() {
    for (auto& [id, s] : streams_) {
      s->closed = true;
      // The peer did not send this code. RoundTrip tests dead_ before it reports a stream error,
      // so the code does not reach its message.
      s->error_code = NGHTTP2_CANCEL;
      s->sig.Notify();
    }
    streams_.clear();
  }

  ConnPtr conn_;
  asio::any_io_executor ex_;
  const ClientOptions options_;  // a copy: the connection may outlive the client
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<CStream>> streams_;
  Signal write_sig_;
  bool dead_ = false;
  bool goaway_ = false;
  std::shared_ptr<const TLSConnectionState> tls_;
  friend class H2ClientBody;
};

// The session holds a raw pointer to the connection. It stays valid because the destructor deletes
// the session.
H2ClientConnImpl* ClientSelf(void* u) { return static_cast<H2ClientConnImpl*>(u); }

// Hands out what is buffered before it reports an end or a failure, and keeps the connection
// object alive while the caller holds the body.
class H2ClientBody final : public Body {
 public:
  H2ClientBody(std::shared_ptr<H2ClientConnImpl> c, std::shared_ptr<CStream> s) : c_(std::move(c)), s_(std::move(s)) {}
  const Header& Trailer() const override { return s_->trailer; }
  ~H2ClientBody() override { Close(); }
  asio::awaitable<IoResult> Read(std::span<char> buffer) override {
    for (;;) {
      std::size_t avail = s_->in.size() - s_->in_pos;
      if (avail > 0) {
        std::size_t n = std::min(avail, buffer.size());
        std::memcpy(buffer.data(), s_->in.data() + s_->in_pos, n);
        s_->in_pos += n;
        if (!c_->Dead() && !s_->closed) {
          // Credits n bytes to both the stream and the connection window, and Kick lets Writer
          // send the updates. Without this a peer would stall after 4 MiB on one stream.
          nghttp2_session_consume(c_->Session(), s_->id, n);
          c_->Kick();
        }
        // The end is reported together with the last bytes. With 10 bytes buffered, end_in set and
        // a 4-byte buffer, the reads give 4, 4, then 2 with eof.
        bool eof = s_->end_in && s_->in_pos == s_->in.size();
        co_return IoResult{eof ? ErrorCode(asio::error::eof) : ErrorCode(), n};
      }
      // Tested before `closed`, because a stream that ended normally is closed too and must not
      // look like a reset.
      if (s_->end_in) {
        co_return IoResult{asio::error::eof, 0};
      }
      if (s_->closed || c_->Dead()) co_return IoResult{asio::error::connection_reset, 0};
      co_await s_->sig.Wait();
    }
  }
  void Close() override {
    // Tells the server to stop sending a response nobody will read. Setting `closed` makes a
    // second call, such as the destructor's, do nothing.
    if (!s_->end_in && !s_->closed && !c_->Dead()) {
      nghttp2_submit_rst_stream(c_->Session(), NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_CANCEL);
      s_->closed = true;
      c_->Kick();
    }
  }

 private:
  std::shared_ptr<H2ClientConnImpl> c_;
  std::shared_ptr<CStream> s_;
};

void H2ClientConnImpl::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n,
                                                           size_t nl, const uint8_t* v, size_t vl, uint8_t, void* u) {
    return ClientSelf(u)->OnHeader(f, {reinterpret_cast<const char*>(n), nl}, {reinterpret_cast<const char*>(v), vl});
  });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) { return ClientSelf(u)->OnFrameRecv(f); });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t l, void* u) {
        return ClientSelf(u)->OnData(id, d, l);
      });
  nghttp2_session_callbacks_set_on_frame_send_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) { return ClientSelf(u)->OnFrameSend(f); });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* u) { return ClientSelf(u)->OnClose(id, code); });
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Leaves window credit to the explicit consume calls, so that a slow reader slows the sender
  // down.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_client_new3(&session_, cbs, this, opt, PooledH2Memory());
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kClientStreamWindow)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  // The SETTINGS value covers stream windows only. The connection window, stream 0, has to be
  // raised separately.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, int32_t(kClientConnWindow));
  // Each coroutine owns a reference, so the connection object lives until both have ended.
  asio::co_spawn(ex_, Reader(shared_from_this()), asio::detached);
  asio::co_spawn(ex_, Writer(shared_from_this()), asio::detached);
}

asio::awaitable<void> H2ClientConnImpl::Reader(std::shared_ptr<H2ClientConnImpl> self) {
  std::vector<char> buf(16384);
  while (!self->dead_) {
    auto [ec, n] = co_await self->conn_->ReadSome(buf);
    if (n == 0) break;
    // Runs the receive callbacks before it returns. It may also queue replies, such as SETTINGS or
    // PING acknowledgements, hence the Kick.
    if (nghttp2_session_mem_recv(self->session_, reinterpret_cast<const uint8_t*>(buf.data()), n) < 0) break;
    self->Kick();
  }
  self->Close();
}

asio::awaitable<void> H2ClientConnImpl::Writer(std::shared_ptr<H2ClientConnImpl> self) {
  std::string out;
  while (!self->dead_) {
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(self->session_, &data);
      if (n <= 0) break;
      // The pointer is valid only until the next mem_send call, so the bytes are copied. This also
      // joins small frames into one write.
      out.append(reinterpret_cast<const char*>(data), std::size_t(n));
      if (out.size() >= 64 * 1024) break;
    }
    if (!out.empty()) {
      auto r = co_await self->conn_->Write(out);
      if (r.ec) break;
      // Asks the session again before waiting, since frames may have been queued while the write
      // was suspended.
      continue;
    }
    if (self->goaway_ && self->streams_.empty()) break;
    co_await self->write_sig_.Wait();
  }
  self->Close();
}

asio::awaitable<void> H2ClientConnImpl::Pump(std::shared_ptr<H2ClientConnImpl> self, std::shared_ptr<CStream> s,
                                             BodyPtr body) {
  std::vector<char> buf(16384);
  for (;;) {
    while (!s->closed && !self->dead_ && s->out.size() - s->out_pos > kClientMaxBufferedOut) co_await s->sig.Wait();
    if (s->closed || self->dead_) co_return;
    auto [ec, n] = co_await body->Read(buf);
    // The stream may have ended during the read, and its id must then not be passed to the
    // session.
    if (s->closed || self->dead_) co_return;
    // Comes before the error checks because a read can return its last bytes together with eof.
    s->out.append(buf.data(), n);
    if (ec == asio::error::eof) s->out_done = true;
    if (ec && ec != asio::error::eof) {
      s->body_error = ec;
      // A reset, not a normal end, keeps the server from taking the truncated body as complete.
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      s->closed = true;
      s->sig.Notify();
      self->Kick();
      co_return;
    }
    // out_done is already up to date here, so the resumed ReadData can mark the end at once.
    if (s->deferred) {
      s->deferred = false;
      nghttp2_session_resume_data(self->session_, s->id);
    }
    self->Kick();
    if (s->out_done) co_return;
  }
}

// Connection-specific fields are not allowed in HTTP/2. Host travels as :authority, and RoundTrip
// writes Content-Length itself from the body's length.
bool SkipHeader(std::string_view name) {
  return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") || EqualFold(name, "Proxy-Connection") ||
         EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Upgrade") || EqualFold(name, "Host") ||
         EqualFold(name, "Content-Length");
}

asio::awaitable<core::Result<Response>> H2ClientConnImpl::RoundTrip(Request& req) {
  auto self = shared_from_this();
  if (dead_) co_return core::Failure(ClientError(ClientErrorKind::kEOF, "EOF"));
  std::string scheme = req.url.scheme == "https" ? "https" : "http";
  std::string authority(req.EffectiveHost());
  std::string path = req.method == kMethodConnect ? std::string() : req.url.RequestURI();
  // A content_length of 0 with a body means "ask the body". A negative result means unknown: no
  // content-length is sent, and END_STREAM alone marks the end.
  int64_t length = req.body ? (req.content_length != 0 ? req.content_length : req.body->Remaining()) : 0;
  std::string length_text = std::to_string(length);
  // HTTP/2 wants lowercase names. The list is complete before nva takes pointers into it, and must
  // live until the submit call has copied the fields.
  std::vector<std::string> names;
  names.reserve(req.header.Len());
  for (const auto& f : req.header) {
    std::string n = f.name;
    for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(std::move(n));
  }
  std::vector<nghttp2_nv> nva;
  auto add = [&](std::string_view n, std::string_view v) {
    nva.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":method", req.method);
  add(":scheme", scheme);
  add(":authority", authority);
  if (!path.empty()) add(":path", path);
  std::size_t i = 0;
  for (const auto& f : req.header) {
    // The index advances before the `continue` below, so skipped fields do not shift names against
    // values.
    const std::string& n = names[i++];
    if (SkipHeader(f.name) || (n == "user-agent" && f.value.empty()) || n == "te") continue;
    add(n, f.value);
  }
  if (req.body && length >= 0) add("content-length", length_text);

  auto s = std::make_shared<CStream>(ex_);
  nghttp2_data_provider prd{};
  prd.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                         void* u) { return ClientSelf(u)->ReadData(id, buf, len, flags); };
  // Without a provider nghttp2 puts END_STREAM on the HEADERS frame. An unknown length of -1 still
  // counts as a body.
  bool has_body = req.body && length != 0;
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &prd : nullptr, nullptr);
  if (id < 0) co_return core::Failf("http2: unable to submit request: {}", nghttp2_strerror(id));
  s->id = id;
  s->ctx = req.Ctx();
  // Submitting only queues the request, so the entry is in place before Writer can send it and
  // callbacks look for it.
  streams_[id] = s;
  if (has_body) asio::co_spawn(ex_, Pump(self, s, req.body), asio::detached);
  Kick();

  // Abort on the response-header timeout or when the request's context ends.
  std::weak_ptr<H2ClientConnImpl> weak = self;
  std::weak_ptr<CStream> ws = s;
  auto abort = [weak, ws](bool timeout) {
    auto c = weak.lock();
    auto st = ws.lock();
    // Whichever end comes first wins; a later timeout or cancel leaves the recorded reason alone.
    if (!c || !st || st->closed) return;
    (timeout ? st->timed_out : st->canceled) = true;
    if (!c->dead_) nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    st->closed = true;
    st->sig.Notify();
    c->Kick();
  };
  asio::steady_timer timer(ex_);
  if (options_.response_header_timeout.count() > 0) {
    timer.expires_after(options_.response_header_timeout);
    timer.async_wait([abort](const ErrorCode& ec) {
      if (!ec) abort(true);
    });
  }
  auto ex = ex_;
  // The context may end on another thread, so the abort is posted to the executor that the
  // session's coroutines run on.
  auto reg = req.Ctx().OnCancel([abort, ex] { asio::post(ex, [abort] { abort(false); }); });
  while (!s->head_done && !s->closed && !dead_) co_await s->sig.Wait();
  // The timeout covers the wait for the head only, not the reading of the body.
  timer.cancel();
  if (!s->head_done) {
    // Done() also catches a cancelled context whose posted abort has not run yet.
    if (s->canceled || req.Ctx().Done()) {
      co_return core::Failure(ClientError(ClientErrorKind::kCanceled, std::string(core::kContextCanceled)));
    }
    if (s->timed_out) {
      co_return core::Failure(ClientError(ClientErrorKind::kTimeout, "net/http: timeout awaiting response headers"));
    }
    // A body that breaks off (a malformed chunk, a client gone) is the caller's fault, not the
    // server's, although it ends the stream with a reset.
    if (s->body_error) {
      co_return core::Failure(
          ClientError(ClientErrorKind::kRequestBody,
                      fmt::format("net/http: unable to read request body: {}", s->body_error.message())));
    }
    if (dead_) co_return core::Failure(ClientError(ClientErrorKind::kEOF, "EOF"));
    co_return core::Failure(ClientError(ClientErrorKind::kNetwork,
                                        fmt::format("http2: stream error: {}", nghttp2_http2_strerror(s->error_code))));
  }
  Response res;
  res.status_code = s->status;
  res.status = fmt::format("{} {}", s->status, StatusText(s->status));
  res.proto = "HTTP/2.0";
  res.proto_major = 2;
  res.proto_minor = 0;
  res.header = std::move(s->header);
  if (tls_) res.tls = SharedTLSState(tls_);
  // Stays -1, meaning unknown, when the field is missing or does not start with a number.
  res.content_length = -1;
  if (auto cl = res.header.Lookup("Content-Length")) {
    int64_t n = -1;
    std::from_chars(cl->data(), cl->data() + cl->size(), n);
    res.content_length = n;
  }
  res.body = std::make_shared<H2ClientBody>(self, s);
  co_return res;
}

}  // namespace

// The object must belong to a shared_ptr before Start, which calls shared_from_this. Start only
// queues the settings; Writer sends them later.
std::shared_ptr<H2ClientConn> StartH2ClientConn(ConnPtr conn, const ClientOptions& options) {
  auto c = std::make_shared<H2ClientConnImpl>(std::move(conn), options);
  c->Start();
  return c;
}

}  // namespace platform::http::internal
