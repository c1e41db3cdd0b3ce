// Whole files in memory, in a tar or zip archive chosen by name ("tar", "zip"): the API
// certificate bundle is a zip archive read this way.
//
//   auto reader = archive::NewReader(bytes, "zip");
//   auto ca = (*reader)->ReadFile("ca.crt");
//   (*reader)->Close();
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/result.h"

namespace ombrix::archive {

// "tar" or "zip", compared exactly.
using Type = std::string;

// The error of ReadFile for a name the archive does not hold.
inline constexpr std::string_view kFileDoesNotExist = "file does not exist";
// The error of ReadNext past the last entry.
inline constexpr std::string_view kEOF = "EOF";

class Reader {
 public:
  virtual ~Reader() = default;
  virtual platform::core::Status Close() = 0;
  // The content of the entry with exactly that name.
  virtual platform::core::Result<std::string> ReadFile(std::string_view name) = 0;
  // The next entry's name and content; kEOF after the last.
  virtual platform::core::Result<std::pair<std::string, std::string>> ReadNext() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual platform::core::Status AddFile(std::string_view name, std::string_view content) = 0;
  // Ends the archive; the bytes written are in the sink afterwards.
  virtual platform::core::Status Close() = 0;
};

platform::core::Result<std::unique_ptr<Reader>> NewReader(std::string data, const Type& type);
// Appends the archive's bytes to `sink`, which must outlive the writer.
platform::core::Result<std::unique_ptr<Writer>> NewWriter(std::string& sink, const Type& type);

}  // namespace ombrix::archive
