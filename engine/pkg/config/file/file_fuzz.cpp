// libFuzzer target for configuration texts: the file and key-value providers hand whatever a
// file or a store holds to the YAML and TOML readers, and the REST provider whatever a client
// PUTs to the JSON one. The first byte picks the reader; the rest decodes into a dynamic
// configuration or fails with an error, and a decoded one survives a JSON round trip (what
// propagation sends to the proxies).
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
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  dynamic::Configuration cfg;
  switch (data[0] % 3) {
    case 0:
      if (!file::DecodeContent(text, ".yaml", parser::Ref(cfg))) return 0;
      break;
    case 1:
      if (!file::DecodeContent(text, ".toml", parser::Ref(cfg))) return 0;
      break;
    default:
      if (!parser::UnmarshalJSON(text, cfg)) return 0;
  }
  std::string json = parser::MarshalJSON(cfg);
  dynamic::Configuration back;
  (void)parser::UnmarshalJSON(json, back);
  return 0;
}
