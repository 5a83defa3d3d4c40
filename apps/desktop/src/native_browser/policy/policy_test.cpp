/*
 * Holds page_url and classify to tables of inputs with their expected answers. The method table
 * keeps its params as JSON text and parses each row, so a number gets the type it would have in a
 * real message. The tests after or beside the tables cover the length limit and the identity of
 * the two errors.
 */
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

// The limit is on the whole address, not on its content. The data: head has 16 characters, so
// 1,048,560 letters reach exactly 1,048,576 and pass, and one more fails.
TEST(NativePageURL, AtMostOneMebibyte) {
  const std::string head = "data:text/plain,";
  EXPECT_TRUE(page_url(head + std::string(kMaxPageURL - head.size(), 'a')));
  EXPECT_FALSE(page_url(head + std::string(kMaxPageURL - head.size() + 1, 'a')));
  // Web addresses share the limit: 14 characters and 1,048,563 letters make 1,048,577, one too
  // many.
  const std::string web = "http://x.test/";
  EXPECT_FALSE(page_url(web + std::string(kMaxPageURL - web.size() + 1, 'a')));
}

// The screencast rows try the one method that may carry a "sessionId": 7 passes, while 0, -1, 1.5,
// "7" and null do not, and leaving the member out is fine. The same 7 is refused on
// Runtime.evaluate. Names match exactly, so "page.enable" is forbidden.
TEST(NativeMethodPolicy, ClassifiesByTheTableAndRefusesWhatReachesPastTheGuest) {
  struct Case {
    std::string method;
    // Text rather than a built value, because the parser decides the number's type: 7 becomes
    // unsigned and -1 signed, and classify accepts the unsigned kind only. The
    // "javascript:alert(1)" row needs a raw string delimiter of its own, as its text contains the
    // characters that would end a plain one.
    std::string params;  // as the server's JSON arrives
    std::string want;    // "free", "act", "front" or the code
  } cases[] = {
      {"Page.screencastFrameAck", R"({"sessionId":7})", "free"},
      {"Page.screencastFrameAck", R"({"sessionId":0})", "browser_native_command_forbidden"},
      {"Page.screencastFrameAck", R"({"sessionId":-1})", "browser_native_command_forbidden"},
      {"Page.screencastFrameAck", R"({"sessionId":1.5})", "browser_native_command_forbidden"},
      {"Page.screencastFrameAck", R"({"sessionId":"7"})", "browser_native_command_forbidden"},
      {"Page.screencastFrameAck", R"({"sessionId":null})", "browser_native_command_forbidden"},
      {"Page.screencastFrameAck", R"({})", "free"},
      {"Runtime.evaluate", R"({"expression":"1","sessionId":7})", "browser_native_command_forbidden"},
      {"DOM.getDocument", R"({"targetId":"T"})", "browser_native_command_forbidden"},
      {"Page.captureScreenshot", R"({"browserContextId":"B"})", "browser_native_command_forbidden"},
      // The forbidden members come before the method and its url.
      {"Page.printToPDF", R"({"targetId":"T"})", "browser_native_command_forbidden"},
      {"Page.navigate", R"({"url":"javascript:1","targetId":"T"})", "browser_native_command_forbidden"},
      {"Runtime.evaluate", "null", "invalid_request"},
      {"Runtime.evaluate", "[]", "invalid_request"},
      {"DOM.getDocument", R"("x")", "invalid_request"},
      {"Page.printToPDF", "{}", "browser_native_command_forbidden"},
      {"Page.bringToFront", "{}", "front"},
      {"Page.bringToFront", "null", "invalid_request"},
      {"page.enable", "{}", "browser_native_command_forbidden"},
      {"Target.createTarget", R"({"url":"about:blank"})", "browser_native_command_forbidden"},
      {"Page.handleJavaScriptDialog", R"({"accept":true})", "browser_native_command_forbidden"},
      {"DOM.getDocument", R"({"depth":-1})", "free"},
      {"Accessibility.getFullAXTree", "{}", "free"},
      {"Runtime.releaseObject", R"({"objectId":"o"})", "free"},
      {"Input.dispatchMouseEvent", R"({"type":"mousePressed","x":1,"y":1})", "act"},
      {"Emulation.setTouchEmulationEnabled", R"({"enabled":true})", "act"},
      {"Page.reload", "{}", "act"},
      {"Page.navigate", R"({"url":"about:blank"})", "act"},
      {"Page.navigate", R"({"url":"data:text/html,x"})", "act"},
      {"Page.navigate", R"({"url":"HTTP://X.TEST/"})", "act"},
      {"Page.navigate", R"({"url":"about:blank#x"})", "invalid_request"},
      {"Page.navigate", R"({"url":"about:srcdoc"})", "invalid_request"},
      {"Page.navigate", R"({"url":"http://u@x.test/"})", "invalid_request"},
      {"Page.navigate", R"x({"url":"javascript:alert(1)"})x", "invalid_request"},
      {"Page.navigate", R"({"url":"file:///etc/passwd"})", "invalid_request"},
      {"Page.navigate", R"({"url":7})", "invalid_request"},
      {"Page.navigate", "{}", "invalid_request"},
  };
  for (const auto& c : cases) {
    auto got = classify(c.method, json::Value::parse(c.params));
    // The error is tested first because *got may be read only on success. The last arm takes
    // whatever is neither free nor act, so a new Method value would show here as "front" until it
    // gets an arm.
    std::string name = !got ? got.error().message()
                       : *got == Method::free ? "free"
                       : *got == Method::act  ? "act"
                                              : "front";
    EXPECT_EQ(name, c.want) << c.method << " " << c.params;
  }
  // Each refusal is one of the two codes the server knows.
  EXPECT_TRUE(classify("Runtime.evaluate", nullptr).error().is(ErrInvalidRequest));
  // An empty object, not null: null params would be refused as ErrInvalidRequest before the method
  // was looked up.
  EXPECT_TRUE(classify("Page.printToPDF", json::Value::object()).error().is(ErrForbidden));
}

}  // namespace
}  // namespace morvalix::desktop::native_browser::policy
