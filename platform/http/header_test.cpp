#include "platform/http/header.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>

#include "platform/http/url.h"

namespace platform::http {
namespace {

TEST(CanonicalHeaderKey, Forms) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"sec-websocket-key", "Sec-Websocket-Key"},
      {"a", "A"},
      {"", ""},
      {"foo bar", "foo bar"},
      {"Host", "Host"},
      {"x-Forwarded--proto", "X-Forwarded--Proto"},
      {"-a-", "-A-"},
      {"1st-key", "1st-Key"},
      {"x-ÿ", "x-ÿ"},
      {"X-Very-Long-Header-Name-Beyond-Small", "X-Very-Long-Header-Name-Beyond-Small"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

// A name read off the wire is canonical as CanonicalHeaderKey makes it, or refused when it is
// not a token (where CanonicalHeaderKey keeps it as given).
TEST(CanonicalToken, CanonicalOrRefused) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> want;
  } cases[] = {
      {"content-LENGTH", "Content-Length"},
      {"http2-settings", "Http2-Settings"},
      {"x-Forwarded--proto", "X-Forwarded--Proto"},
      {"1st-key", "1st-Key"},
      {"X-Very-Long-Header-Name-Beyond-Small-Ones", "X-Very-Long-Header-Name-Beyond-Small-Ones"},
      {"!#$%&'*+-.^_`|~", "!#$%&'*+-.^_`|~"},
      {"", std::nullopt},
      {"foo bar", std::nullopt},
      {"x-\xff", std::nullopt},
      {"host:", std::nullopt},
      {"a\tb", std::nullopt},
      // Names of eight bytes and more, read a word at a time: hyphens at a word's last byte
      // and first, a last word overlapping the one before, and a byte that is no letter, digit
      // or hyphen in either word sending the whole name through the byte loop.
      {"ACCEPT-l", "Accept-L"},
      {"x-accept-encoding", "X-Accept-Encoding"},
      {"abcdefg-hij", "Abcdefg-Hij"},
      {"abcdefgh-ij", "Abcdefgh-Ij"},
      {"abcdefghi-j", "Abcdefghi-J"},
      {"user-agent", "User-Agent"},
      {"12345678-9ab", "12345678-9ab"},
      {"abcdefgh_ij", "Abcdefgh_ij"},
      {"ab.defgh-ij", "Ab.defgh-Ij"},
      {"abcdefghijk@", std::nullopt},
      {"abcdefg\xc3\xa9ij", std::nullopt},
      {"abcdefgh ij", std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderName out = "previous";
    const bool ok = CanonicalToken(c.in, out);
    EXPECT_EQ(ok, c.want.has_value()) << c.in;
    if (ok && c.want) {
      EXPECT_EQ(out, *c.want) << c.in;
    }
  }
}

// A parser's field is named in canonical form in its own place, earlier fields survive the
// vector growing under it, and a name that is no token leaves the header as it was.
TEST(Header, AddTokenNamesTheFieldInPlace) {
  Header h;
  h.Add("x-first", "a value long enough to live on the heap, beyond forty-seven bytes");
  const std::string first(h.Fields()[0].value);
  for (int i = 0; i < 10; ++i) {
    HeaderField* f = h.AddToken("x-copy");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, "X-Copy");
    EXPECT_TRUE(f->value.empty());
    f->value.assign(first);
  }
  ASSERT_EQ(h.Len(), 11u);
  EXPECT_EQ(h.Fields()[0].value, first);
  EXPECT_EQ(h.Fields().back().value, first);
  EXPECT_EQ(h.AddToken("not a token"), nullptr);
  EXPECT_EQ(h.Len(), 11u);
  h.RemoveLast();
  EXPECT_EQ(h.Len(), 10u);
}

TEST(Header, OrderedCaseInsensitiveFields) {
  Header h;
  h.Add("x-b", "1");
  h.Add("X-A", "2");
  h.Add("x-b", "3");
  EXPECT_EQ(h.Get("X-B"), "1");
  EXPECT_EQ(h.Values("x-b"), (std::vector<std::string_view>{"1", "3"}));
  ASSERT_EQ(h.Len(), 3u);
  EXPECT_EQ(h.Fields()[0].name, "X-B");
  h.Set("X-b", "9");  // replaces in place, keeps position
  ASSERT_EQ(h.Len(), 2u);
  EXPECT_EQ(h.Fields()[0].name, "X-B");
  EXPECT_EQ(h.Fields()[0].value, "9");
  h.SetRaw("Sec-WebSocket-Key", "k");
  EXPECT_EQ(h.Fields().back().name, "Sec-WebSocket-Key");
  EXPECT_EQ(h.Get("sec-websocket-key"), "k");
  h.Del("x-a");
  EXPECT_FALSE(h.Has("X-A"));
  EXPECT_FALSE(h.Lookup("missing").has_value());
}

// Keys and values given as views into the same header stay valid while the header grows or
// replaces fields (a growing vector moves its strings).
TEST(Header, EditsFromViewsIntoTheSameHeader) {
  Header h;
  h.Add("x-long-name-of-the-first-field", "a value long enough to live on the heap");
  for (int i = 0; i < 20; ++i) h.Add(h.Fields()[0].name, h.Fields()[0].value);
  ASSERT_EQ(h.Len(), 21u);
  EXPECT_EQ(h.Fields().back().name, "X-Long-Name-Of-The-First-Field");
  EXPECT_EQ(h.Fields().back().value, "a value long enough to live on the heap");
  h.Add("X-Other", "other value, also long enough for the heap");
  h.Set(h.Fields()[0].name, h.Fields().back().value);
  ASSERT_EQ(h.Len(), 2u);
  EXPECT_EQ(h.Get("x-long-name-of-the-first-field"), "other value, also long enough for the heap");
  Header copy = h;
  EXPECT_EQ(copy, h);
  copy.Add("X-Added", "1");
  EXPECT_EQ(h.Len(), 2u);
  h.AddRaw("x-raw name", "1");
  h.Set(h.Fields().back().name, "2");  // not a token: kept as given
  EXPECT_EQ(h.Fields().back(), (HeaderField{"x-raw name", "2"}));
  h.Del("x-raw name");
  h.DelIf([](std::string_view name) { return name.starts_with("X-Long"); });
  EXPECT_EQ(h.Fields(), (std::vector<HeaderField>{{"X-Other", "other value, also long enough for the heap"}}));
}

// A name moves between its inline room (31 bytes) and the heap as it is assigned, copied and
// moved; views into its own bytes (a prefix, a suffix) are valid sources in every state.
// In place, in a block of the one size that is kept per thread, on the heap beyond it.
TEST(HeaderName, KeepsItsTextAcrossInlineAndHeapStorage) {
  std::string text = "X-Forwarded-Tls-Client-Cert-Info-Subject-And-Issuer-Of-The-Chain-Presented";
  while (text.size() < 300) text += "-" + std::to_string(text.size());
  const std::size_t lengths[] = {0, 5, 31, 32, 40, 75, HeaderName::kBlock, HeaderName::kBlock + 1, text.size()};
  for (std::size_t from : lengths) {
    for (std::size_t to : lengths) {
      const std::string want_from = text.substr(0, from), want_to = text.substr(text.size() - to);
      HeaderName n = want_from;
      ASSERT_EQ(n, want_from);
      n = want_to;
      EXPECT_EQ(n, want_to) << from << " to " << to;
      EXPECT_EQ(std::string_view(n.c_str()), want_to) << from << " to " << to;

      HeaderName copy = n, assigned = want_from;
      assigned = n;
      EXPECT_EQ(copy, want_to);
      EXPECT_EQ(assigned, want_to);
      HeaderName moved = std::move(copy), move_assigned = want_from;
      move_assigned = std::move(assigned);
      EXPECT_EQ(moved, want_to);
      EXPECT_EQ(move_assigned, want_to);
      EXPECT_TRUE(copy.empty());

      HeaderName prefix = want_from, suffix = want_from;
      prefix.assign(prefix.substr(0, from / 2));
      suffix.assign(suffix.substr(from / 3));
      EXPECT_EQ(prefix, want_from.substr(0, from / 2)) << from;
      EXPECT_EQ(suffix, want_from.substr(from / 3)) << from;
      EXPECT_EQ(fmt::format("{}|{:?}", n, HeaderName("a\"b")), want_to + "|\"a\\\"b\"");
      EXPECT_EQ(n + ": v", want_to + ": v");
    }
  }
}

// A text copied by its whole room from the bytes it lies in, or assigned where fewer of them
// are readable past its start: the same text either way, on any earlier text.
TEST(HeaderValue, AssignWithinTheBytesItLiesIn) {
  const std::string buf = std::string(60, 'x') + "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const std::string& before : {std::string(), std::string("old"), std::string(100, 'h')}) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{20}, HeaderValue::kInline,
                          HeaderValue::kInline + 1, std::size_t{60}}) {
      for (std::size_t readable = n; readable <= n + HeaderValue::kInline + 2; ++readable) {
        const std::string_view text = std::string_view(buf).substr(buf.size() - readable, n);
        HeaderValue v = before;
        v.AssignWithin(text, buf.data() + buf.size());
        ASSERT_EQ(v, text) << n << " " << readable;
        ASSERT_EQ(std::string_view(v.c_str()), text) << n << " " << readable;
      }
    }
  }
}

// A value that grows by appends goes from its place to a block and past it, and each text's
// block is its own after the next header takes one from the same list.
TEST(HeaderValue, GrowsThroughTheBlockSize) {
  std::string want;
  HeaderValue v;
  for (int i = 0; i < 40; ++i) {
    const std::string piece = fmt::format("{:08d},", i);
    v.append(piece);
    want += piece;
    ASSERT_EQ(v, want) << i;
  }
  std::vector<HeaderValue> kept;
  for (int round = 0; round < 3; ++round) {
    std::vector<HeaderValue> texts;
    for (int i = 0; i < 70; ++i) texts.emplace_back(std::string(100 + i, char('a' + i % 26)));
    for (int i = 0; i < 70; i += 2) kept.push_back(std::move(texts[std::size_t(i)]));
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const int n = int(i % 35) * 2;
    EXPECT_EQ(kept[i], std::string(std::size_t(100 + n), char('a' + n % 26))) << i;
  }
}

// Canonical names set from views into the field being replaced, on either side of the inline
// room.
TEST(Header, SetsCanonicalNamesFromTheirOwnBytes) {
  for (std::string key : {std::string("x-short-key"), std::string("x-a-header-key-long-enough-for-the-heap")}) {
    Header h;
    h.AddRaw(key, "1");
    h.Set(h.Fields()[0].name, "2");
    ASSERT_EQ(h.Len(), 1u);
    EXPECT_EQ(h.Fields()[0], (HeaderField{CanonicalHeaderKey(key), "2"}));
    h.Add(h.Fields()[0].name.substr(2), "3");
    EXPECT_EQ(h.Fields()[1].name, CanonicalHeaderKey(key.substr(2)));
  }
}

// The listed name, if any, that `name` equals without regard to case: what FieldIdOf must say.
FieldId ListedNameOf(std::string_view name) {
  for (unsigned id = 1; id < unsigned(FieldId::kCount); ++id) {
    if (EqualFold(name, FieldName(FieldId(id)))) return FieldId(id);
  }
  return FieldId::kOther;
}

// Every listed name is found in any case of its letters, and no name that differs from it in
// one byte (in particular bytes 0x20 away from one of its digits or hyphens, which fold like
// letters in a word at a time) or in its length is.
TEST(FieldIdOf, ListedNamesInAnyCaseAndNothingElse) {
  EXPECT_EQ(FieldName(FieldId::kOther), "");
  for (unsigned i = 1; i < unsigned(FieldId::kCount); ++i) {
    const FieldId id = FieldId(i);
    const std::string name(FieldName(id));
    SCOPED_TRACE(name);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(CanonicalHeaderKey(name), name);
    EXPECT_EQ(FieldIdOf(name), id);
    std::string lower = name, upper = name;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(FieldIdOf(lower), id);
    EXPECT_EQ(FieldIdOf(upper), id);
    EXPECT_EQ(FieldIdOf(name + "s"), ListedNameOf(name + "s"));
    EXPECT_EQ(FieldIdOf(name.substr(0, name.size() - 1)), ListedNameOf(name.substr(0, name.size() - 1)));
    EXPECT_EQ(FieldIdOf(name.substr(1)), ListedNameOf(name.substr(1)));
    for (std::size_t at = 0; at < name.size(); ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string changed = name;
        changed[at] = char(b);
        ASSERT_EQ(FieldIdOf(changed), ListedNameOf(changed)) << "byte " << b << " at " << at;
      }
    }
  }
  struct Case {
    std::string_view in;
    FieldId want;
  } cases[] = {
      {"", FieldId::kOther},
      {"t", FieldId::kOther},
      {"te", FieldId::kTe},
      {"TE", FieldId::kTe},
      {"Te:", FieldId::kOther},
      {"Host ", FieldId::kOther},
      {"Http\x12-Settings", FieldId::kOther},
      {"Keep\rAlive", FieldId::kOther},
      {"X-Forwarded-Tls-Client-Cert-Info", FieldId::kOther},  // longer than any listed name
      {"Sec-WebSocket-Key", FieldId::kSecWebsocketKey},
      {"x-real-ip", FieldId::kXRealIp},
      {"X-Forwarded-Prefix", FieldId::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(FieldIdOf(c.in), c.want) << c.in;
}

// Fields added every way carry their names' ids, and lookups, replacements and removals by a
// listed or an unlisted name (in any case) find what a comparison of every field's name finds;
// the header's set of ids holds every id its fields have, through copies, moves and removals.
TEST(Header, ListedAndUnlistedNamesAlike) {
  auto check = [](const Header& h, const std::string& where) {
    SCOPED_TRACE(where);
    for (const auto& f : h) {
      EXPECT_EQ(f.id(), FieldIdOf(f.name)) << f.name.view();
      if (f.id() != FieldId::kOther) {
        EXPECT_TRUE(h.MayHave(FieldBit(f.id()))) << f.name.view();
      }
    }
    for (std::string_view key : {"Connection", "connection", "X-Forwarded-For", "x-custom", "X-CUSTOM", "Te",
                                 "Sec-WebSocket-Key", "User-Agent", "Missing", "Cookie", "x-raw name"}) {
      std::vector<std::string_view> want;
      for (const auto& f : h) {
        if (EqualFold(f.name, key)) want.emplace_back(f.value);
      }
      EXPECT_EQ(h.Values(key), want) << key;
      EXPECT_EQ(h.Has(key), !want.empty()) << key;
      EXPECT_EQ(h.Get(key), want.empty() ? std::string_view() : want[0]) << key;
      const FieldId id = FieldIdOf(key);
      if (id != FieldId::kOther) {
        EXPECT_EQ(h.Has(id), !want.empty()) << key;
        EXPECT_EQ(h.Get(id), want.empty() ? std::string_view() : want[0]) << key;
      }
    }
  };
  Header h;
  h.Add("connection", "keep-alive");
  h.AddRaw("x-custom", "1");
  h.AddRaw("Sec-WebSocket-Key", "k");
  ASSERT_NE(h.AddToken("X-FORWARDED-FOR"), nullptr);
  ASSERT_NE(h.AddToken("x-Custom"), nullptr);
  h.Add(FieldId::kTe, "trailers");
  h.AddRaw("x-raw name", "r");
  h.Add("cookie", "a=1");
  check(h, "added");
  EXPECT_EQ(h.Fields()[0].name, "Connection");
  EXPECT_EQ(h.Fields()[2].name, "Sec-WebSocket-Key");
  EXPECT_EQ(h.Fields()[3].name, "X-Forwarded-For");
  EXPECT_EQ(h.Fields()[5].name, "Te");
  EXPECT_FALSE(h.MayHave(FieldBit(FieldId::kUserAgent) | FieldBit(FieldId::kHost)));

  Header copy = h;
  check(copy, "copied");
  Header assigned;
  assigned.Add("Host", "x");
  assigned = copy;
  check(assigned, "assigned");
  EXPECT_EQ(assigned, h);
  Header moved = std::move(assigned);
  check(moved, "moved");

  h.Set("X-CUSTOM", "2");
  check(h, "an unlisted name set");
  EXPECT_EQ(h.Values("x-custom"), (std::vector<std::string_view>{"2"}));
  h.Set(FieldId::kConnection, "close");
  h.Set("sec-websocket-key", "k2");
  check(h, "listed names set");
  EXPECT_EQ(h.Fields()[0], (HeaderField{"Connection", "close"}));
  h.Set("User-Agent", "u");
  check(h, "a name set that was not there");
  h.Del("te");
  h.Del("X-Raw name");
  check(h, "deleted");
  EXPECT_FALSE(h.MayHave(FieldBit(FieldId::kTe)));
  h.DelIf([](const HeaderField& f) { return f.id() == FieldId::kCookie; });
  h.DelIf([](std::string_view name) { return name == "X-Custom"; });
  check(h, "deleted by predicates");
  EXPECT_FALSE(h.MayHave(FieldBit(FieldId::kCookie)));
  h.DelIds(FieldBit(FieldId::kConnection) | FieldBit(FieldId::kXForwardedFor));
  check(h, "deleted by ids");
  EXPECT_EQ(h.Fields(), (std::vector<HeaderField>{{"Sec-Websocket-Key", "k2"}, {"User-Agent", "u"}}));
  h.RemoveAt(0);
  h.RemoveLast();
  check(h, "removed");
  h.Add("Connection", "x");
  h.Clear();
  EXPECT_FALSE(h.MayHave(~std::uint64_t{0}));
  check(h, "cleared");
}

// A field added by id takes its value in place up to 47 bytes (copied in a few overlapping
// moves) and on the heap beyond; with room left or not, from a text of its own or one in the
// header's own fields.
TEST(Header, AddByIdKeepsValuesOfEveryLength) {
  std::string text;
  for (int i = 0; i < 120; ++i) text += static_cast<char>('!' + i % 90);
  for (std::size_t n = 0; n <= 100; ++n) {
    SCOPED_TRACE(n);
    const std::string value = text.substr(n % 7, n);
    Header roomy;
    roomy.Reserve(4);
    roomy.Add(FieldId::kXRealIp, value);
    Header tight;  // no room: the field is built aside and moved in
    tight.Add(FieldId::kXRealIp, value);
    for (const Header* h : {&roomy, &tight}) {
      ASSERT_EQ(h->Len(), 1u);
      EXPECT_EQ(h->Fields()[0].name, "X-Real-Ip");
      EXPECT_EQ(h->Fields()[0].id(), FieldId::kXRealIp);
      EXPECT_EQ(h->Get(FieldId::kXRealIp), value);
      EXPECT_EQ(h->Fields()[0].value.c_str()[n], '\0');
    }
    // The value of a field already there, as the forwarded headers copy Host's.
    roomy.Add(FieldId::kXForwardedHost, roomy.Fields()[0].value);
    EXPECT_EQ(roomy.Get(FieldId::kXForwardedHost), value);
    EXPECT_EQ(roomy.Get(FieldId::kXRealIp), value);
  }
}

TEST(ConnectionTokensOf, Lists) {
  struct Case {
    std::string_view list;
    std::uint8_t want;
  } cases[] = {
      {"", 0},
      {" , ,", 0},
      {"keep-alive", kConnectionKeepAlive},
      {"Keep-Alive, Upgrade", kConnectionKeepAlive | kConnectionUpgrade},
      {"\tCLOSE ", kConnectionClose | kConnectionNamesOther},
      {"closed", kConnectionNamesOther},
      {"x-close,close", kConnectionClose | kConnectionNamesOther},
      {"te, trailer, Transfer-Encoding, proxy-connection, connection", kConnectionNamesTe},
      {"Proxy-Authenticate,Proxy-Authorization", 0},
      {"Upgrade, HTTP2-Settings", kConnectionUpgrade | kConnectionNamesOther},
      {"content-type", kConnectionNamesOther},
      {"keep alive", kConnectionNamesOther},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionTokensOf(c.list), c.want) << c.list;
}

TEST(EqualFold, WholeWordsAndTheBytesAfterThem) {
  // Lengths around the eight-byte words compared at once, with the difference in the first
  // word, a later one or the overlapping last one.
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Host", "host", true},
      {"Host", "Hosts", false},
      {"Connecti", "connecti", true},
      {"Connecti", "Connectx", false},
      {"Content-Type", "Content-Type", true},
      {"Content-Type", "content-type", true},
      {"Content-Type", "Content-TypE", true},
      {"Content-Type", "Content-Tape", false},
      {"Content-Length", "Content-Lengtx", false},
      {"Content-Length", "CONTENT-LENGTH", true},
      {"Proxy-Connection", "Proxy-Connection", true},
      {"Proxy-Connection", "proxy-connectioN", true},
      {"Proxy-Connection", "Proxy-Connectiom", false},
      {"Transfer-Encoding", "Transfer-Encodinh", false},
      {"Transfer-Encoding", "transfer-encoding", true},
      {"X-Forwarded-Prefix-Extra", "X-Forwarded-Prefix-Extra", true},
      {"X-Forwarded-Prefix-Extra", "X-Forwarded-Prefix-Extrb", false},
      // Only letters fold: '@' and '`' are 0x20 apart too.
      {"@bcdefghij", "`bcdefghij", false},
      {"abcdefghi[", "abcdefghi{", false},
      {"Keep-Alive", "Connection", false},
      {"User-Agent", "Connection", false},
      // Bytes above 0x7f (0xc4, 0xe4) compare as they are; only ASCII letters fold.
      {"\304bcdefghi", "\304BCDEFGHI", true},
      {"\304bcdefghi", "\344bcdefghi", false},
      {"abcdefghi\304", "ABCDEFGHI\304", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(HeaderValuesContainToken, Lists) {
  EXPECT_TRUE(HeaderValuesContainToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(HeaderValuesContainToken("close", "Close"));
  EXPECT_FALSE(HeaderValuesContainToken("upgrade-insecure", "upgrade"));
  EXPECT_FALSE(HeaderValuesContainToken("", "close"));
}

TEST(ParseRequestURI, KeepsRawPathAndQuery) {
  struct Case {
    std::string_view in;
    std::string path, escaped, query, host, scheme;
  } cases[] = {
      {"/a%2Fb?x=1&y", "/a/b", "/a%2Fb", "x=1&y", "", ""},
      {"/plain/path", "/plain/path", "/plain/path", "", "", ""},
      {"http://example.com:8080/p?q", "/p", "/p", "q", "example.com:8080", "http"},
      {"*", "*", "*", "", "", ""},
      {"/%7Euser", "/~user", "/%7Euser", "", "", ""},
      {"/a;b=c,d@e:f!*'()$&+/~x_y-z.", "/a;b=c,d@e:f!*'()$&+/~x_y-z.", "/a;b=c,d@e:f!*'()$&+/~x_y-z.", "", "", ""},
      {"/a b/c", "/a b/c", "/a b/c", "", "", ""},
      {"/a\\b\"c", "/a\\b\"c", "/a\\b\"c", "", "", ""},
  };
  // Parsed in place too, into a URL that holds every part of another one.
  URL in_place;
  for (const auto& c : cases) {
    auto u = ParseRequestURI(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().What();
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->EscapedPath(), c.escaped) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    in_place = URL{.scheme = "https",
                   .user = "u",
                   .host = "h:1",
                   .path = "/p q",
                   .raw_path = "/p%20q",
                   .force_query = true,
                   .raw_query = "",
                   .fragment = "f"};
    ASSERT_TRUE(ParseRequestURI(c.in, in_place)) << c.in;
    EXPECT_EQ(in_place, *u) << c.in;
  }
  for (std::string_view bad : {"relative", "/bad%zz", "/ctl\x01", ""}) {
    EXPECT_FALSE(ParseRequestURI(bad)) << bad;
    EXPECT_FALSE(ParseRequestURI(bad, in_place)) << bad;
  }
}

TEST(URL, HostPortAndString) {
  auto u = ParseURL("https://user@[::1]:8443/x%20y?a=b#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->path, "/x y");
  EXPECT_EQ(u->RequestURI(), "/x%20y?a=b");
  EXPECT_EQ(u->String(), "https://user@[::1]:8443/x%20y?a=b#frag");
  auto q = ParseQuery("a=1&b=x+y&c=%41&&d");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1].second, "x y");
  EXPECT_EQ(q[2].second, "A");
  EXPECT_EQ(q[3].first, "d");
}

}  // namespace
}  // namespace platform::http
