// The table of the dashboard's files that the build compiles in (see embed.cmake).
#pragma once

#include <cstdint>
#include <vector>

namespace ombrix::drovane::api::dashboard {

struct EmbeddedFile {
  const char* path;
  const unsigned char* bytes;
  std::int64_t size;
  std::uint32_t mode;
  std::int64_t modTime;  // Unix seconds: the instant the table was written
};

const std::vector<EmbeddedFile>& embeddedFiles();

}  // namespace ombrix::drovane::api::dashboard
