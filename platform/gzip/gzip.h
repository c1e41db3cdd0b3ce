// Whole byte strings in and out of the gzip format (RFC 1952): no file name, no time in the
// header, default compression level.
//
//   auto packed = gzip::Compress(json);
//   auto back = gzip::Decompress(*packed);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::gzip {

core::Result<std::string> Compress(std::string_view data);
// Fails on data that is not one complete gzip stream; with the code kNotGzip (Error::Code)
// when not even a whole gzip header came first: the data is no gzip at all, rather than
// damaged or cut-short gzip.
core::Result<std::string> Decompress(std::string_view data);
inline constexpr int kNotGzip = 1;

// Appends gzip data to a sink as it is written; Close ends the stream.
class Writer {
 public:
  explicit Writer(std::string& sink);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  core::Status Write(std::string_view data);
  core::Status Close();

 private:
  struct State;
  std::string& sink_;
  std::unique_ptr<State> state_;
};

}  // namespace platform::gzip
