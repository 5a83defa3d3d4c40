/*
 * Checks that one run record turns into the exact argument list, settings text, environment and
 * system prompt handed to a `claude` child, and that the tool's init line is read and filtered
 * correctly. Small helpers make a run and pick flag values out of the built list; most tests walk
 * a table of cases through them. Expected lists and JSON are compared whole, so a change of order
 * shows up as a failure just as a wrong value does. Tests that depend on environment variables set
 * them through a guard object that restores the old values when its scope ends, since the path
 * lists are computed from the live environment on each call.
 */
#include "apps/runner/src/providers/claude/args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "common/runtime/mcp_tools.h"

namespace morvalix::runner::providers::claude {
namespace {

using contract::Access;
using contract::RoleName;
using contract::RunStart;

// An access or role left out stays null in the record instead of getting a default, so a case can
// show what the code picks for an unset field. Tests fill in the other fields after this returns.
RunStart run_with(std::optional<Access> access, std::optional<RoleName> role = std::nullopt) {
  RunStart r;
  r.run_id = "r1";
  r.access = access;
  if (role) r.role = contract::RunRole{*role, ""};
  return r;
}

// The value after flag, or "<absent>".
std::string value(const std::vector<std::string>& args, std::string_view flag) {
  // The loop stops one short of the end because a flag in last place has no value to return. The
  // first match wins, and an empty value comes back as "", which keeps `--tools ""` distinct from
  // a missing flag.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "<absent>";
}
// Matches whole arguments only: "--allowedTools" does not count an argument spelled
// "--allowedTools=Read". Tests use it to show that a flag is given once, or not at all.
std::size_t count(const std::vector<std::string>& args, std::string_view flag) {
  return static_cast<std::size_t>(std::count(args.begin(), args.end(), flag));
}
// For flags written as one "--flag=value" argument, which value() cannot find. The prefix has to
// include the "=", or the "=" would lead the returned text.
std::string with_prefix(const std::vector<std::string>& args, std::string_view prefix) {
  for (const auto& a : args) {
    if (a.starts_with(prefix)) return a.substr(prefix.size());
  }
  return "<absent>";
}

TEST(ClaudeArgs, ToolRule) {
  struct Case {
    std::string name, want;
  };
  // Replacement works on bytes, not characters: "é" takes two bytes in UTF-8 and the space one, so
  // "é x" gives three underscores after the two of "mcp__", five in a row. An empty name still
  // yields the bare prefix.
  for (const Case& c : std::vector<Case>{{"my.server", "mcp__my_server"},
                                         {"notion", "mcp__notion"},
                                         {"a-b_c9", "mcp__a-b_c9"},
                                         {"é x", "mcp_____x"},
                                         {"", "mcp__"}}) {
    EXPECT_EQ(tool_rule(c.name), c.want) << c.name;
  }
}

TEST(ClaudeArgs, BaseListsByRoleAndAccess) {
  struct Case {
    std::optional<Access> access;
    std::optional<RoleName> role;
    std::vector<std::string> tail;  // after the common prefix and --input-format
  };
  // Every row here ends its permission setup with these four arguments, for advisory and ordinary
  // runs alike, so they are kept once and appended by the lambda.
  const std::vector<std::string> prompts = {"--permission-prompts", "host", "--permission-prompt-tool", "stdio"};
  auto with_prompts = [&](std::vector<std::string> v) {
    v.insert(v.end(), prompts.begin(), prompts.end());
    return v;
  };
  const std::string all = "Read,Grep,Glob,Edit,Write,Bash,Skill,ToolSearch";
  // The role outranks the access mode: an analyst with full access and a consult run with none
  // must give this same list. The "" after --setting-sources is an argument of its own and has to
  // stay in the list.
  auto advisory_tail = with_prompts({"--tools", "Read,Grep,Glob", "--strict-mcp-config", "--setting-sources", "",
                                     "--permission-mode", "manual"});
  // Added after with_prompts because the flag belongs behind the prompt arguments; putting it in
  // the list above would place it before them and break the ordered comparison.
  advisory_tail.emplace_back("--no-session-persistence");
  const std::vector<Case> cases = {
      {Access::full, RoleName::analyst, advisory_tail},
      {std::nullopt, RoleName::consult, advisory_tail},
      {Access::ask, std::nullopt, with_prompts({"--tools", all, "--permission-mode", "manual"})},
      {Access::edits, RoleName::developer,
       with_prompts({"--tools", all, "--permission-mode", "acceptEdits", "--disallowedTools",
                     "Agent,Task,SendMessage,ListAgents,Workflow"})},
      {Access::worker, std::nullopt,
       with_prompts({"--tools", all, "--permission-mode", "acceptEdits", "--disallowedTools",
                     "Agent,Task,SendMessage,ListAgents,Workflow"})},
      {Access::auto_, std::nullopt, with_prompts({"--tools", all, "--permission-mode", "auto"})},
      {std::nullopt, std::nullopt,
       with_prompts({"--tools", "Read,Grep,Glob,Skill,ToolSearch", "--permission-mode", "manual"})},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                                     "--input-format", "stream-json"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(base_args(run_with(c.access, c.role)), want);
  }
}

TEST(ClaudeArgs, DisallowedTools) {
  struct Case {
    std::optional<Access> access;
    std::vector<std::string> disabled;
    std::vector<contract::RunPlugin> plugins;
    std::string want_value;  // after the one --disallowedTools
    std::size_t flags;
  };
  // The sub-agent list can come from two places. base_args adds it for edits, full and worker,
  // while disallowed_tools leads with it for modes other than full and worker. Edits is in both
  // groups, so its expected value holds the list twice, and full and worker get it once from the
  // base.
  const std::string agents = "Agent,Task,SendMessage,ListAgents,Workflow";
  // Denied plugin tools become "mcp__", the plugin name, "__" and the tool name, so this one
  // yields mcp__gh__delete_repo and mcp__gh__push, placed after the user's disabled servers.
  const contract::RunPlugin gh{"gh", "https://x.example/mcp", std::nullopt, {"delete_repo", "push"}, ""};
  const std::vector<Case> cases = {
      // Base list and own list both forbid sub-agents, in one argument.
      {Access::edits, {"notion", "my.db"}, {}, agents + "," + agents + ",mcp__notion,mcp__my_db", 1},
      {Access::full, {}, {}, agents, 1},
      {Access::ask, {}, {}, agents, 1},
      {std::nullopt, {"halvorek"}, {}, agents, 1},
      {Access::worker, {"halvorek", "x"}, {gh}, agents + ",mcp__x,mcp__gh__delete_repo,mcp__gh__push", 1},
      {Access::auto_, {"a b"}, {gh}, agents + ",mcp__a_b,mcp__gh__delete_repo,mcp__gh__push", 1},
  };
  for (const auto& c : cases) {
    RunStart r = run_with(c.access);
    r.user_mcp_disabled = c.disabled;
    r.plugins = c.plugins;
    // Goes through build rather than disallowed_tools, because build is where the base list and
    // the run's own list have to be joined with a comma under a single flag. Disabling "halvorek"
    // adds no rule, so that row shows the sub-agent list alone.
    const auto args = build(r, "sid");
    EXPECT_EQ(count(args, "--disallowedTools"), c.flags);
    EXPECT_EQ(value(args, "--disallowedTools"), c.want_value);
  }
}

TEST(ClaudeArgs, McpConfigAndAllowedTools) {
  RunStart dev = run_with(Access::edits, RoleName::developer);
  dev.mcp = contract::McpAccess{"http://127.0.0.1:9/mcp/r1", "secret-token"};
  auto args = build(dev, "sid");
  // The header holds the text ${MORVALIX_MCP_TOKEN}, not the token. The value travels in the
  // environment under that same name, so the name here and the one env() sets must change
  // together.
  EXPECT_EQ(with_prefix(args, "--mcp-config="),
            R"({"mcpServers":{"halvorek":{"headers":{"Authorization":"Bearer ${MORVALIX_MCP_TOKEN}"},"type":"http","url":"http://127.0.0.1:9/mcp/r1"}}})");
  EXPECT_EQ(with_prefix(args, "--allowedTools="), runtime::mcp_tools::claude_allowed());
  // The token never reaches the command line.
  for (const auto& a : args) EXPECT_EQ(a.find("secret-token"), std::string::npos) << a;

  RunStart analyst = run_with(std::nullopt, RoleName::analyst);
  analyst.mcp = dev.mcp;
  // Has to run before build: it settles which tools the role gets. An analyst comes out with
  // WebFetch and WebSearch added, whereas the consult run below, put through the same call, keeps
  // Read, Grep and Glob.
  analyst.restrict_read_only_role();
  args = build(analyst, "sid");
  EXPECT_EQ(value(args, "--tools"), "Read,Grep,Glob,WebFetch,WebSearch");
  // The built-in tools lead, then the product's advisory tools in the order of
  // kAdvisoryProductTools, each prefixed with mcp__halvorek__. Reordering that array changes this
  // text.
  EXPECT_EQ(with_prefix(args, "--allowedTools="),
            "Read,Grep,Glob,WebFetch,WebSearch,mcp__halvorek__search_memory,mcp__halvorek__search_history,"
            "mcp__halvorek__read_history,mcp__halvorek__save_memory,mcp__halvorek__repo_read,"
            "mcp__halvorek__repo_list,mcp__halvorek__design_list,mcp__halvorek__design_get,"
            "mcp__halvorek__store_get,mcp__halvorek__store_check");
  EXPECT_EQ(count(args, "--setting-sources=user"), 0u);
  // An advisory run's tool list names no sub-agent tools, and no --disallowedTools flag is
  // expected beside it.
  EXPECT_EQ(count(args, "--disallowedTools"), 0u);

  RunStart consult = run_with(std::nullopt, RoleName::consult);
  consult.restrict_read_only_role();
  consult.plugins = {{"gh", "https://x.example/mcp", "t", {}, "note"}};
  args = build(consult, "sid");
  EXPECT_EQ(value(args, "--tools"), "Read,Grep,Glob");
  EXPECT_EQ(with_prefix(args, "--allowedTools="), "Read,Grep,Glob");
  // Plugins never reach an advisory run.
  EXPECT_EQ(with_prefix(args, "--mcp-config="), "<absent>");

  RunStart plain = run_with(Access::ask);
  // Three plugins, two outcomes: "bad name" is left out of the configuration, and "lin" has no
  // token, so its entry carries no headers. Only "gh" gets an Authorization header, with a
  // variable numbered 0.
  plain.plugins = {{"gh", "https://x.example/mcp", "t", {}, ""}, {"bad name", "https://y", std::nullopt, {}, ""},
                   {"lin", "https://l.example", std::nullopt, {}, ""}};
  args = build(plain, "sid");
  EXPECT_EQ(with_prefix(args, "--mcp-config="),
            R"({"mcpServers":{"gh":{"headers":{"Authorization":"Bearer ${MORVALIX_PLUGIN_0_TOKEN}"},"type":"http","url":"https://x.example/mcp"},"lin":{"type":"http","url":"https://l.example"}}})");
  // With no product server on the run there is nothing to pre-approve, even though plugins are
  // configured, so the flag is left out entirely.
  EXPECT_EQ(with_prefix(args, "--allowedTools="), "<absent>");
}

TEST(ClaudeArgs, RoleBuiltinToolsReplaceTheList) {
  struct Case {
    std::optional<Access> access;
    std::vector<std::string> builtin;
    std::optional<std::vector<std::string>> skills;
    bool mcp;
    std::string want;
  };
  // A role's list replaces the default tools but cannot exceed the access mode: with null access,
  // "edit" and "bash" vanish and only the reading tools remain. "web_fetch" stands for both
  // WebFetch and WebSearch. Under ask, Skill and ToolSearch are dropped when the skill list is
  // present but empty and there is no product server; a null skill list, a named skill or a server
  // brings them back.
  const std::vector<Case> cases = {
      {Access::edits, {"repo_read", "edit", "bash"}, std::vector<std::string>{}, false, "Read,Grep,Glob,Edit,Write,Bash,Skill,ToolSearch"},
      {std::nullopt, {"repo_read", "edit", "bash"}, std::vector<std::string>{}, false, "Read,Grep,Glob"},
      {Access::ask, {"repo_read", "web_fetch"}, std::vector<std::string>{}, false, "Read,Grep,Glob,WebFetch,WebSearch"},
      {Access::ask, {"repo_read"}, std::nullopt, false, "Read,Grep,Glob,Skill,ToolSearch"},
      {Access::ask, {"repo_read"}, std::vector<std::string>{"deploy"}, false, "Read,Grep,Glob,Skill,ToolSearch"},
      {Access::ask, {"repo_read"}, std::vector<std::string>{}, true, "Read,Grep,Glob,Skill,ToolSearch"},
      {Access::ask, {}, std::vector<std::string>{}, false, ""},
  };
  for (const auto& c : cases) {
    RunStart r = run_with(c.access, RoleName::developer);
    contract::RoleTools t;
    t.builtin = c.builtin;
    t.skills.names = c.skills;
    r.role_tools = t;
    if (c.mcp) r.mcp = contract::McpAccess{"u", "t"};
    const auto args = build(r, "sid");
    // Exactly one --tools must remain, since the role's list takes the place of the base one. The
    // last row expects an empty value, not a missing flag.
    EXPECT_EQ(count(args, "--tools"), 1u);
    EXPECT_EQ(value(args, "--tools"), c.want) << c.want;
  }
}

TEST(ClaudeArgs, SessionModelAndEffort) {
  struct Case {
    std::optional<RoleName> role;
    std::optional<std::string> resume, model, effort;
    std::vector<std::string> tail;
  };
  // The session arguments come last, followed by model and effort. A model of "default" or "" and
  // an effort of "" add no flag: the second row ends at `--resume old`, the third adds both pairs.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"--session-id", "sid"}},
      {std::nullopt, "old", "default", "", {"--resume", "old"}},
      {std::nullopt, "old", "opus", "high", {"--resume", "old", "--model", "opus", "--effort", "high"}},
      // An advisory run never resumes.
      {RoleName::consult, "old", "", "low", {"--session-id", "sid", "--effort", "low"}},
  };
  for (const auto& c : cases) {
    RunStart r = run_with(Access::ask, c.role);
    r.provider_session_id = c.resume;
    r.model = c.model;
    r.effort = c.effort;
    auto args = build(r, "sid");
    ASSERT_GE(args.size(), c.tail.size());
    // Takes as many arguments from the end as the case expects, so a stray --model or --effort
    // would shift the window and fail. The size check above must come first, or the iterator could
    // start before the list.
    std::vector<std::string> tail(args.end() - static_cast<std::ptrdiff_t>(c.tail.size()), args.end());
    EXPECT_EQ(tail, c.tail);
    EXPECT_EQ(value(args, "--append-system-prompt"), system_prompt(r));
  }
}

TEST(ClaudeArgs, SettingsDenySkillsBeforeSecretFiles) {
  RunStart r = run_with(Access::edits);
  r.user_skills_disabled = {"deploy"};
  const auto rules = deny_rules(r);
  // Two rules for the one disabled skill, bare and with arguments, plus eight for secret files.
  // With no skill disabled, the file rules would start at index 0.
  ASSERT_EQ(rules.size(), 10u);
  EXPECT_EQ(rules[0], "Skill(deploy)");
  EXPECT_EQ(rules[1], "Skill(deploy *)");
  EXPECT_EQ(rules[2], "Read(**/.env)");
  EXPECT_EQ(rules.back(), "Read(**/.envrc)");
  const auto args = build(r, "sid");
  EXPECT_EQ(value(args, "--settings"), settings(r));
}

TEST(ClaudeArgs, SettingsByAccessAndRole) {
  // The J delimiter is needed because the rules contain `)"`, which would end a plain raw string
  // early. The Edit rules appear here but not in deny_rules; they come in with the settings text.
  const std::string reads =
      R"J("Read(**/.env)","Read(**/.env.local)","Read(**/.env.*.local)","Read(**/.env.development)",)J"
      R"J("Read(**/.env.production)","Read(**/.env.staging)","Read(**/.env.test)","Read(**/.envrc)",)J"
      R"J("Edit(//**/.git)","Edit(//**/.git/**)","Edit(//**/.claude/**)","Edit(//**/.claude.json)",)J"
      R"J("Edit(//**/.codex/**)","Edit(//**/.mcp.json)")J";
  // The comparison is on text, so keys must stand in byte order as the serialized document has
  // them. Capitals sort before small letters, which is why allowLocalBinding precedes
  // allowedDomains further down.
  const std::string head = R"({"agent":"","crossSessionInbound":"refuse","disableAllHooks":true,"env":{"ENABLE_TOOL_SEARCH":"true"},"outputStyle":"default",)";
  const std::string deny_tail = R"("blockReadsOutsideWorkingDirectories":true,"deny":[)" + reads + R"(],"disableBypassPermissionsMode":"disable")";
  // A separate string rather than an addition to deny_tail, because defaultMode sorts between
  // blockReadsOutsideWorkingDirectories and deny. Only the full-access rows use it.
  const std::string full_tail = R"("blockReadsOutsideWorkingDirectories":true,"defaultMode":"acceptEdits","deny":[)" + reads +
                                R"(],"disableBypassPermissionsMode":"disable")";
  // Computed at run time since the list depends on the environment the test runs in. settings()
  // reads the same environment, so both sides agree.
  std::string deny_read;
  for (const auto& p : unreadable_paths()) deny_read += (deny_read.empty() ? "\"" : ",\"") + p + "\"";
  const std::string sandbox_fs = R"("filesystem":{"allowWrite":[],"denyRead":[)" + deny_read + R"(],"disabled":false})";
  struct Case {
    std::string name;
    std::optional<Access> access;
    std::optional<RoleName> role;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"auto", Access::auto_, std::nullopt, head + R"("permissions":{)" + deny_tail + "}}"},
      {"none", std::nullopt, std::nullopt, head + R"("permissions":{"ask":["mcp__*"],)" + deny_tail + "}}"},
      {"ask", Access::ask, std::nullopt, head + R"("permissions":{"ask":["Bash","Edit","Write","mcp__*"],)" + deny_tail + "}}"},
      {"edits", Access::edits, std::nullopt,
       head + R"("permissions":{"ask":["Bash","Edit","Write","mcp__*"],)" + deny_tail +
           R"(},"sandbox":{"autoAllowBashIfSandboxed":false}})"},
      {"full", Access::full, std::nullopt,
       head + R"("permissions":{"allow":["Bash","Skill","mcp__*"],"ask":["Edit","Write"],)" + full_tail +
           R"(},"sandbox":{"enabled":false}})"},
      {"qa full", Access::full, RoleName::qa,
       head + R"("permissions":{"allow":["Bash","Skill","mcp__*"],"ask":["Edit","Write"],)" + full_tail +
           R"(},"sandbox":{"enabled":false}})"},
      {"worker", Access::worker, std::nullopt,
       head + R"("permissions":{"ask":["mcp__*"],)" + deny_tail +
           R"(},"sandbox":{"allowUnsandboxedCommands":false,"autoAllowBashIfSandboxed":true,"enabled":true,"failIfUnavailable":true,)" +
           sandbox_fs +
           R"(,"network":{"allowAllUnixSockets":false,"allowLocalBinding":false,"allowedDomains":["*"],"deniedDomains":[]}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings(run_with(c.access, c.role)), c.want) << c.name;
  }
  // Parsed instead of compared as text, to check just what the qa role adds under ask: local
  // binding and the docker sockets are allowed, while Bash still asks and the unreadable paths
  // still apply.
  const auto qa = json::Value::parse(settings(run_with(Access::ask, RoleName::qa)));
  EXPECT_EQ(qa["permissions"]["ask"], (json::Value{"Bash", "Edit", "Write", "mcp__*"}));
  EXPECT_EQ(qa["sandbox"]["autoAllowBashIfSandboxed"], false);
  EXPECT_EQ(qa["sandbox"]["network"]["allowLocalBinding"], true);
  EXPECT_EQ(qa["sandbox"]["network"]["allowUnixSockets"], json::Value(docker_sockets()));
  EXPECT_EQ(qa["sandbox"]["filesystem"]["denyRead"], json::Value(unreadable_paths()));

  // One-shot overrides full access: no sandbox block, no allow or ask lists, and an empty deny
  // list.
  RunStart once = run_with(Access::full);
  once.one_shot = true;
  EXPECT_EQ(settings(once),
            R"({"agent":"","crossSessionInbound":"refuse","disableAllHooks":true,"env":{"ENABLE_TOOL_SEARCH":"true"},"outputStyle":"default","permissions":{"deny":[]}})");
}

// Sets variables for one test and puts the old values back.
class Env {
 public:
  void set(const char* name, const char* value) {
    // Only the first call for a name records the old value. A test may clear a variable and then
    // set it again; saving on the second call would record the test's own value and restore that.
    // The copy into a string is made before setenv, which may invalidate the pointer from getenv.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A null entry means the variable did not exist before, so it is removed again rather than left
  // as an empty string, which getenv would report as set.
  ~Env() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ClaudeArgs, UnreadablePaths) {
  const std::vector<std::string> home = {
      "~/.ssh", "~/.aws", "~/.gnupg", "~/.kube", "~/.netrc", "~/.git-credentials", "~/.config/gh",
      "~/.config/gcloud", "~/.azure", "~/.codex/auth.json", "~/.claude/.credentials.json", "~/Library/Keychains",
      "~/.local/share/keyrings", "~/.local/share/kwalletd", "~/.password-store", "~/.docker/config.json", "~/.pgpass",
  };
  auto in = [](const std::vector<std::string>& list, const std::string& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  // The home list always leads, whatever instance files follow.
  const auto bare = unreadable_paths({});
  EXPECT_EQ(bare, home);
  // The second name holds a byte that is not valid UTF-8. It comes back with U+FFFD in its place,
  // because the list ends up in JSON text, which cannot carry that byte as it is.
  const auto with = unreadable_paths({"/d/morvalix.db", std::string("/d/bad\xff")});
  ASSERT_EQ(with.size(), home.size() + 2);
  EXPECT_EQ(with[home.size()], "/d/morvalix.db");
  EXPECT_EQ(with[home.size() + 1], "/d/bad\uFFFD");

  struct Case {
    std::string name;
    const char* instance;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::string> want;      // each listed
    std::vector<std::string> not_want;  // none of these
  };
  // Both the stable and the dev instance's files are listed whichever one is running. A moved
  // database brings its -wal and -shm companions along, and the default location stays listed too.
  // A relative DATABASE_PATH is ignored.
  const std::vector<Case> cases = {
      {"stable instance, with the dev one beside it",
       nullptr,
       {},
       {"/cfg/morvalix/morvalix.db", "/cfg/morvalix/morvalix.db-wal", "/cfg/morvalix/morvalix.db-shm",
        "/cfg/morvalix/connection.json", "/cfg/morvalix/backups", "/cfg/morvalix/browser", "/cfg/morvalix/stt.json",
        "/cfg/morvalix-dev/morvalix.db", "/cfg/morvalix-dev/connection.json"},
       {}},
      {"dev instance", "dev", {}, {"/cfg/morvalix-dev/morvalix.db-wal", "/cfg/morvalix/morvalix.db"}, {}},
      {"moved files",
       nullptr,
       {{"MORVALIX_CONNECTION_FILE", "/run/x/conn.json"}, {"DATABASE_PATH", "/db/m.db"}, {"MORVALIX_STT_FILE", "/s/stt.json"}},
       {"/run/x/conn.json", "/db/m.db", "/db/m.db-wal", "/db/m.db-shm", "/s/stt.json", "/cfg/morvalix/morvalix.db"},
       {}},
      {"relative overrides are not paths an agent would be kept from",
       nullptr,
       {{"DATABASE_PATH", "rel.db"}},
       {"/cfg/morvalix/morvalix.db"},
       {"rel.db", "rel.db-wal"}},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so each case starts from the original environment, and declared
    // first so the variables hold until the last check of the case.
    Env env;
    env.set("XDG_CONFIG_HOME", "/cfg");
    env.set("MORVALIX_INSTANCE", c.instance);
    // Clears whatever the machine running the test has set; the case's own overrides must follow
    // this line or they would be wiped.
    for (const char* n : {"MORVALIX_CONNECTION_FILE", "DATABASE_PATH", "MORVALIX_STT_FILE"}) env.set(n, nullptr);
    for (const auto& [n, v] : c.env) env.set(n, v);
    const auto got = unreadable_paths();
    EXPECT_TRUE(std::equal(home.begin(), home.end(), got.begin())) << c.name;
    for (const auto& w : c.want) EXPECT_TRUE(in(got, w)) << c.name << ": " << w;
    for (const auto& w : c.not_want) EXPECT_FALSE(in(got, w)) << c.name << ": " << w;
    // Each path once.
    std::set<std::string> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size()) << c.name;
    // A worker run's sandbox is given exactly this list.
    const auto doc = json::Value::parse(settings(run_with(Access::worker)));
    EXPECT_EQ(doc["sandbox"]["filesystem"]["denyRead"], json::Value(got)) << c.name;
  }
}

TEST(ClaudeArgs, OneShotQuestions) {
  // The run is loaded with everything a normal run would act on: access, role tools, product
  // server, plugins, an old session and a disabled server. The expected list shows that none of it
  // reaches the command line.
  RunStart r = run_with(Access::full, RoleName::developer);
  r.one_shot = true;
  r.mcp = contract::McpAccess{"u", "tok"};
  r.provider_session_id = "old";
  r.user_mcp_disabled = {"x"};
  r.plugins = {{"gh", "https://x.example/mcp", "t", {"push"}, "note"}};
  contract::RoleTools t;
  t.builtin = std::vector<std::string>{"bash"};
  r.role_tools = t;
  const auto args = build(r, "sid");
  const std::vector<std::string> head = {"-p", "--output-format", "stream-json", "--verbose",
                                         "--include-partial-messages", "--input-format", "stream-json", "--restricted",
                                         "--strict-mcp-config", "--tools", "", "--permission-prompts", "none",
                                         "--no-session-persistence", "--settings", settings(r),
                                         "--append-system-prompt"};
  // The three beyond head are the system prompt text, --session-id and its value. The prompt
  // itself is not compared; the session pair is checked from the end.
  ASSERT_EQ(args.size(), head.size() + 3);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), args.begin()));
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"--session-id", "sid"}));
  // No token variables, although the run has both a product server and a plugin token.
  EXPECT_EQ(env(r), (contract::EnvPairs{{"CLAUDE_CODE_DISABLE_AUTO_MEMORY", "1"},
                                        {"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "1"}}));
}

TEST(ClaudeArgs, Environment) {
  RunStart r = run_with(Access::full);
  auto e = env(r);
  EXPECT_EQ(e, (contract::EnvPairs{{"CLAUDE_CODE_DISABLE_AUTO_MEMORY", "1"}, {"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "1"}}));
  r.mcp = contract::McpAccess{"u", "tok"};
  r.plugins = {{"gh", "https://x.example/mcp", "ptok", {}, ""}};
  e = env(r);
  // The token variables appear only once the run has a server or a plugin token, and their names
  // match the ${...} references in the --mcp-config text.
  EXPECT_EQ(e, (contract::EnvPairs{{"CLAUDE_CODE_DISABLE_AUTO_MEMORY", "1"},
                                   {"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "1"},
                                   {"MORVALIX_MCP_TOKEN", "tok"},
                                   {"MCP_TOOL_TIMEOUT", "1800000"},
                                   {"MORVALIX_PLUGIN_0_TOKEN", "ptok"}}));
}

TEST(ClaudeArgs, SystemPrompt) {
  RunStart r = run_with(std::nullopt);
  EXPECT_EQ(system_prompt(r), "You are a read-only chat assistant inside a desktop app.");
  r = run_with(Access::ask, RoleName::developer);
  r.role->instructions = "  Do the task.  ";
  EXPECT_EQ(system_prompt(r),
            "You are a coding assistant inside a desktop app, working in the user's project folder.\n\nDo the task.");
  // Setting this field switches to the layered prompt even though it is blank. The role's text
  // then appears untrimmed under "Contract core:", while the section for the user's own
  // instructions is left out because nothing but spaces would fill it.
  r.user_instructions = "   ";
  const std::string layered = system_prompt(r);
  EXPECT_NE(layered.find("Contract core:\n  Do the task.  "), std::string::npos);
  EXPECT_EQ(layered.find("User additional instructions"), std::string::npos);
  r.plugins = {{"gh", "https://x.example/mcp", std::nullopt, {}, "GitHub issues"}};
  EXPECT_TRUE(system_prompt(r).ends_with(
      "\n\nService connections for this project (MCP servers the user chose):\n- gh: GitHub issues"));
}

TEST(ClaudeManifest, ReadsAndFilters) {
  // Mixed on purpose: a failed server, one without a name, a skill given as an object and one that
  // is a number. Only connected, named servers and skills with a usable name are reported, and a
  // "plugins" value that is not a list leaves that field null.
  auto init = json::Value::parse(R"({"type":"system","subtype":"init",
    "mcp_servers":[{"name":"my.db","status":"connected"},{"name":"other","status":"failed"},
                   {"name":"halvorek","status":"connected"},{"status":"connected"}],
    "skills":["deploy",{"name":"fmt"},7,"lint"],"plugins":"x"})");
  auto m = manifest(init);
  EXPECT_EQ(m.mcp_servers, (std::vector<std::string>{"my.db", "halvorek"}));
  EXPECT_EQ(m.skills, (std::vector<std::string>{"deploy", "fmt", "lint"}));
  EXPECT_FALSE(m.plugins.has_value());

  // Edits init in place, so the manifest has to be read again afterwards. Servers are compared by
  // tool rule: "my_db" and "my.db" both give mcp__my_db, so the latter goes.
  filter_manifest(init, {"my_db", "halvorek"}, {"deploy", "fmt"});
  m = manifest(init);
  // my.db and my_db share a tool rule; the product server is never filtered.
  EXPECT_EQ(m.mcp_servers, (std::vector<std::string>{"halvorek"}));
  // Four entries less one. The failed and the nameless server stay in the line, though manifest()
  // does not report them.
  EXPECT_EQ(init["mcp_servers"].size(), 3u);
  // Only plain names are matched against disabled skills.
  EXPECT_EQ(m.skills, (std::vector<std::string>{"fmt", "lint"}));

  // One line has the right type but another subtype, the other a different type. Both fields must
  // match before anything is dropped, even when the names are on the disabled lists.
  for (const char* other : {R"({"type":"system","subtype":"status","mcp_servers":[{"name":"a"}],"skills":["a"]})",
                            R"({"type":"assistant","mcp_servers":[{"name":"a"}],"skills":["a"]})"}) {
    auto v = json::Value::parse(other);
    const auto before = v;
    filter_manifest(v, {"a"}, {"a"});
    EXPECT_EQ(v, before);
  }
}

}  // namespace
}  // namespace morvalix::runner::providers::claude
