/*
 * Runs the tools through their definitions, against a stub browser and a permission object that
 * records each question and allows it. The tests cover the published schemas, the arguments
 * refused up front, the answers, and which action and tab each permission question names. Stub
 * functions call web::page::Authorize themselves, playing the page layer's part, so a question is
 * recorded only if the tool attached the check to the context. Settings live in a Fixture, and a
 * test that reuses one clears the recorded questions between cases.
 */
#include "server/internal/mcp/browser/write/write.h"

#include <gtest/gtest.h>

#include "server/internal/mcp/browser/stub_test.h"
#include "server/internal/runs/permissions.h"

namespace morvalix::mcp::browser::write {
namespace {

namespace web = ::morvalix::browser;

// Every question the permission check asks, allowed.
class Allow : public tool::Permissions {
 public:
  // In the order asked, which the click test relies on when it looks at the second entry.
  std::vector<runs::BrowserPermission> asked;
  morvalix::Result<void> RequestBrowser(const morvalix::Context&, const std::string&,
                                        const runs::BrowserPermission& p) override {
    asked.push_back(p);
    return {};
  }
};

// A call with browser, permissions and scope in place. The test keeps its own shared pointers to
// the stub and the recorder, so it can set behaviour before a run and read the questions after it.
struct Fixture {
  std::shared_ptr<stub::Browser> b = std::make_shared<stub::Browser>();
  std::shared_ptr<Allow> perms = std::make_shared<Allow>();
  tool::Call call;
  Fixture() {
    call.Browser = b;
    call.Permissions = perms;
    call.Scope.Access = "ask";
    call.Scope.RunID = "run1";
  }
  // Goes through Handle with raw JSON text, so decoding and argument checks are part of what is
  // tested.
  morvalix::Result<tool::Result> run(const tool::Definition& d, std::string_view args) {
    return d.Handle(morvalix::Context::Background(), call, args);
  }
};

// Returns the member names in document order, so the comparison below also fails when properties
// are reordered.
std::vector<std::string> keys(const json::Ordered& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

TEST(BrowserWriteTools, DefinitionsAsListed) {
  struct Case {
    // A reference is enough because the accessors return objects that live until the program ends.
    const tool::Definition& d;
    std::string name, description;
    std::vector<std::string> properties, required;
  };
  const Case cases[] = {
      {Click(), "browser_click",
       "Click an accessibility ref or the last viewport screenshot pixel coordinates. Native tabs require a fresh "
       "viewport screenshot for coordinate clicks.",
       {"tab_id", "ref", "x", "y"}, {"tab_id"}},
      {Navigate(), "browser_navigate", "Navigate to a URL or back, forward, reload.", {"tab_id", "url", "action"},
       {"tab_id"}},
      {Open(), "browser_open", "Open a URL in a new owned tab and return its first snapshot.", {"url"}, {"url"}},
      {Press(), "browser_press", "Press a key in the tab. Credential fields are always blocked.", {"tab_id", "key"},
       {"tab_id", "key"}},
      {Select(), "browser_select", "Select a value using a ref. Credential fields are always blocked.",
       {"tab_id", "ref", "value"}, {"tab_id", "ref", "value"}},
      {Type(), "browser_type", "Type into a ref; optionally submit. Credential fields are always blocked.",
       {"tab_id", "ref", "text", "submit"}, {"tab_id", "ref", "text"}},
      {Viewport(), "browser_viewport", "Sayfayı telefon, tablet veya masaüstü boyutunda göster",
       {"tab_id", "preset", "width", "height"}, {"preset"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.Name, c.name);
    EXPECT_EQ(c.d.Description, c.description) << c.name;
    // Asserted rather than expected: the lookups with at() below need an object.
    ASSERT_TRUE(c.d.InputSchema.is_object()) << c.name;
    EXPECT_EQ(keys(c.d.InputSchema.at("properties")), c.properties) << c.name;
    EXPECT_EQ(c.d.InputSchema.at("required").get<std::vector<std::string>>(), c.required) << c.name;
    EXPECT_EQ(c.d.InputSchema.at("additionalProperties"), false) << c.name;
  }
  // The encoded text is compared whole, so the enum values, their order and the numeric limits are
  // fixed as well as the names.
  EXPECT_EQ(json::encode(Navigate().InputSchema.at("properties").at("action")),
            R"({"enum":["back","forward","reload"]})");
  EXPECT_EQ(json::encode(Viewport().InputSchema.at("properties")),
            R"({"tab_id":{"type":"string","minLength":1},"preset":{"type":"string","enum":["phone","tablet","desktop"]},)"
            R"("width":{"type":"integer","minimum":320,"maximum":2560},)"
            R"("height":{"type":"integer","minimum":320,"maximum":2560}})");
}

// The cases cover missing and empty members, two members that exclude each other, wrong JSON types
// and values just past a limit: 65537 bytes of text, a 65-byte key, and sides of 319 and 2561.
TEST(BrowserWriteTools, ArgumentsTheToolsRefuseBeforeAnyPageOperation) {
  struct Case {
    const tool::Definition& d;
    std::string args;
  };
  const Case cases[] = {
      {Open(), "{}"},
      {Open(), R"({"url":""})"},
      {Open(), R"({"url":"ftp://x"})"},
      {Open(), R"({"url":"http://u:p@h/"})"},
      {Open(), R"({"url":"file:///etc/passwd"})"},
      {Navigate(), R"({"tab_id":"t1"})"},
      {Navigate(), R"({"tab_id":"t1","url":"https://a.example/","action":"back"})"},
      {Navigate(), R"({"url":"https://a.example/"})"},
      {Navigate(), R"({"tab_id":"t1","url":"ftp://a.example/"})"},
      {Click(), R"({"tab_id":"t1","ref":"e1","x":3})"},
      {Click(), R"({"tab_id":"t1","x":3})"},
      {Click(), R"({"tab_id":"t1","y":3})"},
      {Click(), R"({"tab_id":"t1"})"},
      {Click(), R"({"ref":"e1"})"},
      {Click(), R"({"tab_id":"t1","x":"3","y":4})"},
      {Type(), R"({"tab_id":"t1","ref":"e1"})"},
      {Type(), R"({"tab_id":"t1","text":"x"})"},
      {Type(), R"({"ref":"e1","text":"x"})"},
      {Type(), R"({"tab_id":"t1","ref":"e1","text":")" + std::string(65537, 'x') + R"("})"},
      {Press(), R"({"tab_id":"t1"})"},
      {Press(), R"({"tab_id":"t1","key":")" + std::string(65, 'k') + R"("})"},
      {Press(), R"({"key":"Enter"})"},
      {Select(), R"({"tab_id":"t1","ref":"e1"})"},
      {Select(), R"({"tab_id":"t1","value":"s"})"},
      {Viewport(), R"({"tab_id":"t1"})"},
      {Viewport(), R"({"tab_id":"t1","preset":"watch"})"},
      {Viewport(), R"({"tab_id":"t1","preset":"phone","width":319})"},
      {Viewport(), R"({"tab_id":"t1","preset":"phone","height":2561})"},
      {Viewport(), R"({"tab_id":"t1","preset":"phone","width":1000.5})"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so nothing carries over from the one before.
    Fixture f;
    // Nothing is set on the stub: a page operation would fail otherwise.
    auto r = f.run(c.d, c.args);
    // The arguments are cut to 80 characters in the message, since one case holds more than 65000.
    ASSERT_FALSE(r) << c.d.Name << " " << c.args.substr(0, 80);
    // The kind of error matters: a call that got past the checks would fail too, but with the
    // stub's own message, which is not ErrInvalid.
    EXPECT_TRUE(r.error().is(tool::ErrInvalid)) << c.d.Name << " " << c.args.substr(0, 80) << ": "
                                                 << r.error().message();
  }
}

TEST(BrowserWriteTools, ClickRunsUnderTheCheckAndAnswersEffectsAndASnapshot) {
  struct Case {
    std::string args;
    web::page::Click want;
  };
  // The second case shows that zero coordinates count as given. The expected click can be left
  // empty there because its X and Y are already 0.
  const Case cases[] = {
      {R"({"tab_id":"t1","ref":"e4"})", {.Ref = "e4"}},
      {R"({"tab_id":"t1","x":0,"y":0})", {}},
      {R"({"tab_id":"t1","x":12.5,"y":40})", {.X = 12.5, .Y = 40}},
  };
  for (const auto& c : cases) {
    Fixture f;
    web::page::Click got;
    // Keeps the click for comparison after the run and then asks for permission for two origins,
    // the current page's and the target's. That makes two recorded questions for each click.
    f.b->click = [&](const morvalix::Context& ctx, const std::string& tab,
                     const web::page::Click& k) -> morvalix::Result<void> {
      EXPECT_EQ(tab, "t1");
      got = k;
      // The page layer asks the check the tool attached.
      return web::page::Authorize(ctx, {.current_url = "https://a.example/", .url = "https://b.example/"});
    };
    // Set before the run because the tool collects it right after the click, and set for each case
    // because the stub hands it out once.
    f.b->effects = {{.current_url = "https://a.example/", .url = "https://b.example/"}};
    f.b->snapshot = [](const morvalix::Context&, const std::string&,
                       const web::page::SnapshotOptions& o) -> morvalix::Result<std::string> {
      EXPECT_TRUE(o.InteractiveOnly);
      // The click answer must ask for a bounded snapshot; the open tool is checked further down to
      // leave the limit at 0.
      EXPECT_EQ(o.MaxChars, kClickSnapshotChars);
      return std::string("SNAP");
    };
    auto r = f.run(Click(), c.args);
    ASSERT_TRUE(r) << c.args << ": " << r.error().message();
    EXPECT_EQ(got.Ref, c.want.Ref) << c.args;
    EXPECT_EQ(got.X, c.want.X) << c.args;
    EXPECT_EQ(got.Y, c.want.Y) << c.args;
    // Fixes the order of the answer: the status line, the effects as JSON between the page content
    // tags, then the snapshot text outside them.
    EXPECT_EQ(r->Content.at(0).Text,
              "Click complete\n<untrusted_page_content>\n"
              R"([{"current_url":"https://a.example/","form_submit":false,"download":false,"url":"https://b.example/"}])"
              "\n</untrusted_page_content>\nSNAP");
    // Asserted so that the indexed reads below cannot run past the end when a question is missing.
    ASSERT_EQ(f.perms->asked.size(), 2u) << c.args;
    EXPECT_EQ(f.perms->asked[0].Action, "click");
    EXPECT_EQ(f.perms->asked[0].TabID, "t1");
    EXPECT_EQ(f.perms->asked[1].Origin, "https://b.example");
  }
}

TEST(BrowserWriteTools, EachToolsActionAndAnswer) {
  // One fixture serves the whole test, so functions set here stay in force until they are replaced
  // further down.
  Fixture f;
  f.b->tabs.push_back(web::model::Tab{.id = "t1", .url = "https://a.example/"});
  // Asks about the current page only, which gives one question per call.
  auto ask = [](const morvalix::Context& ctx) { return web::page::Authorize(ctx, {.current_url = "https://a.example/"}); };
  f.b->navigate = [&](const morvalix::Context& ctx, const std::string&, const web::Navigation& n) {
    // Two booleans that differ mean that exactly one of URL and action reached the page layer.
    EXPECT_TRUE(n.URL.empty() != n.Action.empty());
    return web::page::Authorize(ctx, {.url = n.URL});
  };
  f.b->type = [&](const morvalix::Context& ctx, const std::string&, const web::page::Typing& t) {
    // An empty text together with submit must arrive as sent and not be refused as missing.
    EXPECT_EQ(t.Text, "");
    EXPECT_TRUE(t.Submit);
    return ask(ctx);
  };
  f.b->press = [&](const morvalix::Context& ctx, const std::string&, const std::string& key) {
    EXPECT_EQ(key, "Enter");
    return ask(ctx);
  };
  f.b->select = [&](const morvalix::Context& ctx, const std::string&, const web::page::Selection& s) {
    // An empty value is passed on as well, since an option may have one.
    EXPECT_EQ(s.Value, "");
    return ask(ctx);
  };
  struct Case {
    const tool::Definition& d;
    std::string args, answer, action;
  };
  const Case cases[] = {
      {Navigate(), R"({"tab_id":"t1","url":"https://b.example/x"})", "Navigation complete", "navigate"},
      // The page layer compares lower-case prefixes; the argument check lets it through.
      {Navigate(), R"({"tab_id":"t1","url":"HTTP://b.example/x"})", "Navigation complete", "navigate"},
      {Type(), R"({"tab_id":"t1","ref":"e1","text":"","submit":true})", "Typing complete", "type"},
      {Press(), R"({"tab_id":"t1","key":"Enter"})", "Key press complete", "press"},
      {Select(), R"({"tab_id":"t1","ref":"e2","value":""})", "Selection complete", "select"},
  };
  for (const auto& c : cases) {
    // Cleared per case so that the count of one below belongs to this call alone.
    f.perms->asked.clear();
    auto r = f.run(c.d, c.args);
    ASSERT_TRUE(r) << c.args << ": " << r.error().message();
    EXPECT_EQ(r->Content.at(0).Text, c.answer);
    ASSERT_EQ(f.perms->asked.size(), 1u) << c.args;
    EXPECT_EQ(f.perms->asked[0].Action, c.action);
  }
  // A navigation action is the page layer's to check.
  f.b->navigate = [](const morvalix::Context&, const std::string&, const web::Navigation& n) -> morvalix::Result<void> {
    // "home" is not in the schema's enum, yet it arrives here: the handler does not compare the
    // action with the schema.
    EXPECT_EQ(n.Action, "home");
    return fail(web::model::ErrInvalidRequest);
  };
  auto home = f.run(Navigate(), R"({"tab_id":"t1","action":"home"})");
  ASSERT_FALSE(home);
  // The page layer's error must come back with its own identity, not turned into the tool's
  // ErrInvalid.
  EXPECT_TRUE(home.error().is(web::model::ErrInvalidRequest));

  f.b->open = [&](const morvalix::Context& ctx, const std::string& url) -> morvalix::Result<web::model::Tab> {
    // The new tab's id comes from the page layer.
    if (auto ok = web::page::Authorize(web::page::WithTab(ctx, "tab_9"), {.url = url}); !ok) return fail(ok.error());
    return web::model::Tab{.id = "tab_9", .project_id = "p1", .url = url, .title = "<b>"};
  };
  f.b->snapshot = [](const morvalix::Context&, const std::string& tab,
                     const web::page::SnapshotOptions& o) -> morvalix::Result<std::string> {
    // The snapshot must be taken of the tab that Open returned, as the arguments name none.
    EXPECT_EQ(tab, "tab_9");
    EXPECT_TRUE(o.InteractiveOnly);
    EXPECT_EQ(o.MaxChars, 0);
    return std::string("SNAP");
  };
  // Drops the questions from the cases above, so the single one expected below comes from the
  // open.
  f.perms->asked.clear();
  auto opened = f.run(Open(), R"({"url":"https://c.example/"})");
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string text = opened->Content.at(0).Text;
  // The id appears twice on purpose, first on its own line and then inside the page data.
  EXPECT_TRUE(text.starts_with("tab_id: tab_9\n<untrusted_page_content>\n{\"id\":\"tab_9\"")) << text;
  EXPECT_NE(text.find("\"title\":\"\\u003cb\\u003e\""), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n</untrusted_page_content>\nSNAP")) << text;
  ASSERT_EQ(f.perms->asked.size(), 1u);
  // The tool attached the check with no tab id, so this value shows that WithTab filled it in.
  EXPECT_EQ(f.perms->asked[0].TabID, "tab_9");
  EXPECT_EQ(f.perms->asked[0].Action, "open");
}

TEST(BrowserWriteTools, ViewportPresetsSidesAndTheOnlyTab) {
  Fixture f;
  // Records the tab and the size together, so a case can show which tab was chosen as well as what
  // it was set to.
  std::vector<std::pair<std::string, web::Viewport>> set;
  f.b->viewport = [&](const morvalix::Context&, const std::string& tab, const web::Viewport& v) -> morvalix::Result<void> {
    set.emplace_back(tab, v);
    return {};
  };
  // With two tabs open and no tab_id the target is ambiguous, and the call must be refused as
  // invalid.
  f.b->tabs = {web::model::Tab{.id = "a"}, web::model::Tab{.id = "b"}};
  auto two = f.run(Viewport(), R"({"preset":"phone"})");
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().is(tool::ErrInvalid));
  // From here a call without tab_id has one possible target. Calls that do name a tab use it as
  // given, even though "t1" is not in this list.
  f.b->tabs = {web::model::Tab{.id = "only"}};
  struct Case {
    std::string args;
    std::string tab;
    web::Viewport want;
  };
  // The first case replaces one side and keeps the preset's 844, mobile flag and scale. The third
  // uses 2560 and 320 to show that both limits are themselves allowed. The last leaves out the tab
  // and lands on "only".
  const Case cases[] = {
      {R"({"tab_id":"t1","preset":"phone","width":1000})", "t1", {1000, 844, true, 3}},
      {R"({"tab_id":"t1","preset":"tablet"})", "t1", {820, 1180, true, 2}},
      {R"({"tab_id":"t1","preset":"desktop","width":2560,"height":320})", "t1", {2560, 320, false, 1}},
      {R"({"preset":"desktop"})", "only", {1280, 800, false, 1}},
  };
  for (const auto& c : cases) {
    set.clear();
    auto r = f.run(Viewport(), c.args);
    ASSERT_TRUE(r) << c.args;
    EXPECT_EQ(r->Content.at(0).Text, "Page size updated");
    // Exactly one resize per call; clearing the list before the run is what makes this count
    // meaningful.
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].first, c.tab) << c.args;
    EXPECT_EQ(set[0].second.Width, c.want.Width) << c.args;
    EXPECT_EQ(set[0].second.Height, c.want.Height) << c.args;
    EXPECT_EQ(set[0].second.Mobile, c.want.Mobile) << c.args;
    EXPECT_EQ(set[0].second.DeviceScaleFactor, c.want.DeviceScaleFactor) << c.args;
  }
  // Covers all the runs above at once, since nothing in this test clears the recorder.
  EXPECT_TRUE(f.perms->asked.empty()) << "a resize asks nothing";
}

}  // namespace
}  // namespace morvalix::mcp::browser::write
