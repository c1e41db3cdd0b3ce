/*
 * Renders one described record in every supported format and compares the text with what a shell,
 * a JSON reader, a YAML reader or a TOML reader is meant to get. Sample fills a Record, and Render
 * takes it through Struct into a string and reports a failed status as a test failure. The refusal
 * test therefore calls Struct itself, since there the failure is the expected result. FormatName
 * is also tested alone, because env output falls back on it for fields without a listed name.
 */
#include "pkg/cli/render/render.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/types/nullable.h"

namespace ombrix::cli::render {
namespace {

using engine::config::parser::Element;
using engine::config::parser::Ref;
using engine::config::parser::TypeOf;

struct Inner {
  std::string Name;
};
OMBRIX_DESCRIBE(Inner, "render.Inner", .Field<&Inner::Name>("Name", {.key = "name"}))

struct Record {
  std::string Controller;
  std::string Hidden;
  std::string ProxyToken;
  bool IsTLS = false;
  int64_t Port = 0;
  uint32_t Count = 0;
  double Ratio = 0;
  engine::types::List<std::string> Peers;
  render::Inner Inner;
};
// ProxyToken has a different field name, key and TOML key, so the output shows which one a format
// used: PROXY_TOKEN in env, proxy in JSON and YAML, Proxy in TOML.
OMBRIX_DESCRIBE(Record, "render.Record",
                .Field<&Record::Controller>("Controller", {.key = "controller"})
                    .Field<&Record::Hidden>("Hidden", {.key = "hidden"})
                    .Field<&Record::ProxyToken>("ProxyToken", {.key = "proxy", .toml = "Proxy"})
                    .Field<&Record::IsTLS>("IsTLS", {.key = "tls"})
                    .Field<&Record::Port>("Port", {.key = "port"})
                    .Field<&Record::Count>("Count", {.key = "count"})
                    .Field<&Record::Ratio>("Ratio", {.key = "ratio"})
                    .Field<&Record::Peers>("Peers", {.key = "peers"})
                    .Field<&Record::Inner>("Inner", {.key = "inner"}))

std::string Render(std::string_view format, Element e, const EnvNames& names = {}) {
  std::ostringstream out;
  auto st = Struct(format, out, e, names);
  // EXPECT_TRUE rather than ASSERT_TRUE, because the ASSERT macros return void and this function
  // returns a string. The error is read only when there is one.
  EXPECT_TRUE(st) << (st ? "" : st.error().What());
  return out.str();
}

Record Sample() {
  Record r;
  // Quotes, angle brackets and an ampersand tell the formats apart: env writes them as they are,
  // JSON escapes them.
  r.Controller = "say \"hi\" <b>&";
  r.Hidden = "secret";
  r.ProxyToken = "p1";
  r.IsTLS = true;
  r.Port = -8;
  r.Count = 7;
  // Large enough to be written with an exponent, which env spells 1e+21 and JSON 1E21.
  r.Ratio = 1e21;
  r.Peers = {"a", "b"};
  r.Inner.Name = "n";
  return r;
}

TEST(FormatName, SplitsWordsOnLetterCaseChanges) {
  // In TLSServer only the second S is followed by a lower-case letter, so the one separator goes
  // before it: TLS_SERVER. Field_Name keeps its own underscore and gets no second one.
  const std::pair<std::string, std::string> cases[] = {
      {"ProxyToken", "PROXY_TOKEN"},
      {"TLSServer", "TLS_SERVER"},
      {"myID", "MY_ID"},
      {"isTLS", "IS_TLS"},
      {"Field_Name", "FIELD_NAME"},
      {"aB", "AB"},
      {"xYz", "X_YZ"},
      {"A", "A"},
      {"", ""},
      {"Port8080", "PORT8080"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatName(in, "_"), want) << in;
}

TEST(Struct, EnvWritesScalarFieldsUnquotedAndSkipsTheRest) {
  Record r = Sample();
  // The spaces around the listed name are trimmed in the output, "-" drops Hidden, and the other
  // scalars get their names from FormatName. Peers and Inner are not scalars, so they have no
  // line.
  EXPECT_EQ(Render("env", Ref(r), {{"Controller", " OMBRIX_CONTROLLER_TOKEN "}, {"Hidden", "-"}}),
            "export OMBRIX_CONTROLLER_TOKEN=say \"hi\" <b>&\n"
            "export PROXY_TOKEN=p1\n"
            "export IS_TLS=true\n"
            "export PORT=-8\n"
            "export COUNT=7\n"
            "export RATIO=1e+21\n");
}

TEST(Struct, EncodersUseTheirFormatsKeys) {
  Record r = Sample();
  EXPECT_EQ(Render("json", Ref(r)),
            "{\"controller\":\"say \\\"hi\\\" \\u003cb\\u003e\\u0026\",\"hidden\":\"secret\","
            "\"proxy\":\"p1\",\"tls\":true,\"port\":-8,\"count\":7,\"ratio\":1E21,"
            "\"peers\":[\"a\",\"b\"],\"inner\":{\"name\":\"n\"}}\n");

  std::string yaml = Render("yaml", Ref(r));
  EXPECT_NE(yaml.find("proxy: p1\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("inner:\n  name: n\n"), std::string::npos) << yaml;

  std::string toml = Render("toml", Ref(r));
  EXPECT_NE(toml.find("Proxy = 'p1'"), std::string::npos) << toml;
  EXPECT_NE(toml.find("port = -8"), std::string::npos) << toml;
  EXPECT_NE(toml.find("[inner]"), std::string::npos) << toml;
}

TEST(Struct, RefusesWhatItCannotRender) {
  Record r;
  engine::types::Map<std::string> m;
  struct Case {
    std::string name;
    std::string format;
    Element value;
    std::string want;
  };
  // The first two cases differ in what is missing: an Element without a type, and one with a type
  // but a null object. Each has its own message.
  const Case cases[] = {
      {"no value", "env", Element{}, "cannot nil"},
      {"a type without an object", "env", Element{&TypeOf<Record>(), nullptr}, "cannot render nil"},
      {"a map", "json", Element{&engine::config::parser::TypeOfAny<engine::types::Map<std::string>>(), &m},
       "type \"map\" is not a struct"},
      {"the format in upper case", "ENV", Ref(r), "no renderer found for \"ENV\""},
      {"an unknown format", "xml", Ref(r), "no renderer found for \"xml\""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto st = Struct(c.format, out, c.value);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().What(), c.want) << c.name;
    // A refusal must leave the stream untouched, so a caller never passes on half a document.
    EXPECT_EQ(out.str(), "") << c.name;
  }
}

}  // namespace
}  // namespace ombrix::cli::render
