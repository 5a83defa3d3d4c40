/*
 * Checks the run start record from JSON to struct and back, along with the rules that act on the
 * struct once it is read. The reading tests build JSON text through with() and pass it to read(),
 * which parses it and calls read_run_start. The writing test compares exact output, sends it
 * through encode_delivery and reads the result back. The remaining tests fill the structs directly
 * to check variable order, stored selections, access levels, the read-only roles and the
 * attachment line.
 */
#include "common/contract/run_start.h"

#include <gtest/gtest.h>

#include "common/contract/commands.h"
#include "common/contract/delivery.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"

namespace morvalix::contract {
namespace {

// A minimal valid run start with one member replaced or added.
std::string with(std::string_view extra) {
  // extra is appended after the base members, so a repeated key comes second. with("run_id":null)
  // therefore holds run_id twice, and the replacement works only because read() lets the last one
  // win.
  std::string s = R"({"cid":"c","kind":"run.start","run_id":"r1","thread_id":"t1","project_id":"p1","provider":"claude","text":"go")";
  if (!extra.empty()) {
    s += ",";
    s += extra;
  }
  return s + "}";
}

Result<RunStart> read(std::string_view text) {
  // last_wins is what makes the overrides from with() count; the parser's own error is passed on,
  // so callers may see ErrSyntax as well as ErrRecord.
  auto v = jsonread::parse(text, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v) return fail(v.error());
  return read_run_start(*v);
}

TEST(RunStartRead, Refusals) {
  struct Case {
    std::string name;
    std::string text;
  };
  // The first two cases spell out the whole object because with() can add or override a member but
  // not remove one. Most others change a single member, so a case that starts to pass points at
  // one rule.
  const Case cases[] = {
      {"missing text", R"({"run_id":"r1","thread_id":"t1","project_id":"p1","provider":"claude"})"},
      {"missing run_id", R"({"thread_id":"t1","project_id":"p1","provider":"claude","text":""})"},
      {"null run_id", with(R"("run_id":null)")},
      {"null text", with(R"("text":null)")},
      {"null write_scope", with(R"("write_scope":null)")},
      {"write_scope not strings", with(R"("write_scope":[1])")},
      {"null user_instructions", with(R"("user_instructions":null)")},
      {"access approve", with(R"("access":"approve")")},
      {"access read_only", with(R"("access":"read_only")")},
      {"access capitalised", with(R"("access":"Ask")")},
      {"unknown role", with(R"("role":{"name":"designer","instructions":""})")},
      {"role without instructions", with(R"("role":{"name":"qa"})")},
      {"role null name", with(R"("role":{"name":null,"instructions":""})")},
      {"attachment audio", with(R"("attachments":[{"path":"/a","name":"a","mime":"audio/mpeg","kind":"audio"}])")},
      {"attachment without mime", with(R"("attachments":[{"path":"/a","name":"a","kind":"text"}])")},
      {"null attachments", with(R"("attachments":null)")},
      {"env PATH", with(R"("env":{"PATH":"/bin"})")},
      {"env NUL value", with(R"("env":{"CI":"a\u0000b"})")},
      {"env number value", with(R"("env":{"CI":1})")},
      {"env bare browser prefix", with(R"("env":{"MORVALIX_BROWSER_":"x"})")},
      {"env browser small letter", with(R"("env":{"MORVALIX_BROWSER_cdp":"x"})")},
      {"null env", with(R"("env":null)")},
      {"browser without token", with(R"("browser":{"cdp":"ws://x"})")},
      {"mcp without url", with(R"("mcp":{"token":"t"})")},
      {"plugin without url", with(R"("plugins":[{"name":"a"}])")},
      {"plugin null deny", with(R"("plugins":[{"name":"a","url":"https://x","deny":null}])")},
      {"profile without version", with(R"("project_profile":{"text":"x"})")},
      {"profile negative version", with(R"("project_profile":{"version":-1,"text":"x"})")},
      {"role_tools without builtin", with(R"("role_tools":{"mcp":"all"})")},
      {"role_tools null builtin", with(R"("role_tools":{"builtin":null})")},
      {"role_tools null mcp", with(R"("role_tools":{"builtin":[],"mcp":null})")},
      {"role_tools mcp ALL", with(R"("role_tools":{"builtin":[],"mcp":"ALL"})")},
      {"role_tools mcp number", with(R"("role_tools":{"builtin":[],"skills":3})")},
      {"user_mcp_disabled null", with(R"("user_mcp_disabled":null)")},
      {"model number", with(R"("model":5)")},
      {"not an object", "[]"},
  };
  // EXPECT lets the loop go on after a failure, and the case name in the message tells which input
  // was at fault.
  for (const auto& c : cases) {
    auto r = read(c.text);
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      // Either kind will do: the test asks that the input is refused as bad data, not which layer
      // refused it.
      EXPECT_TRUE(r.error().is(jsonread::ErrRecord) || r.error().is(jsonread::ErrSyntax)) << c.name;
    }
  }
}

// Collects what the reader must tolerate in one record: null for optional members, an unknown
// member, an empty text, an extra key inside an attachment and plugins that will not be offered.
TEST(RunStartRead, Acceptances) {
  auto r = read(with(R"("model":null,"effort":"ultra","project_profile":null,"access":null,"role":null,)"
                     R"("role_tools":null,"browser":null,"mcp":null,"cwd":null,"extra":{"any":[1,2]},)"
                     R"("env":{"MORVALIX_BROWSER_X_1":"a","CI":"1","PORT":"3000"},"text":"",)"
                     R"("attachments":[{"path":"/a","name":"a","mime":"text/plain","kind":"text","size":4}],)"
                     R"("plugins":[{"name":"bad name","url":"https://a","token":"t0"},{"name":"ok","url":"https://b","token":"t1"},)"
                     R"({"name":"n","url":"http://127.0.0.1:1/plugins/mcp/x","token":null}],"run_id":"r2")"));
  // Has to be ASSERT, since the lines below dereference r.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->model);
  EXPECT_EQ(r->effort, "ultra");
  EXPECT_FALSE(r->access);
  EXPECT_EQ(r->text, "");
  EXPECT_EQ(r->run_id, "r2");  // the same key twice: the last counts
  EXPECT_TRUE(r->valid());
  // The JSON lists the browser variable first; the sorted order here comes from the map inside
  // RunEnv.
  EXPECT_EQ(r->env.pairs(), (EnvPairs{{"CI", "1"}, {"MORVALIX_BROWSER_X_1", "a"}, {"PORT", "3000"}}));
  ASSERT_EQ(r->attachments.size(), 1u);
  EXPECT_EQ(r->attachments[0].kind, AttachmentKind::text);
  // Plugin 0 reads despite the blank in its name but is not offered, and plugin 2 is offered but
  // has a null token. Only plugin 1 yields a variable, and it keeps its own index in the name.
  EXPECT_FALSE(plugin_offered(r->plugins[0]));
  EXPECT_TRUE(plugin_offered(r->plugins[2]));
  EXPECT_EQ(r->plugin_env(), (EnvPairs{{"MORVALIX_PLUGIN_1_TOKEN", "t1"}}));

  // An empty identifier passes the reader, which only needs the member to be there, and is caught
  // by valid().
  auto empty_thread = read(with(R"("thread_id":"")"));
  ASSERT_TRUE(empty_thread);
  EXPECT_FALSE(empty_thread->valid());

  // An empty builtin list is accepted and selects no group, while the absent mcp and skills
  // members mean everything. The two kinds of emptiness sit side by side here.
  auto tools = read(with(R"("role_tools":{"builtin":[]},"access":"worker","role":{"name":"qa","instructions":""})"));
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(tools->role_tools->builtin, std::vector<std::string>{});
  EXPECT_FALSE(tools->role_tools->mcp.names);  // missing means all
  EXPECT_TRUE(tools->role_tools->skills.allows("anything"));
  EXPECT_FALSE(tools->selects_builtin("edit"));
  EXPECT_EQ(tools->access, Access::worker);
  EXPECT_EQ(tools->role->name, RoleName::qa);

  // Repeated names must survive reading, and an empty mcp array must refuse every server rather
  // than count as missing.
  auto dup = read(with(R"("role_tools":{"builtin":["edit","bash"],"skills":["s","s"],"mcp":[]})"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->role_tools->skills.names, (std::vector<std::string>{"s", "s"}));
  EXPECT_FALSE(dup->role_tools->mcp.allows("gh"));
  EXPECT_FALSE(dup->may_edit());  // no access mode: read-only
}

TEST(RunStart, ProcessEnvOrder) {
  RunStart s;
  // check() takes a map, so CI comes out first although it is written second.
  s.env = *RunEnv::check({{"MORVALIX_BROWSER_CDP", "from-env"}, {"CI", "1"}});
  s.browser = BrowserEnv{"ws://cdp", "tok"};
  s.tool_cache = EnvPairs{{"CARGO_HOME", "/c"}};
  s.plugins = {RunPlugin{"gh", "https://gh", "pt", {}, ""}};
  // MORVALIX_BROWSER_CDP is expected twice, since process_env does not merge. The value from
  // browser comes after the one from env, and that position is what lets it win.
  EXPECT_EQ(s.process_env(), (EnvPairs{{"CI", "1"},
                                       {"MORVALIX_BROWSER_CDP", "from-env"},
                                       {"MORVALIX_BROWSER_CDP", "ws://cdp"},
                                       {"MORVALIX_BROWSER_TOKEN", "tok"},
                                       {"CARGO_HOME", "/c"},
                                       {"MORVALIX_PLUGIN_0_TOKEN", "pt"}}));
  s.role = RunRole{RoleName::analyst, ""};
  EXPECT_TRUE(s.plugin_env().empty());
  // The role is cleared before one_shot is set, so the second empty result can only come from
  // one_shot.
  s.role.reset();
  s.one_shot = true;
  EXPECT_TRUE(s.plugin_env().empty());
  // The first plugin has an acceptable url and fails on its name; the second has an acceptable
  // name and fails on its host. Each check is thus tested alone.
  EXPECT_FALSE(plugin_offered({"halvorek", "https://x", {}, {}, ""}));
  EXPECT_FALSE(plugin_offered({"x", "http://localhost:1/plugins/mcp/1", {}, {}, ""}));
}

TEST(RunStartWrite, ServerFormAndDelivery) {
  RunStart s;
  s.run_id = "r1";
  s.thread_id = "t1";
  s.project_id = "p1";
  s.provider = "claude";
  s.text = "";
  s.model = "";  // empty: left out
  s.access = Access::auto_;
  s.env = *RunEnv::check({{"PORT", "1"}, {"CI", "true"}});
  // Covers the three written forms at once: unset builtin gives null, the default selection gives
  // "all", and a set but empty list gives [].
  s.role_tools = RoleTools{{}, ToolSelection{}, ToolSelection{std::vector<std::string>{}}};
  s.role = RunRole{RoleName::lead, ""};
  // The empty token and the empty note are left out of the output, while deny has an entry and
  // stays.
  s.plugins = {RunPlugin{"gh", "https://gh", "", {"rm"}, ""}};
  json::Writer w(true);
  write(w, s);
  // Compares the whole text, so moving a member in write() breaks this test even when the record
  // still reads the same. The empty text and the role's empty instructions are written because the
  // reader requires them.
  EXPECT_EQ(w.str(),
            R"({"env":{"CI":"true","PORT":"1"},"role_tools":{"builtin":null,"mcp":"all","skills":[]},)"
            R"("kind":"run.start","run_id":"r1","thread_id":"t1","project_id":"p1","provider":"claude","text":"",)"
            R"("access":"auto","plugins":[{"name":"gh","url":"https://gh","deny":["rm"]}],"role":{"name":"lead","instructions":""}})");
  // The relay re-encodes it with its cid, top-level keys ascending.
  auto d = encode_delivery(w.str(), "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(d);
  // Only the top level is sorted: inside role_tools, builtin still comes before mcp and skills as
  // written. The delivery also ends in a newline.
  EXPECT_EQ(*d,
            R"({"access":"auto","cid":"0123456789abcdef0123456789abcdef","env":{"CI":"true","PORT":"1"},"kind":"run.start",)"
            R"("plugins":[{"name":"gh","url":"https://gh","deny":["rm"]}],"project_id":"p1","provider":"claude",)"
            R"("role":{"name":"lead","instructions":""},"role_tools":{"builtin":null,"mcp":"all","skills":[]},)"
            R"("run_id":"r1","text":"","thread_id":"t1"})"
            "\n");
  // What the server writes, the runner reads (the null builtin aside, which it refuses).
  s.role_tools->builtin = std::vector<std::string>{"edit"};
  // A fresh writer is used because w already holds the first record.
  json::Writer w2(true);
  write(w2, s);
  auto back = read(*encode_delivery(w2.str(), "c"));
  ASSERT_TRUE(back) << back.error().message();
  // The empty model and plugin token were left out on writing and read back as unset, so they are
  // reset here before comparing. The delivery's cid does not disturb the equality, because the
  // reader ignores it and s.cid is empty.
  RunStart want = s;
  want.model.reset();
  want.plugins[0].token.reset();
  EXPECT_EQ(*back, want);
}

TEST(RoleTools, StoredSelection) {
  // Unset names is how "all" appears after reading; the blanks around it are trimmed first.
  EXPECT_FALSE(read_stored_selection("  all ")->names);
  EXPECT_EQ(read_stored_selection(R"( ["a","b"] )")->names, (std::vector<std::string>{"a", "b"}));
  // "[1]" gets as far as the array conversion, while the others are turned away for matching
  // neither "all" nor an opening bracket. The message must be the same for both routes.
  for (std::string_view bad : {"null", "ALL", "none", "[1]", "{}"}) {
    auto r = read_stored_selection(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "expected all or names");
  }
}

TEST(RoleRunAccess, LowerOfThreadAndCeiling) {
  struct Case {
    std::string thread, ceiling, role;
    std::optional<Access> want;
  };
  // The pair full and approve appears with developer and with reviewer, since only the role
  // separates worker from auto_. "admin" and the empty thread mode are unknown words and must end
  // as read-only, not as an error.
  const Case cases[] = {
      {"auto", "edits", "developer", Access::edits}, {"full", "approve", "developer", Access::worker},
      {"full", "approve", "reviewer", Access::auto_}, {"ask", "full", "qa", Access::ask},
      {"full", "read_only", "qa", std::nullopt},      {"full", "admin", "qa", std::nullopt},
      {"full", "full", "lead", Access::full},         {"", "full", "qa", std::nullopt},
      {"auto", "approve", "custom", Access::worker},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(role_run_access(c.thread, c.ceiling, c.role), c.want) << c.thread << "/" << c.ceiling << "/" << c.role;
  }
}

}  // namespace
}  // namespace morvalix::contract

namespace morvalix::contract {
namespace {

// Covers an analyst with a tool list, a consult and an analyst without one, and a developer whose
// run must stay as it was.
TEST(RunStart, ReadOnlyRoles) {
  RunStart s;
  s.access = Access::full;
  s.provider_session_id = "sess";
  s.role = RunRole{RoleName::analyst, ""};
  // "edit" is listed to show that it is dropped, and web_fetch to show that it is kept. The two {}
  // selections mean all, so the refusals checked below prove that they were replaced.
  s.role_tools = RoleTools{std::vector<std::string>{"repo_read", "edit", "web_fetch"}, {}, {}};
  s.restrict_read_only_role();
  EXPECT_FALSE(s.access);
  EXPECT_FALSE(s.provider_session_id);
  EXPECT_EQ(s.role_tools->builtin, (std::vector<std::string>{"repo_read", "web_fetch"}));
  EXPECT_FALSE(s.role_tools->mcp.allows("gh"));
  EXPECT_FALSE(s.role_tools->skills.allows("lint"));

  RunStart consult;
  consult.role = RunRole{RoleName::consult, ""};
  consult.restrict_read_only_role();  // no role_tools: repo_read only, no web for a consult
  EXPECT_EQ(consult.role_tools->builtin, std::vector<std::string>{"repo_read"});

  // Without role_tools every group counts as selected, so the analyst's web_fetch choice is true.
  // The consult above starts from the same state and gets no web_fetch, because its role is tested
  // first.
  RunStart analyst;
  analyst.role = RunRole{RoleName::analyst, ""};
  analyst.restrict_read_only_role();  // no role_tools: web_fetch kept
  EXPECT_EQ(analyst.role_tools->builtin, (std::vector<std::string>{"repo_read", "web_fetch"}));

  // The absent role_tools must stay absent: filling it in would turn an unrestricted selection
  // into a limited one.
  RunStart dev;
  dev.role = RunRole{RoleName::developer, ""};
  dev.access = Access::worker;
  dev.restrict_read_only_role();
  EXPECT_EQ(dev.access, Access::worker);
  EXPECT_FALSE(dev.role_tools);
}

TEST(RunStart, UnviewableAttachmentLine) {
  // The two leading blanks and the trailing one vanish, while blank-tab-blank and newline-blank
  // each become a single blank. The dash is spelled as its three UTF-8 bytes, so the test pins the
  // encoding of the output.
  EXPECT_EQ(unviewable_attachment_line("  my \t report\n v2.pdf ", "application/pdf", "/data/att/1"),
            "\nAttached file (not viewable by this engine): my report v2.pdf (application/pdf) \xE2\x80\x94 /data/att/1");
}

}  // namespace
}  // namespace morvalix::contract
