/*
 * Buffers a byte stream in memory up to one limit, then in a temporary file, and hands both parts
 * back through one reader type, MultiReaderSeek. There are two ways in: New pulls from a source
 * and feeds a Builder, while WriterOnceImpl takes writes and gives up its parts once. Builder
 * treats a memory limit of 0 as the default and removes its file's name at once; the writer keeps
 * 0 as given, and its file keeps its name. In both, the file's bytes follow directly on the memory
 * bytes, so the file gets data only when memory is full.
 */
#include "platform/tarvex/tarvex.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/tarvex/temp_file.h"

namespace platform::tarvex {

using internal::TempFile;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;

OptionSetter MaxBytes(int64_t n) {
  return [n](Options& o) -> Status {
    o.maxBytes = n;
    return Ok();
  };
}

// The check runs when the setter is applied, so a negative value surfaces as an error from
// Builder::Make or NewWriterOnce, not from this call.
OptionSetter MemBytes(int64_t n) {
  return [n](Options& o) -> Status {
    if (n < 0) return Failf("memBytes should be >= 0");
    o.memBytes = n;
    return Ok();
  };
}

Error MaxSizeReachedError(int64_t max_size) {
  return platform::core::NewError("Maximum size {} was reached", max_size);
}

// Walks from the outermost error through its causes and recognises the limit error by its text
// alone, so the wording here and in MaxSizeReachedError must change together.
std::optional<int64_t> AsMaxSizeReached(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    long long max = 0;
    int end = 0;
    // sscanf does not count %n in its result, so 1 only says that the number was read. If the
    // words after the number differ, end stays 0; if more text follows, end falls short of the
    // size. Comparing the two refuses both.
    if (std::sscanf(e->What().c_str(), "Maximum size %lld was reached%n", &max, &end) == 1 &&
        static_cast<std::size_t>(end) == e->What().size()) {
      return static_cast<int64_t>(max);
    }
  }
  return std::nullopt;
}

namespace {

// Setters run in order on top of the defaults, so a later one wins over an earlier one for the
// same field; the first failure stops the run.
Result<Options> ApplySetters(const std::vector<OptionSetter>& setters) {
  Options o;
  for (const auto& set : setters) {
    if (auto st = set(o); !st) return Failure(st.error());
  }
  return o;
}

// The parts of a buffered body: the memory bytes, then the file when there is one. The file
// goes with the reader, so closing or destroying the reader releases it.
class MultiReaderSeek final : public MultiReader {
 public:
  MultiReaderSeek(int64_t length, std::string mem, std::optional<TempFile> file)
      : length_(length), mem_(std::move(mem)), file_(std::move(file)) {}

  // One call serves memory or the file, not both, so it can return less than asked before the end.
  // With "abcd" in memory and "ef" in the file, a buffer of 10 gets 4, then 2, then 0. An empty
  // buffer also gets 0, which then says nothing about the end.
  Result<std::size_t> Read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    if (pos_ < mem_.size()) {
      std::size_t n = std::min(buffer.size(), mem_.size() - pos_);
      std::copy_n(mem_.data() + pos_, n, buffer.data());
      pos_ += n;
      return n;
    }
    if (!file_) return 0;
    return file_->Read(buffer);
  }

  IoResult WriteTo(Sink& sink) override {
    char chunk[512];
    IoResult total;
    for (;;) {
      auto n = Read(chunk);
      if (!n) {
        total.err = n.error();
        return total;
      }
      if (*n == 0) return total;
      IoResult w = sink.Write(std::string_view(chunk, *n));
      // Added before the error is looked at, so the total includes bytes that a failing write
      // still accepted.
      total.n += w.n;
      if (w.err) {
        total.err = std::move(w.err);
        return total;
      }
      // Read has already moved past this chunk, so a short write without an error would silently
      // lose the rest of it.
      if (w.n != *n) {
        total.err = Error("short write");
        return total;
      }
    }
  }

  Result<int64_t> Size() const override { return length_; }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (whence != SEEK_SET) return Failf("multiReaderSeek: unsupported whence");
    if (offset != 0) return Failf("multiReaderSeek: unsupported offset");
    // Both positions have to go back: pos_ covers only the memory bytes, while the file's position
    // is kept by its descriptor.
    pos_ = 0;
    if (file_) (void)file_->Rewind();
    return 0;
  }

  Status Close() override {
    if (!file_) return Ok();
    Status st = file_->Close();
    // Dropped whatever Close returned, which makes a second call a plain Ok.
    file_.reset();
    return st;
  }

 private:
  int64_t length_;
  std::string mem_;
  std::size_t pos_ = 0;
  std::optional<TempFile> file_;
};

}  // namespace

// mem never grows past o.memBytes, and file is set only once mem is full.
struct Builder::State {
  Options o;
  std::string mem;
  std::optional<TempFile> file;
  int64_t copied = 0;  // bytes in the file
};

Builder::Builder(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete State to destroy
// it.
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Result<Builder> Builder::Make(const std::vector<OptionSetter>& setters) {
  auto o = ApplySetters(setters);
  if (!o) return Failure(o.error());
  if (o->memBytes == 0) o->memBytes = kDefaultMemBytes;
  // Keeps memBytes at or below maxBytes, so that the file's share in Append is never negative. It
  // runs after the default is filled in, so the default is lowered too. MaxBytes(100) with
  // MemBytes(1000) gives memBytes 100 and a file share of 0.
  if (o->maxBytes > 0 && o->maxBytes < o->memBytes) o->memBytes = o->maxBytes;
  auto state = std::make_unique<State>();
  state->o = *o;
  return Builder(std::move(state));
}

Status Builder::Append(std::string_view data) {
  State& s = *state_;
  auto mem_bytes = static_cast<std::size_t>(s.o.memBytes);
  if (!s.file) {
    std::size_t room = std::min(data.size(), mem_bytes - s.mem.size());
    s.mem.append(data.substr(0, room));
    data.remove_prefix(room);
    if (s.mem.size() < mem_bytes) return Ok();
    // Memory is full: the source may hold more, so the rest goes to a file that has no name
    // and disappears when closed.
    auto file = TempFile::Create();
    if (!file) return Failure(file.error());
    file->Unlink();
    s.file = std::move(*file);
  }
  // A piece that exactly fills memory ends here, with the file created but still empty.
  if (data.empty()) return Ok();
  if (s.o.maxBytes > 0) {
    // The file's share is both the limit checked and the number in the error. With MemBytes(100)
    // and MaxBytes(300) it is 200, so a 301-byte body leaves 201 bytes for the file and fails with
    // "Maximum size 200 was reached".
    int64_t limit = s.o.maxBytes - s.o.memBytes;
    if (s.copied + static_cast<int64_t>(data.size()) > limit) {
      s.file.reset();
      return Failure(MaxSizeReachedError(limit));
    }
  }
  if (auto st = s.file->WriteAll(data); !st) {
    s.file.reset();
    return st;
  }
  s.copied += static_cast<int64_t>(data.size());
  return Ok();
}

Result<std::unique_ptr<MultiReader>> Builder::Finish() && {
  State& s = *state_;
  if (s.file) {
    // Appending left the file position at the end; without this the reader would find no file
    // bytes.
    if (auto st = s.file->Rewind(); !st) return Failure(st.error());
  }
  // Computed before mem is moved out, since its size can't be relied on afterwards.
  int64_t length = static_cast<int64_t>(s.mem.size()) + s.copied;
  return std::make_unique<MultiReaderSeek>(length, std::move(s.mem), std::move(s.file));
}

Result<std::unique_ptr<MultiReader>> New(Source& source, const std::vector<OptionSetter>& setters) {
  auto builder = Builder::Make(setters);
  if (!builder) return Failure(builder.error());
  char buf[32 * 1024];
  for (;;) {
    auto n = source.Read(buf);
    if (!n) return Failure(n.error());
    // buf is not empty, so 0 means the end of the source.
    if (*n == 0) break;
    if (auto st = builder->Append(std::string_view(buf, *n)); !st) return Failure(st.error());
  }
  return std::move(*builder).Finish();
}

namespace {

// The state only moves forward: kInit, kMemory, kFile if memory overflows, then kReaderCalled.
class WriterOnceImpl final : public WriterOnce {
 public:
  explicit WriterOnceImpl(Options o) : o_(o) {}

  IoResult Write(std::string_view data) override {
    IoResult res;
    int64_t count = static_cast<int64_t>(data.size());
    // Refuses the write as a whole, before any state changes: with 6 bytes held and a maximum of
    // 10, 5 more fail with n = 0 and the 6 stay readable.
    if (o_.maxBytes > 0 && total_ + count > o_.maxBytes) {
      res.err = platform::core::NewError("total size of {} exceeded allowed {}", total_ + count, o_.maxBytes);
      return res;
    }
    switch (state_) {
      case kInit:
        // Even an empty first write leaves kInit, so Reader then yields an empty body instead of
        // "no data ready".
        state_ = kMemory;
        [[fallthrough]];
      case kMemory:
        return WriteToMem(data);
      case kFile:
        return WriteToFile(data, 0);
      case kReaderCalled:
        res.err = Error("can not write after reader has been called");
        return res;
    }
    res.err = platform::core::NewError("unsupported state: {}", static_cast<int>(state_));
    return res;
  }

  Result<std::unique_ptr<MultiReader>> Reader() override {
    switch (state_) {
      case kInit:
        return Failf("no data ready");
      case kMemory:
        state_ = kReaderCalled;
        return std::make_unique<MultiReaderSeek>(total_, std::move(mem_), std::nullopt);
      case kFile: {
        // Done before the state changes, so that after a failure the writer is still in kFile and
        // Reader can be called again.
        if (auto st = file_->Rewind(); !st) return Failure(st.error());
        state_ = kReaderCalled;
        // The file keeps its name until the reader's cleanup removes it.
        auto reader = std::make_unique<MultiReaderSeek>(total_, std::move(mem_), std::move(file_));
        // A moved-from optional still holds a value; the reset lets Close see that the writer has
        // no file any more.
        file_.reset();
        return reader;
      }
      case kReaderCalled:
        return Failf("reader has been called");
    }
    return Failf("unsupported state: {}", static_cast<int>(state_));
  }

  Status Close() override {
    if (!file_) return Ok();
    Status st = file_->Close();
    file_.reset();
    return st;
  }

 private:
  enum State { kInit = 0, kMemory = 1, kFile = 2, kReaderCalled = 3 };

  IoResult WriteToMem(std::string_view data) {
    // With memBytes 4, total_ 3 and "def", room is 1: "d" goes to memory and "ef" to the file.
    // Data that fits returns below without leaving kMemory, so filling memory exactly creates no
    // file.
    int64_t room = std::clamp<int64_t>(o_.memBytes - total_, 0, static_cast<int64_t>(data.size()));
    mem_.append(data.substr(0, static_cast<std::size_t>(room)));
    total_ += room;
    if (room == static_cast<int64_t>(data.size())) return IoResult{data.size(), std::nullopt};
    auto file = TempFile::Create();
    if (!file) return IoResult{static_cast<std::size_t>(room), file.error()};
    file_ = std::move(*file);
    state_ = kFile;
    return WriteToFile(data.substr(static_cast<std::size_t>(room)), static_cast<std::size_t>(room));
  }

  // Writes `data` to the file; `before` bytes of this Write already went to memory.
  IoResult WriteToFile(std::string_view data, std::size_t before) {
    if (auto st = file_->WriteAll(data); !st) {
      // What reached the file before the failure is unknown; count none of it.
      return IoResult{before, st.error()};
    }
    total_ += static_cast<int64_t>(data.size());
    return IoResult{before + data.size(), std::nullopt};
  }

  Options o_;
  State state_ = kInit;
  std::string mem_;
  std::optional<TempFile> file_;
  int64_t total_ = 0;
};

}  // namespace

Result<std::unique_ptr<WriterOnce>> NewWriterOnce(const std::vector<OptionSetter>& setters) {
  auto o = ApplySetters(setters);
  if (!o) return Failure(o.error());
  return std::make_unique<WriterOnceImpl>(*o);
}

}  // namespace platform::tarvex
