/*
 * Lets stat decide: an existing entry, even a directory, goes to ReadFile and may fail there;
 * other text returns unchanged.
 */
#include "platform/core/file_or_content.h"

#include <sys/stat.h>

#include "platform/core/files.h"

namespace platform::core {

bool IsExistingPath(const std::string& text) {
  struct stat st {};
  return !text.empty() && ::stat(text.c_str(), &st) == 0;
}

Result<std::string> ReadFileOrContent(const std::string& text) {
  if (!IsExistingPath(text)) return text;
  return ReadFile(text);
}

}  // namespace platform::core
