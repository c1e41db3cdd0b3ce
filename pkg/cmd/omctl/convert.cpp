/*
 * Turns configuration text in JSON, YAML or TOML into one JSON value. ReadDocument loads a file
 * and hands its text and extension to ParseDocument, which picks the parser; the YAML and TOML
 * trees are then converted node by node by recursive helpers. Parser exceptions are caught there
 * and come back as error results.
 */
#include "pkg/cmd/omctl/convert.h"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ombrix::cmd::omctl {

using platform::core::Failf;
using platform::core::Result;
namespace json = boost::json;

namespace {

// YAML scalars keep the type their plain form reads as; quoted scalars stay texts.
json::value FromYAML(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json::object out;
      // A key that is not a scalar makes as() throw a YAML exception, which ParseDocument reports
      // as a decoding error.
      for (const auto& kv : node) out[kv.first.as<std::string>()] = FromYAML(kv.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      json::array out;
      for (const auto& v : node) out.push_back(FromYAML(v));
      return out;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = node.Scalar();
      // yaml-cpp gives quoted scalars the tag "!", so "8080" in quotes stays a text while a plain
      // 8080 goes on to the number tests.
      if (node.Tag() == "!") return json::value(s);
      if (s == "true" || s == "True") return true;
      if (s == "false" || s == "False") return false;
      long long i = 0;
      // Integers are tried before doubles, so 42 does not turn into 42.0. A whole number too large
      // for long long fails here, has no '.', 'e' or 'E' for the next test, and ends up as a text.
      if (YAML::convert<long long>::decode(node, i)) return i;
      double d = 0;
      if (s.find_first_of(".eE") != std::string::npos && YAML::convert<double>::decode(node, d)) {
        return d;
      }
      return json::value(s);
    }
    // Null nodes land here, so an empty YAML document becomes a JSON null, not an error.
    default:
      return nullptr;
  }
}

json::value FromTOML(const toml::node& node) {
  if (auto* t = node.as_table()) {
    json::object out;
    for (const auto& [k, v] : *t) out[std::string(k.str())] = FromTOML(v);
    return out;
  }
  if (auto* a = node.as_array()) {
    json::array out;
    for (const auto& v : *a) out.push_back(FromTOML(v));
    return out;
  }
  // The node's own type decides, not the optional: toml++ can also convert an integer to bool.
  if (auto v = node.value<bool>(); node.is_boolean()) return *v;
  if (node.is_integer()) return *node.value<int64_t>();
  if (node.is_floating_point()) return *node.value<double>();
  if (node.is_string()) return json::value(*node.value<std::string>());
  // Dates and times travel as their TOML text.
  std::ostringstream text;
  node.visit([&](const auto& n) { text << n; });
  return json::value(text.str());
}

}  // namespace

Result<json::value> ParseDocument(std::string_view content, std::string_view extension) {
  if (extension == ".json") {
    boost::system::error_code ec;
    json::value v = json::parse(content, ec);
    if (ec) return Failf("unable to decode JSON: {}", ec.message());
    return v;
  }
  if (extension == ".yaml" || extension == ".yml") {
    try {
      // The conversion runs inside the try block too, because it can throw as well as the parser.
      return FromYAML(YAML::Load(std::string(content)));
    } catch (const YAML::Exception& e) {
      return Failf("unable to decode YAML: {}", e.what());
    }
  }
  if (extension == ".toml") {
    try {
      return FromTOML(toml::parse(content));
    } catch (const toml::parse_error& e) {
      return Failf("unable to decode TOML: {}", e.description());
    }
  }
  return Failf("unsupported configuration file extension {:?}: expected .json, .toml, .yaml or .yml", extension);
}

Result<json::value> ReadDocument(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("unable to read {:?}: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // The extension is the part from the last dot, dot included: "static.prod.toml" gives ".toml". A
  // file named just ".toml" has no extension and is refused as unsupported.
  auto doc = ParseDocument(text.str(), std::filesystem::path(path).extension().string());
  if (!doc) return Failf("unable to read {:?}: {}", path, doc.error().What());
  return doc;
}

}  // namespace ombrix::cmd::omctl
