#include "server/internal/mcp/chatops/chatops.h"
#include "server/internal/plugins/plugins.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/jsonread/parse.h"
#include "server/internal/activity/activity.h"
#include "server/internal/apitool/apitool.h"
#include "server/internal/dbtool/dbtool.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/chatstore/store.h"
#include "server/internal/plans/errors.h"
#include "server/internal/plans/planspec/planspec.h"
#include "server/internal/runs/errors.h"
#include "server/internal/staff/errors.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/staff_context.h"
#include "server/internal/store/staffstore/store.h"
#include "server/internal/userselect/userselect.h"
#include "server/internal/work/errors.h"

namespace morvalix::mcp::chatops {
namespace {

using namespace std::chrono_literals;

tool::Scope chat() {
  tool::Scope s;
  s.RunID = "r1";
  s.ThreadID = "t1";
  s.ProjectID = "p1";
  s.MemoryProjectID = "p1";
  s.Access = "full";
  return s;
}

// Scopes that are not a plain project chat, each with the field that makes it so.
std::vector<std::pair<std::string, tool::Scope>> not_chats() {
  std::vector<std::pair<std::string, tool::Scope>> out;
  auto add = [&](std::string name, auto change) {
    tool::Scope s = chat();
    change(s);
    out.emplace_back(std::move(name), s);
  };
  add("no thread", [](tool::Scope& s) { s.ThreadID.clear(); });
  add("plan role run", [](tool::Scope& s) { s.PlanID = "plan1"; });
  add("task run", [](tool::Scope& s) { s.TaskID = "task1"; });
  add("terminal", [](tool::Scope& s) { s.Terminal = true; });
  add("flow user role", [](tool::Scope& s) { s.Role = "flow_user"; });
  add("flow user thread", [](tool::Scope& s) { s.ThreadID = "flow-user:abc"; });
  return out;
}

struct FakeActions : tool::Actions {
  morvalix::Result<void> RequestAction(const Context& ctx, const std::string& run_id, const std::string& tool,
                                       const std::string& summary, const json::Ordered& detail) override {
    asked.push_back({run_id, tool, summary, json::encode(detail)});
    if (during) during();
    (void)ctx;
    if (answer) return fail(*answer);
    return {};
  }
  struct Ask {
    std::string run, tool, summary, detail;
  };
  std::vector<Ask> asked;
  std::optional<Error> answer;
  std::function<void()> during;
};

struct FakeRecorder : tool::ActivityRecorder {
  morvalix::Result<void> Record(const Context& ctx, const activity::model::Record& rec) override {
    records.push_back(rec);
    ctx_done.push_back(ctx.done());
    staff.push_back(store::StaffAgent(ctx));
    if (err) return fail(*err);
    return {};
  }
  std::vector<activity::model::Record> records;
  std::vector<bool> ctx_done;
  std::vector<std::string> staff;
  std::optional<Error> err;
};

struct FakeProjects : tool::ProjectList {
  morvalix::Result<std::vector<store::Project>> Projects(const Context&) override {
    if (err) return fail(*err);
    return list;
  }
  std::vector<store::Project> list;
  std::optional<Error> err;
};

TEST(ChatopsApprove, RefusesWithoutACardOutsidePlainChats) {
  auto actions = std::make_shared<FakeActions>();
  tool::Call call;
  call.Actions = actions;
  for (const auto& [name, scope] : not_chats()) {
    call.Scope = scope;
    auto r = Approve(Context(), call, "team", {{"kind", "team.send"}});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is(runs::ErrActionDenied)) << name;
    EXPECT_EQ(Code(r.error()), "action_denied") << name;
  }
  // A short thread id is still a chat; without a run, an action service or
  // a live call there is no card either.
  call.Scope = chat();
  call.Scope.ThreadID = "t";
  call.Scope.RunID.clear();
  EXPECT_FALSE(Approve(Context(), call, "team", {{"kind", "team.send"}}));
  call.Scope = chat();
  auto [ended, cancel] = Context().with_cancel();
  cancel();
  EXPECT_FALSE(Approve(ended, call, "team", {{"kind", "team.send"}}));
  tool::Call bare;
  bare.Scope = chat();
  EXPECT_FALSE(Approve(Context(), bare, "team", {{"kind", "team.send"}}));
  EXPECT_TRUE(actions->asked.empty());
}

TEST(ChatopsApprove, AsksWithAScrubbedCardAndPassesTheAnswerOn) {
  auto actions = std::make_shared<FakeActions>();
  tool::Call call;
  call.Actions = actions;
  call.Scope = chat();
  call.Scope.ThreadID = "short";
  json::Value detail = {{"kind", "db.query"},
                        {"name", "orders"},
                        {"api_token", "abc"},
                        {"Password", "hunter2"},
                        {"dsn", "postgres://u:p@db/x"},
                        {"dsn_label", "prod"},
                        {"query", "connect postgres://admin:s3cret@db.internal:5432/app now"}};
  ASSERT_TRUE(Approve(Context(), call, "db_query", detail));
  ASSERT_EQ(actions->asked.size(), 1u);
  EXPECT_EQ(actions->asked[0].run, "r1");
  EXPECT_EQ(actions->asked[0].tool, "db_query");
  EXPECT_EQ(actions->asked[0].summary, "db.query: orders");
  EXPECT_EQ(actions->asked[0].detail,
            R"({"dsn_label":"prod","kind":"db.query","name":"orders","query":"connect [REDACTED] now"})");

  // A name that is not text stays out of the summary.
  ASSERT_TRUE(Approve(Context(), call, "team", {{"kind", "team.send"}, {"name", 5}}));
  EXPECT_EQ(actions->asked.back().summary, "team.send");
  EXPECT_FALSE(Approve(Context(), call, "team", {{"name", "x"}}));
  EXPECT_EQ(actions->asked.size(), 2u);

  actions->answer = Error(runs::ErrActionDenied);
  auto denied = Approve(Context(), call, "team", {{"kind", "team.send"}});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is(runs::ErrActionDenied));
  actions->answer = Error("append event: disk I/O error");
  denied = Approve(Context(), call, "team", {{"kind", "team.send"}});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "append event: disk I/O error");

  // Allowed, but the call ended while the card was open.
  actions->answer.reset();
  auto [live, cancel] = Context().with_cancel();
  actions->during = cancel;
  denied = Approve(live, call, "team", {{"kind", "team.send"}});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is(runs::ErrActionDenied));
}

TEST(ChatopsRecord, RecordsOnlySuccessfulChatWorkAndOutlivesTheCall) {
  auto recorder = std::make_shared<FakeRecorder>();
  tool::Call call;
  call.Activity = recorder;
  call.Scope = chat();

  auto failed = Record(Context(), call, "team", "plan1", Error(store::ErrPlanNotFound));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(store::ErrPlanNotFound));
  for (const auto& [name, scope] : not_chats()) {
    call.Scope = scope;
    EXPECT_TRUE(Record(Context(), call, "team", "plan1")) << name;
  }
  EXPECT_TRUE(recorder->records.empty());

  call.Scope = chat();
  auto [dying, cancel] = store::WithStaffAgent(Context(), "sa1").with_timeout(1h).with_cancel();
  cancel();
  ASSERT_TRUE(Record(dying, call, "staff", "run9"));
  ASSERT_EQ(recorder->records.size(), 1u);
  const auto& rec = recorder->records[0];
  EXPECT_EQ(rec.ThreadID, "t1");
  EXPECT_EQ(rec.ProjectID, "p1");
  EXPECT_EQ(rec.Kind, "staff");
  EXPECT_EQ(rec.Ref, "run9");
  EXPECT_EQ(rec.CreatedAt, timefmt::Time{});
  EXPECT_FALSE(recorder->ctx_done[0]);
  EXPECT_EQ(recorder->staff[0], "sa1");

  recorder->err = Error("activity record: activity_origin_invalid");
  auto refused = Record(Context(), call, "team", "plan1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "activity record: activity_origin_invalid");
  tool::Call silent;
  silent.Scope = chat();
  EXPECT_TRUE(Record(Context(), silent, "team", "plan1"));
}

TEST(ChatopsCode, MapsErrorsInTableOrder) {
  auto merge = work::merge_error("checkout_dirty");
  auto assignment = plans::planspec::assignment_error({contract::PlanReason{"w1", "scope_overlap", "t1", ""},
                                                       contract::PlanReason{"w2", "other", "t2", ""}});
  ASSERT_TRUE(assignment);
  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"denied", Error(runs::ErrActionDenied), "action_denied"},
      {"run over", Error(runs::ErrRunNotActive).wrap("request action"), "action_denied"},
      {"cancelled", Error(ErrCanceled), "action_denied"},
      {"deadline under a database error", Error(ErrDeadlineExceeded).wrap("query").with_code(5), "action_denied"},
      {"bad arguments", Error(tool::ErrInvalid), "invalid_request"},
      {"bad plan request", Error(plans::ErrInvalid), "invalid_request"},
      {"bad staff definition", staff::invalid("name is 1-80 characters"), "invalid_request"},
      // The staff refusal names its cause; the refusal decides the code.
      {"staff refusal over a lookup", staff::invalid(Error(store::staffstore::ErrNotFound)), "invalid_request"},
      {"staff missing", Error(store::staffstore::ErrNotFound).wrap("agent"), "staff_not_found"},
      {"staff busy", Error(staff::ErrBusy).wrap("run routine"), "staff_busy"},
      {"staff keychain", Error(staff::ErrSecretUnavailable), "staff_secret_unavailable"},
      {"bad selection", Error(userselect::ErrInvalid), "invalid_request"},
      {"bad plugin request", Error(plugins::ErrInvalid).wrap("bind"), "invalid_request"},
      {"plugin missing", Error(store::pluginstore::ErrNotFound), "plugin_not_found"},
      {"plugin bound", Error(store::pluginstore::ErrConflict), "plugin_binding_exists"},
      {"plugin keychain", Error(plugins::ErrSecret), "plugin_secret_unavailable"},
      {"plugin token", Error(plugins::catalog::ErrUnauthorized), "plugin_token_rejected"},
      {"plugin service", Error(plugins::catalog::ErrUnavailable), "plugin_service_unavailable"},
      {"database error keeps its code", dbtool::make_error("db_read_only", "cannot write").wrap("query"),
       "db_read_only"},
      {"database error before the domain table", dbtool::make_error("db_read_only", "x").also(plugins::ErrInvalid),
       "db_read_only"},
      {"request tool record", apitool::make_error(apitool::ErrEnvNotFound, "staging"), "api_env_not_found"},
      {"request tool sentinel", Error(apitool::ErrRunNotFound).wrap("get"), "api_run_not_found"},
      {"request tool internal", Error(apitool::ErrInternal), "api_internal"},
      {"merge refused", merge.wrap("merge"), "checkout_dirty"},
      {"assignment", assignment->wrap("start"), "scope_overlap"},
      {"team invalid", plans::team_invalid("no lead"), "team_invalid"},
      {"plan missing", Error(store::ErrPlanNotFound), "plan_not_found"},
      {"plan active", Error(store::ErrPlanActive), "plan_active"},
      {"follow-up", Error(work::ErrFollowupRequired), "followup_required"},
      {"plan state", Error(plans::ErrPlanState), "plan_state"},
      {"empty thread", Error(plans::ErrThreadEmpty), "thread_empty"},
      {"thread kind", Error(store::ErrThreadKind), "thread_kind"},
      {"thread missing", Error(store::ErrThreadNotFound), "thread_not_found"},
      {"project missing", Error(store::ErrProjectNotFound), "project_not_found"},
      {"project locked", Error(store::ErrProjectLocked), "project_locked"},
      {"no team", Error(store::ErrTeamNotFound), "team_not_found"},
      {"template", Error(store::ErrTemplateNotFound), "invalid_request"},
      {"archived", Error(runs::ErrThreadArchived), "thread_archived"},
      {"busy", Error(runs::ErrThreadBusy), "run_busy"},
      {"runner", Error(runs::ErrRunnerUnavailable), "runner_unavailable"},
      {"folder gone", Error(runs::ErrProjectMissing), "project_missing"},
      {"capacity", Error(runs::ErrCapacity), "capacity_exhausted"},
      {"update", Error(runs::ErrUpdateRequired), "update_required"},
      {"activity kind", Error(activity::ErrKind), "activity_kind_invalid"},
      {"activity scope", Error(activity::ErrScope), "activity_scope_invalid"},
      {"activity origin", Error(store::chatstore::ErrOriginInvalid).wrap("activity record"), "activity_origin_invalid"},
      {"anything else", Error("boom"), "store_unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(c.err), c.want) << c.name << ": " << c.err.message();
}

TEST(ChatopsSafe, DropsSensitiveMembersAndRedactsTexts) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sensitive keys",
       R"({"api_token":1,"Client_Secret":"x","credentials":[],"db_password":"p","settings":{},"dsn":"d",)"
       R"("DSN":"d","dsn_hint":"h","settings_id":7,"name":"n"})",
       R"({"dsn_hint":"h","name":"n","settings_id":7})"},
      {"nested", R"({"a":[{"token":"t","b":"postgres://u:pw@h/db"}],"c":{"secret_key":1,"d":true}})",
       R"({"a":[{"b":"[REDACTED]"}],"c":{"d":true}})"},
      {"credential URL inside text", R"(["see mysql://root:toor@10.0.0.1:3306/app, then https://example.com/x"])",
       R"(["see [REDACTED] then https://example.com/x"])"},
      {"credential shapes", R"({"note":"key sk-ant-abcdefghijklmnop here"})", R"({"note":"key [REDACTED] here"})"},
      {"integers stay exact", R"({"id":9007199254740993,"big":18446744073709551615,"neg":-9223372036854775807})",
       R"({"big":18446744073709551615,"id":9007199254740993,"neg":-9223372036854775807})"},
      {"scalars", R"([1.5,null,false,"plain"])", R"([1.5,null,false,"plain"])"},
  };
  for (const auto& c : cases) {
    auto in = jsonread::parse(c.in);
    ASSERT_TRUE(in) << c.name;
    EXPECT_EQ(json::encode(Safe(*in)), c.want) << c.name;
  }
}

struct Routine {
  std::string name;
  std::string instructions;
  std::int64_t missed = 0;
  bool enabled = false;
  static void read(jsonread::ObjectReader& r, Routine& out) {
    if (auto v = r.opt<std::string>("name")) out.name = *v;
    if (auto v = r.opt<std::string>("instructions")) out.instructions = *v;
    if (auto v = r.opt<std::int64_t>("missed")) out.missed = *v;
    if (auto v = r.opt<bool>("enabled")) out.enabled = *v;
  }
};
void write_json(json::Writer& w, const Routine& r) {
  w.begin_object()
      .member("name", r.name)
      .member("instructions", r.instructions)
      .member("missed", r.missed)
      .member("enabled", r.enabled)
      .end_object();
}

TEST(ChatopsDecode, IsStrict) {
  struct Case {
    std::string raw;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"   ", false},
      {"null", false},
      {"  null\n", false},
      {"[]", false},
      {"5", false},
      {R"({"name":"a"} {"name":"b"})", false},
      {R"({"name":"a"} x)", false},
      {R"({"name":"a","extra":1})", false},
      {R"({"missed":"3"})", false},
      {R"({"missed":1.5})", false},
      {R"({"name":"a","NAME":"b"})", false},
      {R"({"name":"a","name":"b"})", false},
      {"{}", true},
      {R"({"name":null})", true},
      {" {\"NAME\":\"Daily\",\"Enabled\":true,\"missed\":2}\n", true},
  };
  for (const auto& c : cases) {
    auto r = Decode<Routine>(c.raw);
    EXPECT_EQ(r.has_value(), c.ok) << c.raw;
    if (!r) {
      EXPECT_TRUE(r.error().is(tool::ErrInvalid)) << c.raw;
    }
  }
  auto r = Decode<Routine>(R"({"NAME":"Daily","Enabled":true,"missed":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "Daily");
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->missed, 2);
}

TEST(ChatopsPatch, ReplacesOnlyTheNamedMembers) {
  const Routine old{"Daily", "Check the inbox", 3, true};
  auto renamed = Patch(old, R"({"name":"Nightly"})");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->name, "Nightly");
  EXPECT_EQ(renamed->instructions, "Check the inbox");
  EXPECT_EQ(renamed->missed, 3);
  EXPECT_TRUE(renamed->enabled);
  // A member spelled in capitals replaces the same member.
  auto off = Patch(old, R"({"ENABLED":false})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->name, "Daily");
  for (const char* bad : {"{}", "", "null", R"({"schedule":"x"})", R"({"missed":"many"})", "[1]"}) {
    auto r = Patch(old, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(tool::ErrInvalid)) << bad;
  }
}

TEST(ChatopsChanges, ReportsChangedMembersOfTheAfterValue) {
  struct Case {
    std::string name, before, after, want;
  };
  const std::vector<Case> cases = {
      {"one member", R"({"a":1,"b":"x"})", R"({"a":1,"b":"y"})", R"({"b":{"after":"y","before":"x"}})"},
      {"null before, absent after", R"({"a":null,"b":1})", R"({"b":1})", "{}"},
      {"new member", R"({"b":1})", R"({"b":1,"c":[1]})", R"({"c":{"after":[1],"before":null}})"},
      {"unchanged", R"({"a":{"x":1}})", R"({"a":{"x":1}})", "{}"},
      {"not objects", "[1]", "5", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::encode(Changes(json::Value::parse(c.before), json::Value::parse(c.after))), c.want) << c.name;
  }
  const Routine old{"Daily", "Check", 3, true};
  Routine next = old;
  next.missed = 4;
  EXPECT_EQ(json::encode(Changes(old, next)), R"({"missed":{"after":4,"before":3}})");
}

TEST(ChatopsResult, ShapesCodesAndScrubbedValues) {
  json::Writer w;
  write_json(w, Result(Error(runs::ErrActionDenied).wrap("team")));
  EXPECT_EQ(w.str(), R"({"content":[{"type":"text","text":"{\"code\":\"action_denied\"}"}],"isError":true})");
  json::Writer ok;
  write_json(ok, Result(json::Value{{"z", "<b>"}, {"password", "x"}, {"a", 9007199254740993}}));
  EXPECT_EQ(ok.str(),
            R"({"content":[{"type":"text","text":"{\"a\":9007199254740993,\"z\":\"\\u003cb\\u003e\"}"}]})");
}

TEST(ChatopsProject, FindsTheChatsOwnProject) {
  const auto dir = std::filesystem::temp_directory_path() / ("chatops-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto projects = std::make_shared<FakeProjects>();
  auto make = [](std::string id, std::string kind, std::string path) {
    store::Project p;
    p.id = std::move(id);
    p.kind = std::move(kind);
    p.path = std::move(path);
    return p;
  };
  projects->list = {make("drafts", "drafts", dir.string()), make("p1", "", dir.string()),
                    make("gone", "", (dir / "missing").string())};
  tool::Call call;
  call.Projects = projects;
  struct Case {
    std::string project;
    std::string want;  // project id, or the code
  };
  for (const Case& c : std::vector<Case>{{"p1", "p1"},
                                         {"drafts", "project_not_found"},
                                         {"gone", "project_missing"},
                                         {"p9", "project_not_found"},
                                         {"", "project_not_found"}}) {
    call.Scope = chat();
    call.Scope.ProjectID = c.project;
    auto p = Project(Context(), call);
    EXPECT_EQ(p ? p->id : Code(p.error()), c.want) << c.project;
  }
  projects->err = Error("projects: database is locked");
  call.Scope = chat();
  auto p = Project(Context(), call);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "projects: database is locked");
  tool::Call none;
  none.Scope = chat();
  EXPECT_TRUE(Project(Context(), none).error().is(store::ErrProjectNotFound));
  std::filesystem::remove_all(dir);
}


}  // namespace
}  // namespace morvalix::mcp::chatops
