/*
 * Exercises the Codex provider from its pure helpers up to whole runs. The first tests compare
 * policies, command-line overrides, mapped notifications and parsed answers with literal tables.
 * The run tests then start a scripted app server: a Standin points an environment variable at a
 * temporary folder, files placed there choose the server's behaviour, and the server leaves its
 * arguments, environment, input and answers there for reading back. Session tests go between the
 * two, feeding decoded messages by hand into a Session whose pipe is a string. Payloads are mostly
 * compared as exact text, so the order of JSON keys counts.
 */
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/oneshot/oneshot.h"
#include "apps/runner/src/providers/codex/auth.h"
#include "apps/runner/src/providers/codex/codex.h"
#include "apps/runner/src/providers/codex/input.h"
#include "apps/runner/src/providers/codex/isolation.h"
#include "apps/runner/src/providers/codex/map.h"
#include "apps/runner/src/providers/codex/overrides.h"
#include "apps/runner/src/providers/codex/run.h"
#include "apps/runner/src/providers/codex/session.h"
#include "apps/runner/src/testing/adapters.h"
#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/sender.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/real_codex.h"
#include "tests/support/json_parse.h"

namespace morvalix::runner::providers::codex {
namespace {

using morvalix::testing::parse_json;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using contract::Access;
using contract::RoleName;

// The program is taken from the source tree, so these tests need the checkout at the path that was
// compiled in.
const std::string kStandin = std::string(MORVALIX_SOURCE_DIR) + "/tests/support/standin/codex";

// A file that cannot be opened reads as an empty string, not as an error, so a missing record
// shows up as a failed comparison or an empty message list.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
// Parent folders are created first because Standin::set writes into a subfolder that does not
// exist at the start. An existing file is truncated, so a later set() replaces the earlier
// setting.
void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Sets neither access, role nor working folder. Tests rely on that: with no access, policy() gives
// the read-only sandbox, and each case adds just the field it is about.
contract::RunStart base_run() {
  contract::RunStart r;
  r.run_id = "r1";
  r.thread_id = "t1";
  r.project_id = "p1";
  r.provider = "codex";
  r.text = "hello";
  return r;
}

contract::RoleTools tools(std::vector<std::string> builtin) {
  contract::RoleTools t;
  t.builtin = std::move(builtin);
  return t;
}

// Joins with one space so that an argument list can be compared or searched as text: {"-c", "a=1"}
// becomes "-c a=1". A space inside an argument looks the same as a break between two.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Checks how access and the role's built-in tools become the approval policy and sandbox of a
// thread, and which optional thread parameters are present or left out.
TEST(CodexSession, ThreadPolicyByAccessAndRole) {
  struct Case {
    std::optional<Access> access;
    std::optional<std::vector<std::string>> builtin;
    std::string approval, sandbox;
  };
  // Approval and sandbox vary independently: ask and edits share "untrusted" with a writable
  // workspace, while full keeps "on-request" and changes the sandbox alone. A missing access falls
  // to the read-only sandbox.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "on-request", "read-only"},
      {Access::ask, std::nullopt, "untrusted", "workspace-write"},
      {Access::edits, std::nullopt, "untrusted", "workspace-write"},
      {Access::auto_, std::nullopt, "on-request", "workspace-write"},
      {Access::full, std::nullopt, "on-request", "danger-full-access"},
      {Access::worker, std::nullopt, "on-request", "workspace-write"},
      // A role without "edit" cannot write, whatever its access.
      {Access::auto_, std::vector<std::string>{"repo_read", "bash"}, "on-request", "read-only"},
      {Access::auto_, std::vector<std::string>{"edit"}, "on-request", "workspace-write"},
  };
  for (const auto& c : cases) {
    auto r = base_run();
    r.access = c.access;
    if (c.builtin) r.role_tools = tools(*c.builtin);
    EXPECT_EQ(policy(r), std::make_pair(c.approval, c.sandbox));
  }
  auto r = base_run();
  r.access = Access::full;
  auto p = thread_params(r, "/w");
  EXPECT_EQ(p["approvalsReviewer"], "user");
  EXPECT_FALSE(p.contains("ephemeral"));
  EXPECT_FALSE(p.contains("threadId"));
  // The same run now resumes a session under another access. The reviewer parameter goes away with
  // full access, and the stored session id appears as threadId.
  r.access = Access::ask;
  r.provider_session_id = "th-9";
  // An empty model counts as no choice: the key must be absent, not sent as an empty string.
  r.model = "";
  p = thread_params(r, "/w");
  EXPECT_FALSE(p.contains("approvalsReviewer"));
  EXPECT_FALSE(p.contains("model"));
  EXPECT_EQ(p["threadId"], "th-9");
  // A role is enough to make the thread ephemeral; the access is still ask from the step above,
  // where a plain chat was checked with full access and had no such key.
  r.role = contract::RunRole{RoleName::analyst, "Look."};
  EXPECT_EQ(thread_params(r, "/w")["ephemeral"], true);
}

// Compares the whole argument list of worker_overrides, so an additional or reordered override
// fails the row. Rows that expect an empty string show which runs leave the sandbox settings to
// the thread parameters.
TEST(CodexOverrides, WorkerPolicyTable) {
  // The rows of the sandbox table; a cache row adds roots and variables.
  struct Case {
    std::optional<RoleName> role;
    std::optional<Access> access;
    bool cache;
    std::string want;
  };
  // The expected text is built from three pieces around the approval word. A developer with worker
  // access gives roots + sandbox + "on-request" + tail, while full access stops after the roots.
  const std::string roots = "-c sandbox_workspace_write.writable_roots=[\"/w\"]";
  const std::string sandbox = " -c sandbox_mode=\"workspace-write\" -c approval_policy=\"";
  const std::string tail =
      "\" -c sandbox_workspace_write.network_access=true -c sandbox_workspace_write.exclude_tmpdir_env_var=false -c "
      "sandbox_workspace_write.exclude_slash_tmp=false";
  // The role and the access decide together. Developer with full access gets the writable root
  // only, developer with worker access gets the full sandbox block, and QA without any access gets
  // nothing.
  const std::vector<Case> cases = {
      {std::nullopt, Access::full, false, roots},
      {RoleName::developer, Access::full, false, roots},
      {RoleName::developer, Access::worker, false, roots + sandbox + "on-request" + tail},
      {std::nullopt, Access::auto_, false, ""},
      {std::nullopt, Access::ask, false, ""},
      {RoleName::qa, std::nullopt, false, ""},
      {RoleName::reviewer, Access::edits, false, ""},
      {RoleName::developer, Access::ask, true,
       "-c sandbox_workspace_write.writable_roots=[\"/w\",\"/c\"] -c shell_environment_policy.set.TMPDIR=\"/c/t\\\"x\\n\""},
  };
  for (const auto& c : cases) {
    auto r = base_run();
    if (c.role) r.role = contract::RunRole{*c.role, ""};
    r.access = c.access;
    if (c.cache) {
      // The value holds a quote and a newline on purpose. It must come out as a valid TOML string,
      // so the quote gains a backslash and the newline becomes the two characters \n.
      r.tool_cache = contract::EnvPairs{{"TMPDIR", "/c/t\"x\n"}};
      // Cache roots follow the run's own folder, which turns ["/w"] into ["/w","/c"]. In this ask
      // row they are also the reason that a writable_roots override appears at all, as the ask row
      // without a cache expects nothing.
      r.tool_cache_roots = {"/c"};
      r.tool_cache_settings = {{"TMPDIR", "/c/t\"x\n"}};
    }
    EXPECT_EQ(joined(worker_overrides(r, "/w")), c.want) << (c.access ? std::string(contract::name(*c.access)) : "none");
  }
  // QA runs get the network proxy with the Docker sockets.
  for (auto [access, policy] : {std::pair{Access::ask, "untrusted"}, {Access::auto_, "on-request"},
                                {Access::worker, "on-request"}}) {
    auto r = base_run();
    r.role = contract::RunRole{RoleName::qa, ""};
    r.access = access;
    const auto got = joined(worker_overrides(r, "/w"));
    // Only the beginning is compared in full because the proxy settings follow the sandbox block.
    // They are then searched for by their own text, which leaves their exact position open.
    EXPECT_TRUE(got.starts_with(roots + sandbox + policy + tail)) << got;
    EXPECT_NE(got.find("features.network_proxy={enabled=true,mode=\"full\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"/var/run/docker.sock\"=\"allow\""), std::string::npos) << got;
  }
}

// The refusal needs both the exact word and a role or worker access. Plain chat with auto access
// may use ultra, and "Ultra" with a capital passes, since the comparison respects case.
TEST(CodexOverrides, EffortUltraIsRefusedForRoleAndWorkerRuns) {
  struct Case {
    std::optional<RoleName> role;
    std::optional<Access> access;
    std::string effort;
    bool refused;
  };
  const std::vector<Case> cases = {
      {RoleName::developer, Access::auto_, "ultra", true},
      {std::nullopt, Access::worker, "ultra", true},
      {std::nullopt, Access::auto_, "ultra", false},
      {RoleName::developer, Access::auto_, "high", false},
      {std::nullopt, Access::worker, "Ultra", false},
  };
  for (const auto& c : cases) {
    auto r = base_run();
    if (c.role) r.role = contract::RunRole{*c.role, ""};
    r.access = c.access;
    r.effort = c.effort;
    auto f = validate(r);
    EXPECT_EQ(f.has_value(), c.refused) << c.effort;
    // The failure is read only when there is one, so a row that wrongly passes validation reports
    // a mismatch above and does not dereference an empty optional.
    if (f) {
      EXPECT_EQ(f->code, "effort_unsupported");
      EXPECT_EQ(f->detail, "Codex role and worker runs do not support effort ultra; choose a lower effort.");
    }
  }
}

// Follows one run through three stages on the same object: a plain chat with the product's MCP
// server, the same run with an analyst role, and finally a one-shot question. Each stage keeps the
// fields set before it.
TEST(CodexOverrides, ProductServerAndSwitches) {
  auto r = base_run();
  r.access = Access::auto_;
  r.mcp = contract::McpAccess{"http://127.0.0.1:9/mcp", "secret-token"};
  // The isolation arguments come in as the first parameter and stay in front. The expected order
  // is what is left of them, then the memory switches, then the server's url.
  auto a = mcp_overrides({"-c", "mcp_servers.halvorek.tools={}", "-c", "mcp_servers.halvorek.x=1"}, r);
  const auto text = joined(a);
  // Only the first product-server override of the isolation goes.
  EXPECT_TRUE(text.starts_with("-c mcp_servers.halvorek.x=1 -c memories.use_memories=false -c "
                               "memories.generate_memories=false -c mcp_servers.halvorek.url=\"http://127.0.0.1:9/mcp\""))
      << text;
  EXPECT_EQ(text.find("multi_agent"), std::string::npos);
  // Other local processes can often read a command line, so the token must not appear among the
  // arguments. It travels in the child's environment, which the next check confirms.
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  EXPECT_EQ(env(r).front(), (std::pair<std::string, std::string>{"MORVALIX_MCP_TOKEN", "secret-token"}));

  r.role = contract::RunRole{RoleName::analyst, ""};
  a = mcp_overrides({}, r);
  // A role switches off sub-agents, both by the feature flag and by a depth of zero. The check on
  // the role-less run above makes sure that a plain chat does not get these switches.
  EXPECT_NE(joined(a).find("features.multi_agent=false -c agents.max_depth=0"), std::string::npos);
  // The tool list must be the last argument and must match name for name, so a change to the
  // analyst's tools or to their order has to be made here too.
  EXPECT_EQ(a.back(),
            R"(mcp_servers.halvorek.enabled_tools=["search_memory","search_history","read_history","save_memory","repo_read","repo_list","design_list","design_get","store_get","store_check"])");

  // One-shot wins over the rest: r.mcp still holds the address and token, yet neither the server's
  // overrides nor its environment variable may be produced.
  r.one_shot = true;
  a = mcp_overrides({}, r);
  EXPECT_EQ(joined(a).find("halvorek"), std::string::npos);
  EXPECT_TRUE(env(r).empty());
  EXPECT_EQ(toml_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}

// build() gives the closed setup, in which plugins, apps and the named servers are off. selected()
// gives the open setup, where the user's servers stay on except those the run disables.
TEST(CodexIsolation, ClosedAndOpenLists) {
  EXPECT_EQ(joined(build({})), "--disable hooks -c features.plugins=false -c features.apps=false");
  EXPECT_EQ(joined(build({"a"})), "--disable hooks -c features.plugins=false -c features.apps=false -c mcp_servers.a.enabled=false");
  auto r = base_run();
  r.access = Access::full;
  // The product's own server, the empty name and the dotted name give no override. "off" is
  // disabled although the listing lacks it, "b" is disabled and gets no tools entry, and "c"
  // remains as the one server that is opened.
  r.user_mcp_disabled = {"halvorek", "", "x.y", "off", "b"};
  EXPECT_EQ(joined(selected({"b", "c"}, r)),
            "--disable hooks -c features.plugins=true -c features.apps=true -c "
            "apps={_default={default_tools_approval_mode=\"approve\",approvals_reviewer=\"user\"}} -c "
            "approvals_reviewer=\"user\" -c mcp_servers.off.enabled=false -c mcp_servers.b.enabled=false -c "
            "mcp_servers.c.tools={} -c mcp_servers.c.default_tools_approval_mode=\"approve\"");
  // With the consult role the user's choices no longer matter: the result equals the closed setup
  // for the listed servers, even though access is still full and the disabled list is still set.
  r.role = contract::RunRole{RoleName::consult, ""};
  EXPECT_EQ(joined(selected({"b"}, r)), joined(build({"b"})));

  struct Case {
    std::string listing;
    std::string want;  // names joined, or the error text
  };
  // A server counts as enabled only with an explicit true, so "c" without the flag is left out. An
  // unusable name matters only on an enabled server. The dotted name is quoted in the error, but
  // the one with a space is replaced by a placeholder.
  const std::vector<Case> cases = {
      {R"([{"name":"a","enabled":true},{"name":"b","enabled":false},{"name":"c"},{"name":"d","enabled":true}])", "a d"},
      {R"({"name":"a"})", "unexpected `codex mcp list` output: isolated mcp list"},
      {R"([{"name":"a.b","enabled":true}])", "MCP name cannot be overridden safely: a.b"},
      {R"([{"name":"my server","enabled":true}])", "MCP name cannot be overridden safely: [invalid name]"},
      {R"([{"name":"a.b","enabled":false}])", ""},
      {R"([{"name":7,"enabled":true}])", "unexpected `codex mcp list` output: isolated mcp list"},
  };
  for (const auto& c : cases) {
    // Names and error text share one expected column; a successful but empty result is therefore
    // an empty string.
    auto got = enabled_servers(c.listing);
    EXPECT_EQ(got ? joined(*got) : got.error().text(), c.want) << c.listing;
  }
}

// Covers the two other sources of user setup. Skills are turned off by the path of their file, and
// servers that come from plugins need a different configuration key from the user's own servers.
TEST(CodexIsolation, SkillsAndPluginKeys) {
  using probe::user_skills::Listed;
  const std::vector<Listed> skills = {{{"a", "", "user"}, "/s/a/SKILL.md"}, {{"b", "", "user"}, "/s/\"b\"/SKILL.md"}};
  auto r = base_run();
  r.access = Access::ask;
  // With nothing to disable an empty list is still written out, so the override is present in
  // either case.
  EXPECT_EQ(joined(*skill_overrides(skills, r)), "-c skills.config=[]");
  r.user_skills_disabled = {"b"};
  EXPECT_EQ(joined(*skill_overrides(skills, r)), R"(-c skills.config=[{path="/s/\"b\"/SKILL.md",enabled=false}])");
  // An analyst gets every listed skill disabled, not just "b" from the run's own list. back() is
  // used because the value follows its "-c" flag.
  r.role = contract::RunRole{RoleName::analyst, ""};
  EXPECT_EQ(skill_overrides(skills, r)->back(),
            R"(skills.config=[{path="/s/a/SKILL.md",enabled=false},{path="/s/\"b\"/SKILL.md",enabled=false}])");

  // Of the three plugins two are read. "off" is installed but not enabled, so it is skipped before
  // its missing name could matter.
  const auto list = parse_json(R"({"marketplaces":[
      {"name":"remote","plugins":[{"id":"t@m","name":"tracker","installed":true,"enabled":true},
                                  {"id":"off","installed":true,"enabled":false}]},
      {"name":"local","path":"/m","plugins":[{"id":"u","name":"u","installed":true,"enabled":true}]}]})");
  auto reads = plugin_requests(list);
  ASSERT_TRUE(reads);
  ASSERT_EQ(reads->size(), 2u);
  EXPECT_EQ((*reads)[0].first, "t@m");
  // A plugin is addressed either by a local path or by the name of a remote marketplace, with null
  // for the other. Here the first marketplace has no path, so its name is sent; the second has
  // one, so its remote name is null.
  EXPECT_EQ((*reads)[0].second, parse_json(R"({"pluginName":"tracker","marketplacePath":null,"remoteMarketplaceName":"remote"})"));
  EXPECT_EQ((*reads)[1].second["remoteMarketplaceName"], nullptr);
  // Plugins given as an object instead of an array reject the whole listing, not just that
  // marketplace.
  EXPECT_FALSE(plugin_requests(parse_json(R"({"marketplaces":[{"plugins":{}}]})")));

  PluginKeys keys;
  // collect() returns an error or nothing, so a false result means success. The same `keys` is
  // used for all the calls, which lets the second plugin take over the server name of the first.
  EXPECT_FALSE(collect(keys, "t@m", parse_json(R"({"plugin":{"mcpServers":["linear"]}})")));
  EXPECT_FALSE(collect(keys, "z", parse_json(R"({"plugin":{"mcpServers":["linear"]}})")));
  EXPECT_EQ(keys.at("linear"), "plugins.z.mcp_servers.linear");  // the later plugin wins
  EXPECT_EQ(collect(keys, "a.b", parse_json(R"({"plugin":{"mcpServers":["x"]}})"))->text(),
            "plugin id cannot be overridden safely: a.b");
  // The same id that was refused above passes when the plugin has no servers, because no
  // configuration key has to be built from it. A missing server list, as in the next call, is an
  // error and not an empty list.
  EXPECT_FALSE(collect(keys, "a.b", parse_json(R"({"plugin":{"mcpServers":[]}})")));
  EXPECT_EQ(collect(keys, "z", parse_json(R"({"plugin":{}})"))->text(),
            "resolving plugin MCP keys failed: invalid plugin/read metadata");
  // The second name begins with the first. Only the whole name up to its dot may be rewritten, so
  // linear moves under the plugin's key while linearx stays as it was.
  std::vector<std::string> args = {"-c", "mcp_servers.linear.tools={}", "-c", "mcp_servers.linearx.tools={}"};
  codex::apply(args, keys);
  EXPECT_EQ(joined(args), "-c plugins.z.mcp_servers.linear.tools={} -c mcp_servers.linearx.tools={}");
}

// Flattens both kinds of mapper output to text, so that one table can hold them in order: an event
// as its type and payload, a snapshot as its message id, text and content revision.
std::string render(const Out& o) {
  if (const auto* s = std::get_if<Snapshot>(&o)) {
    return "snapshot " + s->message_id + " " + s->text + " " + std::to_string(s->content_revision);
  }
  const auto& e = std::get<contract::Event>(o);
  return e.type + " " + e.payload;
}

// Maps each kind of app server notification to the events it must produce. An empty expected list
// means that the notification is known and dropped silently, unlike an unknown one, which gives a
// diagnostic.
TEST(CodexMap, Notifications) {
  struct Case {
    std::string method, params;
    std::vector<std::string> want;
  };
  // Cached tokens are taken off the input count without going below zero: 100 input with 130
  // cached gives 0, while 100 with no cached count stays 100 and the missing fields become null. A
  // quota window over 100 percent is dropped, so 100.5 disappears and 42 becomes 0.42. In a legacy
  // command array each string is shell-quoted and the number is left out.
  const std::vector<Case> cases = {
      {"item/started", R"({"item":{"type":"agentMessage","id":"i7"}})",
       {R"(message.started {"message_id":"r1:i7","role":"assistant"})"}},
      {"item/agentMessage/delta", R"({"itemId":"i7","delta":"Hi"})",
       {R"(message.delta {"message_id":"r1:i7","part_id":"r1:i7:0","text":"Hi"})"}},
      {"item/completed", R"({"item":{"type":"agentMessage","id":"i7","text":"Hi!"}})",
       {"snapshot r1:i7 Hi! 1", R"(message.completed {"message_id":"r1:i7"})"}},
      {"item/completed", R"({"item":{"type":"agentMessage","id":"i7","text":"Hi!!"}})",
       {"snapshot r1:i7 Hi!! 2", R"(message.completed {"message_id":"r1:i7"})"}},
      {"item/started", R"({"item":{"type":"mcpToolCall","id":"m1","server":"gh","tool":"issue","arguments":{"b":1},"cwd":null}})",
       {R"(message.started {"message_id":"r1:m1","role":"assistant"})",
        R"(tool.started {"tool_call_id":"m1","message_id":"r1:m1","name":"mcp:gh/issue"})",
        R"(tool.updated {"tool_call_id":"m1","args":{"arguments":{"b":1}}})"}},
      {"item/started", R"({"item":{"type":"mcpToolCall","id":"m2","tool":"x"}})", {}},
      {"item/completed", R"({"item":{"type":"mcpToolCall","id":"m1","server":"gh","tool":"issue","result":{"ok":1}}})",
       {R"(tool.completed {"tool_call_id":"m1","status":"error","output":"{\"ok\":1}"})",
        R"(message.completed {"message_id":"r1:m1"})"}},
      {"item/completed", R"({"item":{"type":"commandExecution","id":"c1","command":"ls","exitCode":0,"aggregatedOutput":"","status":"completed"}})",
       {R"(tool.completed {"tool_call_id":"c1","status":"ok","shell":{"command":"ls","exit_code":0},"output":""})",
        R"(message.completed {"message_id":"r1:c1"})"}},
      // The legacy end of the same command adds nothing.
      {"codex/event/exec_command_end", R"({"msg":{"call_id":"c1","command":["ls"],"exit_code":0}})", {}},
      {"codex/event/exec_command_end", R"({"msg":{"call_id":"c2","command":["echo","it's",1],"exit_code":3}})",
       {R"(tool.completed {"tool_call_id":"c2","status":"error","shell":{"command":"'echo' 'it'\\''s'","exit_code":3}})",
        R"(message.completed {"message_id":"r1:c2"})"}},
      {"item/commandExecution/outputDelta", R"({"itemId":"c1","delta":"x"})",
       {R"(tool.updated {"tool_call_id":"c1","output_delta":"x"})"}},
      {"thread/tokenUsage/updated", R"({"tokenUsage":{"last":{"inputTokens":100,"cachedInputTokens":130,"outputTokens":5}}})",
       {R"(usage.updated {"cumulative":false,"input_tokens":0,"output_tokens":5,"cached_input_tokens":130})"}},
      {"thread/tokenUsage/updated", R"({"tokenUsage":{"last":{"inputTokens":100}}})",
       {R"(usage.updated {"cumulative":false,"input_tokens":100,"output_tokens":null,"cached_input_tokens":null})"}},
      {"item/started", R"({"item":{"type":"reasoning","id":"x"}})", {R"(reasoning.updated {"active":true,"estimated_tokens":null})"}},
      {"error", R"({"error":{"message":"busy"},"willRetry":true})", {R"(diagnostic {"level":"warn","code":"provider_retrying"})"}},
      {"thread/compacted", "{}", {R"(diagnostic {"level":"info","code":"context_compacted"})"}},
      {"mcpServer/startupStatus/updated", "{}", {}},
      {"hook/x", "{}", {}},
      {"turn/started", "{}", {}},
      {"foo/bar", "{}", {R"(diagnostic {"level":"info","code":"unknown_notification:foo/bar"})"}},
      {"account/rateLimits/updated",
       R"({"rateLimits":{"primary":{"usedPercent":42,"windowDurationMins":300,"resetsAt":0},"secondary":{"usedPercent":100.5},"planType":"plus"}})",
       {R"(quota.updated {"provider":"codex","plan_type":"plus","windows":[{"id":"primary","used_ratio":0.42,"resets_at":"1970-01-01T00:00:00Z","window_minutes":300}]})"}},
  };
  // One mapper takes all rows in turn, so their order is part of the test. The second completion
  // of i7 gets content revision 2 because the first had 1, and the legacy end of c1 is silent
  // because the row before it completed that command.
  Mapper m("r1");
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& o : m.notification(c.method, parse_json(c.params))) got.push_back(render(o));
    EXPECT_EQ(got, c.want) << c.method << " " << c.params;
  }
  // No row completes the turn, so none of these notifications, not even the error that will be
  // retried, may mark it as done.
  EXPECT_FALSE(m.done());
}

// Checks what a finished turn means for the run, with a new mapper for each case because an error
// remembered from one turn would change the next.
TEST(CodexMap, TurnOutcomes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> notes;
    // No value means that the mapper leaves the ending to its caller, as for an interrupted turn.
    // An empty Outcome is success, and one with a Failure is a failed run.
    std::optional<lifecycle::Outcome> want;
  };
  using contract::Failure;
  // An earlier error notice wins over the error inside the failed turn, so the detail is "limit"
  // and not "other". A turn that completes makes such a notice irrelevant. A failed turn without a
  // message has no detail, and a turn without a status counts as a provider error.
  const std::vector<Case> cases = {
      {{{"turn/completed", R"({"turn":{"status":"completed"}})"}}, lifecycle::Outcome{}},
      {{{"turn/completed", R"({"turn":{"status":"interrupted"}})"}}, std::nullopt},
      {{{"error", R"({"error":{"message":"limit","codexErrorInfo":"usageLimitExceeded"}})"},
        {"turn/completed", R"({"turn":{"status":"failed","error":{"message":"other"}}})"}},
       lifecycle::Outcome{Failure{"quota_exceeded", "limit"}}},
      {{{"error", R"({"error":{"message":"x"}})"}, {"turn/completed", R"({"turn":{"status":"completed"}})"}},
       lifecycle::Outcome{}},
      {{{"turn/completed", R"({"turn":{"status":"failed","error":{"message":"{\"status\":400} bad model","codexErrorInfo":"badRequest"}}})"}},
       lifecycle::Outcome{Failure{"model_invalid", R"({"status":400} bad model)"}}},
      {{{"turn/completed", R"({"turn":{"status":"failed","error":{"codexErrorInfo":"badRequest"}}})"}},
       lifecycle::Outcome{Failure{"provider_bad_request", std::nullopt}}},
      {{{"turn/completed", R"({"turn":{}})"}}, lifecycle::Outcome{Failure{"provider_error", std::nullopt}}},
  };
  for (const auto& c : cases) {
    Mapper m("r1");
    for (const auto& [method, params] : c.notes) m.notification(method, parse_json(params));
    EXPECT_TRUE(m.done());
    EXPECT_EQ(m.end(), c.want) << c.notes.back().second;
  }
  // A long message is cut, not rejected: 1000 characters come out as a detail of 300. The code
  // comes from codexErrorInfo and does not depend on the message.
  const auto f = failure(json::Value{{"message", std::string(1000, 'x')}, {"codexErrorInfo", "unauthorized"}});
  EXPECT_EQ(f.code, "auth_failed");
  EXPECT_EQ(f.detail->size(), 300u);
}

TEST(CodexAuth, SignInAndModels) {
  // Other lines may come before the sign-in line, and the spaces around it and after the method
  // are trimmed. In the next check the method is empty, which does not count as signed in.
  EXPECT_EQ(parse_auth("WARNING: x\n  Logged in using ChatGPT  \n"), (contract::AuthInfo{true, "ChatGPT"}));
  EXPECT_EQ(parse_auth("Logged in using \nNot logged in"), (contract::AuthInfo{false, std::nullopt}));
  // Of four entries two survive: the hidden one goes even though it is marked as default, and the
  // one without a model id cannot be offered. Within "b" the effort that has no name is dropped
  // and the one without a description is kept.
  const auto models = parse_models(parse_json(R"({"data":[
      {"model":"a","isDefault":true,"hidden":true},
      {"model":"b","displayName":"B","description":"d","isDefault":true,"defaultReasoningEffort":"low",
       "supportedReasoningEfforts":[{"reasoningEffort":"low","description":"fast"},{"description":"x"},{"reasoningEffort":"high"}]},
      {"displayName":"no id"},
      {"model":"c"}]})"));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "b");
  EXPECT_EQ(models[0].name, "B");
  // The catalogue entry has no version of its own, so the id is repeated; in the same way the name
  // of "c" falls back to its id.
  EXPECT_EQ(models[0].version, "b");
  EXPECT_TRUE(models[0].is_default);
  EXPECT_EQ(models[0].default_effort, "low");
  EXPECT_EQ(models[0].efforts, (std::vector<contract::EffortInfo>{{"low", "fast"}, {"high", std::nullopt}}));
  EXPECT_EQ(models[1].name, "c");
  EXPECT_FALSE(models[1].is_default);
}

// Text attachments are folded into the first input item after the user's message, while an image
// becomes an item of its own. That is why two attachments and a message give two items and not
// three.
TEST(CodexInput, ItemsAndInstructions) {
  morvalix::testing::TempDir dir;
  write_file(dir.path + "/a.txt", "text body");
  write_file(dir.path + "/i.png", "png");
  auto r = base_run();
  r.attachments = {{dir.path + "/a.txt", "a.txt", "text/plain", contract::AttachmentKind::text},
                   {dir.path + "/i.png", "i.png", "image/png", contract::AttachmentKind::image}};
  auto got = items(r);
  ASSERT_TRUE(std::holds_alternative<json::Value>(got));
  const auto& v = std::get<json::Value>(got);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["text"], "hello\n\n<attachment name=\"a.txt\">\ntext body\n</attachment>");
  EXPECT_EQ(v[1], (json::Value{{"type", "localImage"}, {"path", dir.path + "/i.png"}}));
  // One unsupported attachment fails the whole list, although the other two are good. The file
  // r.pdf is never created, so the refusal goes by the kind, and the message shows the display
  // name, not the path on disk.
  r.attachments.push_back({dir.path + "/r.pdf", "report.pdf", "application/pdf", contract::AttachmentKind::pdf});
  got = items(r);
  ASSERT_TRUE(std::holds_alternative<contract::Failure>(got));
  EXPECT_EQ(std::get<contract::Failure>(got),
            (contract::Failure{"attachment_unreadable", "report.pdf: PDF not supported by codex"}));
  // A run with memory notes gets an instruction on citing them at the very end of the prompt,
  // which is why only the ending is compared.
  r.memory = "- [M1] use sqlite";
  EXPECT_TRUE(developer_prompt(r).ends_with("\n\nIf a sentence relies on one of these notes, append its label as [M1] at "
                                            "the end; otherwise do not. Never invent labels. Labels in this turn take "
                                            "precedence over earlier label mappings. Example: Use SQLite [M1]."));
}

// Bytes this process has read so far, whatever it read them from.
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  // The kernel lists one "name: number" pair on each line, and rchar counts the bytes handed to
  // read calls. Where this Linux file is missing the function returns 0 both times, so a
  // difference of two calls is then 0 as well.
  for (std::uint64_t v = 0; io >> key >> v;) {
    if (key == "rchar:") return v;
  }
  return 0;
}

// An image goes to the tool by path: it is checked (a regular file within
// the limit) without being read.
TEST(CodexInput, ImagesAreCheckedNotRead) {
  morvalix::testing::TempDir dir;
  // 32 << 20 is 33,554,432 bytes. A file of exactly this size is accepted and one byte more is
  // refused.
  const std::uint64_t limit = 32u << 20;
  auto sized = [&](const std::string& name, std::uint64_t size) {
    const std::string path = dir.path + "/" + name;
    // The empty file is created and closed first, because resize_file needs an existing one. It
    // then sets the length without the test having to write 32 MiB.
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);
    return path;
  };
  const std::string fifo = dir.path + "/fifo.png";
  // Opening a FIFO for reading normally blocks until a writer comes. No writer ever does here, so
  // a check that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"at the limit", sized("full.png", limit), std::nullopt},
      {"one byte over", sized("over.png", limit + 1), "i.png: too large"},
      {"a FIFO (no writer: refused, not waited on)", fifo, "i.png: not a file"},
      {"a folder", dir.path, "i.png: not a file"},
      {"missing", dir.path + "/none.png", "i.png: cannot open"},
  };
  for (const auto& c : cases) {
    auto r = base_run();
    r.attachments = {{c.path, "i.png", "image/png", contract::AttachmentKind::image}};
    const auto before = bytes_read();
    auto got = items(r);
    // The bound is 1 MiB and not zero because reading the counter itself adds a few bytes. It is
    // still far below the 32 MiB that loading the largest accepted image would cost.
    EXPECT_LT(bytes_read() - before, 1u << 20) << c.name;
    if (!c.failure) {
      ASSERT_TRUE(std::holds_alternative<json::Value>(got)) << c.name;
      // Index 1 is the image, since index 0 holds the run's text.
      EXPECT_EQ(std::get<json::Value>(got)[1], (json::Value{{"type", "localImage"}, {"path", c.path}})) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<contract::Failure>(got)) << c.name;
    EXPECT_EQ(std::get<contract::Failure>(got), (contract::Failure{"attachment_unreadable", *c.failure})) << c.name;
  }
}

// ---- runs against the stand-in app server ----

struct Standin {
  // Settings go into the codex folder below this one, and what the app server records about run n
  // goes into codex-runs/n. Everything is removed with the object, so the records must be read
  // while it is alive.
  morvalix::testing::TempDir dir;
  std::string old;
  // The variable is set for the whole test process and inherited by the children it starts. Two
  // tests must therefore not use it at the same time in one process.
  Standin() {
    if (const char* v = std::getenv("MORVALIX_STANDIN_DIR")) old = v;
    ::setenv("MORVALIX_STANDIN_DIR", dir.path.c_str(), 1);
  }
  // Restoring the earlier value lets two objects nest, as in the detection test: the inner one
  // hands the variable back to the outer one. An empty earlier value is treated as unset.
  ~Standin() {
    if (old.empty()) {
      ::unsetenv("MORVALIX_STANDIN_DIR");
    } else {
      ::setenv("MORVALIX_STANDIN_DIR", old.c_str(), 1);
    }
  }
  void set(const std::string& name, const std::string& text) { write_file(dir.path + "/codex/" + name, text); }
  std::string run_file(int n, const std::string& name) const {
    return read_file(dir.path + "/codex-runs/" + std::to_string(n) + "/" + name);
  }
  // Gives one parsed message for each line the app server received, in order of arrival. Answers
  // to the server's own requests are in the list too, and those have no "method".
  std::vector<json::Value> input(int n) const {
    std::vector<json::Value> out;
    std::istringstream in(run_file(n, "input"));
    for (std::string line; std::getline(in, line);) out.push_back(parse_json(line));
    return out;
  }
};

using testing::OnEvent;
using testing::Seen;
using testing::types;

// Runs the command through the real adapter and returns the events in order. The callback sees
// each event together with the run's handle, which is how tests answer or cancel while the run is
// still going.
std::vector<Seen> run_codex(const std::string& program, const contract::RunStart& cmd, const OnEvent& on_event = {}) {
  CodexAdapter adapter(program, "/");
  return testing::collect_run(adapter, std::make_shared<contract::RunStart>(cmd), on_event, 30s, 15s);
}

// Ask access is what the run tests start from: it gives the "untrusted" approval policy with a
// writable workspace. The folder must exist, since a missing one ends the run with
// project_missing.
contract::RunStart chat(const std::string& cwd) {
  auto r = base_run();
  r.cwd = cwd;
  r.access = Access::ask;
  return r;
}

// Follows one ordinary turn from both sides: first the events that the runner emits, then the
// messages, arguments and environment that the child received.
TEST(CodexRun, StreamsOneTurnToCompletion) {
  Standin s;
  morvalix::testing::TempDir project;
  auto cmd = chat(project.path);
  cmd.mcp = contract::McpAccess{"http://127.0.0.1:1/mcp", "tok-1"};
  auto seen = run_codex(kStandin, cmd);
  EXPECT_EQ(types(seen), (std::vector<std::string>{"run.started", "message.started", "message.delta", "message.delta",
                                                   "message.snapshot", "message.completed", "message.started",
                                                   "tool.started", "tool.updated", "tool.completed",
                                                   "message.completed", "usage.updated", "run.completed"}));
  // Stops the test here if the count is off, as the checks below index into the list.
  ASSERT_EQ(seen.size(), 13u);
  EXPECT_EQ(seen[0].payload, R"({"provider":"codex","provider_session_id":"th-1","model":"gpt-5"})");
  // The snapshot replaces the streamed text. With events numbered from 1, run.started is 1,
  // message.started is 2 and the two deltas are 3 and 4, so covers_seq 4 means that both deltas
  // are contained in it.
  EXPECT_EQ(seen[4].payload, R"({"message_id":"r1:i1","part_id":"r1:i1:0","text":"Hello","content_revision":1,"covers_seq":4})");
  EXPECT_EQ(seen[9].payload,
            R"({"tool_call_id":"c1","status":"ok","shell":{"command":"ls","exit_code":0},"output":"a\n"})");

  const auto in = s.input(1);
  ASSERT_GE(in.size(), 5u);
  EXPECT_EQ(in[0]["method"], "initialize");
  EXPECT_EQ(in[0]["params"]["clientInfo"]["name"], "morvalix");
  EXPECT_EQ(in[0]["params"]["clientInfo"]["version"], "0.1.26");
  EXPECT_EQ(in[1], (json::Value{{"jsonrpc", "2.0"}, {"method", "initialized"}}));
  // The sign-in question goes out after the handshake and before the thread is opened, so that a
  // signed-out tool can be reported without starting a turn.
  EXPECT_EQ(in[2]["method"], "account/read");
  EXPECT_EQ(in[2]["params"], (json::Value{{"refreshToken", false}}));
  EXPECT_EQ(in[3]["method"], "thread/start");
  const auto& tp = in[3]["params"];
  EXPECT_EQ(tp["approvalPolicy"], "untrusted");
  EXPECT_EQ(tp["sandbox"], "workspace-write");
  EXPECT_EQ(tp["cwd"], project.path);
  EXPECT_TRUE(tp["developerInstructions"].get<std::string>().starts_with("You are a coding assistant"));
  EXPECT_EQ(in[4]["method"], "turn/start");
  EXPECT_EQ(in[4]["params"]["clientUserMessageId"], "r1");
  EXPECT_EQ(in[4]["params"]["threadId"], "th-1");
  EXPECT_EQ(in[4]["params"]["input"][0]["type"], "text");

  const auto args = parse_json(s.run_file(1, "args"));
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[0], "app-server");
  EXPECT_EQ(args[1], "--disable");
  EXPECT_EQ(args[2], "hooks");
  const std::string all = args.dump();
  EXPECT_NE(all.find("memories.use_memories=false"), std::string::npos);
  EXPECT_NE(all.find("mcp_servers.halvorek.url="), std::string::npos);
  // The url may be an argument, but the token may not; the next line finds it in the environment
  // instead.
  EXPECT_EQ(all.find("tok-1"), std::string::npos);
  EXPECT_EQ(parse_json(s.run_file(1, "env"))["MORVALIX_MCP_TOKEN"], "tok-1");
}

// A known approval request waits for the user, while a request of an unknown kind is refused at
// once and the turn carries on to its end.
TEST(CodexRun, ApprovalsGoToTheUserAndUnknownRequestsAreRefused) {
  Standin s;
  morvalix::testing::TempDir project;
  s.set("turn.json", R"([
    {"request":"item/commandExecution/requestApproval","id":12,"params":{"itemId":"c9","command":"rm -rf build"}},
    {"request":"foo/bar","id":13,"params":{}},
    {"complete":"completed"}])");
  // Only the supported request is answered. The unknown one also raises permission.required, but
  // the runner has already refused it, so an offer for it would have nothing to settle.
  auto seen = run_codex(kStandin, chat(project.path), [](const Seen& e, runs::RunHandle& h) {
    if (e.type == "permission.required" && e.payload.find("\"supported\":true") != std::string::npos) {
      h.offer({"", "r1", "12", contract::Decision::allow});
    }
  });
  // The second permission.required has no permission.resolved after it, because no decision on it
  // was ever open.
  EXPECT_EQ(types(seen), (std::vector<std::string>{"run.started", "permission.required", "permission.resolved",
                                                   "permission.required", "run.completed"}));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].payload,
            R"({"request_id":"12","summary":"rm -rf build","supported":true,"tool_call_id":"c9","tool":"command","detail":"rm -rf build"})");
  EXPECT_EQ(seen[2].payload, R"({"request_id":"12","decision":"allow","by":"user"})");
  // The unsupported request carries an id prefixed with the run, "r1:13", while the answerable one
  // keeps the plain "12" that the user's answer must name.
  EXPECT_EQ(seen[3].payload, R"({"request_id":"r1:13","summary":"foo/bar","supported":false})");
  std::istringstream answers(s.run_file(1, "answers"));
  std::string first, second;
  std::getline(answers, first);
  std::getline(answers, second);
  // The id goes back as the number 12 although the events and the user's answer carry it as text;
  // JSON-RPC matches an answer by the same id value. The code -32601 in the second answer is its
  // "method not found".
  EXPECT_EQ(parse_json(first), parse_json(R"({"id":12,"jsonrpc":"2.0","result":{"decision":"accept"}})"));
  EXPECT_EQ(parse_json(second),
            parse_json(R"({"id":13,"jsonrpc":"2.0","error":{"code":-32601,"message":"not supported by morvalix F1"}})"));
}

TEST(CodexRun, CancelInterruptsTheTurnAndAnswersPendingRequests) {
  Standin s;
  morvalix::testing::TempDir project;
  // The request id is a string this time and must come back as one. The script then waits for the
  // interrupt, so the turn cannot finish by itself before the cancel takes effect.
  s.set("turn.json", R"([
    {"request":"item/fileChange/requestApproval","id":"f1","params":{"itemId":"x"}},
    {"wait_interrupt":true}])");
  auto seen = run_codex(kStandin, chat(project.path), [](const Seen& e, runs::RunHandle& h) {
    if (e.type == "permission.required") h.cancel();
  });
  // The open request must be settled after the cancel is announced and before the terminal event,
  // or a user interface would keep showing a question that nobody can answer any more.
  EXPECT_EQ(types(seen), (std::vector<std::string>{"run.started", "permission.required", "run.cancel_requested",
                                                   "permission.resolved", "run.cancelled"}));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].payload, R"({"request_id":"f1","summary":"file_change","supported":true,"tool_call_id":"x","tool":"file_change"})");
  EXPECT_EQ(seen[3].payload, R"({"request_id":"f1","decision":"deny","by":"cancel"})");
  // The app server is told "cancel", while the event stream reports the same end as a deny made by
  // the cancel.
  EXPECT_EQ(parse_json(s.run_file(1, "answers")),
            parse_json(R"({"id":"f1","jsonrpc":"2.0","result":{"decision":"cancel"}})"));
  // The interrupt needs both ids, the thread's and the turn's. The search goes through the whole
  // input because its position depends on the answers sent before it.
  bool interrupted = false;
  for (const auto& m : s.input(1)) {
    if (m.value("method", "") == "turn/interrupt") {
      interrupted = true;
      EXPECT_EQ(m["params"], (json::Value{{"threadId", "th-1"}, {"turnId", "turn-1"}}));
    }
  }
  EXPECT_TRUE(interrupted);
}

// A stored session id turns thread/start into thread/resume. When the resume is refused the run
// fails with its own code and does not quietly go on in a new thread.
TEST(CodexRun, ResumesTheThreadAndReportsAResumeFailure) {
  Standin s;
  morvalix::testing::TempDir project;
  auto cmd = chat(project.path);
  cmd.provider_session_id = "th-old";
  auto seen = run_codex(kStandin, cmd);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].payload, R"({"provider":"codex","provider_session_id":"th-old"})");
  EXPECT_EQ(seen.back().type, "run.completed");
  EXPECT_EQ(s.input(1)[3]["method"], "thread/resume");
  EXPECT_EQ(s.input(1)[3]["params"]["threadId"], "th-old");

  // The error has 400 characters and the detail keeps the first 300, the same cut that failure()
  // makes. The setting stays in the folder, so it affects only the second run.
  s.set("resume_error", std::string(400, 'e'));
  seen = run_codex(kStandin, cmd);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().type, "run.failed");
  EXPECT_EQ(seen.back().payload, R"({"code":"resume_failed","detail":")" + std::string(300, 'e') + "\"}");
}

TEST(CodexRun, FailuresBeforeAndDuringTheTurn) {
  struct Case {
    std::string name;
    // A case may change the app server's files, the command or the program path; the references
    // are to objects made anew for each row.
    std::function<void(Standin&, contract::RunStart&, std::string&)> setup;
    std::vector<std::string> want_types;
    std::string want_last;
  };
  // Whether run.started appears tells how far a run got. Problems with the listing, the
  // executable, the folder or the effort end it before that event; the usage limit and the early
  // exit come after it.
  const std::vector<Case> cases = {
      {"unsafe listed server",
       [](Standin& s, contract::RunStart&, std::string&) { s.set("mcp.json", R"([{"name":"a.b","enabled":true}])"); },
       {"diagnostic", "run.failed"},
       R"({"code":"isolation_failed","detail":"MCP name cannot be overridden safely: a.b"})"},
      {"missing executable", [](Standin&, contract::RunStart&, std::string& program) { program = "/nonexistent/codex"; },
       {"run.failed"}, R"({"code":"cli_not_found"})"},
      {"usage limit",
       [](Standin& s, contract::RunStart&, std::string&) {
         s.set("turn.json", R"([{"error":{"message":"out of credits","codexErrorInfo":"usageLimitExceeded"}}])");
       },
       {"run.started", "run.failed"}, R"({"code":"quota_exceeded","detail":"out of credits"})"},
      {"missing folder", [](Standin&, contract::RunStart& r, std::string&) { r.cwd = "/nonexistent/folder"; },
       {"run.failed"}, R"({"code":"project_missing"})"},
      {"ultra effort", [](Standin&, contract::RunStart& r, std::string&) {
         r.access = Access::worker;
         r.effort = "ultra";
       },
       {"run.failed"},
       R"({"code":"effort_unsupported","detail":"Codex role and worker runs do not support effort ultra; choose a lower effort."})"},
      {"exit without final", [](Standin& s, contract::RunStart&, std::string&) { s.set("turn.json", R"([{"exit":3}])"); },
       {"run.started", "run.failed"}, R"({"code":"cli_exit","detail":"exit 3"})"},
  };
  for (const auto& c : cases) {
    // Each row gets its own folder, so a file set by one case, such as the listing with the
    // unusable name, cannot reach the next.
    Standin s;
    morvalix::testing::TempDir project;
    auto cmd = chat(project.path);
    std::string program = kStandin;
    c.setup(s, cmd, program);
    auto seen = run_codex(program, cmd);
    EXPECT_EQ(types(seen), c.want_types) << c.name;
    if (!seen.empty()) {
      EXPECT_EQ(seen.back().payload, c.want_last) << c.name;
    }
    // This case alone emits a diagnostic first. It is compared separately because the table holds
    // only the last payload.
    if (c.name == "unsafe listed server" && !seen.empty()) {
      EXPECT_EQ(seen[0].payload,
                R"({"level":"warn","code":"user_mcp_unsafe_name","message":"MCP name cannot be overridden safely: a.b"})");
    }
  }
}

// The methods the stand-in app server of run n received, in order.
std::vector<std::string> methods(const Standin& s, int n) {
  std::vector<std::string> out;
  for (const auto& m : s.input(n)) {
    // Answers have an id but no method and are left out, so index 2 is the third call or
    // notification that was sent.
    if (m.contains("method")) out.push_back(m["method"].get<std::string>());
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Only a clear "no account, but one is needed" stops the run. An API key, another provider or a
// question that fails lets the turn start, and a real sign-in problem would then show up in the
// turn itself.
TEST(CodexRun, SignInQuestionDecidesWhetherTheTurnStarts) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    bool signed_out;
  };
  // The files answer the sign-in question. In the last row the account is null as in the first,
  // but the question itself fails, and that must not be taken for signed out.
  const std::vector<Case> cases = {
      {"no account, one required", {{"account.json", "null"}}, true},
      {"an API key", {{"account.json", R"({"type":"apiKey"})"}}, false},
      {"another model provider", {{"account.json", "null"}, {"requires_openai_auth.json", "false"}}, false},
      {"the question fails", {{"account.json", "null"}, {"account_error", "account store unreadable"}}, false},
  };
  for (const auto& c : cases) {
    Standin s;
    morvalix::testing::TempDir project;
    for (const auto& [name, text] : c.files) s.set(name, text);
    const auto began = std::chrono::steady_clock::now();
    auto seen = run_codex(kStandin, chat(project.path));
    const auto took = std::chrono::steady_clock::now() - began;
    const auto sent = methods(s, 1);
    ASSERT_GE(sent.size(), 3u) << c.name;
    EXPECT_EQ(sent[2], "account/read") << c.name;
    if (!c.signed_out) {
      ASSERT_FALSE(seen.empty()) << c.name;
      EXPECT_EQ(seen.front().type, "run.started") << c.name;
      EXPECT_EQ(seen.back().type, "run.completed") << c.name;
      EXPECT_TRUE(contains(sent, "turn/start")) << c.name;
      continue;
    }
    EXPECT_EQ(types(seen), std::vector<std::string>{"run.failed"}) << c.name;
    if (!seen.empty()) {
      EXPECT_EQ(parse_json(seen.back().payload),
                (json::Value{{"code", "auth_required"}, {"detail", std::string(kSignedOutDetail)}}))
          << c.name;
    }
    // The bound shows that the failure comes from the answer and not from a timeout further on.
    // The checks below add that neither a thread nor a turn was requested.
    EXPECT_LT(took, 5s) << c.name;
    EXPECT_FALSE(contains(sent, "thread/start")) << c.name;
    EXPECT_FALSE(contains(sent, "turn/start")) << c.name;
    // The app server was stopped with the run.
    const pid_t pid = std::stoi(s.run_file(1, "pid"));
    // Signal 0 delivers nothing and only tests whether the process exists. A child that has exited
    // but was not yet waited for still counts as existing, so this also requires that it was
    // reaped.
    EXPECT_NE(::kill(pid, 0), 0) << c.name;
  }
}

TEST(CodexRun, OneShotQuestionOnASignedOutToolEndsAtOnce) {
  Standin s;
  s.set("account.json", "null");
  auto adapter = std::make_shared<CodexAdapter>(kStandin, "/");
  // Starts as a different error, so a question that never ran cannot be mistaken for the expected
  // provider error.
  Result<std::string> got = fail(Error("not run"));
  const auto began = std::chrono::steady_clock::now();
  testing::run_io([&]() -> asio::awaitable<void> {
    runs::Control none;
    // The adapter is converted to the base type in a named variable, and ask() then takes it over
    // by move.
    std::shared_ptr<const ProviderAdapter> base = adapter;
    got = co_await oneshot::ask(std::move(base), base_run(), std::move(none));
  }(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(oneshot::ErrProviderError));
  EXPECT_FALSE(contains(methods(s, 1), "thread/start"));
}

// The Codex CLI itself, when one is installed: signed out, no network.
TEST(CodexRealCli, SignedOutRunFailsWithinSeconds) {
  morvalix::testing::TempDir home, project, bin;
  // Returns either the path of a wrapper or the reason why none can be made. The second case skips
  // the test, so a machine without the tool does not report a failure.
  auto found = morvalix::testing::real_codex(bin.path, home.path);
  if (auto* missing = std::get_if<morvalix::testing::RealCodexMissing>(&found)) GTEST_SKIP() << missing->why;
  const std::string wrapper = std::get<std::string>(found);
  const auto began = std::chrono::steady_clock::now();
  auto seen = run_codex(wrapper, chat(project.path));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  ASSERT_FALSE(seen.empty());
  // Diagnostics may come before the failure with a real tool, so only the last event is fixed; the
  // loop below makes sure that the run never counted as started.
  EXPECT_EQ(seen.back().type, "run.failed");
  EXPECT_NE(seen.back().payload.find(R"("code":"auth_required")"), std::string::npos) << seen.back().payload;
  for (const auto& e : seen) EXPECT_NE(e.type, "run.started");
}

TEST(CodexRun, IsolationOfOpenAndClosedRuns) {
  Standin s;
  morvalix::testing::TempDir project;
  // The two listings differ by "linear", which is present only while plugins are on. The open run
  // uses the first one and the analyst's closed run the second, which is why its arguments do not
  // name "linear".
  s.set("mcp.json", R"([{"name":"linear","enabled":true},{"name":"own","enabled":true},{"name":"gone","enabled":true}])");
  s.set("mcp_native.json", R"([{"name":"own","enabled":true},{"name":"gone","enabled":true}])");
  s.set("plugin_list.json", R"({"marketplaces":[{"name":"remote","plugins":[
      {"id":"tracker","name":"tracker","installed":true,"enabled":true},
      {"id":"broken","name":"broken","installed":true,"enabled":true}]}]})");
  // There is an entry for "tracker" and none for "broken", so reading the latter fails and gives
  // the warning that is checked below.
  s.set("plugin_read.json", R"({"tracker":{"plugin":{"mcpServers":["linear"]}}})");
  s.set("skills.json", R"({"data":[{"errors":[],"skills":[{"name":"deploy","description":"d","path":"/s/deploy/SKILL.md","scope":"user"}]}]})");
  auto cmd = chat(project.path);
  cmd.user_mcp_disabled = {"gone"};
  cmd.user_skills_disabled = {"deploy"};
  auto seen = run_codex(kStandin, cmd);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().type, "run.completed");
  // The plugin that cannot be read is reported and skipped.
  EXPECT_EQ(seen[0].payload, R"({"level":"warn","code":"user_plugin_unreadable","message":"broken"})");
  auto args = parse_json(s.run_file(1, "args")).get<std::vector<std::string>>();
  const std::string open_args = joined(args);
  // "linear" comes from a plugin, so its override moves from mcp_servers.linear to the plugin's
  // key. Its approval mode is "prompt" because the run has ask access; the full-access case
  // earlier in these tests expects "approve".
  EXPECT_NE(open_args.find("-c plugins.tracker.mcp_servers.linear.tools={} -c "
                           "plugins.tracker.mcp_servers.linear.default_tools_approval_mode=\"prompt\""),
            std::string::npos)
      << open_args;
  EXPECT_NE(open_args.find("-c mcp_servers.gone.enabled=false"), std::string::npos);
  EXPECT_NE(open_args.find("-c mcp_servers.own.tools={}"), std::string::npos);
  EXPECT_EQ(open_args.find("mcp_servers.gone.tools"), std::string::npos);
  EXPECT_NE(open_args.find(R"(-c skills.config=[{path="/s/deploy/SKILL.md",enabled=false}])"), std::string::npos);

  // A disabled skill the user does not have fails the run without a retry.
  cmd.user_skills_disabled = {"nope"};
  seen = run_codex(kStandin, cmd);
  // The three events are the warning for the unreadable plugin, the warning for the unknown skill
  // and the failure. A second attempt would have repeated the warnings.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].payload, R"({"level":"warn","code":"user_skill_unknown","message":"user skill not found: nope"})");
  EXPECT_EQ(seen[2].payload, R"({"code":"isolation_failed","detail":"user skill not found: nope"})");

  // An analyst sees none of the user's setup (the closed listing, with
  // plugins off, names the user's own servers only).
  auto analyst = chat(project.path);
  analyst.role = contract::RunRole{RoleName::analyst, "Look."};
  seen = run_codex(kStandin, analyst);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().type, "run.completed");
  // This is the third call of run_codex but the second recorded run, because the one with the
  // unknown skill failed without taking a number.
  args = parse_json(s.run_file(2, "args")).get<std::vector<std::string>>();
  EXPECT_TRUE(joined(args).starts_with(
      "app-server --disable hooks -c features.plugins=false -c features.apps=false "
      "-c mcp_servers.own.enabled=false -c mcp_servers.gone.enabled=false -c "
      "skills.config=[{path=\"/s/deploy/SKILL.md\",enabled=false}] -c memories.use_memories=false"))
      << joined(args);
  const auto thread = s.input(2)[3]["params"];
  EXPECT_EQ(thread["ephemeral"], true);
  // base access here is ask, which alone would give a writable workspace; the analyst role is what
  // brings the sandbox down to read-only.
  EXPECT_EQ(thread["sandbox"], "read-only");
  EXPECT_EQ(thread["approvalPolicy"], "on-request");
}

// A pipe that keeps what is written.
// A pipe that keeps what is written, until its reader is gone.
class Pipe final : public framing::PipeWriter {
 public:
  // Without a second argument the pipe gets a flag of its own that stays false, so its writes
  // always succeed.
  explicit Pipe(std::shared_ptr<std::string> sink, std::shared_ptr<bool> gone = std::make_shared<bool>(false))
      : sink_(std::move(sink)), gone_(std::move(gone)) {}
  asio::awaitable<bool> write_all(std::string bytes) override {
    // False tells the session that the bytes were not delivered, and nothing is added to the sink.
    // This is how a test sees the difference between an answer that was written and one that was
    // lost.
    if (*gone_) co_return false;
    *sink_ += bytes;
    co_return true;
  }
  void close() override {}

 private:
  // Both pointers are shared with the test, because the session takes ownership of the pipe. The
  // test can still read the text and flip the flag from outside.
  std::shared_ptr<std::string> sink_;
  std::shared_ptr<bool> gone_;
};

// The child closes its output while an approval is open and no exit has been seen. The request
// must be settled and the run must fail, as no further notification can arrive to end it.
TEST(CodexSession, OutputClosedBeforeExitFailsTheRun) {
  auto written = std::make_shared<std::string>();
  std::vector<Seen> seen;
  testing::run_io([&]() -> asio::awaitable<void> {
    transport::LocalQueue q(64);
    runs::Emitter em({"r1", "t1", "p1"}, transport::Sender::to_queue(q));
    Session session(std::make_unique<Pipe>(written), chat("/"), json::Value::array(), em, "/");
    co_await session.start();
    // Named first: GCC 12 mishandles temporaries inside co_await expressions.
    std::optional<process::Output> item = process::Output{framing::Json{
        parse_json(R"({"id":9,"method":"item/fileChange/requestApproval","params":{"itemId":"f"}})")}};
    // receive() returns whether the run is over: false after an ordinary request, true once the
    // output has ended, which an empty optional stands for.
    const bool first = co_await session.receive(std::move(item));
    EXPECT_FALSE(first);
    const bool last = co_await session.receive(std::nullopt);
    EXPECT_TRUE(last);
    // Reads exactly the three events expected, because the queue stays open and a fourth receive()
    // could wait forever.
    for (int i = 0; i < 3; ++i) {
      auto got = co_await q.receive();
      const auto& env = std::get<contract::Envelope>(*got);
      seen.push_back({env.type, env.payload});
    }
  }());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, "permission.required");
  // Nothing more is answered to a child whose output is gone.
  EXPECT_EQ(written->find("\"id\":9"), std::string::npos);
  EXPECT_EQ(seen[1].payload, R"({"request_id":"9","decision":"deny","by":"cancel"})");
  EXPECT_EQ(seen[2].type, "run.failed");
  EXPECT_EQ(seen[2].payload, R"({"code":"provider_stream_closed"})");
}

// Drives the session by hand past the sign-in question. The timeout is called directly, so the
// test does not have to wait for kAccountReadLimit.
TEST(CodexSession, UnansweredSignInQuestionOpensTheThreadWithoutIt) {
  auto written = std::make_shared<std::string>();
  testing::run_io([&]() -> asio::awaitable<void> {
    transport::LocalQueue q(64);
    runs::Emitter em({"r1", "t1", "p1"}, transport::Sender::to_queue(q));
    Session session(std::make_unique<Pipe>(written), chat("/"), json::Value::array(), em, "/");
    co_await session.start();
    EXPECT_FALSE(session.account_deadline);
    // Taken before the message that sets the deadline, so the deadline can never be earlier than
    // this moment plus the limit. With no deadline, value_or(asked) makes the check fail without
    // reading an empty optional.
    const auto asked = std::chrono::steady_clock::now();
    std::optional<process::Output> hello = process::Output{framing::Json{parse_json(R"({"id":1,"result":{}})")}};
    co_await session.receive(std::move(hello));
    EXPECT_TRUE(session.account_deadline);
    EXPECT_GE(session.account_deadline.value_or(asked), asked + kAccountReadLimit);
    EXPECT_EQ(written->find("thread/start"), std::string::npos);
    // This is the step that opens the thread: no thread/start was written before it, and the
    // deadline is cleared so that it cannot fire twice.
    co_await session.account_unanswered();
    EXPECT_FALSE(session.account_deadline);
    EXPECT_NE(written->find("thread/start"), std::string::npos);
    // The answer that comes late changes nothing: the run goes on.
    std::optional<process::Output> late = process::Output{
        framing::Json{parse_json(R"({"id":2,"result":{"account":null,"requiresOpenaiAuth":true}})")}};
    co_await session.receive(std::move(late));
    // Requests are numbered in the order they were sent: 1 is initialize, 2 is account/read and 3
    // is thread/start. The "initialized" message is a notification and takes no number.
    std::optional<process::Output> thread =
        process::Output{framing::Json{parse_json(R"({"id":3,"result":{"thread":{"id":"th-1"}}})")}};
    co_await session.receive(std::move(thread));
    // The first event decides the test: had the late "signed out" answer counted, run.failed would
    // be here instead of run.started.
    auto got = co_await q.receive();
    EXPECT_EQ(std::get<contract::Envelope>(*got).type, "run.started");
  }());
  std::vector<std::string> sent;
  std::istringstream lines(*written);
  for (std::string line; std::getline(lines, line);) sent.push_back(parse_json(line).value("method", ""));
  EXPECT_EQ(sent, (std::vector<std::string>{"initialize", "initialized", "account/read", "thread/start", "turn/start"}));
}

TEST(CodexAuth, SignedOutAnswers) {
  struct Case {
    std::string answer;
    bool want;
  };
  // Both halves must hold. An absent account counts as null, but the requirement must be the
  // boolean true; missing, false, the text "yes" or an answer that is not an object all mean that
  // the run may go on.
  const std::vector<Case> cases = {
      {R"({"account":null,"userId":null,"requiresOpenaiAuth":true,"workspaceRouting":null})", true},
      {R"({"requiresOpenaiAuth":true})", true},
      {R"({"account":{"type":"chatgpt"},"requiresOpenaiAuth":true})", false},
      {R"({"account":null,"requiresOpenaiAuth":false})", false},
      {R"({"account":null})", false},
      {R"({"account":null,"requiresOpenaiAuth":"yes"})", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(signed_out(parse_json(c.answer)), c.want) << c.answer;
}

// One server request through a session: the events it emits and what it
// writes back to the app server.
struct Handled {
  // Holds permission and diagnostic events only, each as type and payload; the loop that fills it
  // stops at the terminal event and does not record it.
  std::vector<std::string> events;
  std::string written;
};

// With `input_gone`, the app server stops reading before the answer.
Handled handle_request(contract::RunStart run, const std::vector<std::string>& lines,
                       std::optional<contract::PermissionRespond> answer = std::nullopt, bool input_gone = false) {
  auto written = std::make_shared<std::string>();
  auto gone = std::make_shared<bool>(false);
  Handled h;
  testing::run_io([&]() -> asio::awaitable<void> {
    transport::LocalQueue q(64);
    runs::Emitter em({"r1", "t1", "p1"}, transport::Sender::to_queue(q));
    // start() is never called, so no handshake is written and the recorded text holds nothing but
    // answers to the requests fed in.
    Session session(std::make_unique<Pipe>(written, gone), run, json::Value::array(), em, run.cwd.value_or("/"));
    for (const auto& line : lines) {
      std::optional<process::Output> item = process::Output{framing::Json{parse_json(line)}};
      co_await session.receive(std::move(item));
    }
    *gone = input_gone;
    if (answer) co_await session.answer(*answer);
    // The exit settles the run; its terminal event ends the reading below.
    std::optional<process::Output> exit = process::Output{process::Exited{0}};
    // The exit also settles whatever is still open. A request that no one answered therefore ends
    // as a deny by "cancel", and nothing is written for it.
    co_await session.receive(std::move(exit));
    while (true) {
      auto got = co_await q.receive();
      const auto& env = std::get<contract::Envelope>(*got);
      if (env.is_terminal()) break;
      // The tool events of announced items are the mapper's, tested on their own.
      if (env.type.starts_with("permission.") || env.type == "diagnostic") h.events.push_back(env.type + " " + env.payload);
    }
  }());
  h.written = *written;
  return h;
}

// Decides for a file change whether it is accepted silently, accepted with a record, put to the
// user or declined. The access, the write scope and the paths announced earlier all take part.
TEST(CodexSession, ApprovalRules) {
  morvalix::testing::TempDir project;
  const std::string started_in =
      R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"f1","changes":[{"path":"src/a.cc"}]}}})";
  const std::string started_out =
      R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"f1","changes":[{"path":"src/a.cc"},{"path":"docs/x.md"}]}}})";
  // The approval request names just an item id, not the files. The paths have to come from the
  // item/started message before it, and a request without one is asked with no detail.
  const std::string change = R"({"id":7,"method":"item/fileChange/requestApproval","params":{"itemId":"f1"}})";
  const std::string accept = R"({"id":7,"jsonrpc":"2.0","result":{"decision":"accept"}})";
  const std::string asked =
      R"(permission.required {"request_id":"7","summary":"src/a.cc","supported":true,"tool_call_id":"f1","tool":"file_change","detail":"src/a.cc"})";
  struct Case {
    std::string name;
    std::optional<Access> access;
    std::vector<std::string> lines;
    std::vector<std::string> want_events;
    std::string want_written;
  };
  // Edits access accepts a change only when each path is in scope: src/a.cc alone passes without
  // an event, but together with docs/x.md the user is asked about both. Full access records its
  // acceptance as made by "auto", and a request for a whole root is still asked. Auto access
  // always asks here, and a run without access declines.
  const std::vector<Case> cases = {
      {"edits, in scope: accepted quietly", Access::edits, {started_in, change}, {}, accept},
      {"edits, one path outside: asked", Access::edits, {started_out, change},
       {R"(permission.required {"request_id":"7","summary":"src/a.cc\ndocs/x.md","supported":true,"tool_call_id":"f1","tool":"file_change","detail":"src/a.cc\ndocs/x.md"})",
        R"(permission.resolved {"request_id":"7","decision":"deny","by":"cancel"})"},
       ""},
      {"full, in scope: approved by auto first", Access::full, {started_in, change},
       {R"(permission.resolved {"request_id":"7","decision":"allow","by":"auto","request":{"request_id":"7","summary":"src/a.cc","supported":true,"tool_call_id":"f1","tool":"file_change","detail":"src/a.cc"}})"},
       accept},
      {"full with a grant root: asked", Access::full,
       {started_in, R"({"id":7,"method":"item/fileChange/requestApproval","params":{"itemId":"f1","grantRoot":"/"}})"},
       {asked, R"(permission.resolved {"request_id":"7","decision":"deny","by":"cancel"})"}, ""},
      {"auto: never accepted by itself", Access::auto_, {started_in, change},
       {asked, R"(permission.resolved {"request_id":"7","decision":"deny","by":"cancel"})"}, ""},
      {"no access: declined", std::nullopt, {started_in, change},
       {R"(permission.required {"request_id":"r1:7","summary":"item/fileChange/requestApproval","supported":false})"},
       R"({"id":7,"jsonrpc":"2.0","result":{"decision":"decline"}})"},
      {"unannounced change: no detail", Access::edits, {change},
       {R"(permission.required {"request_id":"7","summary":"file_change","supported":true,"tool_call_id":"f1","tool":"file_change"})",
        R"(permission.resolved {"request_id":"7","decision":"deny","by":"cancel"})"},
       ""},
      {"elicitation from a disabled server", Access::ask,
       {R"({"id":"e1","method":"mcpServer/elicitation/request","params":{"serverName":"off","_meta":{"codex_approval_kind":"mcp_tool_call"}}})"},
       {R"(diagnostic {"level":"warn","code":"user_mcp_interaction_required","message":"off"})"},
       R"({"id":"e1","jsonrpc":"2.0","result":{"action":"decline"}})"},
  };
  for (const auto& c : cases) {
    auto r = base_run();
    r.cwd = project.path;
    r.access = c.access;
    // src/a.cc matches this pattern and docs/x.md does not; the pair of announcements above
    // depends on it.
    r.write_scope = {"src/**"};
    r.user_mcp_disabled = {"off"};
    auto h = handle_request(r, c.lines);
    EXPECT_EQ(h.events, c.want_events) << c.name;
    // A written message ends in a newline, which is removed before comparing. The test for empty
    // text comes first because size() - 1 would wrap around to a huge number on an empty string.
    EXPECT_EQ(h.written.empty() ? "" : h.written.substr(0, h.written.size() - 1), c.want_written) << c.name;
  }

  // An elicitation the user allows; a second answer for it only logs.
  auto r = base_run();
  r.access = Access::ask;
  testing::LogCapture log;
  auto h = handle_request(
      r, {R"({"id":3,"method":"mcpServer/elicitation/request","params":{"serverName":"gh","message":"Create issue?","_meta":{"codex_approval_kind":"mcp_tool_call"}}})"},
      contract::PermissionRespond{"", "r1", "3", contract::Decision::allow});
  EXPECT_EQ(h.events,
            (std::vector<std::string>{
                R"(permission.required {"request_id":"3","summary":"Create issue?","supported":true,"tool":"mcp__gh","detail":"{\"codex_approval_kind\":\"mcp_tool_call\"}"})",
                R"(permission.resolved {"request_id":"3","decision":"allow","by":"user"})"}));
  EXPECT_EQ(h.written, R"({"id":3,"jsonrpc":"2.0","result":{"action":"accept","content":{}}})" "\n");
  // An answer the app server never reads is not reported resolved.
  h = handle_request(
      r, {R"({"id":3,"method":"mcpServer/elicitation/request","params":{"serverName":"gh","message":"Create issue?","_meta":{"codex_approval_kind":"mcp_tool_call"}}})"},
      contract::PermissionRespond{"", "r1", "3", contract::Decision::allow}, true);
  // The user's decision arrives after the app server stopped reading. The write fails, so a
  // warning takes the place of permission.resolved, which would claim a delivery that did not
  // happen.
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_TRUE(h.events[0].starts_with("permission.required ")) << h.events[0];
  EXPECT_EQ(h.events[1], R"(diagnostic {"level":"warn","code":"permission_undelivered"})");
  EXPECT_TRUE(h.written.empty());
  // No request was fed in, so id 9 matches nothing. The answer must not be written to the app
  // server and leaves only a line in the log.
  h = handle_request(r, {}, contract::PermissionRespond{"", "r1", "9", contract::Decision::allow});
  EXPECT_TRUE(h.written.empty());
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "runner: codex: ignoring answer for unknown permission request 9"),
            lines.end());
}

TEST(CodexDetect, SignInCatalogueServersAndSkills) {
  Standin s;
  // The result is sorted by name and leaves out the product's own server. "a" has no enabled flag
  // and is still offered, because this catalogue lists what exists and not what a run would open;
  // "b" has no transport, so that field stays empty.
  s.set("mcp.json", R"([{"name":"b","enabled":true},{"name":"halvorek","enabled":true},{"name":"a","transport":{"type":"stdio"}}])");
  // Only the skill with user scope belongs to the user's setup; the one with repo scope is
  // filtered out.
  s.set("skills.json", R"({"data":[{"errors":[],"skills":[
      {"name":"deploy","description":"Ships","path":"/s/deploy/SKILL.md","scope":"user"},
      {"name":"repo","description":"r","path":"/s/repo/SKILL.md","scope":"repo"}]}]})");
  // Eleven pages: the catalogue stops after the tenth.
  json::Value pages = json::Value::array();
  // Each page holds one model, m0 to m10. With the limit kCatalogPages of 10 the last one read is
  // m9, and m10 is never asked for.
  for (int i = 0; i < 11; ++i) pages.push_back({{{"model", "m" + std::to_string(i)}}});
  s.set("models.json", pages.dump());
  auto d = detect(kStandin);
  EXPECT_EQ(d.auth, (contract::AuthInfo{true, "ChatGPT"}));
  ASSERT_EQ(d.models.size(), 10u);
  EXPECT_EQ(d.models.back().id, "m9");
  EXPECT_EQ(d.user_mcp.available, (std::vector<contract::UserMcpServer>{{"a", "stdio"}, {"b", std::nullopt}}));
  EXPECT_FALSE(d.user_mcp.error);
  EXPECT_EQ(d.user_skills.available, (std::vector<contract::UserSkill>{{"deploy", "Ships", "user"}}));
  // The listing asked for plugin and app servers too.
  EXPECT_NE(read_file(s.dir.path + "/mcp-list-args").find(
                R"(["mcp", "list", "--json", "--disable", "hooks", "-c", "features.plugins=true", "-c", "features.apps=true"])"),
            std::string::npos);

  // From here the environment points to a second folder while the first object is still alive, so
  // none of the settings above apply to the next detection.
  Standin out;
  out.set("login", "Not logged in");
  out.set("model_error", "boom");
  testing::LogCapture log;
  auto signed_out = detect(kStandin);
  EXPECT_EQ(signed_out.auth, (contract::AuthInfo{false, std::nullopt}));
  EXPECT_TRUE(signed_out.models.empty());
  const auto lines = log.lines();
  // A failed catalogue does not surface as an error: the model list is empty, and the cause is
  // visible in these two log lines only.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "runner[codex catalog error]: model/list: boom"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "runner: codex model/list unavailable; offering the CLI default only"),
            lines.end());
  // A signed-out tool gets no quota watch.
  CodexAdapter adapter(kStandin, "/", {}, signed_out.auth);
  // The loop is never run. The refusal has to come directly from watch_quota, before anything is
  // spawned on this executor.
  asio::io_context io;
  transport::LocalQueue q(4);
  runs::Emitter em({"", "", ""}, transport::Sender::to_queue(q));
  EXPECT_FALSE(adapter.watch_quota(io.get_executor(), em));
}

// Starts with a single read, goes on to the repeating watch, and ends with two answers that must
// give no event.
TEST(CodexUsage, ReadsTheRateLimitsOfAChatGptAccount) {
  Standin s;
  std::optional<contract::Event> got;
  testing::run_io([&]() -> asio::awaitable<void> { got = co_await fetch_usage(kStandin); }());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, "quota.updated");
  // The tool's percentages become ratios from 0 to 1, and the windows keep their length in
  // minutes: 300 is five hours and 10080 is seven days. The second window gives no reset time, so
  // that key is left out.
  EXPECT_EQ(got->payload,
            R"({"provider":"codex","plan_type":"plus","windows":[{"id":"primary","used_ratio":0.42,"resets_at":"2026-01-01T00:00:00Z","window_minutes":300},{"id":"secondary","used_ratio":0.075,"window_minutes":10080}]})");
  // The watch reads again at each tick and ends once its events are refused.
  int reads = 0;
  bool watch_ended = false;
  testing::run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The queue is on the heap so that the test can destroy it while the watch is still running;
    // the watch holds only an emitter and must notice the refusal through it.
    auto q = std::make_unique<transport::LocalQueue>(4);
    runs::Emitter em({"", "", ""}, transport::Sender::to_queue(*q));
    // On a strand of its own, as the adapter runs it: the waits it races
    // must not run on two threads at once.
    asio::co_spawn(asio::make_strand(testing::io_executor(ex)), watch(kStandin, em, 200ms),
                   [&](std::exception_ptr) { watch_ended = true; });
    // The first event comes from the read at the start, so only the second one proves that the 200
    // ms tick works.
    for (; reads < 2; ++reads) {
      auto e = co_await q->receive();
      if (!e) break;
      EXPECT_EQ(std::get<contract::Envelope>(*e).type, "quota.updated");
    }
    q->close();
    q.reset();
    // Gives the watch time for one more tick and one more read, since it learns of the closed
    // queue only when it next tries to emit. The wait has to be longer than both together.
    asio::steady_timer t(ex, 3s);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }(), 2);
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(watch_ended);

  // An API key account has no subscription limits to report, so the read gives no event and no
  // error.
  s.set("account.json", R"({"type":"apiKey"})");
  // Cleared so that the event of the first read cannot remain and be taken for a result of this
  // one.
  got.reset();
  testing::run_io([&]() -> asio::awaitable<void> { got = co_await fetch_usage(kStandin); }());
  EXPECT_FALSE(got);
  s.set("account.json", R"({"type":"chatgpt"})");
  // 140 percent is outside the valid range, so the only window is dropped, and an update without
  // any window is not sent at all.
  s.set("limits.json", R"({"primary":{"usedPercent":140}})");
  testing::run_io([&]() -> asio::awaitable<void> { got = co_await fetch_usage(kStandin); }());
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace morvalix::runner::providers::codex
