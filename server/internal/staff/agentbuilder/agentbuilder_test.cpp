/*
 * Tests the builder service with the real staff service and store behind it, while plugins and
 * catalogs are fakes that a test fills directly. The fixture's runs and memory record what Send
 * hands them, so the tests inspect the request and do not run an engine. Most proposals start from
 * one valid draft, kDraft, extended through with(), and go in through propose as a builder run of
 * project p1. Ids and the clock are fixed, which makes thread ids and the context text
 * predictable.
 */
#include "server/internal/staff/agentbuilder/agentbuilder.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "server/internal/runs/errors.h"
#include "server/internal/staff/integration/app/app.h"
#include "server/internal/staff/integration/xlsx/xlsx.h"
#include "server/internal/staff/service_fixture_test.h"

namespace morvalix::staff::agentbuilder {
namespace {

using store::staffstore::testing::at;
using store::staffstore::testing::kCtx;

// Telegram as the builder sees it: a channel whose account is not linked.
class Unlinked final : public integration::Channel, public integration::Connector {
 public:
  integration::Spec Spec() const override { return {.ID = "telegram", .Kind = std::string(integration::kChannel)}; }
  Result<void> Send(const Context&, const integration::Target&, const integration::Message&) override { return {}; }
  Result<integration::Status> Check(const Context&) override { return integration::Status{}; }
  Result<integration::Status> Connect(const Context&, const std::map<std::string, std::string>&) override {
    return integration::Status{};
  }
  Result<void> Disconnect(const Context&) override { return {}; }
  // A default status is not connected, which is what turns a telegram output into a missing
  // account.
  Result<integration::Status> Status(const Context&) override { return integration::Status{}; }
};

// Setting `refuse` makes Get fail, to show that a catalog error stops the message and is not read
// as an empty catalog.
class FakeCatalog final : public Catalog {
 public:
  Result<std::map<std::string, ProviderItems>> Get(const Context&) override {
    if (refuse) return fail(*refuse);
    return items;
  }
  std::map<std::string, ProviderItems> items;
  std::optional<Error> refuse;
};

class FakePlugins final : public Plugins {
 public:
  Result<std::vector<std::string>> Servers(const Context&, const std::string& project_id,
                                           const std::string& role) override {
    // Checked on every call, so each test that reaches the plugins also proves that the service
    // asks for the builder's role.
    EXPECT_EQ(role, "custom");
    // A project without an entry has no plugins, which is the state each test starts in.
    if (auto it = names.find(project_id); it != names.end()) return it->second;
    return std::vector<std::string>{};
  }
  std::map<std::string, std::vector<std::string>> names;
};

class AgentBuilderTest : public testing::StaffServiceTest {
 protected:
  // The staff service copies the fixture's options and swaps in three integrations: app, an
  // unlinked telegram and xlsx. The builder gets pointers to the members around it, so it must not
  // outlive them.
  AgentBuilderTest()
      : staffService([this] {
          staff::Options o = service.options();
          o.Integrations = std::make_shared<const integration::Registry>(
              std::vector<std::shared_ptr<integration::Integration>>{
                  std::make_shared<integration::app::Channel>(nullptr, [] { return "n"; }),
                  std::make_shared<Unlinked>(), std::make_shared<integration::xlsx::Dataset>()});
          return o;
        }()),
        adapter(staffService),
        builder(Options{.Staff = &adapter,
                        .Store = &store,
                        .Runs = &runs,
                        .Plugins = &plugins,
                        .MCP = &mcp,
                        .Skills = &skills,
                        .NewID = [this] { return "b" + std::to_string(++ids); },
                        .Now = [] { return at("2024-03-05T08:00:00Z"); },
                        .Dir = folder.path + "/staff/_builder",
                        .Memory = &memory}) {}

  // The base setup runs first because the template is stored in the fixture's store for project
  // p1.
  void SetUp() override {
    StaffServiceTest::SetUp();
    // Three available names, of which one is usable: halvorek is left out by the service and
    // linear is disabled, so github remains.
    mcp.items["claude"] = ProviderItems{
        .Available = {{.Name = "halvorek"}, {.Name = "github"}, {.Name = "linear"}}, .Disabled = {"linear"}};
    // The first description has repeated spaces and a newline, the second is 130 characters long;
    // they exercise the collapsing and the cut at 120 in the context text. Neither skill is
    // disabled.
    skills.items["claude"] = ProviderItems{
        .Available = {{.Name = "pdf", .Description = "Reads   PDF\nfiles."},
                      {.Name = "long", .Description = std::string(130, 'x')}}};
    sst::APITemplate t;
    t.ID = "t1";
    t.ProjectID = "p1";
    t.Name = "kw";
    t.Description = "Keyword volume.";
    t.Method = "GET";
    t.URL = "https://api.example/kw";
    t.Params = {{.Name = "q", .Type = "string", .Required = true}};
    // A secret header without a stored secret, so each draft that picks "kw" reports a missing
    // secret.
    t.SecretHeader = "X-Key";
    t.CreatedAt = at("2024-01-01T00:00:00Z");
    auto put = store.PutTemplate(kCtx, t);
    EXPECT_TRUE(put) << put.error().message();
  }

  message::Message say(std::string text, std::string tz = "Europe/Berlin") {
    return message::Message{.Text = std::move(text), .Provider = "claude", .TZ = std::move(tz)};
  }

  // Uses the ids of a genuine builder run for p1, so failures come from the proposal itself and
  // not from the run check.
  Result<Proposal> propose(std::string_view raw) { return builder.ProposeAgent(kCtx, kTask, "builder:p1", raw); }

  staff::Service staffService;
  StaffOf adapter;
  FakePlugins plugins;
  FakeCatalog mcp;
  FakeCatalog skills;
  // Declared last: members are constructed in this order and destroyed in reverse, so the adapter
  // and fakes it points to exist for its whole life.
  Service builder;
};

// Passes every check as it stands, so a case that adds one member tests just that member.
constexpr std::string_view kDraft =
    R"({"name":"Shoes","instructions":"Check the shoe prices.","provider":"claude","schedule":{"kind":"manual"}})";

// Drops the closing brace, then appends the members and a new brace. `extra` is one or more bare
// members without braces: "a":1 turns {…} into {…,"a":1}.
std::string with(std::string_view extra) {
  std::string s(kDraft);
  s.pop_back();
  return s + "," + std::string(extra) + "}";
}

TEST_F(AgentBuilderTest, OpenMakesOneBuilderThreadPerProject) {
  auto first = builder.Open(kCtx, "p1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->ThreadID, "b1");
  EXPECT_TRUE(first->Created.empty());
  auto again = builder.Open(kCtx, "p1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ThreadID, "b1");
  // The id b2 also shows that the second Open of p1 used up no id, as the counter moves with each
  // call to NewID.
  auto other = builder.Open(kCtx, "p2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->ThreadID, "b2");

  // Reads the row itself, because the owner id and access are not part of the View.
  EXPECT_EQ(db.text("SELECT kind || '|' || title || '|' || staff_agent_id || '|' || project_id || '|' || access "
                    "FROM threads WHERE id = 'b1'"),
            "agent|Agent builder|builder|p1|full");
}

// The first message checks the request field by field in a bare project; the second, after an
// agent and a plugin are added, checks the whole context text.
TEST_F(AgentBuilderTest, SendStartsAReadOnlyBuilderRunWithTheGoldenContext) {
  auto turn = builder.Send(kCtx, "p1", say("Watch shoe prices daily"));
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_EQ(turn->ThreadID, "b1");
  EXPECT_EQ(turn->RunID, "run-1");
  ASSERT_EQ(runs.starts.size(), 1u);
  const runs::RoleStart& req = runs.starts[0];
  EXPECT_EQ(req.TaskID, "staff:builder");
  EXPECT_EQ(req.WorkerID, "builder:p1");
  EXPECT_EQ(req.Role, "custom");
  EXPECT_EQ(req.ThreadID, "b1");
  EXPECT_EQ(req.Provider, "claude");
  EXPECT_EQ(req.Cwd, folder.path + "/staff/_builder");
  // Masked to the permission bits, this is exactly 0700: the folder is closed to group and others.
  EXPECT_EQ(std::filesystem::status(req.Cwd).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(req.Instructions, kInstructions);
  EXPECT_FALSE(req.Plugins.all);
  EXPECT_TRUE(req.Plugins.names.empty());
  ASSERT_TRUE(req.Worker);
  EXPECT_EQ(req.Worker->name, "Agent builder");
  EXPECT_EQ(req.Worker->permission, "read_only");
  ASSERT_TRUE(req.Worker->tools);
  // Compares the whole struct, so any tool, server or skill given to the builder would fail here.
  EXPECT_EQ(*req.Worker->tools, (store::Tools{.builtin = {}, .mcp = {.all = false}, .skills = {.all = false}}));
  EXPECT_EQ(req.Text, "Watch shoe prices daily");
  EXPECT_EQ(req.UserMessages, std::vector<std::string>{"Watch shoe prices daily"});
  EXPECT_EQ(req.Memory.text, "remembered");
  ASSERT_EQ(memory.queries.size(), 1u);
  EXPECT_EQ(memory.queries[0].ProjectID, "p1");
  EXPECT_EQ(memory.queries[0].TaskText, "Watch shoe prices daily");

  // Switched off, on an hourly interval and using the panda, so it shows up both in the list of
  // existing agents and among the taken avatars.
  ASSERT_TRUE(staffService.Create(kCtx, "p1",
                                  AgentInput{.Name = "Scout",
                                             .Avatar = "panda",
                                             .Instructions = "Look.",
                                             .Provider = "claude",
                                             .Schedule = schedule::Schedule{.Kind = "interval", .Every = 60,
                                                                            .TZ = "UTC"},
                                             .Enabled = false}));
  // Added after the first message, so the second one must look the plugins up again.
  plugins.names["p1"] = {"figma"};
  ASSERT_TRUE(builder.Send(kCtx, "p1", say("Again")));
  // The full text is compared, so a change of wording in the brief has to be made here too. The
  // fixed clock is 08:00 UTC, which is 09:00 in Berlin in early March. Neither halvorek nor linear
  // is offered, figma and kw appear under One because that is p1, and the 130 x are cut to 120
  // plus the ellipsis.
  EXPECT_EQ(runs.starts[1].Context,
            "The user's time zone is Europe/Berlin; it is now Tue 5 Mar 2024 09:00 there.\n"
            "Default engine (provider): claude.\n"
            "Integrations for outputs (an output is an integration id, a name of 1–40 letters, digits, spaces, - or "
            "_, and its settings; omit outputs to report in the app only):\n"
            "- app (channel)\n"
            "- telegram (channel); account not linked (the card offers to link it)\n"
            "- xlsx (dataset); settings: file (required), sheet\n"
            "API templates of this project (api_templates takes these names):\n"
            "- kw (GET): Keyword volume. Params: q (string, required). Needs a key, not entered\n"
            "Plugins: MCP servers the app adds to this project (plugins takes these names): figma.\n"
            "Projects an agent can be linked to (project takes the name; omit it for an independent agent):\n"
            "- F1 Test: folder none; plugins: none; API templates: none\n"
            "- One: folder /work/one; plugins: figma; API templates: kw\n"
            "- Two: folder /work/two; plugins: none; API templates: none\n"
            "MCP servers of claude's own setup (mcp_servers takes these names): github.\n"
            "Skills of claude (skills takes these names):\n"
            "- pdf: Reads PDF files.\n"
            "- long: " + std::string(120, 'x') + "…\n"
            "Existing agents (do not duplicate them):\n"
            "- Scout: interval every 60 min, off\n"
            "Avatars free: owl, parrot, penguin, frog, hippo, giraffe, pig, rabbit, gorilla; taken: panda.\n");
}

// Each list has its own wording for the empty case, and the engine is told plainly that there is
// nothing to pick.
TEST_F(AgentBuilderTest, AContextWithNothingAroundItSaysNone) {
  ASSERT_TRUE(store.DeleteTemplate(kCtx, "t1"));
  mcp.items.clear();
  skills.items.clear();
  // An empty zone is valid input; the text then tells the engine to ask before setting a time.
  auto text = builder.brief(kCtx, "p1", say("hi", ""));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_TRUE(text->starts_with("The user's time zone is unknown: ask before setting a time.\n")) << *text;
  for (const char* line : {"API templates of this project: none yet.\n",
                           "Plugins: MCP servers the app adds to this project (plugins takes these names): none.\n",
                           "MCP servers of claude's own setup (mcp_servers takes these names): none.\n",
                           "Skills of claude (skills takes these names): none\n",
                           "Existing agents (do not duplicate them): none\nAvatars free: owl, parrot, penguin, "
                           "panda, frog, hippo, giraffe, pig, rabbit, gorilla; taken: none.\n"}) {
    EXPECT_NE(text->find(line), std::string::npos) << line;
  }
  // The catalog is read while the context is built, so its error reaches the caller of Send
  // unchanged.
  mcp.refuse = Error("catalog down");
  auto refused = builder.Send(kCtx, "p1", say("hi"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "catalog down");
}

TEST_F(AgentBuilderTest, SendRefusesBadMessagesAndABusyRegistry) {
  struct Case {
    message::Message m;
    std::string err;
  };
  // Blank text, an unsupported provider, an empty provider and an unknown zone; each case breaks
  // one rule and is valid otherwise.
  const std::vector<Case> cases = {
      {{.Text = "   ", .Provider = "claude"}, "staff_invalid: a message is 1–20000 characters"},
      {{.Text = "hi", .Provider = "opencode"}, "staff_invalid: provider is claude or codex"},
      {{.Text = "hi", .Provider = ""}, "staff_invalid: provider is claude or codex"},
      {{.Text = "hi", .Provider = "codex", .TZ = "Mars/Base"}, "staff_invalid: unknown time zone"},
  };
  for (const auto& c : cases) {
    auto r = builder.Send(kCtx, "p1", c.m);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_TRUE(r.error().is(ErrInvalid));
  }
  // Each refusal came before the run registry was reached.
  EXPECT_TRUE(runs.starts.empty());

  // Both registry refusals must be recognisable as ErrBusy, though they are different sentinels.
  for (const Sentinel* s : {&runs::ErrCapacity, &runs::ErrThreadBusy}) {
    runs.refuse = Error(*s);
    auto busy = builder.Send(kCtx, "p1", say("hi"));
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().is(ErrBusy)) << busy.error().message();
  }
  // An unrelated failure must not look like "busy", or callers would treat a broken runner as one
  // to wait for.
  runs.refuse = Error("runner gone");
  auto other = builder.Send(kCtx, "p1", say("hi"));
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().is(ErrBusy));
}

TEST_F(AgentBuilderTest, AProposalBecomesACheckedDraft) {
  auto p = propose(kDraft);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Draft.ProjectID, "p1");
  EXPECT_TRUE(p->Draft.Enabled);
  ASSERT_TRUE(p->Draft.Tools);
  // kDraft names no built-in tools, so the defaults apply.
  EXPECT_EQ(p->Draft.Tools->builtin, (std::vector<std::string>{"repo_read", "edit", "browser"}));
  EXPECT_FALSE(p->Draft.Tools->mcp.all);
  EXPECT_FALSE(p->Draft.Tools->skills.all);
  // The draft gives no avatar; the checked draft comes back with one filled in.
  EXPECT_EQ(p->Draft.Avatar, "owl");
  EXPECT_TRUE(p->Missing.empty());
  EXPECT_EQ(p->Note, kNote);

  // An empty builtin_tools list is a real choice and must not bring the defaults back. The server
  // and skill names come from claude's catalogs.
  auto none = propose(with(R"("builtin_tools":[],"mcp_servers":["github"],"skills":["pdf"],"suggested":["tools"])"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->Draft.Tools->builtin.empty());
  EXPECT_EQ(none->Draft.Tools->mcp.names, std::vector<std::string>{"github"});
  EXPECT_EQ(none->Draft.Tools->skills.names, std::vector<std::string>{"pdf"});
  EXPECT_EQ(none->Suggested, std::vector<std::string>{"tools"});

  // Naming the project moves the draft to p2. Of the two outputs only telegram has an unlinked
  // account, so "App" adds no entry.
  auto linked = propose(with(
      R"("project":"Two","outputs":[{"integration":"telegram","name":"Phone"},{"integration":"app","name":"App"}])"));
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->Draft.ProjectID, "p2");
  EXPECT_EQ(linked->Project, "Two");
  EXPECT_EQ(linked->Missing,
            (std::vector<Missing>{{.Kind = "account", .Output = "Phone", .Integration = "telegram"}}));

  auto secret = propose(with(R"("api_templates":["kw"])"));
  ASSERT_TRUE(secret) << secret.error().message();
  // The name "kw" has been replaced by the template's id.
  EXPECT_EQ(secret->Draft.APITemplates, std::vector<std::string>{"t1"});
  EXPECT_EQ(secret->Missing, (std::vector<Missing>{{.Kind = "secret", .TemplateID = "t1", .Template = "kw"}}));

  // The empty output and integration fields do not appear in the JSON.
  json::Writer w;
  write_json(w, secret->Missing[0]);
  EXPECT_EQ(w.take(), R"({"kind":"secret","template_id":"t1","template":"kw"})");
}

TEST_F(AgentBuilderTest, ProposalsThatBreakARuleAreRefused) {
  // Gives p1 one plugin, so the refusal has a name to list as available.
  plugins.names["p1"] = {"figma"};
  struct Case {
    std::string raw;
    std::string err;
  };
  // The first two cases give only the prefix, as the rest of their text comes from the JSON
  // reader. The halvorek and linear cases show that a name left out or disabled reads as unknown,
  // though the catalog holds it. The last shows that templates follow the target: kw belongs to
  // p1, so a draft linked to Two cannot use it.
  const std::vector<Case> cases = {
      {with(R"("colour":"red")"), "staff_invalid: "},
      {"{", "staff_invalid: "},
      {R"({"name":"A","instructions":"  ","provider":"claude","schedule":{"kind":"manual"}})",
       "staff_invalid: instructions are 1–20000 characters"},
      {with(R"("builtin_tools":["shell"])"), "staff_invalid: builtin_tools are repo_read, edit, bash, web_fetch, browser"},
      {with(R"("suggested":["colour"])"),
       "staff_invalid: suggested lists only name, avatar, instructions, schedule, tools, api_templates, outputs, "
       "permission, limits, missed, project"},
      {with(R"("project":"Nope")"), "staff_invalid: unknown project \"Nope\"; projects: F1 Test, One, Two"},
      {with(R"("plugins":["jira"])"), "staff_invalid: unknown MCP server \"jira\"; available: figma"},
      {with(R"("api_templates":["nope"])"), "staff_invalid: unknown API template \"nope\"; available: kw"},
      {with(R"("mcp_servers":["halvorek"])"), "staff_invalid: unknown MCP server \"halvorek\" for claude; available: github"},
      {with(R"("mcp_servers":["linear"])"), "staff_invalid: unknown MCP server \"linear\" for claude; available: github"},
      {with(R"("skills":["docx"])"), "staff_invalid: unknown skill \"docx\" for claude; available: pdf, long"},
      {with(R"("project":"Two","api_templates":["kw"])"), "staff_invalid: unknown API template \"kw\"; available: none"},
  };
  for (const auto& c : cases) {
    auto r = propose(c.raw);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
    // A bare prefix was already checked above; the other cases must match to the last character,
    // including the list of available names.
    if (c.err != "staff_invalid: ") {
      EXPECT_EQ(r.error().message(), c.err);
    }
    EXPECT_TRUE(r.error().is(ErrInvalid)) << c.raw;
  }
}

TEST_F(AgentBuilderTest, OnlyTheBuilderProposes) {
  // A correct worker id with another task, both ids of other kinds, a correct task with another
  // worker, and two empty ids: a single matching half is not enough.
  for (const auto& [task, worker] : std::vector<std::pair<std::string, std::string>>{
           {"staff:chat", "builder:p1"}, {"staff:r1", "a1"}, {"staff:builder", "a1"}, {"", ""}}) {
    auto r = builder.ProposeAgent(kCtx, task, worker, kDraft);
    ASSERT_FALSE(r) << task;
    EXPECT_EQ(r.error().message(), "staff_tools_unavailable: only the Agent builder proposes agents");
  }
  // PrepareAgent takes the project directly and needs no run ids. The project is empty in the
  // detail because the draft names none, although the draft itself is bound to p1.
  auto detail = builder.PrepareAgent(kCtx, "p1", with(R"("api_templates":["kw"],"suggested":["name"])"));
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(json::encode(detail->second),
            R"({"project":"","missing":[{"kind":"secret","template_id":"t1","template":"kw"}],"suggested":["name"]})");
}

// Presses the same card twice, then again after its agent is deleted, and checks that the stored
// view follows.
TEST_F(AgentBuilderTest, ACardCreatesItsAgentOnce) {
  auto draft = propose(kDraft);
  ASSERT_TRUE(draft);
  auto first = builder.CreateFromDraft(kCtx, "p1", "card-1", draft->Draft);
  ASSERT_TRUE(first) << first.error().message();
  // The second press returns the stored agent; the draft passed with it makes nothing new.
  auto second = builder.CreateFromDraft(kCtx, "p1", "card-1", draft->Draft);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);
  auto view = builder.Open(kCtx, "p1");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Created, (std::map<std::string, std::string>{{"card-1", first->ID}}));

  // With the agent gone, the card's entry points to nothing, and a further press must make a new
  // agent with a new id.
  ASSERT_TRUE(staffService.Delete(kCtx, first->ID));
  auto third = builder.CreateFromDraft(kCtx, "p1", "card-1", draft->Draft);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_NE(third->ID, first->ID);

  // A draft linked elsewhere lands in its own project.
  AgentInput elsewhere = draft->Draft;
  elsewhere.ProjectID = "p2";
  // The card is still recorded under p1, where the conversation is; only the agent goes to p2.
  auto moved = builder.CreateFromDraft(kCtx, "p1", "card-2", elsewhere);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->ProjectID, "p2");

  // One character too long, one with a space, and an empty id.
  for (const std::string& card : {std::string(201, 'c'), std::string("card 1"), std::string()}) {
    auto r = builder.CreateFromDraft(kCtx, "p1", card, draft->Draft);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "staff_invalid: unknown card");
  }
  // 200 characters is the longest id accepted, one less than the first refused case above.
  EXPECT_TRUE(builder.CreateFromDraft(kCtx, "p1", std::string(200, 'c'), draft->Draft));
}

TEST(AgentBuilderClip, CollapsesBlanksAndCutsLongText) {
  EXPECT_EQ(clip("  a \n\t b  "), "a b");
  // Exactly 120 characters stay whole; the ellipsis comes only from the 121st on.
  EXPECT_EQ(clip(std::string(120, 'y')), std::string(120, 'y'));
  EXPECT_EQ(clip(std::string(121, 'y')), std::string(120, 'y') + "…");
  // Cut by characters, never inside one.
  std::string wide;
  // Each "ü" takes two bytes, so the text is 121 characters and 242 bytes. Keeping 120 characters
  // means cutting at byte 240, while a cut at byte 120 would leave just 60.
  for (int i = 0; i < 121; ++i) wide += "ü";
  EXPECT_EQ(clip(wide), wide.substr(0, 240) + "…");
}

}  // namespace
}  // namespace morvalix::staff::agentbuilder
