// tarvex: a body buffer that keeps the first bytes of a body in memory and the rest in a
// temporary file, within a size limit, and can be read back from the start as often as needed.
//
//   auto body = tarvex::New(source, {tarvex::MemBytes(1 << 20), tarvex::MaxBytes(10 << 20)});
//   if (!body) ...                      // AsMaxSizeReached(body.error()) -> answer 413
//   (*body)->Read(buf); (*body)->Seek(0, SEEK_SET);   // read it again
//
//   auto w = tarvex::NewWriterOnce({tarvex::MemBytes(0)});   // filled by writes
//   (*w)->Write(bytes);  auto r = (*w)->Reader();            // then read once it is complete
//
// Temporary files are named "temp-tarvex-..." in the system's temporary directory; they are
// removed when the reader (or the writer still holding them) is closed or destroyed, whatever
// happens to the request. None of these types is safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform::tarvex {

using platform::core::Error;
using platform::core::Result;
using platform::core::Status;

inline constexpr int64_t kDefaultMemBytes = 1048576;
inline constexpr std::string_view kTempFilePrefix = "temp-tarvex-";

// A count of bytes moved and, when the move stopped early, why.
struct IoResult {
  std::size_t n = 0;
  std::optional<Error> err;
};

// A synchronous byte source. Read returns 0 at the end (for a non-empty buffer).
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
};

// A synchronous byte sink; a count below the input's size comes with an error.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual IoResult Write(std::string_view data) = 0;
};

struct Options {
  int64_t memBytes = kDefaultMemBytes;  // most bytes kept in memory
  int64_t maxBytes = -1;                // most bytes in all; no limit unless above 0
};

using OptionSetter = std::function<Status(Options&)>;
// Sets the most bytes in all, unchecked (0 or less: no limit).
OptionSetter MaxBytes(int64_t n);
// Sets the most bytes kept in memory; fails with "memBytes should be >= 0" for negative n.
OptionSetter MemBytes(int64_t n);

// The error of a body over its limit: "Maximum size %d was reached".
Error MaxSizeReachedError(int64_t max_size);
// The limit when `err` (or one of its causes) is a MaxSizeReachedError.
std::optional<int64_t> AsMaxSizeReached(const Error& err);

// A buffered body, readable from the start again after Seek(0, SEEK_SET).
class MultiReader : public Source {
 public:
  Result<std::size_t> Read(std::span<char> buffer) override = 0;
  // Copies the remaining bytes to `sink` in chunks of 512 bytes; stops at the first failed or
  // short write.
  virtual IoResult WriteTo(Sink& sink) = 0;
  // The whole body's size.
  virtual Result<int64_t> Size() const = 0;
  // Only (0, SEEK_SET) is allowed: back to the start.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // Releases the file part, when there is one.
  virtual Status Close() = 0;
};

// A buffer filled by writes and then handed out, once, as a MultiReader.
class WriterOnce : public Sink {
 public:
  IoResult Write(std::string_view data) override = 0;
  virtual Result<std::unique_ptr<MultiReader>> Reader() = 0;
  // Closes and removes the file the writer still holds, when it holds one.
  virtual Status Close() = 0;
};

// Reads all of `source` into a new buffer.
Result<std::unique_ptr<MultiReader>> New(Source& source, const std::vector<OptionSetter>& setters = {});

// New for a source that arrives in pieces (a streamed request body read asynchronously): feed
// each piece to Append, then Finish. Append fails exactly where New's read would.
class Builder {
 public:
  static Result<Builder> Make(const std::vector<OptionSetter>& setters = {});
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  Status Append(std::string_view data);
  Result<std::unique_ptr<MultiReader>> Finish() &&;

 private:
  struct State;
  explicit Builder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

Result<std::unique_ptr<WriterOnce>> NewWriterOnce(const std::vector<OptionSetter>& setters = {});

}  // namespace platform::tarvex
