// Agents' tabs in the desktop's guests through the real programs: the claude
// stand-in holds a chat run open through the real runner and records its MCP
// token; the test calls "/mcp" with it as the agent would. A stand-in desktop
// dials the server's native host route with the server's token and hosts
// each guest as a page of a Chrome of its own, as the desktop does.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "common/chromium/chrome.h"
#include "server/internal/browser/browsertest/guest_desktop.h"
#include "server/internal/browser/browsertest/pages.h"
#include "tests/e2e/plan_team.h"
#include "tests/support/http_client.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::read_file;
using browser::browsertest::PageServer;
using browser::browsertest::StandInDesktop;

testing::Env guest_env() {
  return {{"PATH", std::string(MORVALIX_STANDIN_PATH) + ":" + std::getenv("PATH")}};
}

// Shared by the agents of one test: they all run on thread c1, and runs numbers them from 1.
struct Guests : Team {
  PageServer site{browser::browsertest::PagesFolder()};
  // Started on the first link and kept afterwards, so a desktop that comes back uses the same
  // Chrome.
  std::unique_ptr<chromium::chrome::Process> desk;  // the desktop's browser
  std::unique_ptr<StandInDesktop> desktop;
  int runs = 0;

  Guests() : Team(true, guest_env()) {
    auto r = s.call("PUT", "/v1/threads/c1",
                    json{{"project_id", project}, {"provider", "claude"}, {"title", "e2e c1"}, {"access", "full"}}
                        .dump());
    EXPECT_EQ(r.status / 100, 2) << r.body;
  }
  // Drops the desktop before anything else goes, while the Chrome connection and the server it was
  // given still exist.
  ~Guests() { desktop.reset(); }

  // A failed ASSERT leaves just this function, not the test that called it. Assigning a new
  // desktop replaces the one before.
  void link_desktop() {
    if (!desk) {
      auto p = chromium::chrome::Temp(Context::Background().with_timeout(60s),
                                      chromium::chrome::FindOn(std::getenv("PATH") ? std::getenv("PATH") : ""));
      ASSERT_TRUE(p) << p.error().message();
      desk = std::move(*p);
    }
    desktop = std::make_unique<StandInDesktop>(s.addr, desk->SharedConn(), true, s.token);
    ASSERT_TRUE(desktop->ready());
  }
  testing::Response control(const std::string& tab, const std::string& body) {
    return s.call("POST", "/v1/browser/tabs/" + tab + "/control", body);
  }
};

// Holds a reference to Guests, which must therefore outlive it.
struct Agent {
  Guests& t;
  std::string run, token;

  explicit Agent(Guests& g) : t(g) {
    const int n = ++g.runs;
    json body = {{"client_request_id", "r-" + std::to_string(n)}, {"thread_id", "c1"}, {"provider", "claude"},
                 {"text", "hi"}};
    auto started = t.s.call("POST", "/v1/runs", body.dump());
    EXPECT_EQ(started.status, 202) << started.body;
    if (started.status == 202) run = json::parse(started.body).at("run_id");
    EXPECT_TRUE(eventually([&] { return t.role_started(n); })) << t.runner_log();
    token = read_file(t.standin + "/role-runs/" + std::to_string(n) + "/mcp_token");
    EXPECT_FALSE(token.empty()) << "the stand-in saw no MCP token";
  }

  // Writes the request by hand on a new connection, because it must carry the run's own token
  // instead of the server's. A status other than 200 gives an empty object, which texts() turns
  // into an empty list.
  json call(const std::string& tool, const json& args) const {
    const std::string body =
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
            .dump();
    testing::Conn conn(t.s.addr);
    conn.send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
    auto r = conn.read_response(90s);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json::object();
  }
  // Every text item of a tool result.
  std::vector<std::string> texts(const std::string& tool, const json& args) const {
    std::vector<std::string> out;
    auto a = call(tool, args);
    if (!a.contains("result")) return out;
    for (const auto& c : a["result"]["content"]) {
      if (c.value("type", "") == "text") out.push_back(c.value("text", ""));
    }
    return out;
  }
  std::string text(const std::string& tool, const json& args) const {
    auto all = texts(tool, args);
    return all.empty() ? "" : all[0];
  }
  // Removes the marker lines around the page content, 25 characters in front and 26 behind, and
  // parses what lies between. An answer without both markers, such as an error text, gives null,
  // which tab() loops over as empty.
  json tabs() const {
    std::string marked = text("browser_tabs", json::object());
    const std::string head = "<untrusted_page_content>\n", tail = "\n</untrusted_page_content>";
    if (!marked.starts_with(head) || !marked.ends_with(tail)) return json();
    return json::parse(marked.substr(head.size(), marked.size() - head.size() - tail.size()));
  }
  // Gives null for an unknown id. On null, contains() answers false but value() throws.
  json tab(const std::string& id) const {
    for (const auto& t : tabs()) {
      if (t.value("id", "") == id) return t;
    }
    return json();
  }
  // The tab id of a browser_open's answer.
  std::string open(const std::string& url) const {
    // The id runs from after the 8-character label to the end of the first line: with tab_id:
    // tab_7 the newline is at 13, and 13 - 8 = 5 characters give tab_7.
    const std::string opened = text("browser_open", {{"url", url}});
    EXPECT_TRUE(opened.starts_with("tab_id: tab_")) << opened;
    return opened.starts_with("tab_id: ") ? opened.substr(8, opened.find('\n') - 8) : "";
  }
};

// Takes the first line that starts with a bracket and contains the text: a line beginning [e5]
// gives e5. No match gives an empty string, which callers check where they depend on it.
std::string ref_of(const std::string& snapshot, const std::string& what) {
  std::istringstream in(snapshot);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) != std::string::npos && line.starts_with("[")) return line.substr(1, line.find(']') - 1);
  }
  return {};
}

// Refs may differ between two snapshots of one page, so they are cut off before comparing. Lines
// without a ref are dropped.
std::vector<std::string> lines_without_refs(const std::string& snapshot) {
  std::vector<std::string> out;
  std::istringstream in(snapshot);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) out.push_back(line.substr(line.find(']') + 1));
  }
  return out;
}

TEST(BrowserGuestTabs, AgentsBrowseInTheDesktopAndYieldToItsUser) {
  Guests t;
  Agent a(t);
  // No desktop is linked yet, so this tab goes to the pool. Its snapshot is the yardstick for the
  // guest's below.
  const std::string pooled = a.open(t.site.url("/login.html"));
  ASSERT_FALSE(pooled.empty());
  EXPECT_FALSE(a.tab(pooled).contains("native_guest")) << a.tab(pooled);
  const std::string pooled_snapshot = a.text("browser_snapshot", {{"tab_id", pooled}});

  t.link_desktop();
  const std::string tab = a.open(t.site.url("/login.html"));
  ASSERT_FALSE(tab.empty());
  const json rec = a.tab(tab);
  ASSERT_TRUE(rec.value("native_guest", "").starts_with("ng_")) << rec;
  const std::string snapshot = a.text("browser_snapshot", {{"tab_id", tab}});
  // The same page must read the same in the guest as in the pool, refs aside.
  EXPECT_EQ(lines_without_refs(snapshot), lines_without_refs(pooled_snapshot)) << snapshot;

  const std::string password = ref_of(snapshot, "textbox \"Password\"");
  ASSERT_FALSE(password.empty()) << snapshot;
  // The tool itself refuses to type into a password field and names the reason in its text.
  EXPECT_EQ(a.text("browser_type", {{"tab_id", tab}, {"ref", password}, {"text", "hunter2"}}),
            "browser_blocked_field: password_field");

  // The route's answers on the real server.
  struct Case {
    std::string name, tab, body;
    int status;
    std::string code;
  };
  // The pooled tab exists, so it gets 400 and not 404: it has no guest for a user to take over.
  const Case cases[] = {
      {"unknown tab", "tab_nope", R"({"action":"take"})", 404, "browser_not_found"},
      {"a pooled tab", pooled, R"({"action":"take"})", 400, "invalid_request"},
      {"unknown action", tab, R"({"action":"grab"})", 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    auto r = t.control(c.tab, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("code", ""), c.code) << c.name << ": " << r.body;
  }

  // The user touches the guest: the agent waits for the hand-back.
  t.desktop->touch(rec.at("native_guest"));
  // The touch reaches the server by way of the desktop, so the change of driver is awaited, first
  // in the tab list and then as an event.
  ASSERT_TRUE(eventually([&] { return a.tab(tab).value("driver", json::object()).value("kind", "") == "user"; }));
  EXPECT_TRUE(eventually([&] {
    for (const auto& p : t.payloads("browser.driver")) {
      if (p.value("tab_id", "") == tab && p.at("driver") == json{{"kind", "user"}}) return true;
    }
    return false;
  }));
  // The ref comes from the snapshot taken before the touch; the click is refused because the user
  // is driving.
  const std::string submit = ref_of(snapshot, "button \"Sign in\"");
  ASSERT_FALSE(submit.empty()) << snapshot;
  EXPECT_TRUE(a.text("browser_click", {{"tab_id", tab}, {"ref", submit}}).starts_with("browser_user_control"));

  auto back = t.control(tab, R"({"action":"hand_back"})");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(json::parse(back.body).at("driver").value("kind", ""), "agent");
  // The first snapshot after the hand-back carries a second text, the note that the page changed.
  // The next one must be back to a single text.
  auto after = a.texts("browser_snapshot", {{"tab_id", tab}});
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after[1].starts_with("Page changed during user control")) << after[1];
  EXPECT_EQ(a.texts("browser_snapshot", {{"tab_id", tab}}).size(), 1u) << "told once";
  const std::string fresh = ref_of(after[0], "button \"Sign in\"");
  // Refusals carry a code starting with browser_, as seen above, so its absence means that the
  // click went through. Arriving at the submitted page then confirms it.
  EXPECT_EQ(a.text("browser_click", {{"tab_id", tab}, {"ref", fresh}}).find("browser_"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return a.tab(tab).value("url", "").starts_with(t.site.url("/submitted.html")); }));

  // The desktop quits: its tab crashed, new tabs go to the pool until it is back.
  t.desktop.reset();
  EXPECT_TRUE(eventually([&] { return a.tab(tab).value("crashed", false); }));
  // With the desktop gone, opening still works and falls back to the pool; after relinking, new
  // tabs go to guests again.
  const std::string in_pool = a.open(t.site.url("/login.html"));
  EXPECT_FALSE(a.tab(in_pool).contains("native_guest"));
  t.link_desktop();
  const std::string again = a.open(t.site.url("/login.html"));
  EXPECT_TRUE(a.tab(again).value("native_guest", "").starts_with("ng_"));
}

}  // namespace
}  // namespace morvalix::e2e
