/*
 * Checks url::parse from both sides, with a table of inputs it must read and a list it must
 * refuse. After the table, the first test checks query, fragment and credentials by hand, because
 * the rows have no columns for them. Both loops print the input on failure, so a broken row names
 * itself.
 */
#include "common/url/url.h"

#include <gtest/gtest.h>

namespace morvalix::url {
namespace {

TEST(URLParse, ReadsAsTheBrowserDoes) {
  struct Case {
    std::string in;
    std::string scheme, host, path;
    // A row that leaves the port out expects none, which also covers a default port: ":80" under
    // http gives nullopt, while ":8080" gives 8080.
    std::optional<std::uint16_t> port = std::nullopt;
  } cases[] = {
      {"HTTP://Example.TEST/a", "http", "example.test", "/a"},
      {"  https://x.test/\t\n ", "https", "x.test", "/"},
      {"http://x.test.:80/", "http", "x.test.", "/"},
      {"http://x.test:8080/p", "http", "x.test", "/p", 8080},
      {"http:\\\\x.test\\a\\b?c\\d", "http", "x.test", "/a/b"},
      {"http:x.test/y", "http", "x.test", "/y"},
      {"http:///x.test", "http", "x.test", ""},
      {"http://0x7f.1/", "http", "127.0.0.1", "/"},
      {"http://2130706433/", "http", "127.0.0.1", "/"},
      {"http://0177.0.0.1/", "http", "127.0.0.1", "/"},
      {"http://1.0x/", "http", "1.0.0.0", "/"},
      {"http://[::1]:9/", "http", "[::1]", "/", 9},
      {"http://b\xC3\xBC" "cher.test/", "http", "xn--bcher-kva.test", "/"},
      {"http://EX%41mple.test/", "http", "example.test", "/"},
      {"http://x.test/a b<c>", "http", "x.test", "/a%20b%3Cc%3E"},
      {"file:///etc/passwd", "file", "", "/etc/passwd"},
      {"DATA:text/html,<p>x", "data", "", "text/html,%3Cp%3Ex"},
      {"about:blank", "about", "", "blank"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
  }
  // Backslashes become slashes only before the "?"; the later one is escaped as %5C, and a second
  // "#" stays in the fragment as %23.
  auto q = parse("http:\\\\x.test\\a?c\\d#f#g");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->query, "c%5Cd");
  EXPECT_EQ(q->fragment, "f%23g");
  auto u = parse("http://u:p@x.test/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, "u");
  EXPECT_EQ(u->password, "p");
  EXPECT_TRUE(parse("http://:p@x.test/")->username.empty());
  EXPECT_EQ(parse("http://:p@x.test/")->password, "p");
}

TEST(URLParse, RefusesWhatItCannotRead) {
  // Some numbers sit one past a limit: port 65536 overflows 16 bits, 256 an octet, and 0x100000000
  // a 32-bit address.
  for (const std::string in : {
           "", "   ", "x.test/a", "1http://x/", "//x.test/", "http://", "http:///", "http://x.test:65536/",
           "http://x.test:8a/", "http://1.2.3.4.5/", "http://256.0.0.1/", "http://0x100000000/", "http://1.2.3.4.5.6/",
           "http://a b.test/", "http://x%2Fy.test/", "http://[::1/", "http://[v1.x]/", "http://x\xFF.test/",
           "http://\xE2\x80\x8D.test/",  // a lone zero-width joiner
       }) {
    EXPECT_FALSE(parse(in)) << in;
  }
}

}  // namespace
}  // namespace morvalix::url
