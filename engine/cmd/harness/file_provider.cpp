/*
 * Polls a file and sends its decoded content to the watcher's queue when the text differs from the
 * last text read. Provide starts a pool task that loops over read, compare, decode and send until
 * its context ends; ReadDynamicFile runs the same read and decode once for a caller that wants the
 * error directly.
 */
#include "engine/cmd/harness/file_provider.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/pkg/config/file/file.h"
#include "engine/pkg/config/parser/element.h"
#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/log/log.h"

namespace engine::cmd::harness {

using platform::core::Failf;
using platform::core::Result;

namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("unable to open {}", path);
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets the fail bit on text, not the bad bit on in, so it yields an empty string.
  if (in.bad()) return Failf("unable to read {}", path);
  return text.str();
}

Result<config::dynamic::Configuration> decode(const std::string& path, const std::string& text) {
  config::dynamic::Configuration conf;
  // The extension keeps its dot and its case, so conf.YAML is refused below.
  const std::string ext = std::filesystem::path(path).extension().string();
  if (ext == ".json") {
    if (auto st = config::parser::UnmarshalJSON(text, conf); !st) {
      return Failf("unable to decode {}: {}", path, st.error().What());
    }
    return conf;
  }
  if (ext != ".yaml" && ext != ".yml" && ext != ".toml") {
    return Failf("unable to decode {}: unsupported extension {:?} (want .yaml, .yml, .toml or .json)", path, ext);
  }
  if (auto st = config::file::DecodeContent(text, ext, config::parser::Ref(conf)); !st) {
    return Failf("unable to decode {}: {}", path, st.error().What());
  }
  return conf;
}

}  // namespace

Result<config::dynamic::Configuration> ReadDynamicFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return platform::core::Failure(text.error());
  return decode(path, *text);
}

platform::core::Status FileProvider::Provide(server::MessageChan& out, safe::Pool& pool) {
  // The task holds this and out by address, so both must outlive it.
  pool.GoCtx([this, &out](const platform::core::Context& ctx) {
    std::optional<std::string> last;
    while (!ctx.Done()) {
      auto text = readFile(path_);
      if (!text) {
        log::Errorf("Unable to read the dynamic configuration: {}", text.error().What());
      } else if (!last || *text != *last) {
        // Remembered before decoding, so a file that does not decode is logged once and not at
        // each poll; it is tried again when its text changes.
        last = *text;
        auto conf = decode(path_, *text);
        if (!conf) {
          log::Errorf("Unable to apply the dynamic configuration: {}", conf.error().What());
        } else {
          log::Infof("Dynamic configuration read from {}", path_);
          out.Send(
              config::dynamic::Message{.ProviderName = std::string(kProviderName), .Configuration = std::move(*conf)},
              ctx);
        }
      }
      ctx.WaitFor(pollInterval_);
    }
  });
  return platform::core::Ok();
}

Result<std::string> FileProvider::SettingsJSON() const { return fmt::format("{{\"file\":{:?}}}", path_); }

}  // namespace engine::cmd::harness
