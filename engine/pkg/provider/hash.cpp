#include "engine/pkg/provider/hash.h"

#include "engine/pkg/config/parser/field_json.h"

namespace engine::provider {

uint64_t HashConfiguration(const config::dynamic::Configuration& conf) {
  const std::string text = config::parser::MarshalJSON(conf);
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace engine::provider
