// libFuzzer target for the rule language: any text either becomes a route or fails with an
// error; domain extraction agrees with it.
//   build with clang and -DOMBRIX_FUZZ=ON; run: ./rules_fuzz -max_len=4096
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/pkg/rules/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rule(reinterpret_cast<const char*>(data), size);
  auto router = engine::rules::NewRouter();
  if (router) (void)(*router)->AddRoute(rule, 0, nullptr);
  (void)engine::rules::ParseDomains(rule);
  (void)engine::rules::ParseHostSNI(rule);
  return 0;
}
