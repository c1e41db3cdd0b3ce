// libFuzzer target for labels into a dynamic configuration: container labels, tags and
// annotations come from whoever can start a container or tag a service. Each input line is
// "key=value"; any set of them decodes or fails with an error.
//   build with clang and -DOMBRIX_FUZZ=ON; run: ./label_fuzz -max_len=4096
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/pkg/config/label/label.h"
#include "engine/pkg/config/parser/field_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> labels;
  while (!in.empty()) {
    std::size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Most keys should land below the recognised roots, so the fuzzer spends its time there.
    labels[std::string("drovane.") + std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  auto cfg = engine::config::label::DecodeConfiguration(labels);
  if (cfg) (void)engine::config::parser::MarshalJSON(*cfg);
  return 0;
}
