/*
 * Holds the build's release values and prints them as a text block. Current supplies the values
 * and GetPrint renders them through a template, so a caller can also pass a Release of its own.
 */
#include "pkg/cmd/ombrix/version/version.h"

#include "platform/template/template.h"

namespace ombrix::cmd::ombrix::version {

using platform::core::Failure;
using platform::core::Status;
using platform::tmpl::Value;

namespace {

// The names in braces must match the keys of the map in GetPrint. A label and its padding take 14
// characters: "Version:" is 8, followed by 6 spaces.
constexpr std::string_view kVersionTemplate =
    "Version:      {{.Version}}\n"
    "Codename:     {{.Codename}}\n"
    "Compiler:     {{.Toolchain}}\n"
    "Built:        {{.BuildDate}}\n"
    "OS/Arch:      {{.OS}}/{{.Arch}}";

}  // namespace

const Release& Current() {
  // Built on the first call and kept until the program ends, so the returned reference may be
  // stored.
  static const Release release{
      .Version = OMBRIX_RELEASE_VERSION,
      .Codename = OMBRIX_RELEASE_CODENAME,
      .Toolchain = OMBRIX_RELEASE_TOOLCHAIN,
      .BuildDate = OMBRIX_RELEASE_BUILD_DATE,
      .OS = OMBRIX_RELEASE_OS,
      .Arch = OMBRIX_RELEASE_ARCH,
  };
  return release;
}

Status GetPrint(std::ostream& out, const Release& release) {
  auto tpl = platform::tmpl::Template::Parse("version", kVersionTemplate);
  if (!tpl) return Failure(tpl.error());
  auto text = tpl->Execute(Value::Map{{"Version", release.Version},
                                      {"Codename", release.Codename},
                                      {"Toolchain", release.Toolchain},
                                      {"BuildDate", release.BuildDate},
                                      {"OS", release.OS},
                                      {"Arch", release.Arch}});
  if (!text) return Failure(text.error());
  // The text is complete before anything is written, so a template error leaves the stream
  // untouched. The check below also reports a stream that had already failed before the call.
  out << *text;
  if (!out) return platform::core::Failf("unable to write the version");
  return {};
}

}  // namespace ombrix::cmd::ombrix::version
