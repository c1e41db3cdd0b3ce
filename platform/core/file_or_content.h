// A configuration value that is either a file path or the content itself (a PEM block, a key):
// when a file system entry of that name exists its bytes are the content, else the text is.
//
//   auto pem = core::ReadFileOrContent("/etc/ombrix/ca.pem");  // the file's bytes
//   auto same = core::ReadFileOrContent("-----BEGIN CERTIFICATE-----...");  // the text itself
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::core {

// True when the text is not empty and a file system entry of that name exists.
bool IsExistingPath(const std::string& text);

// The file's bytes when such a file exists, else the text's own bytes.
Result<std::string> ReadFileOrContent(const std::string& text);

}  // namespace platform::core
