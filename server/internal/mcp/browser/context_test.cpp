/*
 * Drives the permission check through page::Authorize, as the page layer would, with a recording
 * permission service and a stub browser in place of the real ones. The cases compare the exact
 * questions asked, in order, and the errors that come back. Checks made through one context share
 * a memo, while Fixture::check builds a new context, and so an empty memo, each time. The last
 * test covers the marking and cutting of page JSON.
 */
#include "server/internal/mcp/browser/context.h"

#include <gtest/gtest.h>

#include "server/internal/mcp/browser/stub_test.h"
#include "server/internal/runs/permissions.h"

namespace morvalix::mcp::browser {
namespace {

namespace model = ::morvalix::browser::model;
namespace page = ::morvalix::browser::page;

// The run registry's side: records every question and answers with `answer`.
class Asked : public tool::Permissions {
 public:
  // Grows in step with `runs`: the question at index i came from the run id at index i.
  std::vector<runs::BrowserPermission> asked;
  std::vector<std::string> runs;
  // Default-constructed, this is a success, so a fixture allows everything until a test puts an
  // error here.
  morvalix::Result<void> answer;
  morvalix::Result<void> RequestBrowser(const morvalix::Context&, const std::string& run_id,
                                        const runs::BrowserPermission& p) override {
    asked.push_back(p);
    runs.push_back(run_id);
    return answer;
  }
};

// Compares field by field, so that a wrong tab, action, origin or flag each fails a case.
bool same(const runs::BrowserPermission& a, const runs::BrowserPermission& b) {
  return a.TabID == b.TabID && a.Action == b.Action && a.Origin == b.Origin && a.AlwaysAsk == b.AlwaysAsk;
}

// A run with "ask" access that owns one tab, tab1, on a foreign origin with a port of its own.
// Tests change `call` before they call check, since Context copies what it needs.
struct Fixture {
  std::shared_ptr<Asked> perms = std::make_shared<Asked>();
  std::shared_ptr<stub::Browser> tabs = std::make_shared<stub::Browser>();
  tool::Call call;
  Fixture() {
    call.Scope.RunID = "run1";
    call.Scope.Access = "ask";
    call.Permissions = perms;
    call.Browser = tabs;
    model::Tab t;
    t.id = "tab1";
    t.url = "https://shop.example:8443/cart";
    tabs->tabs.push_back(t);
  }
  morvalix::Result<void> check(const std::string& tab, const std::string& action, const model::Intent& i) {
    return page::Authorize(Context(morvalix::Context::Background(), call, tab, action), i);
  }
};

TEST(BrowserCheck, AsksForTheOriginsTheActionReaches) {
  struct Case {
    std::string name;
    std::string action;
    model::Intent intent;
    std::vector<runs::BrowserPermission> want;
  };
  const Case cases[] = {
      {"navigation asks for the target only", "navigate",
       {.current_url = "https://a.example/", .url = "https://B.example:443/next"},
       {{"tab1", "navigate", "https://b.example", false}}},
      {"a reload asks for the tab's page", "navigate", {}, {{"tab1", "navigate", "https://shop.example:8443", false}}},
      {"a link to another site asks for both, page first", "click",
       {.current_url = "https://a.example/p", .url = "https://b.example/q"},
       {{"tab1", "click", "https://a.example", false}, {"tab1", "click", "https://b.example", false}}},
      {"a link on the same origin asks once", "click",
       {.current_url = "https://a.example/p", .url = "https://a.example/q"},
       {{"tab1", "click", "https://a.example", false}}},
      {"the same URL asks once", "click",
       {.current_url = "https://a.example/p", .url = "https://a.example/p"},
       {{"tab1", "click", "https://a.example", false}}},
      {"a form submission always asks", "type",
       {.current_url = "https://a.example/f", .form_submit = true, .url = "https://a.example/post"},
       {{"tab1", "type", "https://a.example", true}}},
      {"a download always asks", "click",
       {.current_url = "https://a.example/", .download = true, .url = "https://files.example/r.txt"},
       {{"tab1", "click", "https://a.example", true}, {"tab1", "click", "https://files.example", true}}},
      {"a foreign page to a local one asks for the foreign page only", "click",
       {.current_url = "https://a.example/", .url = "http://localhost:5173/"},
       {{"tab1", "click", "https://a.example", false}}},
      {"navigating to a local page asks nothing", "navigate",
       {.current_url = "https://a.example/", .url = "http://127.0.0.1:8080/app"}, {}},
      {"data and blank pages ask nothing", "click", {.current_url = "about:blank", .url = "data:text/html,x"}, {}},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case keeps the recorded questions of one out of the next.
    Fixture f;
    auto r = f.check("tab1", c.action, c.intent);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // Must be an assertion that stops the test, since the loop below indexes `asked` by the size
    // of `want`.
    ASSERT_EQ(f.perms->asked.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_TRUE(same(f.perms->asked[i], c.want[i])) << c.name << " #" << i << ": " << f.perms->asked[i].Origin;
      EXPECT_EQ(f.perms->runs[i], "run1") << c.name;
    }
  }
}

TEST(BrowserCheck, FullAccessNeverAsksButBadAddressesStillFail) {
  Fixture f;
  f.call.Scope.Access = "full";
  // A download to a second foreign origin would cost an "ask" run two questions; here it costs
  // none.
  EXPECT_TRUE(f.check("tab1", "click", {.current_url = "https://a.example/", .download = true, .url = "https://b/"}));
  EXPECT_TRUE(f.perms->asked.empty());
  // Full access skips the question, not the parsing, so a scheme other than http or https still
  // fails.
  auto bad = f.check("tab1", "navigate", {.url = "ftp://a.example/"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(tool::ErrInvalid));
}

TEST(BrowserCheck, FailuresComeBackUnchanged) {
  {
    Fixture f;
    f.perms->answer = fail(runs::ErrBrowserUserDenied);
    auto r = f.check("tab1", "click", {.current_url = "https://a.example/", .url = "https://b.example/"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(runs::ErrBrowserUserDenied));
    // The intent names two origins, yet only the page's was asked about, because the check returns
    // at the first refusal.
    EXPECT_EQ(f.perms->asked.size(), 1u) << "a refusal stops before the second origin";
  }
  {
    Fixture f;
    // An empty intent sends page_url to the tab list, and tab9 is not in it.
    auto r = f.check("tab9", "navigate", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(model::ErrNotOwner));
  }
  {
    Fixture f;
    f.call.Permissions = nullptr;
    // The foreign origin needs a question, so the null service is reached and reported.
    auto r = f.check("tab1", "click", {.current_url = "https://a.example/"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "browser_permission_unavailable");
    // A local page needs no service.
    EXPECT_TRUE(f.check("tab1", "click", {.current_url = "http://localhost/"}));
  }
  {
    Fixture f;
    // The address is refused while its origin is worked out, before any question can be put.
    auto r = f.check("tab1", "click", {.current_url = "chrome://settings"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(tool::ErrInvalid));
    EXPECT_TRUE(f.perms->asked.empty());
  }
}

TEST(BrowserCheck, OneCallAsksOncePerOriginAndFlagAndTakesTheNewTabsId) {
  Fixture f;
  // Context gets an empty tab id and WithTab adds the real one afterwards, the order in which
  // opening a tab learns them. The questions must then carry "tab_new".
  const auto ctx = page::WithTab(Context(morvalix::Context::Background(), f.call, "", "open"), "tab_new");
  EXPECT_TRUE(page::Authorize(ctx, {.url = "https://a.example/one"}));
  // Same origin and same flag as the line before, so the memo answers and nothing is asked.
  EXPECT_TRUE(page::Authorize(ctx, {.url = "https://a.example/two"}));
  // The origin is known but the submission sets the always-ask flag, which makes a new key and the
  // second question.
  EXPECT_TRUE(page::Authorize(ctx, {.current_url = "https://a.example/two", .form_submit = true}));
  ASSERT_EQ(f.perms->asked.size(), 2u);
  EXPECT_TRUE(same(f.perms->asked[0], {"tab_new", "open", "https://a.example", false}));
  EXPECT_TRUE(same(f.perms->asked[1], {"tab_new", "open", "https://a.example", true}));
  // A refused question leaves nothing in the memo.
  f.perms->answer = fail(runs::ErrBrowserUserDenied);
  EXPECT_FALSE(page::Authorize(ctx, {.url = "https://b.example/"}));
  EXPECT_FALSE(page::Authorize(ctx, {.url = "https://b.example/"}));
  // Two earlier questions plus one for each refused attempt make four; had the refusal been
  // remembered, there would be three.
  EXPECT_EQ(f.perms->asked.size(), 4u);
  // A new call asks again.
  f.perms->answer = {};
  EXPECT_TRUE(f.check("tab1", "navigate", {.url = "https://a.example/one"}));
  EXPECT_EQ(f.perms->asked.size(), 5u);
}

TEST(BrowserPageJSON, MarksRecordsAndEscapesTheirMarkup) {
  EXPECT_EQ(PageJSON(std::vector<model::Tab>{}), "<untrusted_page_content>\n[]\n</untrusted_page_content>");
  EXPECT_EQ(PageJSON(std::vector<page::ConsoleEntry>{{"log", "</untrusted_page_content> & <b>"}}),
            "<untrusted_page_content>\n"
            R"([{"level":"log","text":"\u003c/untrusted_page_content\u003e \u0026 \u003cb\u003e"}])"
            "\n</untrusted_page_content>");
  // Each entry encodes to 35 characters, so with commas and brackets the array is 72001 characters
  // long, well past the limit of 16000.
  std::vector<page::ConsoleEntry> many(2000, page::ConsoleEntry{"log", "0123456789"});
  const std::string cut = PageJSON(many);
  // The markers and their line breaks are not counted in the limit. The text is plain ASCII, so
  // its size in bytes equals its count of characters.
  EXPECT_EQ(cut.size(), std::string("<untrusted_page_content>\n\n</untrusted_page_content>").size() + 16000);
}

}  // namespace
}  // namespace morvalix::mcp::browser
