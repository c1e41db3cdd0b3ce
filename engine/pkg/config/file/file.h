// TOML and YAML configuration texts into records: the text is read into a node tree under the
// root "drovane" (top-level keys that name no field of the record are ignored), bound with the
// field-key name "file" and filled. The extension chooses the reader: ".toml", ".yml", ".yaml"
// (exact letter case).
//
//   dynamic::Configuration cfg;
//   if (auto st = file::DecodeContent(text, ".yaml", parser::Ref(cfg)); !st) return st;
#pragma once

#include <string_view>

#include "engine/pkg/config/parser/element.h"

namespace engine::config::file {

platform::core::Status DecodeContent(std::string_view content, std::string_view extension, parser::Element element);

}  // namespace engine::config::file
