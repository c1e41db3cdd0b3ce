/*
 * Creates the HTTP, TCP and UDP sections first, then decodes the labels over them in a single
 * parser pass, returning the parser's error in place of a partly filled configuration.
 */
#include "engine/pkg/config/label/label.h"

#include "engine/pkg/config/parser/parser.h"

namespace engine::config::label {

platform::core::Result<dynamic::Configuration> DecodeConfiguration(const std::map<std::string, std::string>& labels) {
  dynamic::Configuration conf;
  conf.HTTP.emplace();
  conf.TCP.emplace();
  conf.UDP.emplace();
  if (auto st = parser::Decode(labels, parser::Ref(conf), "drovane", {"drovane.http", "drovane.tcp", "drovane.udp"});
      !st) {
    return platform::core::Failure(st.error());
  }
  return conf;
}

}  // namespace engine::config::label
