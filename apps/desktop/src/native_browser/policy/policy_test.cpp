#include "apps/desktop/src/native_browser/policy/policy.h"

#include <string>

#include <gtest/gtest.h>

namespace morvalix::desktop::native_browser::policy {
namespace {

TEST(NativePageURL, OnlyWebPagesInlineDocumentsAndTheBlankPage) {
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"http://127.0.0.1:8080/", true},
      {"https://example.test/a?b#c", true},
      {"HTTP://Example.TEST/", true},  // the parser lower-cases the scheme
      {"HtTpS://x.test/", true},
      {"http://x.test./", true},
      {"http://x.test../", true},
      {"http://0x7f.1/", true},  // 127.0.0.1, a loopback host like any other
      {"http://[::1]:9/", true},
      {"http:\\\\x.test\\a", true},  // backslashes are slashes in http
      {"  http://x.test/  ", true},
      {"data:text/html,<p>x</p>", true},
      {"about:blank", true},
      {"http://u@x.test/", false},
      {"http://u:p@127.0.0.1:8080/", false},
      {"http://:p@x.test/", false},
      {"http://u:@x.test/", false},
      {"http:\\\\u:p@x.test\\", false},
      {"about:blank#x", false},
      {"about:blank?x", false},
      {"about:Blank", false},
      {"ABOUT:blank", false},
      {" about:blank", false},
      {"about:blank ", false},
      {"about:srcdoc", false},
      {"about:config", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"blob:http://x.test/1", false},
      {"chrome://settings", false},
      {"mailto:a@x.test", false},
      {"morvalix://localhost/", false},
      {"ftp://x.test/", false},
      {"ws://x.test/", false},
      {"view-source:http://x.test/", false},
      {"http://", false},
      {"http://256.256.256.256/", false},
      {"x.test/a", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(page_url(c.url), c.want) << c.url;
}

TEST(NativePageURL, AtMostOneMebibyte) {
  const std::string head = "data:text/plain,";
  EXPECT_TRUE(page_url(head + std::string(kMaxPageURL - head.size(), 'a')));
  EXPECT_FALSE(page_url(head + std::string(kMaxPageURL - head.size() + 1, 'a')));
  const std::string web = "http://x.test/";
  EXPECT_FALSE(page_url(web + std::string(kMaxPageURL - web.size() + 1, 'a')));
}

}  // namespace
}  // namespace morvalix::desktop::native_browser::policy
