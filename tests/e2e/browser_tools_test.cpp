// The browser tools through the real programs: the claude stand-in holds a
// chat run open through the real runner and records its MCP token; the test
// calls "/mcp" with it as the agent would and answers the permission cards
// through the run's permission route as the user would. The server drives
// Debian's headless chromium, started through a wrapper that maps every
// "*.test" host to loopback, so a foreign origin is one more loopback page
// server origin.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/chromium/chrome.h"
#include "common/chromium/jpeg.h"
#include "server/internal/browser/browsertest/devtools_client.h"
#include "server/internal/browser/browsertest/pages.h"
#include "server/internal/browser/page/page.h"
#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
using browser::browsertest::DevToolsClient;
using browser::browsertest::PageServer;

// A server whose chromium resolves "*.test" to 127.0.0.1, the stand-in first
// on its PATH.
testing::Env browser_env() {
  // One wrapper for the whole test program.
  static const testing::TempDir dir;
  const std::string bin = dir.path + "/chromium-bin";
  fs::create_directories(bin);
  const std::string real = chromium::chrome::FindOn(std::getenv("PATH") ? std::getenv("PATH") : "");
  write_file(bin + "/chromium",
             "#!/bin/sh\nexec '" + real + "' '--host-resolver-rules=MAP *.test 127.0.0.1' \"$@\"\n");
  ::chmod((bin + "/chromium").c_str(), 0755);
  return {{"PATH", bin + ":" + std::string(MORVALIX_STANDIN_PATH) + ":" + std::getenv("PATH")}};
}

struct Browsing : Team {
  PageServer site{browser::browsertest::PagesFolder()};
  std::string port = site.origin().substr(site.origin().rfind(':') + 1);
  int runs = 0;

  Browsing() : Team(true, browser_env()) {}

  std::string local(const std::string& path) const { return site.url(path); }
  std::string foreign(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + port + path;
  }
  void thread(const std::string& id, const std::string& access) {
    auto r = s.call("PUT", "/v1/threads/" + id,
                    json{{"project_id", project}, {"provider", "claude"}, {"title", "e2e " + id}, {"access", access}}
                        .dump());
    ASSERT_EQ(r.status / 100, 2) << r.body;
  }
};

// A chat run held open by the stand-in, and the agent's side of "/mcp".
struct Agent {
  Browsing& t;
  std::string run, token;
  int n = 0;

  Agent(Browsing& b, const std::string& thread) : t(b), n(++b.runs) {
    json body = {{"client_request_id", "r-" + thread}, {"thread_id", thread}, {"provider", "claude"}, {"text", "hi"}};
    auto started = t.s.call("POST", "/v1/runs", body.dump());
    EXPECT_EQ(started.status, 202) << started.body;
    if (started.status == 202) run = json::parse(started.body).at("run_id");
    attach();
  }
  // The next run the stand-in sees, started by some other route.
  explicit Agent(Browsing& b) : t(b), n(++b.runs) { attach(); }

  void attach() {
    EXPECT_TRUE(eventually([&] { return t.role_started(n); })) << t.runner_log();
    token = read_file(t.standin + "/role-runs/" + std::to_string(n) + "/mcp_token");
    EXPECT_FALSE(token.empty()) << "the stand-in saw no MCP token";
  }

  json rpc(const std::string& method, const json& params) const {
    json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
    if (!params.is_null()) req["params"] = params;
    const std::string body = req.dump();
    // A call may wait on a card for longer than a plain request's read limit.
    testing::Conn conn(t.s.addr);
    conn.send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
    auto r = conn.read_response(90s);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json::object();
  }
  json call(const std::string& tool, const json& args) const {
    return rpc("tools/call", {{"name", tool}, {"arguments", args}});
  }
  // The first text item of a tool result ("" for a protocol error).
  std::string text(const std::string& tool, const json& args) const {
    auto a = call(tool, args);
    if (!a.contains("result")) return "";
    for (const auto& c : a["result"]["content"]) {
      if (c.value("type", "") == "text") return c.value("text", "");
    }
    return "";
  }
  // The JSON-RPC error code of a call, 0 when it answered a result.
  int code(const std::string& tool, const json& args) const {
    auto a = call(tool, args);
    return a.contains("error") ? a["error"].value("code", 0) : 0;
  }
  json tabs() const {
    std::string marked = text("browser_tabs", json::object());
    const std::string head = "<untrusted_page_content>\n", tail = "\n</untrusted_page_content>";
    if (!marked.starts_with(head) || !marked.ends_with(tail)) return json();
    return json::parse(marked.substr(head.size(), marked.size() - head.size() - tail.size()));
  }
};

std::string ref_of(const std::string& snapshot, const std::string& what) {
  std::istringstream in(snapshot);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) != std::string::npos && line.starts_with("[")) return line.substr(1, line.find(']') - 1);
  }
  return {};
}

std::vector<json> cards(Browsing& t) { return t.payloads("permission.required"); }

// The n-th card raised so far (1-based), once it is there.
json card(Browsing& t, std::size_t n) {
  json found;
  EXPECT_TRUE(eventually([&] {
    auto all = cards(t);
    if (all.size() < n) return false;
    found = all[n - 1];
    return true;
  })) << "card " << n << " never came";
  return found;
}

void answer(Browsing& t, const std::string& run, const json& c, const std::string& decision) {
  auto r = t.s.call("POST", "/v1/runs/" + run + "/permissions/" + c.value("request_id", ""),
                    json{{"decision", decision}}.dump());
  EXPECT_EQ(r.status / 100, 2) << r.body;
}

TEST(BrowserTools, AChatAgentBrowsesUnderThePermissionCards) {
  Browsing t;
  t.thread("c1", "ask");
  Agent a(t, "c1");

  // Twelve tools with their own descriptions.
  std::map<std::string, std::string> listed;
  const json list = a.rpc("tools/list", json::object());
  for (const auto& tool : list.at("result").at("tools")) {
    const std::string name = tool.at("name");
    if (name.starts_with("browser_")) listed[name] = tool.at("description");
  }
  ASSERT_EQ(listed.size(), 12u);
  EXPECT_EQ(listed["browser_tabs"], "List your own and shared browser tabs.");
  EXPECT_EQ(listed["browser_open"], "Open a URL in a new owned tab and return its first snapshot.");
  EXPECT_EQ(listed["browser_viewport"], "Sayfayı telefon, tablet veya masaüstü boyutunda göster");
  EXPECT_EQ(listed["browser_wait"], "Wait for exactly one of text, ref, URL or milliseconds (up to 30000).");

  EXPECT_EQ(a.code("browser_tabs", nullptr), -32602);
  EXPECT_EQ(a.text("browser_tabs", json::object()), "<untrusted_page_content>\n[]\n</untrusted_page_content>");
  for (const char* bad : {"ftp://x", "http://u:p@h/", ""}) EXPECT_EQ(a.code("browser_open", {{"url", bad}}), -32602) << bad;

  // A local page opens without a question.
  const std::string opened = a.text("browser_open", {{"url", t.local("/login.html")}});
  ASSERT_TRUE(opened.starts_with("tab_id: tab_")) << opened;
  const std::string tab = opened.substr(8, opened.find('\n') - 8);
  EXPECT_NE(opened.find("\n<untrusted_page_content>\n{\"id\":\"" + tab + "\""), std::string::npos) << opened;
  EXPECT_NE(opened.find("textbox \"Email\""), std::string::npos) << opened;
  EXPECT_EQ(opened.find("heading"), std::string::npos) << "the first snapshot lists interactive roles only";
  EXPECT_TRUE(cards(t).empty());

  // A foreign origin asks; the denial leaves the page where it was.
  const std::string origin = "http://a.test:" + t.port;
  auto denied = std::async(std::launch::async, [&] {
    return a.text("browser_navigate", {{"tab_id", tab}, {"url", t.foreign("a.test", "/landing.html")}});
  });
  const json first = card(t, 1);
  EXPECT_EQ(first.value("tool", ""), "browser");
  EXPECT_EQ(first.at("detail"), (json{{"tab_id", tab}, {"action", "navigate"}, {"origin", origin}}));
  answer(t, a.run, first, "deny");
  EXPECT_EQ(denied.get(), "browser_user_denied: user denied this browser action");
  EXPECT_EQ(a.tabs().at(0).value("url", ""), t.local("/login.html"));

  // Allowed for the thread: loaded, and the next navigation there asks nothing.
  auto allowed = std::async(std::launch::async, [&] {
    return a.text("browser_navigate", {{"tab_id", tab}, {"url", t.foreign("a.test", "/landing.html")}});
  });
  answer(t, a.run, card(t, 2), "allow_origin");
  EXPECT_EQ(allowed.get(), "Navigation complete");
  EXPECT_EQ(a.tabs().at(0).value("url", ""), t.foreign("a.test", "/landing.html"));
  EXPECT_EQ(a.text("browser_navigate", {{"tab_id", tab}, {"url", t.foreign("a.test", "/login.html")}}),
            "Navigation complete");
  EXPECT_EQ(cards(t).size(), 2u);

  // Credential fields and argument checks.
  const std::string snap = a.text("browser_snapshot", {{"tab_id", tab}});
  const std::string email = ref_of(snap, "textbox \"Email\"");
  const std::string password = ref_of(snap, "textbox \"Password\"");
  ASSERT_FALSE(email.empty()) << snap;
  EXPECT_EQ(a.text("browser_type", {{"tab_id", tab}, {"ref", password}, {"text", "hunter2"}}),
            "browser_blocked_field: password_field");
  EXPECT_EQ(a.code("browser_type", {{"tab_id", tab}, {"ref", email}}), -32602);
  EXPECT_EQ(a.code("browser_press", {{"tab_id", tab}, {"key", std::string(65, 'k')}}), -32602);
  EXPECT_EQ(a.code("browser_snapshot", {{"tab_id", tab}, {"max_chars", 64001}}), -32602);
  EXPECT_EQ(a.text("browser_wait", {{"tab_id", tab}, {"text", "Sign in"}, {"ms", 10}}).rfind("invalid_request", 0), 0u);
  EXPECT_EQ(a.text("browser_wait", {{"tab_id", tab}, {"text", "Sign in"}}), "Wait complete");
  EXPECT_EQ(cards(t).size(), 2u);

  // A form submission there asks again, whatever the thread allowed.
  auto submitting = std::async(std::launch::async, [&] {
    return a.text("browser_type", {{"tab_id", tab}, {"ref", email}, {"text", "ada@example.com"}, {"submit", true}});
  });
  const json third = card(t, 3);
  EXPECT_EQ(third.at("detail"), (json{{"tab_id", tab}, {"action", "type"}, {"origin", origin}}));
  answer(t, a.run, third, "allow");
  EXPECT_EQ(submitting.get(), "Typing complete");
  EXPECT_EQ(a.text("browser_wait", {{"tab_id", tab}, {"text", "Thank you"}}), "Wait complete");

  // Clicks: one target only; a link's navigation is in the answer.
  ASSERT_EQ(a.text("browser_navigate", {{"tab_id", tab}, {"url", t.local("/links.html")}}), "Navigation complete");
  const std::string links = a.text("browser_snapshot", {{"tab_id", tab}});
  const std::string home = ref_of(links, "link \"Back to sign in\"");
  ASSERT_FALSE(home.empty()) << links;
  EXPECT_EQ(a.code("browser_click", {{"tab_id", tab}, {"ref", home}, {"x", 1}}), -32602);
  EXPECT_EQ(a.code("browser_click", {{"tab_id", tab}, {"x", 1}}), -32602);
  const std::string clicked = a.text("browser_click", {{"tab_id", tab}, {"ref", home}});
  const std::string head = "Click complete\n<untrusted_page_content>\n", tail = "\n</untrusted_page_content>\n";
  ASSERT_TRUE(clicked.starts_with(head)) << clicked;
  const auto end = clicked.find(tail);
  ASSERT_NE(end, std::string::npos) << clicked;
  // Everything the page did since the last read, the form submitted above first.
  const json effects = json::parse(clicked.substr(head.size(), end - head.size()));
  ASSERT_EQ(effects.size(), 2u) << clicked;
  EXPECT_TRUE(effects[0].value("form_submit", false));
  EXPECT_EQ(effects[1], (json{{"current_url", t.local("/links.html")},
                              {"form_submit", false},
                              {"download", false},
                              {"url", t.local("/login.html")}}));
  // The snapshot is of the page the link led to.
  const std::string after = clicked.substr(end + tail.size());
  EXPECT_TRUE(after.starts_with("<untrusted_page_content>\n")) << after;
  EXPECT_NE(after.find("textbox \"Email\""), std::string::npos) << after;

  // Screenshots come as images and are kept on the chat's thread.
  auto shot = a.call("browser_screenshot", {{"tab_id", tab}});
  const auto& items = shot.at("result").at("content");
  ASSERT_EQ(items.size(), 2u) << shot.dump().substr(0, 300);
  EXPECT_EQ(items[0].value("type", ""), "image");
  EXPECT_EQ(items[0].value("mimeType", ""), "image/jpeg");
  EXPECT_TRUE(items[0].value("data", "").starts_with("/9j/")) << "a JPEG in base64";
  const std::string id_text = items[1].value("text", "");
  ASSERT_TRUE(id_text.starts_with("Screenshot ID: ")) << id_text;
  const std::string att = id_text.substr(15);
  auto image = t.s.call("GET", "/v1/attachments/" + att);
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.header("Content-Type").value_or(""), "image/jpeg");
  EXPECT_EQ(t.sql("SELECT thread_id || ' ' || kind FROM attachments WHERE id = '" + att + "';"), "c1 image");

  // The page size: a preset with one side given; the only tab is the default.
  EXPECT_EQ(a.text("browser_viewport", {{"preset", "phone"}, {"width", 1000}}), "Page size updated");
  auto phone = a.call("browser_screenshot", {{"tab_id", tab}});
  auto jpeg = chromium::cdp::DecodeBase64(phone.at("result").at("content").at(0).value("data", ""));
  ASSERT_TRUE(jpeg);
  auto size = chromium::JPEGSize(*jpeg);
  ASSERT_TRUE(size);
  // 1000 by 844 CSS pixels at scale 3, brought down to 1280 on the long side.
  EXPECT_EQ(size->first, 1280);
  EXPECT_NEAR(size->second, 1280 * 844 / 1000, 2);
  ASSERT_TRUE(a.text("browser_open", {{"url", t.local("/submit.html")}}).starts_with("tab_id: "));
  EXPECT_EQ(a.code("browser_viewport", {{"preset", "phone"}}), -32602);

  // A question still open when the run ends: the user-control text.
  auto abandoned = std::async(std::launch::async, [&] {
    return a.text("browser_navigate", {{"tab_id", tab}, {"url", t.foreign("b.test", "/landing.html")}});
  });
  const json last = card(t, 4);
  EXPECT_EQ(last.at("detail").value("origin", ""), "http://b.test:" + t.port);
  t.answer_role(a.n, "Done.");
  EXPECT_EQ(abandoned.get(), "browser_user_control: stopped or timed out; retry after user hand-back");
}

TEST(BrowserTools, FullAccessNeverAsks) {
  Browsing t;
  t.thread("c1", "full");
  Agent a(t, "c1");
  const std::string opened = a.text("browser_open", {{"url", t.foreign("a.test", "/login.html")}});
  ASSERT_TRUE(opened.starts_with("tab_id: ")) << opened;
  const std::string tab = opened.substr(8, opened.find('\n') - 8);
  const std::string email = ref_of(opened, "textbox \"Email\"");
  EXPECT_EQ(a.text("browser_type", {{"tab_id", tab}, {"ref", email}, {"text", "ada@example.com"}, {"submit", true}}),
            "Typing complete");
  EXPECT_EQ(a.text("browser_wait", {{"tab_id", tab}, {"text", "Thank you"}}), "Wait complete");
  EXPECT_TRUE(cards(t).empty());
  EXPECT_EQ(a.code("browser_navigate", {{"tab_id", tab}, {"url", "ftp://a.test/"}}), -32602);
  t.answer_role(a.n, "Done.");
}

// A Staff agent's routine run keeps a screenshot in the agent's own folder
// and still gets the image; names outside that folder, and every run that is
// no Staff agent's, are refused before anything is written.
TEST(BrowserTools, OnlyAStaffAgentKeepsScreenshotsInItsFolder) {
  Browsing t;
  t.thread("c2", "full");
  Agent chat(t, "c2");
  const std::string opened = chat.text("browser_open", {{"url", t.local("/login.html")}});
  ASSERT_TRUE(opened.starts_with("tab_id: ")) << opened;
  const std::string chat_tab = opened.substr(8, opened.find('\n') - 8);
  const std::string refused = "save_as is only for Staff agents, into their own folder";
  EXPECT_EQ(chat.text("browser_screenshot", {{"tab_id", chat_tab}, {"save_as", "creatives/ad-1.jpg"}}), refused);
  t.answer_role(chat.n, "Done.");

  auto created = t.s.call(
      "POST", "/v1/projects/" + t.project + "/staff",
      json{{"name", "Scout"},
           {"provider", "claude"},
           {"permission", "edits"},
           {"enabled", true},
           {"schedule", json::parse(R"({"kind":"daily","at":"09:00","tz":"Europe/Berlin"})")},
           {"routines",
            {{{"name", "Ads"},
              {"instructions", "Capture the landing page for an ad."},
              {"schedule", json::parse(R"({"kind":"daily","at":"09:00","tz":"Europe/Berlin"})")},
              {"enabled", true}}}}}
          .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string agent_id = json::parse(created.body).value("id", "");
  auto listed = t.s.call("GET", "/v1/staff/agents?project_id=" + t.project);
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::string routine;
  for (const auto& a : json::parse(listed.body)) {
    if (a.value("id", "") == agent_id) routine = a.at("routines").at(0).value("id", "");
  }
  ASSERT_FALSE(routine.empty()) << listed.body;
  auto ran = t.s.call("POST", "/v1/staff/routines/" + routine + "/run");
  ASSERT_EQ(ran.status, 202) << ran.body;
  Agent staff(t);
  const fs::path folder = fs::path(t.s.data_dir) / "staff" / agent_id;
  ASSERT_EQ(fs::canonical(folder).string() + "\n", t.role_run(staff.n, "cwd"));

  const std::string own = staff.text("browser_open", {{"url", t.local("/login.html")}});
  ASSERT_TRUE(own.starts_with("tab_id: ")) << own;
  const std::string tab = own.substr(8, own.find('\n') - 8);
  auto kept = staff.call("browser_screenshot", {{"tab_id", tab}, {"save_as", "creatives/ad-1.jpg"}});
  const auto& items = kept.at("result").at("content");
  ASSERT_GE(items.size(), 1u) << kept.dump().substr(0, 300);
  EXPECT_EQ(items[0].value("type", ""), "image");
  const std::string saved = read_file((folder / "creatives" / "ad-1.jpg").string());
  ASSERT_TRUE(saved.starts_with("\xFF\xD8")) << "a JPEG in the agent's folder";
  auto decoded = chromium::cdp::DecodeBase64(items[0].value("data", ""));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, saved);

  const fs::path elsewhere = fs::path(t.dir.path) / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, folder / "linked");
  for (const char* name : {"../x.jpg", "a/b/x.jpg", ".x.jpg", "a.png", "linked/x.jpg"}) {
    EXPECT_EQ(staff.text("browser_screenshot", {{"tab_id", tab}, {"save_as", name}}), refused) << name;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists(folder.parent_path() / "x.jpg"));
  t.answer_role(staff.n, "Done.");
}

// The main process of every throwaway-profile Chrome the server started
// (a child of the server; its helpers carry --type=).
std::vector<pid_t> session_chromes(pid_t server) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = read_file(e.path().string() + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("--remote-debugging-pipe") == std::string::npos || cmd.find("morvalix-chrome-") == std::string::npos ||
        cmd.find("--type=") != std::string::npos) {
      continue;
    }
    const std::string stat = read_file(e.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state != 'Z' && parent == server) out.push_back(std::stoi(name));
  }
  return out;
}

bool dead(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

bool all_dead_within(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  return eventually([&] { return std::ranges::all_of(pids, dead); }, limit);
}

// A run's own browser through the DevTools proxy, as its agent's own test
// tool would reach it with the grant of its start command.
TEST(BrowserSessions, ARunReachesItsOwnFilteredBrowserUntilItEnds) {
  Browsing t;
  t.thread("c1", "ask");
  Agent a(t, "c1");
  const std::string dir = t.standin + "/role-runs/" + std::to_string(a.n);
  const std::string cdp = read_file(dir + "/browser_cdp"), token = read_file(dir + "/browser_token");
  ASSERT_EQ(cdp, "ws://" + t.s.addr + "/v1/browser/cdp/" + a.run);
  ASSERT_FALSE(token.empty());

  EXPECT_EQ(DevToolsClient::Dial(cdp, token + "x").status, 401);
  EXPECT_EQ(DevToolsClient::Dial(cdp, token, {{"Origin", "http://" + t.s.addr}}).status, 403);
  auto d = DevToolsClient::Dial(cdp, token);
  ASSERT_EQ(d.status, 101) << d.body << t.diagnostics();
  auto& c = *d.client;
  auto version = c.Call("Browser.getVersion");
  ASSERT_TRUE(version && version->contains("result")) << (version ? version->dump() : version.error().message());
  const auto chromes = session_chromes(t.s.proc->pid());
  ASSERT_EQ(chromes.size(), 1u) << "the first client started the session's Chrome";
  // Its throwaway profile lies in the instance's private temporary folder,
  // not in the shared /tmp (the server runs without TMPDIR).
  const std::string temp = t.s.data_dir + "/tmp";
  std::string cmdline = read_file("/proc/" + std::to_string(chromes[0]) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_NE(cmdline.find("--user-data-dir=" + temp + "/morvalix-chrome-"), std::string::npos) << cmdline;
  struct stat st{};
  ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto closed = c.Call("Browser.close");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->value("error", json::object()).value("message", ""), "browser_method_forbidden") << closed->dump();
  auto again = c.Call("Browser.getVersion");
  ASSERT_TRUE(again && again->contains("result")) << "the browser lives on";

  auto created = c.Call("Target.createTarget", {{"url", t.local("/upload.html")}});
  ASSERT_TRUE(created && created->contains("result")) << (created ? created->dump() : created.error().message());
  const std::string target = (*created)["result"].value("targetId", "");
  json listed;
  ASSERT_TRUE(eventually([&] {
    listed = a.tabs();
    return listed.is_array() && listed.size() == 1;
  })) << listed.dump();
  EXPECT_EQ(listed[0].value("test_status", ""), "running");
  EXPECT_EQ(listed[0]["owner"].value("run_id", ""), a.run);
  EXPECT_EQ(listed[0]["owner"].value("label", ""), "Chat tests");
  // Read as a list each time: under load a reading taken while the tab
  // navigates may not hold it yet.
  ASSERT_TRUE(eventually([&] {
    listed = a.tabs();
    return listed.is_array() && !listed.empty() && listed[0].value("url", "") == t.local("/upload.html");
  })) << listed.dump();

  // Uploads only from under the roots. A system file is outside every one
  // (the build tree is not, when the checkout lies under /tmp).
  auto attached = c.Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  ASSERT_TRUE(attached && attached->contains("result"));
  const std::string session = (*attached)["result"].value("sessionId", "");
  ASSERT_TRUE(c.LoadedWithin(session, t.local("/upload.html"), 20s));
  auto input = c.Evaluate(session, "document.querySelector('#report')", false);
  ASSERT_TRUE(input) << input.error().message();
  const auto node = (*input)["objectId"];
  auto outside = c.Call("DOM.setFileInputFiles", {{"files", {"/etc/passwd"}}, {"objectId", node}}, session);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->value("error", json::object()).value("message", ""), "browser_file_outside_roots") << outside->dump();
  // The shared /tmp is no root: any local user could have put the file there.
  testing::TempDir shared;
  const std::string planted = shared.path + "/report.txt";
  write_file(planted, "planted");
  ASSERT_TRUE(planted.starts_with("/tmp/")) << planted;
  auto in_tmp = c.Call("DOM.setFileInputFiles", {{"files", {planted}}, {"objectId", node}}, session);
  ASSERT_TRUE(in_tmp);
  EXPECT_EQ(in_tmp->value("error", json::object()).value("message", ""), "browser_file_outside_roots") << in_tmp->dump();
  for (const std::string& upload : {t.s.data_dir + "/worktrees/report.txt", temp + "/report.txt"}) {
    write_file(upload, "report");
    auto inside = c.Call("DOM.setFileInputFiles", {{"files", {upload}}, {"objectId", node}}, session);
    ASSERT_TRUE(inside);
    EXPECT_TRUE(inside->contains("result")) << upload << ": " << inside->dump();
  }

  // The run ends: so do its browser and its grant, whatever the client holds.
  t.answer_role(a.n, "Done.");
  EXPECT_TRUE(eventually([&] { return DevToolsClient::Dial(cdp, token).status == 404; })) << t.diagnostics();
  EXPECT_TRUE(all_dead_within(chromes, 2s));
  EXPECT_TRUE(c.ClosedWithin(5s));
}

// The agent CLI of a desktop terminal gets a browser grant too; its
// browser and tabs end with the session, and the server's end ends them all.
TEST(BrowserSessions, TerminalSessionsHaveBrowsersThatEndWithThemAndWithTheServer) {
  Browsing t;
  PageServer& site = t.site;
  auto open = [&](const std::string& terminal) {
    auto r = t.s.call("POST", "/v1/terminal-sessions",
                      json{{"project_id", t.project}, {"cli", "claude"}, {"terminal_id", terminal}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? json::parse(r.body) : json::object();
  };
  const json first = open("window-1");
  const std::string id = first.value("session_id", "");
  ASSERT_TRUE(first.contains("browser")) << first.dump();
  EXPECT_EQ(first["browser"].value("cdp", ""), "ws://" + t.s.addr + "/v1/browser/cdp/" + id);
  auto d = DevToolsClient::Dial(first["browser"].value("cdp", ""), first["browser"].value("token", ""));
  ASSERT_EQ(d.status, 101) << d.body;
  auto created = d.client->Call("Target.createTarget", {{"url", site.url("/landing.html")}});
  ASSERT_TRUE(created && created->contains("result"));
  // The tab is announced with the terminal's label.
  auto labelled = [&] {
    for (const auto& p : t.payloads("browser.tabs_changed")) {
      for (const auto& tab : p.value("tabs", json::array())) {
        if (tab["owner"].value("run_id", "") == id) return tab["owner"].value("label", "") + "/" + tab["owner"].value("kind", "");
      }
    }
    return std::string();
  };
  ASSERT_TRUE(eventually([&] { return !labelled().empty(); })) << t.diagnostics();
  EXPECT_EQ(labelled(), "terminal · Claude Code/terminal");
  const auto mine = session_chromes(t.s.proc->pid());
  ASSERT_EQ(mine.size(), 1u);

  auto del = t.s.call("DELETE", "/v1/terminal-sessions/" + id);
  EXPECT_EQ(del.status, 204) << del.body;
  EXPECT_TRUE(all_dead_within(mine, 5s));
  // The browser ends after the answer: its tabs go with it.
  EXPECT_TRUE(eventually([&] {
    auto listed = t.payloads("browser.tabs_changed");
    return !listed.empty() && listed.back().value("tabs", json::array()).empty();
  })) << t.diagnostics();

  // Three live sessions, each with its Chrome; SIGTERM ends every one.
  std::vector<std::unique_ptr<DevToolsClient>> held;
  for (const char* w : {"w-a", "w-b", "w-c"}) {
    const json g = open(w);
    auto dd = DevToolsClient::Dial(g["browser"].value("cdp", ""), g["browser"].value("token", ""));
    ASSERT_EQ(dd.status, 101) << dd.body;
    held.push_back(std::move(dd.client));
  }
  const auto three = session_chromes(t.s.proc->pid());
  ASSERT_EQ(three.size(), 3u);
  t.s.proc->signal(SIGTERM);
  t.s.proc->wait(20s);
  EXPECT_TRUE(all_dead_within(three, 2s));
}

// The slowest of the fastest 95 in 100.
std::chrono::steady_clock::duration p95(std::vector<std::chrono::steady_clock::duration> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? std::chrono::steady_clock::duration{} : v[(v.size() * 95 + 99) / 100 - 1];
}

// Closing a terminal whose CLI has a page open ends a live Chromium; the
// token look-ups of other terminals and the health check go on meanwhile
// (they would queue on the network threads behind the end otherwise).
TEST(BrowserSessions, ClosingATerminalWithALiveBrowserHoldsUpNoOtherRequest) {
  Browsing t;
  auto open = [&](const std::string& terminal) {
    auto r = t.s.call("POST", "/v1/terminal-sessions",
                      json{{"project_id", t.project}, {"cli", "claude"}, {"terminal_id", terminal}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? json::parse(r.body) : json::object();
  };
  const json closing = open("closing");
  const json other = open("other");
  ASSERT_TRUE(closing.contains("browser")) << closing.dump();
  auto d = DevToolsClient::Dial(closing["browser"].value("cdp", ""), closing["browser"].value("token", ""));
  ASSERT_EQ(d.status, 101) << d.body;
  auto created = d.client->Call("Target.createTarget", {{"url", t.site.url("/landing.html")}});
  ASSERT_TRUE(created && created->contains("result"));
  const auto chromes = session_chromes(t.s.proc->pid());
  ASSERT_EQ(chromes.size(), 1u);

  using Clock = std::chrono::steady_clock;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string token = other.value("token", "");
  auto mcp = [&] {
    return testing::request(t.s.addr, "POST", "/mcp",
                            {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, ping);
  };
  auto health = [&] { return t.s.call("GET", "/v1/health"); };
  // Ten clients of each kind, five requests each, all through the delete.
  auto timed = [&](auto call) {
    return std::async(std::launch::async, [call] {
      std::vector<Clock::duration> took;
      for (int i = 0; i < 5; ++i) {
        const auto from = Clock::now();
        const auto r = call();
        took.push_back(Clock::now() - from);
        EXPECT_EQ(r.status, 200) << r.body;
      }
      return took;
    });
  };
  auto collect = [](std::vector<std::future<std::vector<Clock::duration>>>& fs) {
    std::vector<Clock::duration> all;
    for (auto& f : fs) std::ranges::copy(f.get(), std::back_inserter(all));
    return all;
  };
  // The same clients first with nothing closing: what the machine gives
  // them now, so that a loaded machine's slow answers are not taken for
  // answers held behind the delete.
  Clock::duration usual{};
  {
    std::vector<std::future<std::vector<Clock::duration>>> before;
    for (int i = 0; i < 10; ++i) {
      before.push_back(timed(mcp));
      before.push_back(timed(health));
    }
    usual = p95(collect(before));
  }
  Clock::duration closing_took{};
  auto del = std::async(std::launch::async, [&] {
    const auto from = Clock::now();
    auto r = t.s.call("DELETE", "/v1/terminal-sessions/" + closing.value("session_id", ""));
    closing_took = Clock::now() - from;
    return r;
  });
  std::vector<std::future<std::vector<Clock::duration>>> pings, checks;
  for (int i = 0; i < 10; ++i) {
    pings.push_back(timed(mcp));
    checks.push_back(timed(health));
  }
  const auto deleted = del.get();
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  const auto ping_times = collect(pings), health_times = collect(checks);
  ASSERT_EQ(ping_times.size(), 50u);
  // A request queued behind the browser's end would wait about as long as
  // the delete itself; on a busy machine both stretch, so the bound is half
  // the delete's own time, and never under 100 ms or three times the usual
  // answer, where the two are too close to tell apart.
  const auto bound = std::max<Clock::duration>({closing_took / 2, std::chrono::milliseconds(100), 3 * usual});
  const auto said = [&] {
    return "the delete took " + std::to_string(closing_took.count()) + " ns, answers usually " +
           std::to_string(usual.count()) + " ns";
  };
  EXPECT_LE(p95(ping_times), bound) << said();
  EXPECT_LE(p95(health_times), bound) << said();
  // The closed terminal's browser still ends; the other terminal's token lives.
  EXPECT_TRUE(all_dead_within(chromes, 10s));
  EXPECT_EQ(mcp().status, 200);
}

// A terminal's browser reaches no file outside its roots: not by a page it
// creates or navigates, not by a step back in its history, not by a page's
// own script; a file inside a root still loads.
TEST(BrowserSessions, TerminalBrowserReadsNoFileOutsideItsRoots) {
  Browsing t;
  const std::string root = t.s.data_dir + "/worktrees/files-e2e";
  fs::create_directories(root);
  write_file(root + "/inside.html", "<html><body><p>INSIDE-ROOT</p></body></html>");
  write_file(root + "/leave.html", "<html><body><script>location.href = 'file:///etc/passwd';</script></body></html>");
  write_file(root + "/token.html", "<html><body><script>location.href = 'file://" + t.s.conn_file +
                                       "';</script></body></html>");
  auto r = t.s.call("POST", "/v1/terminal-sessions",
                    json{{"project_id", t.project}, {"cli", "claude"}, {"terminal_id", "files"}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  const json grant = json::parse(r.body)["browser"];
  auto d = DevToolsClient::Dial(grant.value("cdp", ""), grant.value("token", ""));
  ASSERT_EQ(d.status, 101) << d.body;
  auto& c = *d.client;
  auto refused = [](const Result<json>& reply) {
    return reply && reply->contains("error") && (*reply)["error"].value("message", "") == "browser_file_outside_roots";
  };
  const std::string outside[] = {"file:///etc/passwd", "file://" + t.s.conn_file, "FILE:///etc/passwd",
                                 "view-source:file:///etc/passwd", "file://" + root + "/../../connection.json"};
  for (const std::string& url : outside) {
    EXPECT_TRUE(refused(c.Call("Target.createTarget", {{"url", url}}))) << url;
  }

  const std::string inside = "file://" + root + "/inside.html";
  auto created = c.Call("Target.createTarget", {{"url", inside}});
  ASSERT_TRUE(created && created->contains("result")) << (created ? created->dump() : created.error().message());
  auto attached = c.Call("Target.attachToTarget", {{"targetId", (*created)["result"]["targetId"]}, {"flatten", true}});
  ASSERT_TRUE(attached && attached->contains("result"));
  const std::string sid = (*attached)["result"].value("sessionId", "");
  ASSERT_TRUE(c.LoadedWithin(sid, inside, 20s));
  auto text = [&] {
    auto v = c.Evaluate(sid, "document.documentElement ? document.documentElement.innerText : ''");
    return v ? v->value("value", "") : std::string();
  };
  EXPECT_NE(text().find("INSIDE-ROOT"), std::string::npos);
  for (const std::string& url : outside) {
    EXPECT_TRUE(refused(c.Call("Page.navigate", {{"url", url}}, sid))) << url;
  }

  // The page's own script sends it on: the browser itself blocks the file.
  const std::string token = t.s.token;
  for (const char* page : {"/leave.html", "/token.html"}) {
    auto nav = c.Call("Page.navigate", {{"url", "file://" + root + page}}, sid);
    ASSERT_TRUE(nav && nav->contains("result")) << page;
    std::this_thread::sleep_for(1500ms);
    const std::string shown = text();
    EXPECT_EQ(shown.find("root:"), std::string::npos) << page << ": " << shown;
    EXPECT_EQ(shown.find(token), std::string::npos) << page;
  }

  // A step back to an entry the script left in the history is refused too.
  auto back_to = [&](const std::string& prefix) -> std::optional<json> {
    auto h = c.Call("Page.getNavigationHistory", json::object(), sid);
    if (!h || !h->contains("result")) return std::nullopt;
    for (const auto& e : (*h)["result"].value("entries", json::array())) {
      if (e.value("url", "").starts_with(prefix)) return e["id"];
    }
    return std::nullopt;
  };
  auto nav = c.Call("Page.navigate", {{"url", inside}}, sid);
  ASSERT_TRUE(nav && nav->contains("result"));
  ASSERT_TRUE(c.LoadedWithin(sid, inside, 20s));
  auto passwd = back_to("file:///etc/passwd");
  ASSERT_TRUE(passwd) << "no history entry of the blocked file";
  EXPECT_TRUE(refused(c.Call("Page.navigateToHistoryEntry", {{"entryId", *passwd}}, sid)));
  // The script's step replaced its own page; the first page inside the
  // root is still there to go back to.
  auto own = back_to(inside);
  ASSERT_TRUE(own);
  auto step = c.Call("Page.navigateToHistoryEntry", {{"entryId", *own}}, sid);
  EXPECT_TRUE(step && step->contains("result")) << (step ? step->dump() : step.error().message());
}

// A verification job's browser: the task's check hands its grant to the
// test, which loads a page through the proxy as the check's own tool would;
// the first attempt fails and its last picture joins the task's evidence,
// the re-run passes and adds none; a task whose checks pass has none.
TEST(BrowserSessions, AFailedCheckKeepsItsLastPictureAsEvidence) {
  Pipeline1Team t;
  PageServer site{browser::browsertest::PagesFolder()};
  const std::string box = t.dir.path + "/check";
  fs::create_directories(box);
  auto patched = t.s.call("PATCH", "/v1/projects/" + t.project, json{{"baseline_mode", "assume"}}.dump());
  ASSERT_EQ(patched.status, 200) << patched.body;
  t.contract("developer.contract.v3", 1, commit_report("a/one.txt"), {{"a/one.txt", "one\n"}});
  t.contract("developer.contract.v3", 2, commit_report("b/two.txt"), {{"b/two.txt", "two\n"}});
  t.contract("reviewer.contract.v4", 0, fenced(kReviewAccept));
  json t1 = Pipeline1Team::task_in("T1", "First file", "a");
  t1["test_profile"] = "if [ -f " + box + "/tried ]; then exit 0; fi; printf '%s %s' \"$MORVALIX_BROWSER_CDP\" "
                       "\"$MORVALIX_BROWSER_TOKEN\" > " + box + "/grant.tmp && mv " + box + "/grant.tmp " + box +
                       "/grant; i=0; while [ ! -f " + box + "/go ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); "
                       "done; touch " + box + "/tried; exit 1";
  auto [agent, id] = t.start({t1, Pipeline1Team::task_in("T2", "Second file", "b")});
  ASSERT_TRUE(eventually([&] { return fs::exists(box + "/grant"); }, 180s)) << t.diagnostics();
  const std::string grant = read_file(box + "/grant");
  const std::string cdp = grant.substr(0, grant.find(' ')), token = grant.substr(grant.find(' ') + 1);
  ASSERT_TRUE(cdp.starts_with("ws://" + t.s.addr + "/v1/browser/cdp/")) << grant;
  {
    auto d = DevToolsClient::Dial(cdp, token);
    ASSERT_EQ(d.status, 101) << d.body << t.diagnostics();
    auto created = d.client->Call("Target.createTarget", {{"url", site.url("/landing.html")}});
    ASSERT_TRUE(created && created->contains("result"));
    auto attached =
        d.client->Call("Target.attachToTarget", {{"targetId", (*created)["result"]["targetId"]}, {"flatten", true}});
    ASSERT_TRUE(attached && attached->contains("result"));
    ASSERT_TRUE(d.client->LoadedWithin((*attached)["result"].value("sessionId", ""), site.url("/landing.html"), 20s));
    write_file(box + "/go", "");
  }
  t.wait_status(agent, "verified", 240s);
  auto shots = [&](const std::string& task) {
    const std::string v = t.sql("SELECT coalesce(json_extract(evidence, '$.screenshots'), '[]') FROM agent_tasks "
                                "WHERE plan_id = '" + id + "' AND task_id = '" + task + "';");
    return v.empty() ? json::array() : json::parse(v);
  };
  const json first = shots("T1");
  ASSERT_EQ(first.size(), 1u) << first.dump() << t.diagnostics();
  EXPECT_EQ(first[0].value("name", ""), "browser-failure.jpg");
  EXPECT_EQ(first[0].value("mime", ""), "image/jpeg");
  EXPECT_EQ(first[0].value("kind", ""), "image");
  EXPECT_TRUE(shots("T2").empty()) << shots("T2").dump();
}

}  // namespace
}  // namespace morvalix::e2e
