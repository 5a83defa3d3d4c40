/*
 * Drives the plugins tool through its Definition with fakes for the services behind it, and
 * compares both the JSON answer and what the fakes recorded: cards, writes and toggles. One Fakes
 * object plays plugin reader, plugin writer, approval card and project list, so a test can alter
 * its view or its answer and watch the effect along the whole path. Every test starts with new
 * fakes, and a successful write does not alter the data they serve.
 */
#include "server/internal/mcp/plugintools/plugintools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "server/internal/mcp/tool/plugins.h"
#include "server/internal/runs/permissions.h"

namespace morvalix::mcp::plugintools {
namespace {

using Value = json::Value;

// The plugin service, the selections, the card and the project list as the
// tool sees them.
struct Fakes : tool::PluginReader, tool::PluginWriter, tool::Actions, tool::ProjectList {
  plugins::View view;
  std::vector<plugins::Server> servers;
  std::vector<std::string> writes;
  std::vector<std::pair<std::string, Value>> cards;
  // Empty means the user allows the card; an error set here is returned as the refusal.
  std::optional<Error> answer;
  std::string folder;

  morvalix::Result<plugins::View> View(const Context&) override { return view; }
  morvalix::Result<std::vector<plugins::Server>> Servers(const Context&, const std::string&,
                                                         const std::string& role) override {
    EXPECT_EQ(role, "") << "the list shows the servers of every role";
    return servers;
  }
  // Knows two refusals: an empty resource, and a resource already bound to the same project and
  // account. The account itself is not checked, so an unknown one gets through and has to be
  // stopped by the tool's own name lookup.
  morvalix::Result<void> CheckBind(const Context&, const plugins::BindingInput& in) override {
    if (in.ResourceID.empty()) return fail(Error(plugins::ErrInvalid));
    for (const auto& b : view.Bindings) {
      if (b.project_id == in.ProjectID && b.account_id == in.AccountID && b.resource_id == in.ResourceID) {
        return fail(Error(store::pluginstore::ErrConflict));
      }
    }
    return {};
  }
  morvalix::Result<plugins::Binding> Bind(const Context&, const plugins::BindingInput& in) override {
    // Records the write but leaves the view alone, so b9 never shows up among the bindings.
    writes.push_back("bind " + in.ProjectID + " " + in.ResourceID);
    return plugins::Binding{.id = "b9", .project_id = in.ProjectID, .account_id = in.AccountID, .service = "railway",
                            .resource_id = in.ResourceID, .resource_name = in.ResourceName, .label = in.Label,
                            .write = in.Write.value_or(false)};
  }
  morvalix::Result<void> CheckUnbind(const Context&, const std::string& id, const std::string& project) override {
    for (const auto& b : view.Bindings) {
      // Both must match: b2 exists but belongs to p2, so a chat of p1 gets "not found" for it.
      if (b.id == id && b.project_id == project) return {};
    }
    return fail(Error(store::pluginstore::ErrNotFound));
  }
  // Gets no project, as in the real interface; only CheckUnbind sees one.
  morvalix::Result<void> Unbind(const Context&, const std::string& id) override {
    writes.push_back("unbind " + id);
    return {};
  }
  morvalix::Result<void> RequestAction(const Context&, const std::string&, const std::string& tool,
                                       const std::string& summary, const json::Ordered& detail) override {
    EXPECT_EQ(tool, "plugins");
    // Recorded before the answer is given, so a denied card is in the list as well.
    cards.emplace_back(summary, Value(detail));
    if (answer) return fail(*answer);
    return {};
  }
  morvalix::Result<std::vector<store::Project>> Projects(const Context&) override {
    store::Project p;
    // The only project there is. A scope naming another id finds nothing.
    p.id = "p1";
    p.path = folder;
    return std::vector<store::Project>{p};
  }
};

struct FakeSelection : tool::Selection {
  userselect::Names names;
  std::string reserved;
  std::vector<std::string> toggles;
  morvalix::Result<userselect::Names> Get(const Context&) override { return names; }
  morvalix::Result<void> CheckToggle(const Context&, const userselect::ToggleInput& in) override {
    // Applies the real toggle rules to the fake names, so the refusals for reserved and unknown
    // names are not imitated here. The new selection is thrown away; only its success counts.
    auto next = userselect::ToggleSelection(names, in, reserved);
    if (!next) return fail(next.error());
    return {};
  }
  morvalix::Result<void> Toggle(const Context& ctx, const userselect::ToggleInput& in) override {
    // Checks again like a service that does not rely on its caller, so a toggle is recorded only
    // if the rules allow it.
    if (auto c = CheckToggle(ctx, in); !c) return c;
    toggles.push_back(in.Provider + " " + in.Name + " " + (in.Enabled ? "on" : "off"));
    return {};
  }
};

class PluginsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder, which
    // TearDown deletes.
    dir = std::filesystem::temp_directory_path() / ("plugintools-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    f->folder = dir.string();
    // One working account and one broken one, which must be listed as disabled. Owner, hint and
    // resource count are filled in so that the list test would notice if they leaked into the
    // answer.
    f->view.Accounts = {
        plugins::Account{.id = "a1", .service = "railway", .name = "Main", .owner = "Ada", .hint = "rw-t\u20263456",
                         .resources = 2, .broken = false},
        plugins::Account{.id = "a2", .service = "supabase", .name = "Old", .owner = "", .hint = "", .resources = 0,
                         .broken = true}};
    // b1 belongs to the chat's project and b2 to another one, to show that list and unbind keep to
    // p1.
    f->view.Bindings = {
        plugins::Binding{.id = "b1", .project_id = "p1", .account_id = "a1", .service = "railway",
                         .resource_id = "p1:e1", .resource_name = "Shop / production", .label = "", .write = false},
        plugins::Binding{.id = "b2", .project_id = "p2", .account_id = "a1", .service = "railway",
                         .resource_id = "p1:e2", .resource_name = "Shop / staging", .label = "", .write = true}};
    f->view.Context7 = false;
    f->servers = {plugins::Server{.Name = "railway", .Service = "railway", .Label = "", .From = std::nullopt}};
    // The reserved name may not be switched off, which the refusal test tries.
    mcp->reserved = "halvorek";
    // Available names come first, then the disabled ones, then a reason. Codex has nothing
    // available here, so it adds no server rows and any toggle of its servers is refused.
    mcp->names = {{"claude", {{"github", "halvorek"}, {"github"}, ""}}, {"codex", {{}, {}, "provider_unavailable"}}};
    skills->names = {{"claude", {{"review"}, {}, ""}}, {"codex", {{"lint"}, {"lint"}, ""}}};
    call.Scope.RunID = "r1";
    call.Scope.ThreadID = "c1";
    call.Scope.ProjectID = "p1";
    call.Scope.Access = "full";
    // The same object fills four fields of the call.
    call.PluginReader = f;
    call.PluginWriter = f;
    call.MCPSelection = mcp;
    call.SkillSelection = skills;
    call.Actions = f;
    call.Projects = f;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  Value run(const Value& args) {
    auto r = Definition().Handle(Context(), call, args.dump());
    // A refusal is still a successful call as far as Handle is concerned; the error travels inside
    // the answer.
    EXPECT_TRUE(r.has_value());
    if (!r) return nullptr;
    Value v = Value::parse(r->Content.at(0).Text);
    // Holds for every call in these tests: the error flag is set exactly when the answer has a
    // "code" member.
    EXPECT_EQ(r->IsError, v.contains("code")) << v.dump();
    return v;
  }
  static Value code(const std::string& c) { return Value{{"code", c}}; }

  std::filesystem::path dir;
  std::shared_ptr<Fakes> f = std::make_shared<Fakes>();
  std::shared_ptr<FakeSelection> mcp = std::make_shared<FakeSelection>();
  std::shared_ptr<FakeSelection> skills = std::make_shared<FakeSelection>();
  tool::Call call;
};

TEST_F(PluginsTool, ListShowsAccountsThisProjectsBindingsServersAndSkills) {
  const Value got = run({{"action", "list"}});
  // The order of rows is part of the check: claude before codex, then the plugin servers, then the
  // row for the switched-off context7. b2 is missing because it belongs to p2.
  EXPECT_EQ(got, Value::parse(R"({
    "accounts":[{"enabled":true,"id":"a1","name":"Main","service":"railway"},
                {"enabled":false,"id":"a2","name":"Old","service":"supabase"}],
    "bindings":[{"account_id":"a1","id":"b1","label":"","resource_id":"p1:e1","resource_name":"Shop / production",
                 "service":"railway","write":false}],
    "context7":false,
    "mcp_servers":[{"enabled":false,"name":"github","provider":"claude"},
                   {"enabled":true,"name":"halvorek","provider":"claude"},
                   {"enabled":true,"name":"railway","service":"railway","source":"plugin"},
                   {"enabled":false,"name":"context7","source":"plugin"}],
    "skills":[{"enabled":true,"name":"review","provider":"claude"},
              {"enabled":false,"name":"lint","provider":"codex"}]})"));
  EXPECT_TRUE(f->cards.empty());

  // Only the flag changes and the fake server list stays as it was, so the last row is now
  // railway.
  f->view.Context7 = true;
  const Value on = run({{"action", "list"}});
  EXPECT_EQ(on["mcp_servers"].back()["name"], "railway") << "no disabled context7 row while it is on";
  // One missing service is enough to refuse the whole list.
  call.SkillSelection = nullptr;
  EXPECT_EQ(run({{"action", "list"}}), code("invalid_request"));
}

TEST_F(PluginsTool, RefusalsComeBeforeAnyCard) {
  // The bind with a token names a resource that is already bound, so invalid_request instead of
  // plugin_binding_exists shows that the extra member is refused before the service is asked.
  // Account zz passes the fake's CheckBind and fails on the name lookup. The last case lacks
  // enabled, which is not taken as false.
  const std::pair<Value, std::string> cases[] = {
      {{{"action", "list"}, {"token", "rw-token-123456"}}, "invalid_request"},
      {{{"action", "bind"}, {"account_id", "a1"}, {"resource_id", "p1:e1"}, {"token", "x"}}, "invalid_request"},
      {{{"action", "nope"}}, "invalid_request"},
      {Value::object(), "invalid_request"},
      {{{"action", "unbind"}, {"binding_id", "b2"}}, "plugin_not_found"},
      {{{"action", "unbind"}}, "invalid_request"},
      {{{"action", "bind"}, {"account_id", "a1"}, {"resource_id", "p1:e1"}, {"resource_name", "Shop"}},
       "plugin_binding_exists"},
      {{{"action", "bind"}, {"account_id", "zz"}, {"resource_id", "p9"}, {"resource_name", "X"}}, "invalid_request"},
      {{{"action", "mcp_toggle"}, {"provider", "claude"}, {"name", "halvorek"}, {"enabled", false}},
       "invalid_request"},
      {{{"action", "mcp_toggle"}, {"provider", "codex"}, {"name", "github"}, {"enabled", false}}, "invalid_request"},
      {{{"action", "skill_toggle"}, {"provider", "claude"}, {"name", "review"}}, "invalid_request"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(run(args), code(want)) << args.dump();
  // Checked once after the loop, since the fakes gather the records of all the cases.
  EXPECT_TRUE(f->cards.empty());
  EXPECT_TRUE(f->writes.empty());
  EXPECT_TRUE(mcp->toggles.empty());
}

TEST_F(PluginsTool, WritesWaitForTheCard) {
  // p1:e2 is already bound, but to project p2, so it is no conflict for p1. write is left out and
  // must come back as false both on the card and in the binding.
  const Value bound = run({{"action", "bind"}, {"account_id", "a1"}, {"resource_id", "p1:e2"},
                           {"resource_name", "Shop / staging"}, {"label", "Stage"}});
  ASSERT_EQ(f->cards.size(), 1u);
  EXPECT_EQ(f->cards[0].first, "plugins.bind");
  EXPECT_EQ(f->cards[0].second, Value::parse(R"({"account":"Main","kind":"plugins.bind","label":"Stage",)"
                                             R"("resource":"Shop / staging","write":false})"));
  EXPECT_EQ(bound["id"], "b9");
  EXPECT_EQ(bound["project_id"], "p1");
  EXPECT_EQ(bound["write"], false);
  EXPECT_EQ(f->writes, (std::vector<std::string>{"bind p1 p1:e2"}));

  // The binding id is all the agent sends; the account and resource on the card are looked up from
  // b1.
  EXPECT_EQ(run({{"action", "unbind"}, {"binding_id", "b1"}}), Value::parse(R"({"id":"b1","status":"unbound"})"));
  EXPECT_EQ(f->cards[1].second,
            Value::parse(R"({"account":"Main","kind":"plugins.unbind","resource":"Shop / production"})"));

  EXPECT_EQ(run({{"action", "skill_toggle"}, {"provider", "codex"}, {"name", "lint"}, {"enabled", true}}),
            Value::parse(R"({"enabled":true})"));
  // For a toggle, the name follows the action in the card's summary.
  EXPECT_EQ(f->cards[2].first, "plugins.skill_toggle: lint");
  EXPECT_EQ(skills->toggles, (std::vector<std::string>{"codex lint on"}));

  // Denied: nothing is written.
  f->answer = Error(runs::ErrActionDenied);
  EXPECT_EQ(run({{"action", "mcp_toggle"}, {"provider", "claude"}, {"name", "github"}, {"enabled", true}}),
            code("action_denied"));
  EXPECT_TRUE(mcp->toggles.empty());
  // The bind and the unbind from above; toggles are recorded in the selections, not here.
  EXPECT_EQ(f->writes.size(), 2u);
}

TEST_F(PluginsTool, OnlyTheChatsOwnProject) {
  // An id that the project list does not hold. Even list, which needs no card, is refused then.
  call.Scope.ProjectID = "drafts";
  EXPECT_EQ(run({{"action", "list"}}), code("project_not_found"));
}

}  // namespace
}  // namespace morvalix::mcp::plugintools
