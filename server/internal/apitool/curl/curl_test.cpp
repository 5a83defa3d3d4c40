/*
 * Checks the curl import through Parse alone, with one table of commands and the exact requests
 * they must give, and one list of commands that must be refused. Header lists are compared whole,
 * so order, spelling and defaults added by the parser all count.
 */
#include "server/internal/apitool/curl/curl.h"

#include <gtest/gtest.h>

namespace morvalix::apitool::curl {
namespace {

// The header the parser adds when data is given without a content type.
const Header kForm{"Content-Type", "application/x-www-form-urlencoded"};

TEST(CurlParse, Accepted) {
  struct Case {
    std::string command;
    std::string method;
    std::string url;
    std::string body;
    std::vector<Header> headers;
  };
  // Several rows pin a rule that is easy to break: -I with data stays HEAD yet keeps the body, a
  // lower-case content-type suppresses the default, -G leaves the body empty and writes the scheme
  // in lower case, and $HOME is not expanded.
  const std::vector<Case> cases = {
      {"curl http://127.0.0.1:9/a", "GET", "http://127.0.0.1:9/a", "", {}},
      {"curl -d a=1 -d b=2 http://h/x", "POST", "http://h/x", "a=1&b=2", {kForm}},
      {"curl --json '{}' http://h/x", "POST", "http://h/x", "{}",
       {{"Content-Type", "application/json"}, {"Accept", "application/json"}}},
      {"curl -G -d q=x 'http://127.0.0.1:9/a?b=1'", "GET", "http://127.0.0.1:9/a?b=1&q=x", "", {}},
      {"curl --get HTTP://h/a", "GET", "http://h/a", "", {}},
      {"curl -X PUT -d x http://h/", "PUT", "http://h/", "x", {kForm}},
      {"curl -XPOST --data=x -H 'content-type: text/plain' http://h/", "POST", "http://h/", "x",
       {{"content-type", "text/plain"}}},
      {"curl -I -d x http://h/", "HEAD", "http://h/", "x", {kForm}},
      {"curl --data-raw @f http://h/", "POST", "http://h/", "@f", {kForm}},
      {"curl --data-urlencode 'q=a b&c' --data-urlencode 'é' http://h/", "POST", "http://h/", "q=a+b%26c&%C3%A9", {kForm}},
      {"curl -u user http://h/", "GET", "http://h/", "", {{"Authorization", "Basic dXNlcg=="}}},
      {"curl -u 'a:b c' -A ua -e r -b k=v -HAccept:text/plain http://h/", "GET", "http://h/", "",
       {{"Authorization", "Basic YTpiIGM="}, {"User-Agent", "ua"}, {"Referer", "r"}, {"Cookie", "k=v"},
        {"Accept", "text/plain"}}},
      {"curl -sS -L -s -S -i -v --compressed --location --silent --url http://h/", "GET", "http://h/", "", {}},
      {"curl \\\n  -H 'X: a\\\"b' \\\n  \"http://h/$HOME\"", "GET", "http://h/$HOME", "", {{"X", "a\\\"b"}}},
      {"curl -d \"a\\nb\\$c\" http://h/", "POST", "http://h/", "a\\nb$c", {kForm}},
      {"curl -d '' http://h/", "POST", "http://h/", "", {kForm}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto in = Parse(c.command);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->method, c.method);
    EXPECT_EQ(in->url, c.url);
    EXPECT_EQ(in->body, c.body);
    EXPECT_EQ(in->headers, c.headers);
    // The import has no source for expectations or a title, so both must stay empty.
    EXPECT_TRUE(in->expect_lines.empty());
    EXPECT_TRUE(in->title.empty());
  }
}

// Each command must give the one code without detail, whichever stage refuses it. The open quote
// and the trailing backslash fail in the lexer, unknown options in the parser, and the ### bodies
// and the method with a space only in the closing Validate. In the last command the backslash
// escapes the CR, which becomes a word of its own and is taken for the URL, so the real URL is a
// second one.
TEST(CurlParse, Refused) {
  for (const std::string command : {
           "curl",
           "CURL http://h/",
           "/usr/bin/curl http://h/",
           "curl -k http://h/",
           "curl -F a=b http://h/",
           "curl -o out http://h/",
           "curl -sSL http://h/",
           "curl -d @f http://h/",
           "curl --data-urlencode @f http://h/",
           "curl -b @jar http://h/",
           "curl -H 'a b: c' http://h/",
           "curl -H nocolon http://h/",
           "curl 'http://h/",
           "curl http://h/ \\",
           "curl http://h/ http://g/",
           "curl --url http://h/ http://g/",
           "curl h/x",
           "curl ftp://h/x",
           "curl http:///x",
           "curl -X 'GE T' http://h/",
           "curl -d '###' http://h/",
           "curl -d 'a\n###' http://h/",
           "curl http://h/ -H",
           "curl \\\r\n http://h/",
       }) {
    SCOPED_TRACE(command);
    auto in = Parse(command);
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(as_error(in.error()).code, "api_curl_invalid");
    EXPECT_TRUE(as_error(in.error()).detail.empty());
  }
}

}  // namespace
}  // namespace morvalix::apitool::curl
