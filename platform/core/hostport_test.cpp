#include "platform/core/hostport.h"

#include <gtest/gtest.h>

namespace platform::core {
namespace {

TEST(SplitHostPort, Splits) {
  struct Case {
    std::string_view address, host, port;
  };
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
    auto back = SplitHostPort(c.address);
    ASSERT_TRUE(back) << c.address;
    EXPECT_EQ(back->first, c.host) << "splits back: " << c.address;
    EXPECT_EQ(back->second, c.port) << "splits back: " << c.address;
  }
}

}  // namespace
}  // namespace platform::core
