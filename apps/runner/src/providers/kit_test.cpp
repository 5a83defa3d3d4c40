/*
 * Checks the helpers the providers share: the tool cache and its settings, quota windows, role
 * tools and permission rules, plugin forms, pending requests and the listings of the user's own
 * MCP servers and skills. Most tests are tables of inputs with the expected result, including
 * inputs that must be refused. The cache tests work on real folders in a temporary directory and
 * steer the code through environment variables, which a guard restores afterwards.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "apps/runner/src/probe/user_mcp.h"
#include "apps/runner/src/probe/user_skills.h"
#include "apps/runner/src/providers/attachments.h"
#include "apps/runner/src/providers/claude/args.h"
#include "apps/runner/src/providers/lifecycle.h"
#include "apps/runner/src/providers/permission.h"
#include "apps/runner/src/providers/plugins.h"
#include "apps/runner/src/providers/quota.h"
#include "apps/runner/src/providers/role_tools.h"
#include "apps/runner/src/providers/tool_cache.h"
#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/sender.h"
#include "tests/support/process.h"
#include "tests/support/json_parse.h"

namespace morvalix::runner::providers {
namespace {

using morvalix::testing::parse_json;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using contract::Access;
using contract::RoleName;

// Sets variables for one test and puts the old values back.
class EnvGuard {
 public:
  // The name pointer is kept as it is, so it must outlive the guard; string literals do. The old
  // value is copied before the change, because setenv may invalidate what getenv returned.
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    // Backwards, because a name can be set twice. PLAYWRIGHT_BROWSERS_PATH is set in SetUp and
    // again to "0" in a test: the undo first puts back the test folder, then the value from before
    // the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  // An empty second value means the variable was not set before, so it is removed again.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Access, role and role tools stay unset; each test adds just what its case needs.
contract::RunStart run_in(const std::string& cwd) {
  contract::RunStart r;
  r.run_id = "r1";
  r.thread_id = "t1";
  r.project_id = "p1";
  r.cwd = cwd;
  return r;
}

TEST(ToolCache, ProjectIdsAndWhichRunsGetOne) {
  // The id becomes one folder name, so an empty id, the dot names, a slash, a space and a letter
  // outside ASCII are all refused.
  for (const char* bad : {"", ".", "..", "a/b", "a b", "ä"}) {
    auto r = tool_cache::paths::component(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid cache project id");
  }
  EXPECT_TRUE(tool_cache::paths::component("Proj_1-x"));

  struct Case {
    std::optional<RoleName> role;
    std::optional<Access> access;
    std::optional<std::vector<std::string>> builtin;
    bool want;
  };
  // Without a role, worker access gets a cache and full access does not. A builtin list of only
  // "edit" or "repo_read" takes the cache away, while "bash" keeps it for a developer. Consult
  // gets none even with worker access, and qa none when no access is set.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {RoleName::consult, Access::worker, std::nullopt, false},
      {std::nullopt, Access::full, std::nullopt, false},
      {std::nullopt, Access::worker, std::nullopt, true},
      {std::nullopt, Access::worker, std::vector<std::string>{"edit"}, false},
      {RoleName::developer, Access::ask, std::nullopt, true},
      {RoleName::developer, Access::ask, std::vector<std::string>{"bash"}, true},
      {RoleName::reviewer, Access::ask, std::vector<std::string>{"repo_read"}, false},
      {RoleName::qa, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = run_in("/");
    if (c.role) r.role = contract::RunRole{*c.role, ""};
    r.access = c.access;
    if (c.builtin) {
      contract::RoleTools t;
      t.builtin = *c.builtin;
      r.role_tools = t;
    }
    EXPECT_EQ(tool_cache::wanted(r), c.want);
  }
  // The space becomes %20 and the two UTF-8 bytes of ç become %C3%A7; slashes and the characters ~
  // _ . - stay as they are.
  EXPECT_EQ(tool_cache::go::file_proxy("/a b/ç~_.-"), "/a%20b/%C3%A7~_.-");
}

// Members are destroyed in reverse order, so env restores the variables before root is destroyed.
struct CacheFs : ::testing::Test {
  morvalix::testing::TempDir root;
  EnvGuard env;
  std::string config, worktrees, browsers;
  void SetUp() override {
    config = root.path + "/config";
    worktrees = root.path + "/worktrees";
    browsers = root.path + "/browsers";
    fs::create_directories(config);
    // lane-3 is a lane of project p1, and .cache beside it is that project's lane cache folder.
    fs::create_directories(worktrees + "/p1/lane-3");
    fs::create_directories(worktrees + "/p1/.cache");
    fs::create_directories(browsers + "/chromium-1140");
    fs::create_directories(browsers + "/firefox-1466");
    // This folder has no number after its name, and ffmpeg-1010 below is a plain file; neither may
    // be linked.
    fs::create_directories(browsers + "/chromium-beta");
    std::ofstream(browsers + "/ffmpeg-1010") << "not a folder";
    env.set("XDG_CONFIG_HOME", config);
    env.set("MORVALIX_INSTANCE", std::nullopt);
    env.set("MORVALIX_WORKTREES_DIR", worktrees);
    env.set("PLAYWRIGHT_BROWSERS_PATH", browsers);
    // No "go" to ask: the cache has no Go proxy.
    env.set("PATH", root.path + "/nobin");
  }
};

TEST_F(CacheFs, LaneRootsSettingsAndBrowserLinks) {
  // The temporary folder may itself be reached through a link, so expected paths start from the
  // canonical form.
  const std::string data = fs::canonical(config).string() + "/morvalix";
  auto lane = tool_cache::ToolCache::current("p1", worktrees + "/p1/lane-3");
  ASSERT_TRUE(lane) << lane.error().message();
  EXPECT_EQ(lane->dir, fs::path(data + "/tool-cache/p1"));
  // A lane gets two writable roots: the project's tool cache and the lane cache folder beside it.
  ASSERT_EQ(lane->writable.size(), 2u);
  EXPECT_EQ(lane->writable[1], fs::canonical(worktrees + "/p1/.cache"));
  // The fixture did not create "tmp", so current() must have done it.
  EXPECT_TRUE(fs::is_directory(lane->writable[1] / "tmp"));
  // The browsers folder is shared and only readable; it is not among the writable roots.
  EXPECT_EQ(lane->readable, (std::vector<fs::path>{fs::canonical(browsers)}));
  EXPECT_FALSE(lane->proxy);
  // Only real browser folders are linked.
  for (const char* name : {"chromium-1140", "firefox-1466"}) {
    EXPECT_TRUE(fs::is_symlink(lane->dir / "ms-playwright" / name)) << name;
  }
  for (const char* name : {"chromium-beta", "ffmpeg-1010"}) {
    // symlink_status does not follow links, so even a dangling link would count as existing and
    // fail this check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(lane->dir / "ms-playwright" / name))) << name;
  }
  const auto env_pairs = lane->env();
  // The list has a fixed order, and the checks below pick its first, sixth and last entry by
  // index. A setting added or moved in the code needs these numbers changed too.
  ASSERT_EQ(env_pairs.size(), 18u);
  EXPECT_EQ(env_pairs[0], (std::pair<std::string, std::string>{"TMPDIR", data + "/tool-cache/p1/tmp"}));
  EXPECT_EQ(env_pairs[5], (std::pair<std::string, std::string>{"pnpm_config_store_dir", data + "/tool-cache/p1/pnpm/store"}));
  EXPECT_EQ(env_pairs[17], (std::pair<std::string, std::string>{"PLAYWRIGHT_SKIP_BROWSER_GC", "1"}));

  // The lane cache folder itself, and any other folder, get only the project cache.
  for (const std::string& dir : {worktrees + "/p1/.cache", root.path}) {
    auto one = tool_cache::ToolCache::current("p1", dir);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(one->writable.size(), 1u) << dir;
  }
  // The value "0" names no folder, so nothing is listed as readable and the call still succeeds.
  env.set("PLAYWRIGHT_BROWSERS_PATH", "0");
  auto off = tool_cache::ToolCache::current("p1", root.path);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->readable.empty());
}

TEST_F(CacheFs, FailuresAndTheRunRecord) {
  // A cache folder replaced by a link elsewhere is refused.
  auto first = tool_cache::ToolCache::current("p2", root.path);
  // This first call has to succeed, because it creates the real folder that is then swapped for a
  // link.
  ASSERT_TRUE(first);
  fs::remove_all(first->dir);
  fs::create_directories(root.path + "/elsewhere");
  fs::create_directory_symlink(root.path + "/elsewhere", first->dir);
  auto linked = tool_cache::ToolCache::current("p2", root.path);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "symlink cache path");
  // The refusal must come before anything is written, or files would turn up behind the link.
  EXPECT_TRUE(fs::is_empty(root.path + "/elsewhere"));

  env.set("MORVALIX_WORKTREES_DIR", "relative/worktrees");
  auto relative = tool_cache::ToolCache::current("p1", root.path);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "cache roots must be absolute");
  // Put back at once, because the workdir checks below need valid roots again.
  env.set("MORVALIX_WORKTREES_DIR", worktrees);

  // workdir attaches the cache to a shell-capable run, and fails the run otherwise.
  auto run = run_in(root.path);
  run.access = Access::worker;
  // workdir() also changes the run it is given: it fills in the cache, its roots and its settings.
  auto dir = lifecycle::workdir(run, "/");
  ASSERT_TRUE(std::holds_alternative<fs::path>(dir));
  ASSERT_TRUE(run.tool_cache);
  // The project folder is not a lane, so there is one root where a lane has two.
  EXPECT_EQ(run.tool_cache_roots.size(), 1u);
  EXPECT_EQ(run.tool_cache_settings.size(), 18u);
  EXPECT_TRUE(role_tools::in_cache(run, run.tool_cache_roots[0] + "/npm/x.tgz"));
  // The path begins with the root as text but leaves it through "..", so a plain prefix comparison
  // would wrongly accept it. A relative path is refused as well.
  EXPECT_FALSE(role_tools::in_cache(run, run.tool_cache_roots[0] + "/../escape"));
  EXPECT_FALSE(role_tools::in_cache(run, "npm/x.tgz"));

  auto bad = run_in(root.path);
  // Worker access makes the run want a cache, so the invalid id has to fail the whole run instead
  // of letting it go on without one.
  bad.project_id = "../p";
  bad.access = Access::worker;
  // std::get throws if workdir() returned a path, so an unexpected success fails the test too.
  EXPECT_EQ(std::get<contract::Failure>(lifecycle::workdir(bad, "/")),
            (contract::Failure{"tool_cache_failed", "invalid cache project id"}));
  // A project folder that does not exist has its own failure code and carries no detail.
  auto missing = run_in(root.path + "/nope");
  EXPECT_EQ(std::get<contract::Failure>(lifecycle::workdir(missing, "/")), (contract::Failure{"project_missing", {}}));
  auto chat = run_in(root.path);
  // Ask access without a role wants no cache, so the run starts and its cache stays empty.
  chat.access = Access::ask;
  ASSERT_TRUE(std::holds_alternative<fs::path>(lifecycle::workdir(chat, "/")));
  EXPECT_FALSE(chat.tool_cache);
}

TEST_F(CacheFs, WorkerClaudeSettingsListTheCache) {
  auto run = run_in(root.path);
  run.access = Access::worker;
  ASSERT_TRUE(std::holds_alternative<fs::path>(lifecycle::workdir(run, "/")));
  const auto doc = parse_json(claude::settings(run));
  const auto& fsys = doc["sandbox"]["filesystem"];
  // Writable roots are listed under allowWrite. Readable ones appear under both allowRead and
  // denyWrite, so the browsers can be used but not changed.
  EXPECT_EQ(fsys["allowWrite"], json::Value(run.tool_cache_roots));
  EXPECT_EQ(fsys["allowRead"], json::Value(run.tool_cache_readable));
  EXPECT_EQ(fsys["denyWrite"], json::Value(run.tool_cache_readable));
  EXPECT_EQ(doc["env"]["TMPDIR"], run.tool_cache_roots[0] + "/tmp");
  EXPECT_EQ(doc["permissions"]["additionalDirectories"][0], run.tool_cache_roots[0]);
  const std::string rule = "Edit(/" + run.tool_cache_readable[0] + "/**)";
  const auto& deny = doc["permissions"]["deny"];
  EXPECT_NE(std::find(deny.begin(), deny.end(), json::Value(rule)), deny.end()) << deny.dump();
  // The instance's own files stay unreadable with a cache as without one.
  const auto& denied = fsys["denyRead"];
  const std::string db = fs::canonical(config).string() + "/morvalix/morvalix.db";
  EXPECT_NE(std::find(denied.begin(), denied.end(), json::Value(db)), denied.end()) << denied.dump();
}

TEST(QuotaWindow, Rules) {
  struct Case {
    std::optional<double> used;
    std::string record;
    std::optional<contract::QuotaWindow> want;
  };
  // Usage is a share from 0 to 1 with both ends allowed; 1.01, -0.1 or no value gives no window at
  // all. A bad detail costs only itself: resetsAt 1.5 is not a whole second and -1 minutes is no
  // duration, so both are left out while the window stays. A reset at 0 is valid and gives the
  // start of 1970.
  const std::vector<Case> cases = {
      {1.0, R"({"resetsAt":0,"windowDurationMins":60})", contract::QuotaWindow{"w", 1.0, "1970-01-01T00:00:00Z", 60}},
      {0.5, R"({"resetsAt":1.5,"windowDurationMins":-1})", contract::QuotaWindow{"w", 0.5, std::nullopt, std::nullopt}},
      {0.0, R"({"resetsAt":1767225600})", contract::QuotaWindow{"w", 0.0, "2026-01-01T00:00:00Z", std::nullopt}},
      {1.01, "{}", std::nullopt},
      {-0.1, "{}", std::nullopt},
      {std::nullopt, "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quota::window("w", c.used, parse_json(c.record)), c.want) << c.record;
  }
}

TEST(RoleTools, ChangePathsCodexConfigAndAudit) {
  // A move adds its target after the source path, giving a, b, c. One entry without a path makes
  // the whole answer none, so a caller cannot judge an incomplete list; an empty array gives an
  // empty list, which is different from none.
  EXPECT_EQ(role_tools::change_paths(parse_json(R"([{"path":"a"},{"path":"b","kind":{"move_path":"c"}}])")),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(role_tools::change_paths(parse_json(R"([{"path":"a"},{"kind":{}}])")));
  EXPECT_FALSE(role_tools::change_paths(parse_json(R"({"path":"a"})")));
  EXPECT_EQ(role_tools::change_paths(json::Value::array()), std::vector<std::string>{});

  auto r = run_in("/");
  contract::RoleTools t;
  // With repo_read alone the shell and web search are switched off, image viewing stays on and the
  // sandbox is read-only.
  t.builtin = std::vector<std::string>{"repo_read"};
  t.skills.names = std::vector<std::string>{};
  r.role_tools = t;
  EXPECT_EQ(role_tools::codex_config(r),
            parse_json(R"({"features.shell_tool":false,"features.view_image":true,"web_search":"disabled",
              "sandbox_mode":"read-only","sandbox_workspace_write.exclude_slash_tmp":true,
              "sandbox_workspace_write.exclude_tmpdir_env_var":true})"));
  // Without role tools the result is null, not an empty object.
  r.role_tools.reset();
  EXPECT_TRUE(role_tools::codex_config(r).is_null());

  morvalix::testing::TempDir project;
  auto full = run_in(project.path);
  full.access = Access::full;
  full.write_scope = {"src/**"};
  struct Case {
    std::string tool, args;
    bool want;
  };
  const std::vector<Case> cases = {
      {"file_change", R"({"changes":[{"path":"src/a.cc"},{"path":"src/b.cc"}]})", true},
      {"file_change", R"({"changes":[{"path":"src/a.cc"},{"path":"docs/b.md"}]})", false},
      {"file_change", R"({"changes":[]})", false},
      {"command", R"({"command":"ls","cwd":"."})", true},
      {"command", R"({"command":"ls","cwd":"/etc"})", false},
      {"command", R"({"command":"ls"})", false},
      {"mcp:gh/x", "{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permission::scoped(full, c.tool, parse_json(c.args)), c.want) << c.tool << " " << c.args;
  }
  EXPECT_EQ(permission::detail(parse_json(R"({"changes":[{"path":"a"},{"path":"b"}]})")), "a\nb");

  // A Codex command the tool ran by itself is recorded as approved automatically.
  auto ev = [](const auto& record) { return contract::make_event(record); };
  // The record is put together from three events: the start names the tool, the update brings the
  // command and cwd, and the completion releases it. Call "c1" becomes request "native:c1", so no
  // request from the tool itself is needed.
  permission::AutoApprovals audit;
  audit.observe(ev(contract::ToolStarted{"c1", "r1:c1", "command", {}}), full);
  audit.observe(ev(contract::ToolUpdated{"c1", std::nullopt, json::Ordered{{"command", "make"}, {"cwd", "."}}, std::nullopt}),
                full);
  auto done = audit.observe(ev(contract::ToolCompleted{"c1", contract::ToolStatus::ok, std::nullopt, "", false}), full);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload,
            R"({"request_id":"native:c1","decision":"allow","by":"auto","request":{"request_id":"native:c1","summary":"command","supported":false,"tool_call_id":"c1","tool":"command","detail":"make"}})");
}

TEST(Plugins, FormsForEachTool) {
  auto r = run_in("/");
  r.plugins = {{"A", "https://a.example/mcp", "ta", {"x", "y"}, "tracks issues"},
               {"bad name", "https://b.example", std::nullopt, {}, ""},
               {"C", "http://127.0.0.1:7/plugins/mcp/3", std::nullopt, {}, ""},
               {"halvorek", "https://h.example", std::nullopt, {}, ""},
               {"D", "http://localhost:7/plugins/mcp/3", std::nullopt, {}, ""}};
  // Indexes refer to the full list, so C stays 2 although it is the second active one. The token
  // variable is numbered the same way.
  EXPECT_EQ(plugins::active(r), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(plugins::env(r), (contract::EnvPairs{{"MORVALIX_PLUGIN_0_TOKEN", "ta"}}));
  // C is active but has no description, so the prompt leaves it out.
  EXPECT_EQ(plugins::prompt(r), "Service connections for this project (MCP servers the user chose):\n- A: tracks issues");
  // The arguments name only the variable that holds the token, so the token itself does not appear
  // on the command line.
  EXPECT_EQ(plugins::codex(r, "prompt"),
            (std::vector<std::string>{"-c", R"(mcp_servers.A.url="https://a.example/mcp")", "-c",
                                      R"(mcp_servers.A.default_tools_approval_mode="prompt")", "-c",
                                      R"(mcp_servers.A.bearer_token_env_var="MORVALIX_PLUGIN_0_TOKEN")", "-c",
                                      R"(mcp_servers.A.disabled_tools=["x","y"])", "-c",
                                      R"(mcp_servers.C.url="http://127.0.0.1:7/plugins/mcp/3")", "-c",
                                      R"(mcp_servers.C.default_tools_approval_mode="prompt")"}));
  const auto acp = plugins::acp_servers(r);
  ASSERT_EQ(acp.size(), 2u);
  // Here the token travels inside the header value, unlike in the Codex form. A server without a
  // token still has a headers field, as an empty list.
  EXPECT_EQ(json::encode(acp[0], false),
            R"({"headers":[{"name":"Authorization","value":"Bearer ta"}],"name":"A","type":"http","url":"https://a.example/mcp"})");
  EXPECT_EQ(json::encode(acp[1]["headers"], false), "[]");
  // The consult role gets no plugins even though the list is unchanged, and prompt() then returns
  // none instead of a bare heading.
  r.role = contract::RunRole{RoleName::consult, ""};
  EXPECT_TRUE(plugins::active(r).empty());
  EXPECT_FALSE(plugins::prompt(r));
}

TEST(Permission, PendingCancelsOldestFirst) {
  std::vector<std::string> seen;
  std::vector<int> data;
  testing::run_io([&]() -> asio::awaitable<void> {
    transport::LocalQueue q(8);
    runs::Emitter em({"r1", "t1", "p1"}, transport::Sender::to_queue(q));
    permission::Pending<int> p;
    // The id "a" is added twice on purpose. take("a") gives the older entry, 1, and the later one
    // keeps its place behind "b", so the cancel returns 2, then 3.
    p.add("a", 1);
    p.add("b", 2);
    p.add("a", 3);
    auto taken = p.take("a");
    EXPECT_EQ(taken, 1);
    data = co_await p.cancel_all(em);
    // The first cancel emptied the list, so the second has nothing to return.
    auto again = co_await p.cancel_all(em);
    EXPECT_TRUE(again.empty());
    for (int i = 0; i < 2; ++i) {
      auto got = co_await q.receive();
      seen.push_back(std::get<contract::Envelope>(*got).payload);
    }
  }());
  EXPECT_EQ(data, (std::vector<int>{2, 3}));
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"request_id":"b","decision":"deny","by":"cancel"})",
                                            R"({"request_id":"a","decision":"deny","by":"cancel"})"}));
}

TEST(UserListings, CodexMcpAndSkills) {
  struct Case {
    std::string text, want;
  };
  // The listing keeps its order and a missing transport type is allowed. One unusable name fails
  // the whole listing instead of being skipped; the message shows "x.y" but hides "my server"
  // behind a placeholder.
  const std::vector<Case> cases = {
      {R"([{"name":"b"},{"name":"a","transport":{"type":"stdio"}}])", "b a:stdio"},
      {R"([{"name":"my server"}])", "MCP name cannot be overridden safely: [invalid name]"},
      {R"([{"name":"x.y"}])", "MCP name cannot be overridden safely: x.y"},
      {R"([{"name":3}])", "invalid MCP listing"},
      {"not json", "invalid MCP listing"},
  };
  for (const auto& c : cases) {
    auto got = probe::user_mcp::parse_codex(c.text);
    std::string text;
    if (got) {
      for (const auto& s : *got) text += (text.empty() ? "" : " ") + s.name + (s.type ? ":" + *s.type : "");
    } else {
      text = got.error().message();
    }
    EXPECT_EQ(text, c.want) << c.text;
  }
  // A name of 129 characters is too long to show. The characters @, : and . may be shown, though a
  // dot is refused in a server name above.
  EXPECT_EQ(probe::user_mcp::diagnostic_name(std::string(129, 'a')), "[invalid name]");
  EXPECT_EQ(probe::user_mcp::diagnostic_name("a@b:c.d"), "a@b:c.d");

  // Two of the four remain. "bad::x" is dropped for its name and "r" for its repo scope, before
  // its relative path can matter. "p:x" is listed with scope user, but its pluginId makes it a
  // plugin skill.
  const auto skills = probe::user_skills::parse_codex(parse_json(R"({"data":[{"errors":[],"skills":[
      {"name":"b","description":"B","path":"/s/b/SKILL.md","scope":"user"},
      {"name":"p:x","description":"P","path":"/s/p/SKILL.md","scope":"user","pluginId":"p"},
      {"name":"bad::x","description":"","path":"/s/x/SKILL.md","scope":"user"},
      {"name":"r","description":"","path":"relative/SKILL.md","scope":"repo"}]}]})"));
  ASSERT_TRUE(skills);
  ASSERT_EQ(skills->size(), 2u);
  EXPECT_EQ((*skills)[1].skill, (contract::UserSkill{"p:x", "P", "plugin"}));
  // The same relative path in user scope is not skipped: it fails the whole listing, as does a
  // non-empty errors list.
  EXPECT_FALSE(probe::user_skills::parse_codex(parse_json(
      R"({"data":[{"errors":[],"skills":[{"name":"r","description":"","path":"relative/SKILL.md","scope":"user"}]}]})")));
  EXPECT_FALSE(probe::user_skills::parse_codex(parse_json(R"({"data":[{"errors":["x"],"skills":[]}]})")));
  // A name that occurs twice loses both entries, even with different scopes, so of a, b, a only b
  // is left.
  auto twice = probe::user_skills::unique({{{"a", "", "user"}, ""}, {{"b", "", "user"}, ""}, {{"a", "", "plugin"}, ""}});
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].skill.name, "b");
}

}  // namespace
}  // namespace morvalix::runner::providers
