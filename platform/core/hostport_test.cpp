/*
 * Checks address splitting and joining in two ways: tables with the expected parts or error text
 * written out, and a sweep that holds both split functions to GoSplit, a plain model built from
 * find and rfind. The split tables and the sweep put every address to the copying split and to the
 * view split, which must accept and refuse the same ones; only the copying split has an error text
 * to compare. The join table also splits its results again, to show that nothing is lost on the
 * way.
 */
#include "platform/core/hostport.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace platform::core {
namespace {

TEST(SplitHostPort, Splits) {
  struct Case {
    std::string_view address, host, port;
  };
  // Only the colon is required, so an empty host or port still counts as success: "host:" gives
  // "host" and "".
  for (const auto& c : std::vector<Case>{
           {"localhost:80", "localhost", "80"},
           {"127.0.0.1:8080", "127.0.0.1", "8080"},
           {"[::1]:443", "::1", "443"},
           {"[fe80::1%eth0]:53", "fe80::1%eth0", "53"},
           {":9000", "", "9000"},
           {"[]:1", "", "1"},
           {"host:", "host", ""},
           // The bytes between ':' and ']' in ASCII are none of them.
           {"A@Z\\;<=>?:80", "A@Z\\;<=>?", "80"},
           {"WEB.Example:8080", "WEB.Example", "8080"},
       }) {
    auto hp = SplitHostPort(c.address);
    // ASSERT leaves the test here on failure, because the lines below read through hp.
    ASSERT_TRUE(hp) << c.address << ": " << hp.error().What();
    EXPECT_EQ(hp->first, c.host) << c.address;
    EXPECT_EQ(hp->second, c.port) << c.address;
    auto view = SplitHostPortView(c.address);
    ASSERT_TRUE(view) << c.address << ": the view refuses what SplitHostPort splits";
    EXPECT_EQ(view->first, c.host) << c.address;
    EXPECT_EQ(view->second, c.port) << c.address;
  }
}

TEST(SplitHostPort, Refuses) {
  struct Case {
    std::string_view address, error;
  };
  // Where an address breaks two rules, its row fixes which error wins: "a[b]:80" has both brackets
  // out of place and reports the '['.
  for (const auto& c : std::vector<Case>{
           {"localhost", "address localhost: missing port in address"},
           {"", "address : missing port in address"},
           {"::1", "address ::1: too many colons in address"},
           {"a:b:80", "address a:b:80: too many colons in address"},
           {"[::1]", "address [::1]: missing port in address"},
           {"[::1]80", "address [::1]80: missing port in address"},
           {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
           {"[::1:80", "address [::1:80: missing ']' in address"},
           {"a[b:80", "address a[b:80: unexpected '[' in address"},
           {"ab]:80", "address ab]:80: unexpected ']' in address"},
           {"[a]:8]0", "address [a]:8]0: unexpected ']' in address"},
           {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
           {"[a]:80[", "address [a]:80[: unexpected '[' in address"},
           {"a[b]:80", "address a[b]:80: unexpected '[' in address"},
           {"[a]]:80", "address [a]]:80: missing port in address"},
           {"AB]:80", "address AB]:80: unexpected ']' in address"},
           {"Z[Y:80", "address Z[Y:80: unexpected '[' in address"},
           {"A:B:80", "address A:B:80: too many colons in address"},
       }) {
    auto hp = SplitHostPort(c.address);
    ASSERT_FALSE(hp) << c.address;
    EXPECT_EQ(hp.error().What(), c.error);
    EXPECT_FALSE(SplitHostPortView(c.address)) << c.address << ": the view splits what SplitHostPort refuses";
  }
}

// net.SplitHostPort as Go writes it, one search at a time: what SplitHostPort must answer.
std::variant<std::pair<std::string_view, std::string_view>, std::string_view> GoSplit(std::string_view a) {
  constexpr auto npos = std::string_view::npos;
  // The port follows the last colon. An empty address has none and returns below, so a[0] is read
  // only when there is a first byte.
  const std::size_t i = a.rfind(':');
  if (i == npos) return std::string_view("missing port in address");
  // Where the searches for stray '[' and ']' begin: at 0 without brackets, otherwise just past the
  // opening and the closing bracket of the host.
  std::size_t j = 0, k = 0;
  std::string_view host;
  if (a[0] == '[') {
    const std::size_t end = a.find(']');
    if (end == npos) return std::string_view("missing ']' in address");
    // Must come before the next test, which reads the byte after ']'.
    if (end + 1 == a.size()) return std::string_view("missing port in address");
    // The ']' must stand right before the last colon. In "[::1]:80:90" it is at 4 and the last
    // colon at 8; the byte at 5 is a colon, so there are too many.
    if (end + 1 != i) {
      return std::string_view(a[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = a.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = a.substr(0, i);
    // The host ends before the last colon, so a colon inside it is a second one.
    if (host.find(':') != npos) return std::string_view("too many colons in address");
  }
  if (a.find('[', j) != npos) return std::string_view("unexpected '[' in address");
  if (a.find(']', k) != npos) return std::string_view("unexpected ']' in address");
  return std::pair{host, a.substr(i + 1)};
}

// Addresses of every length to 24 over texts of digits and letters, of the bytes next to ':',
// '[' and ']', of bytes with bit 7 set and of brackets, with two colons or brackets and then a
// colon at every place (the split reads eight bytes at a time, the last eight overlapping the
// word before).
TEST(SplitHostPort, AnswersAsNetSplitHostPortAtEveryPlace) {
  // Each text needs at least 24 bytes: substr would return fewer for a shorter one, and the writes
  // at p, q and r could then fall outside the string.
  const std::string bases[] = {
      "127.0.0.1.example.com.abcdef", "@AZ\\^;<=>?@AZ\\^;<=>?@AZ\\^;<=>",
      "\xc3\xa9\xba\xdb\xfa\xfc\xbb\xdd\xc3\xa9\xba\xdb\xfa\xfc\xbb\xdd\xc3\xa9\xba\xdb\xfa\xfc\xbb\xdd",
      // Bracketed, and with brackets in every word.
      "[abcdefghijklmnopqrstuvwxyz", "a]b]c]d]e]f]g]h]i]j]k]l]m]", "[a[b[c[d[e[f[g[h[i[j[k[l[m["};
  const char marks[] = {':', '[', ']'};
  int checked = 0;
  for (const auto& base : bases) {
    for (std::size_t n = 0; n <= 24; ++n) {
      for (std::size_t p = 0; p < n; ++p) {
        // q starts at p and r at q, so marks may share a place and the later write wins; this also
        // gives addresses with only one or two marks.
        for (std::size_t q = p; q < n; ++q) {
          for (std::size_t r = q; r < n; ++r) {
            for (char c1 : marks) {
              for (char c2 : marks) {
                std::string a = base.substr(0, n);
                a[p] = c1;
                a[q] = c2;
                // Written last, so every address of the sweep holds a colon; those without one are
                // left to the table above.
                a[r] = ':';
                const auto want = GoSplit(a);
                const auto got = SplitHostPort(a);
                const auto view = SplitHostPortView(a);
                if (const auto* ok = std::get_if<0>(&want)) {
                  ASSERT_TRUE(got) << a << ": " << got.error().What();
                  EXPECT_EQ(got->first, ok->first) << a;
                  EXPECT_EQ(got->second, ok->second) << a;
                  ASSERT_TRUE(view) << a;
                  // Compares pointers, not text: the view's host must start at the same byte of
                  // `a` as the model's, which a view into a copy would not.
                  EXPECT_EQ(view->first.data(), ok->first.data()) << a;
                  EXPECT_EQ(view->second, ok->second) << a;
                } else {
                  ASSERT_FALSE(got) << a;
                  EXPECT_EQ(got.error().What(), "address " + a + ": " + std::string(std::get<1>(want)));
                  EXPECT_FALSE(view) << a;
                }
                ++checked;
              }
            }
          }
        }
      }
    }
  }
  // Guards against loops that compare nothing. As written they make 6 texts * 9 mark pairs * 17550
  // placements = 947700 rounds.
  EXPECT_GT(checked, 10000);
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  struct Case {
    std::string_view host, port, address;
  };
  for (const auto& c : std::vector<Case>{
           {"localhost", "80", "localhost:80"},
           {"10.0.0.1", "8484", "10.0.0.1:8484"},
           {"::1", "8484", "[::1]:8484"},
           {"fe80::1%eth0", "53", "[fe80::1%eth0]:53"},
           {"", "9000", ":9000"},
       }) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.address);
    // Splitting must take off the brackets that joining put on: "[::1]:8484" gives "::1" again.
    auto back = SplitHostPort(c.address);
    ASSERT_TRUE(back) << c.address;
    EXPECT_EQ(back->first, c.host) << "splits back: " << c.address;
    EXPECT_EQ(back->second, c.port) << "splits back: " << c.address;
  }
}

}  // namespace
}  // namespace platform::core
