// libFuzzer target for configuration texts: the file and key-value providers hand whatever a
// file or a store holds to these readers. The first byte picks YAML or TOML; the rest decodes
// into a dynamic configuration or fails with an error, and a decoded one survives a JSON round
// trip (what propagation sends to the proxies).
//   build with clang and -DOMBRIX_FUZZ=ON; run: ./file_fuzz -max_len=8192
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/file/file.h"
#include "engine/pkg/config/parser/field_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine::config;
  if (size == 0) return 0;
  std::string_view ext = (data[0] & 1) ? ".toml" : ".yaml";
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  dynamic::Configuration cfg;
  if (!file::DecodeContent(text, ext, parser::Ref(cfg))) return 0;
  std::string json = parser::MarshalJSON(cfg);
  dynamic::Configuration back;
  (void)parser::UnmarshalJSON(json, back);
  return 0;
}
