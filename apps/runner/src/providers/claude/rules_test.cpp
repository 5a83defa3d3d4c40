/*
 * Checks the rules that decide what a run may do and how its end is reported, without starting the
 * tool: path scope, approvals, the audit of calls that did not ask, answer lines, terminal events,
 * and the parsing and merging of lists. Most cases sit in tables of input and expected result. The
 * scope tests share a small folder tree and one RunStart that the rows change as they go, so a row
 * has to set or clear what its result depends on. Encoded JSON is compared as text, which makes
 * key order part of the expectation.
 */
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>

#include "apps/runner/src/providers/claude/approvals.h"
#include "apps/runner/src/providers/claude/control.h"
#include "apps/runner/src/providers/claude/lifecycle.h"
#include "apps/runner/src/providers/claude/scope.h"
#include "apps/runner/src/providers/claude/selection.h"
#include "tests/support/process.h"

namespace morvalix::runner::providers::claude {
namespace {

namespace fs = std::filesystem;
using contract::Access;
using process::Termination;

std::u32string u32(std::string_view s) { return std::u32string(s.begin(), s.end()); }

TEST(ClaudeScope, Glob) {
  struct Case {
    std::string pattern, path;
    bool want;
  };
  // A closing bracket right after the opening one ends the class. So []x holds an empty class that
  // fails even on ]x, and [^]x excludes nothing, taking the z of zx but still not a slash.
  const std::vector<Case> cases = {
      {"src/*.rs", "src/lib.rs", true},     {"src/*.rs", "src/a/b.rs", false}, {"src/**", "src/a/b/c", true},
      {"**/test_*.py", "test_a.py", true},  {"**/x", "a/b/x", true},           {"**/x", "x", true},
      {"docs", "docs", true},               {"docs", "docs/a", false},         {"a?c", "abc", true},
      {"a?c", "a/c", false},                {"[a-c]x", "bx", true},            {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},             {"[^]x", "zx", true},              {"[^]x", "/x", false},
      {"[]x", "]x", false},                 {"[ab", "a", false},               {"A*", "abc", false},
      {"*", "", true},                      {"a/**/b", "a/b", true},           {"a/**/b", "a/x/y/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(u32(c.pattern), u32(c.path)), c.want) << c.pattern << " " << c.path;
}

// Builds a worktree wt beside a folder named outside. Of the two links in wt, out leads to that
// folder and dangling to a target that does not exist but would lie in the worktree, so refusing
// it tests the broken link and not the place.
class ClaudeScopeFs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path);
    fs::create_directories(root_ / "wt" / "src");
    fs::create_directories(root_ / "outside");
    fs::create_symlink(root_ / "outside", root_ / "wt" / "out");
    fs::create_symlink(root_ / "wt" / "gone", root_ / "wt" / "dangling");
    run_.cwd = (root_ / "wt").string();
  }
  morvalix::testing::TempDir dir_;
  fs::path root_;
  contract::RunStart run_;
};

TEST_F(ClaudeScopeFs, PathsInsideTheWorktreeAndScope) {
  struct Case {
    std::string path;
    std::vector<std::string> scope;
    bool want;
  };
  const std::string wt = (root_ / "wt").string();
  // Some rows are refused for how they are written, not for where they lead: ../wt/src/a.rs would
  // come back into the worktree. out/x looks local, but its link leads to the sibling folder.
  const std::vector<Case> cases = {
      {"src/new.rs", {}, true},
      {wt + "/src/new.rs", {}, true},
      {"a/b/new.txt", {}, true},  // missing folders stay as written
      {".git/config", {}, false},
      {".env", {}, false},
      {"sub/.env.production", {}, false},
      {".mcp.json", {}, false},
      {"../wt/src/a.rs", {}, false},
      {"~/x", {}, false},
      {"$HOME/x", {}, false},
      {"FILE:///x", {}, false},
      {"out/x", {}, false},
      {"dangling", {}, false},
      {"/etc/passwd", {}, false},
      {"src/a.rs", {"./src/**"}, true},
      {"src/a.rs", {"src/**"}, true},
      {"docs/a.md", {"src/**"}, false},
      {"docs/a.md", {"src/**", "docs/*.md"}, true},
  };
  for (const auto& c : cases) {
    run_.write_scope = c.scope;
    EXPECT_EQ(in_scope(run_, c.path), c.want) << c.path;
  }
  run_.cwd.reset();
  EXPECT_FALSE(in_scope(run_, "src/a.rs"));
}

// Under full access, MCP and Skill calls pass even with a blocked path or URL attached, while Read
// is refused for a blocked path. Bash needs a command text, and Edit and Write depend on the path
// lying in the worktree. A role can narrow this: the analyst at the end is refused the Skill call.
TEST_F(ClaudeScopeFs, FullAccessDecisions) {
  struct Case {
    std::optional<Access> access;
    std::optional<std::vector<std::string>> builtin;
    std::string request;
    bool want;
  };
  const std::string inside = (root_ / "wt" / "src" / "a.rs").string();
  const std::vector<Case> cases = {
      {Access::full, std::nullopt, R"({"tool_name":"Bash","input":{"command":"ls"}})", true},
      {Access::full, std::vector<std::string>{"repo_read"}, R"({"tool_name":"Bash","input":{"command":"ls"}})", false},
      {Access::full, std::nullopt, R"({"tool_name":"Bash","input":{}})", false},
      {Access::full, std::nullopt, R"({"tool_name":"mcp__gh__x","blocked_path":"/etc"})", true},
      {Access::full, std::nullopt, R"({"tool_name":"Skill","blocked_url":"http://x"})", true},
      {Access::full, std::nullopt, R"({"tool_name":"Read","input":{"file_path":"src/a.rs"}})", true},
      {Access::full, std::nullopt, R"({"tool_name":"Read","input":{"file_path":"src/a.rs"},"blocked_path":"/x"})", false},
      {Access::full, std::nullopt, R"({"tool_name":"Edit","input":{"file_path":")" + inside + R"("}})", true},
      {Access::full, std::vector<std::string>{"repo_read"}, R"({"tool_name":"Edit","input":{"file_path":"src/a.rs"}})", false},
      {Access::full, std::nullopt, R"({"tool_name":"Write","input":{"file_path":"/etc/x"}})", false},
      {Access::full, std::nullopt, R"({"tool_name":"WebFetch","input":{}})", false},
      {Access::edits, std::nullopt, R"({"tool_name":"Skill"})", false},
  };
  for (const auto& c : cases) {
    run_.access = c.access;
    if (c.builtin) {
      contract::RoleTools t;
      t.builtin = c.builtin;
      run_.role_tools = t;
    } else {
      // Rows share run_, so a list left by an earlier row has to go; otherwise the Edit row that
      // expects true would still be limited to repo_read.
      run_.role_tools.reset();
    }
    EXPECT_EQ(full_access(run_, json::Value::parse(c.request)), c.want) << c.request;
  }
  run_.access = Access::full;
  run_.role_tools.reset();
  run_.role = contract::RunRole{contract::RoleName::analyst, ""};
  EXPECT_FALSE(full_access(run_, json::Value::parse(R"({"tool_name":"Skill"})")));
}

// Follows calls through their started, updated and completed events. observe returns an extra
// event at completion if the call ran without asking first; emit_outs in run.cpp sends it ahead of
// the completion.
TEST_F(ClaudeScopeFs, AuditReportsUnaskedCallsOfFullRuns) {
  run_.access = Access::full;
  auto ev = [](const auto& record) { return contract::make_event(record); };
  AutoApprovals a;
  // Started, given its arguments, completed ok: approved automatically.
  EXPECT_FALSE(a.observe(ev(contract::ToolStarted{"t1", "r1:m1", "Bash", {}}), run_));
  contract::ToolUpdated u{"t1", std::nullopt, json::Ordered{{"command", "make"}}, std::nullopt};
  EXPECT_FALSE(a.observe(ev(u), run_));
  auto done = a.observe(ev(contract::ToolCompleted{"t1", contract::ToolStatus::ok, std::nullopt, "", false}), run_);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->type, "permission.resolved");
  // The request id is the call id with a native: prefix, since no permission request exists that
  // could lend its own. The detail comes from the update, as the started event had no arguments.
  EXPECT_EQ(done->payload,
            R"({"request_id":"native:t1","decision":"allow","by":"auto","request":{"request_id":"native:t1","summary":"Bash","supported":false,"tool_call_id":"t1","tool":"Bash","detail":"make"}})");

  // A failed call without an exit code, or one that asked, is not reported.
  a.observe(ev(contract::ToolStarted{"t2", "r1:m1", "Bash", {}}), run_);
  a.observe(ev(contract::ToolUpdated{"t2", std::nullopt, json::Ordered{{"command", "x"}}, std::nullopt}), run_);
  EXPECT_FALSE(a.observe(ev(contract::ToolCompleted{"t2", contract::ToolStatus::error, std::nullopt, "", false}), run_));
  a.observe(ev(contract::ToolStarted{"t3", "r1:m1", "Bash", {}}), run_);
  a.observe(ev(contract::ToolUpdated{"t3", std::nullopt, json::Ordered{{"command", "x"}}, std::nullopt}), run_);
  a.handled("t3");
  EXPECT_FALSE(a.observe(ev(contract::ToolCompleted{"t3", contract::ToolStatus::ok, std::nullopt, "", false}), run_));
  // A failed command that ran still counts.
  a.observe(ev(contract::ToolStarted{"t4", "r1:m1", "Bash", {}}), run_);
  a.observe(ev(contract::ToolUpdated{"t4", std::nullopt, json::Ordered{{"command", "x"}}, std::nullopt}), run_);
  // The status is the same as for t2; the exit code 2 makes the difference.
  contract::ShellEvidence shell{"x", 2, std::nullopt};
  EXPECT_TRUE(a.observe(ev(contract::ToolCompleted{"t4", contract::ToolStatus::error, shell, "", false}), run_));

  // Other access modes are never audited.
  run_.access = Access::edits;
  AutoApprovals b;
  b.observe(ev(contract::ToolStarted{"t1", "r1:m1", "Bash", {}}), run_);
  b.observe(ev(u), run_);
  EXPECT_FALSE(b.observe(ev(contract::ToolCompleted{"t1", contract::ToolStatus::ok, std::nullopt, "", false}), run_));
  EXPECT_EQ(detail(json::Value{{"command", std::string(3000, 'c')}}).size(), 2000u);
}

// An allow answer returns the input as updatedInput, with keys sorted whatever their order in the
// request. A request without a tool_use_id is still answered, with a null toolUseID.
TEST(ClaudeControl, AnswerLines) {
  const auto req = json::Value::parse(R"({"subtype":"can_use_tool","tool_name":"Edit","input":{"x":1,"file_path":"a"},"tool_use_id":"t1"})");
  EXPECT_EQ(json::encode(response("q1", req, true), false),
            R"({"response":{"request_id":"q1","response":{"behavior":"allow","toolUseID":"t1","updatedInput":{"file_path":"a","x":1}},"subtype":"success"},"type":"control_response"})");
  EXPECT_EQ(json::encode(response("q1", json::Value::parse(R"({"tool_name":"Bash"})"), false), false),
            R"({"response":{"request_id":"q1","response":{"behavior":"deny","message":"The user denied this action.","toolUseID":null},"subtype":"success"},"type":"control_response"})");
  EXPECT_EQ(json::encode(unsupported("q9"), false),
            R"({"response":{"error":"not supported by morvalix","request_id":"q9","subtype":"error"},"type":"control_response"})");
}

// The summary is the display name, or else the tool name, followed by the title or, without one,
// the description. The detail is the command, the file path (file_path before path) or else the
// whole input as JSON. An id that is not text, like 5, is dropped.
TEST(ClaudeControl, PermissionRecords) {
  using contract::PermissionRequired;
  struct Case {
    std::string request;
    PermissionRequired want;
  };
  // The cut counts characters, not bytes: 1999 letters and one two-byte character make 2000
  // characters in 2001 bytes, so that character stays whole and tail is dropped.
  const std::string long_cmd = std::string(1999, 'a') + "\u00e7" + "tail";
  const std::vector<Case> cases = {
      {R"({"tool_name":"Bash","input":{"command":"ls -la"},"tool_use_id":"t1"})",
       {"q", "Bash", true, "t1", "Bash", "ls -la"}},
      {R"({"tool_name":"Edit","display_name":"Edit file","title":"Change a","description":"d","input":{"path":"p","file_path":"f"}})",
       {"q", "Edit file: Change a", true, std::nullopt, "Edit", "f"}},
      {R"({"tool_name":"mcp__gh__x","description":"Create an issue","input":{"b":2,"a":1}})",
       {"q", "mcp__gh__x: Create an issue", true, std::nullopt, "mcp__gh__x", R"({"a":1,"b":2})"}},
      {R"({"tool_use_id":5})", {"q", "tool", true, std::nullopt, "tool", std::nullopt}},
      {R"({"tool_name":"Bash","input":{"command":")" + long_cmd + R"("}})",
       {"q", "Bash", true, std::nullopt, "Bash", std::string(1999, 'a') + "\u00e7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(permission("q", json::Value::parse(c.request)), c.want) << c.request;
}

// Three facts decide the last event: the outcome the tool reported, the child's wait status, and
// how a stop ended, if there was one. A reported success outlives a stop as long as the child
// exited normally, whereas a reported failure turns into run.cancelled if the stop worked and
// stays run.failed if the child was unresponsive.
TEST(ClaudeLifecycle, TerminalEvents) {
  const std::optional<Outcome> none;
  const std::optional<Outcome> ok = Outcome{};
  const std::optional<Outcome> bad = Outcome{contract::Failure{"claude_error", "x"}};
  // These are raw wait statuses: the exit code sits in the second byte, so exit 2 is 512, and a
  // bare signal number means death by that signal.
  const int exit0 = 0, exit2 = 2 << 8, killed = SIGKILL;
  struct Case {
    std::optional<Outcome> outcome;
    std::optional<int> status;
    std::optional<Termination> stop;
    std::string want;
  };
  // Without a reported outcome, even exit 0 is not taken as success: it gives missing_final. A
  // success followed by death from a signal, with no stop asked for, contradicts itself and gives
  // exit_conflict.
  const std::vector<Case> cases = {
      {none, exit0, std::nullopt, R"(run.unknown {"code":"missing_final"})"},
      {none, exit0, Termination::unresponsive, R"(run.unknown {"code":"cancel_unconfirmed"})"},
      {none, exit0, Termination::stopped, "run.cancelled {}"},
      {ok, exit0, std::nullopt, "run.completed {}"},
      {ok, exit0, Termination::unresponsive, "run.completed {}"},
      {bad, exit0, std::nullopt, R"(run.failed {"code":"claude_error","detail":"x"})"},
      {bad, exit0, Termination::unresponsive, R"(run.failed {"code":"claude_error","detail":"x"})"},
      {bad, exit0, Termination::already_gone, "run.cancelled {}"},
      {none, exit2, std::nullopt, R"(run.failed {"code":"cli_exit","detail":"exit 2"})"},
      {none, std::nullopt, std::nullopt, R"(run.failed {"code":"cli_exit","detail":"terminated by signal"})"},
      {none, killed, Termination::unresponsive, R"(run.unknown {"code":"cancel_unconfirmed"})"},
      {none, killed, Termination::killed, "run.cancelled {}"},
      {ok, killed, std::nullopt, R"(run.unknown {"code":"exit_conflict","detail":"terminated by signal"})"},
      {ok, exit2, Termination::stopped, "run.completed {}"},
      {bad, exit2, std::nullopt, R"(run.failed {"code":"claude_error","detail":"x"})"},
      {bad, exit2, Termination::stopped, "run.cancelled {}"},
  };
  for (const auto& c : cases) {
    const auto e = terminal(c.outcome, c.status, c.stop);
    EXPECT_EQ(e.type + " " + e.payload, c.want);
  }
}

// A command after the name means stdio; a URL counts as sse or http only with that marker behind
// it, and a bare URL leaves the transport open. The carriage return after the first server is
// tolerated.
TEST(ClaudeSelection, McpListing) {
  struct Case {
    std::string text;
    std::optional<std::vector<contract::UserMcpServer>> want;  // none: invalid
  };
  // One line without a status part or without a name makes the whole listing invalid. The notice
  // that no servers are configured is valid and gives an empty list, not an error.
  const std::vector<Case> cases = {
      {"  No MCP servers configured. Use `claude mcp add`.\n", std::vector<contract::UserMcpServer>{}},
      {"Checking MCP server health...\n\nfs: npx fs-server - \u2713 Connected\r\n"
       "claude.ai Gmail: https://gmail.example/mcp - ! Needs authentication\n"
       "web: https://web.example/sse (SSE) - \u2717 Failed\n"
       "api: https://api.example (HTTP) - \u2713 Connected\n"
       "ws: ws://localhost:9 - \u2713 Connected\n",
       std::vector<contract::UserMcpServer>{{"fs", "stdio"},
                                            {"claude.ai Gmail", std::nullopt},
                                            {"web", "sse"},
                                            {"api", "http"},
                                            {"ws", std::nullopt}}},
      {"Checking MCP server health...\nfs: npx fs-server\n", std::nullopt},
      {"Checking MCP server health...\n: x - y\n", std::nullopt},
      {"some other text", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_mcp_list(c.text);
    if (!c.want) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), "invalid MCP listing");
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    }
  }
}

// A user skill is known by the (user) ending of its description, which is cut off. A plugin skill
// needs a prefix equal to the part before the @ in an enabled plugin's id: tools:fmt belongs to
// tools@market. The name a:b:c is dropped for its second colon although plugin a is enabled.
TEST(ClaudeSelection, SkillListing) {
  const auto commands = json::Value::parse(R"J([
    {"name":"review","description":"Reviews code (user)"},
    {"name":"tools:fmt","description":"Formats"},
    {"name":"off:x","description":"Disabled plugin"},
    {"name":"a:b:c","description":"Two colons"},
    {"name":"init","description":"Built in","builtin":true},
    {"name":"plain","description":"Not a user skill"},
    {"name":"bad name","description":"x (user)"},
    {"name":5,"description":"x (user)"}])J");
  const auto plugins = json::Value::parse(
      R"([{"id":"tools@market","enabled":true},{"id":"off@market","enabled":false},{"id":"a","enabled":true}])");
  EXPECT_EQ(parse_skills(commands, plugins),
            (std::vector<contract::UserSkill>{{"review", "Reviews code", "user"}, {"tools:fmt", "Formats", "plugin"}}));
  EXPECT_EQ(parse_skills(commands, json::Value::array()),
            (std::vector<contract::UserSkill>{{"review", "Reviews code", "user"}}));
}

// merge adds available names that were not selected to the disabled list, in place, and returns
// selected names that are not available. In the first row b is appended behind c, which is not
// doubled, and x comes back as missing.
TEST(ClaudeSelection, Merge) {
  struct Case {
    std::optional<std::vector<std::string>> selection;
    std::vector<std::string> available, disabled, want_disabled, want_missing;
  };
  // No selection and an empty one are opposites: the first leaves the disabled list as it is, the
  // second turns off both a and b.
  const std::vector<Case> cases = {
      {std::vector<std::string>{"a", "x"}, {"a", "b", "c"}, {"c"}, {"c", "b"}, {"x"}},
      {std::nullopt, {"a", "b"}, {"z"}, {"z"}, {}},
      {std::vector<std::string>{}, {"a", "b"}, {}, {"a", "b"}, {}},
      {std::vector<std::string>{"a", "x"}, {"a", "b"}, {"b"}, {"b"}, {"x"}},
      {std::vector<std::string>{"x"}, {}, {}, {}, {"x"}},
  };
  for (const auto& c : cases) {
    auto disabled = c.disabled;
    contract::ToolSelection sel;
    sel.names = c.selection;
    EXPECT_EQ(merge(disabled, sel, c.available), c.want_missing);
    EXPECT_EQ(disabled, c.want_disabled);
  }
}

}  // namespace
}  // namespace morvalix::runner::providers::claude
