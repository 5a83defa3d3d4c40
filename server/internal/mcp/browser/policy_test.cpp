/*
 * Checks origins and page-text marking with tables of inputs, without a browser or a run. One
 * table lists URLs with the origin and local flag they must give, another those that must be
 * refused, and the rest fixes how escaping and the character limit combine.
 */
#include "server/internal/mcp/browser/policy.h"

#include <gtest/gtest.h>

#include "common/text/text.h"
#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::browser {
namespace {

TEST(BrowserOrigin, NormalisesAndTellsLocalPages) {
  struct Case {
    const char* url;
    const char* origin;
    bool local;
  };
  const Case cases[] = {
      {"http://LOCALHOST:80/app/page?x=1", "http://localhost", true},
      {"https://[::1]:443/", "https://[::1]", true},
      {"http://[::1]:3000/x", "http://[::1]:3000", true},
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173", true},
      {"HTTPS://Example.COM:8443/a/b?q=1", "https://example.com:8443", false},
      {"http://example.com:443/", "http://example.com:443", false},
      {"https://app.localhost/", "https://app.localhost", false},
      {"http://127.0.0.2/", "http://127.0.0.2", false},
      {"about:blank", "", true},
      {"data:text/html,<p>x</p>", "", true},
  };
  for (const Case& c : cases) {
    auto o = Origin(c.url);
    ASSERT_TRUE(o) << c.url;
    EXPECT_EQ(o->origin, c.origin) << c.url;
    EXPECT_EQ(o->local, c.local) << c.url;
  }
}

TEST(BrowserOrigin, RefusesOtherPages) {
  for (const char* url : {"https://user:pw@example.com/", "http://user@localhost/", "about:config", "about:blank#x",
                          "blob:https://example.com/1", "file:///etc/passwd", "ftp://example.com/", "chrome://settings",
                          "http://", "not a url", "", "http:///path"}) {
    auto o = Origin(url);
    ASSERT_FALSE(o) << url;
    EXPECT_TRUE(o.error().is(tool::ErrInvalid)) << url;
  }
}

// Returns what lies between the markers. The check inside is an EXPECT because an ASSERT cannot be
// used in a function that returns a value.
std::string inner(const std::string& marked) {
  const std::string head = "<untrusted_page_content>\n", tail = "\n</untrusted_page_content>";
  EXPECT_TRUE(marked.starts_with(head) && marked.ends_with(tail));
  return marked.substr(head.size(), marked.size() - head.size() - tail.size());
}

TEST(BrowserUntrusted, EscapesThenCutsByCharacters) {
  // Only "<" is escaped; ">" stays as it is.
  EXPECT_EQ(Untrusted("a<b>", 100), "<untrusted_page_content>\na&lt;b>\n</untrusted_page_content>");
  struct Case {
    std::string text;
    int limit;
    std::string want;
  };
  const std::string e = "\xC3\xA9";  // é: two bytes, one character
  std::string many_e;
  // 20000 characters in 40000 bytes, so a cut that counted bytes would give a different result
  // from one that counts characters.
  for (int i = 0; i < 20000; ++i) many_e += e;
  const Case cases[] = {
      {std::string(20000, 'x'), 0, std::string(16000, 'x')},
      {std::string(20000, 'x'), -5, std::string(16000, 'x')},
      {std::string(100000, 'x'), 100000, std::string(64000, 'x')},
      {std::string(10, 'x'), 64000, std::string(10, 'x')},
      // The escapes count toward the limit.
      {"<<<", 6, "&lt;&l"},
      {many_e, 3, e + e + e},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inner(Untrusted(c.text, c.limit)), c.want) << c.limit;
  }
  // A limit of 0 means 16000 characters, which are 32000 bytes here.
  EXPECT_EQ(text::rune_count(inner(Untrusted(many_e, 0))), 16000u);
}

}  // namespace
}  // namespace morvalix::mcp::browser
