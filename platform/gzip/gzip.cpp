/*
 * Packs and unpacks gzip data through zlib, gathering the output in strings. Compress is a Writer
 * used once: Write feeds the input through Pump, Close has Pump put out the end of the stream, and
 * the destructor frees zlib's memory. Decompress works without a Writer and sorts its failures by
 * whether a whole gzip header was read first.
 */
#include "platform/gzip/gzip.h"

#include <zlib.h>

#include <memory>

namespace platform::gzip {

using core::Failf;
using core::Result;
using core::Status;

// zlib's inner state points back to zs, so zs must keep its address. open records whether
// deflateInit2 succeeded, as the constructor has no Status to return.
struct Writer::State {
  z_stream zs{};
  bool open = false;
  bool closed = false;
};

Writer::Writer(std::string& sink) : sink_(sink), state_(std::make_unique<State>()) {
  // 15 window bits plus 16 asks zlib for the gzip wrapper with an empty header.
  state_->open = deflateInit2(&state_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

Writer::~Writer() {
  if (state_->open) deflateEnd(&state_->zs);
}

namespace {

Status Pump(z_stream& zs, std::string& sink, int flush) {
  char buf[16384];
  // A full buffer may mean that more output is waiting, so the loop goes on. With Z_FINISH it runs
  // until Z_STREAM_END.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) return Failf("gzip: compression failed");
    sink.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) break;
  } while (zs.avail_out == 0 || (flush == Z_FINISH));
  return {};
}

}  // namespace

Status Writer::Write(std::string_view data) {
  if (!state_->open || state_->closed) return Failf("gzip: writer is not open");
  state_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  state_->zs.avail_in = static_cast<uInt>(data.size());
  return Pump(state_->zs, sink_, Z_NO_FLUSH);
}

Status Writer::Close() {
  if (!state_->open) return Failf("gzip: writer is not open");
  if (state_->closed) return {};
  // From here on Write fails and a second Close appends nothing.
  state_->closed = true;
  state_->zs.next_in = nullptr;
  state_->zs.avail_in = 0;
  return Pump(state_->zs, sink_, Z_FINISH);
}

Result<std::string> Compress(std::string_view data) {
  std::string out;
  Writer w(out);
  if (auto st = w.Write(data); !st) return core::Failure(st.error());
  // Without this, out would lack the bytes zlib still buffers and the gzip trailer.
  if (auto st = w.Close(); !st) return core::Failure(st.error());
  return out;
}

Result<std::string> Decompress(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Failf("gzip: unable to start decompression");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  gz_header header{};
  // zlib sets header.done to 1 once the gzip header is complete, which the failure path below
  // relies on.
  inflateGetHeader(&zs, &header);
  std::string out;
  char buf[16384];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) return out;
    if (rc != Z_OK) {
      // Take the first 5 bytes of a header: inflate uses them up with Z_OK, and the next call can
      // make no progress and gives Z_BUF_ERROR, reported as unexpected EOF. done is not 1 yet, so
      // kNotGzip is added.
      core::Error err = rc == Z_BUF_ERROR && zs.avail_in == 0
                            ? core::Error("gzip: unexpected EOF")
                            : core::Error(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
      if (header.done != 1) err = std::move(err).WithCode(kNotGzip);
      return core::Failure(std::move(err));
    }
  }
}

}  // namespace platform::gzip
