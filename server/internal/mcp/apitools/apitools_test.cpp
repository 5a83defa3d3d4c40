/*
 * Drives the http_run tool through its handler and checks what it hands to the request service and
 * what the agent gets back. Rig sets up a project chat call around one shared Fakes object, which
 * plays the service, the project list and the approval action. A run goes from Rig::run into the
 * tool and on to Fakes::All, which records the folder and input and may call the write hook; that
 * hook comes back into Fakes::RequestAction. Tests set the scope and the fake's answers first,
 * then run, then read the records. The last test uses the real service instead.
 */
#include "server/internal/mcp/apitools/apitools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/jsonread/parse.h"
#include "server/internal/apitool/run/service.h"
#include "server/internal/runs/errors.h"
#include "tests/support/http_standin.h"
#include "tests/support/process.h"

namespace morvalix::mcp::apitools {
namespace {

using Value = json::Value;

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The request service, the project list and the card, as the tool sees them.
struct Fakes : tool::HTTPRequests, tool::ProjectList, tool::Actions {
  std::vector<store::Project> projects;
  std::optional<Error> listing_error;
  // What the service was asked, and what it answers.
  std::optional<apitool::Project> asked;
  // Stays empty until All is reached; it is filled even when run_error makes the call fail.
  std::optional<apitool::RunInput> input;
  // A batch that parses, so tests that don't care about results get past read_batch.
  std::string batch = R"({"env":"dev","results":[],"passed":0,"failed":0,"skipped":0,"errors":0,"ms":1})";
  std::optional<Error> run_error;
  // Summaries the service hands the hook, and the hook's errors.
  std::vector<apitool::Summary> writes;
  // One entry for each hook call: empty for an approval, else the error's code.
  std::vector<std::string> hook_codes;
  std::vector<Value> cards;
  // When set, the approval request fails with this error; unset means approved.
  std::optional<Error> answer;

  // Offers the prepared writes to the hook in order and goes on to the next one after a refusal.
  // Without a hook nothing is offered and hook_codes stays empty.
  morvalix::Result<std::string> All(const Context& ctx, const apitool::Project& p, apitool::RunInput in) override {
    asked = p;
    for (const apitool::Summary& s : writes) {
      if (!in.before_write) break;
      auto ok = in.before_write(ctx, s);
      hook_codes.push_back(ok ? "" : apitool::as_error(ok.error()).code);
    }
    // Moved only after the loop, which still calls the hook inside it. The stored hook refers to
    // the call it was made for, so tests look only at whether it is set.
    input = std::move(in);
    if (run_error) return fail(*run_error);
    return batch;
  }
  morvalix::Result<std::string> List(const Context&, const apitool::Project&) override { return std::string("{}"); }
  morvalix::Result<std::vector<store::Project>> Projects(const Context&) override {
    if (listing_error) return fail(*listing_error);
    return projects;
  }
  morvalix::Result<void> RequestAction(const Context&, const std::string&, const std::string& tool_name,
                                       const std::string&, const json::Ordered& detail) override {
    EXPECT_EQ(tool_name, "http_run");
    // Recorded before the answer is given, so a refused write leaves its card here too.
    cards.emplace_back(detail);
    if (answer) return fail(*answer);
    return {};
  }
};

struct Rig {
  testing::TempDir dir;
  std::shared_ptr<Fakes> f = std::make_shared<Fakes>();
  tool::Call call;
  Rig() {
    // The folder has to exist, or the tool answers "project_missing".
    std::filesystem::create_directories(dir.path + "/project");
    // The drafts project comes first and has the same id, so a lookup by id alone would pick the
    // wrong folder.
    store::Project drafts;
    drafts.id = "p1";
    drafts.kind = "drafts";
    drafts.path = dir.path;
    store::Project p;
    p.id = "p1";
    p.path = dir.path + "/project";
    f->projects = {drafts, p};
    // All three interfaces are the same object, so f sees the whole exchange.
    call.HTTP = f;
    call.Projects = f;
    call.Actions = f;
    call.Scope.RunID = "r1";
    call.Scope.ProjectID = "p1";
    call.Scope.ThreadID = "c1";
  }
  morvalix::Result<tool::Result> run(std::string_view args) { return Run().Handle(Context(), call, args); }
  // Parses the single text block of the result, or gives JSON null when there isn't exactly one.
  // Error results are parsed like any other, so a test that cares about IsError has to use run().
  Value answer(std::string_view args) {
    auto r = run(args);
    EXPECT_TRUE(r.has_value());
    if (!r || r->Content.size() != 1) return nullptr;
    return Value::parse(r->Content[0].Text);
  }
};

TEST(HTTPRun, Definition) {
  const tool::Definition& d = apitools::Run();
  EXPECT_EQ(d.Name, "http_run");
  // An edit that changes the description's length has to change this number as well.
  EXPECT_EQ(tool::Chars(d.Description), 408u);
  EXPECT_EQ(json::encode(d.InputSchema),
            R"({"type":"object","properties":{"file":{"type":"string"},"request":{"type":"string"},"env":{"type":"string"}},"additionalProperties":false})");
  EXPECT_TRUE(d.Annotations.empty());
}

TEST(HTTPRun, WritesAndInitiatorFollowTheScope) {
  // allow is the expected allow_write, and hook tells whether before_write is set.
  struct Case {
    std::string name;
    std::function<void(tool::Scope&)> scope;
    bool allow, hook;
    std::string kind;
  };
  // A project chat turns writes on whatever the access and adds the hook. Elsewhere Access must be
  // exactly "full", so "Full" gives false. The kind is decided in order: Terminal wins over a
  // PlanID, which gives "lane", and the rest are "thread".
  const Case cases[] = {
      {"plain chat, any access", [](tool::Scope& s) { s.Access = "read"; }, true, true, "thread"},
      {"role run with full access", [](tool::Scope& s) { s.TaskID = "t1"; s.PlanID = "pl"; s.Access = "full"; },
       true, false, "lane"},
      {"role run with Full in another case", [](tool::Scope& s) { s.TaskID = "t1"; s.Access = "Full"; }, false,
       false, "thread"},
      {"role run with write access", [](tool::Scope& s) { s.TaskID = "t1"; s.Access = "write"; }, false, false,
       "thread"},
      {"terminal inside a lane", [](tool::Scope& s) { s.Terminal = true; s.PlanID = "pl"; s.Access = "full"; },
       true, false, "terminal"},
      {"flow user chat", [](tool::Scope& s) { s.Role = "flow_user"; }, false, false, "thread"},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.scope(rig.call.Scope);
    auto r = rig.run(R"({"request":"login","env":"dev"})");
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_FALSE(r->IsError) << c.name << ": " << r->Content[0].Text;
    ASSERT_TRUE(rig.f->input) << c.name;
    EXPECT_EQ(rig.f->input->allow_write, c.allow) << c.name;
    EXPECT_EQ(static_cast<bool>(rig.f->input->before_write), c.hook) << c.name;
    EXPECT_TRUE(rig.f->input->guard_secrets) << c.name;
    EXPECT_EQ(rig.f->input->initiator.kind, c.kind) << c.name;
    EXPECT_EQ(rig.f->input->initiator.thread_id, "c1") << c.name;
    EXPECT_EQ(rig.f->input->env, "dev") << c.name;
    // Without a file every request runs.
    EXPECT_EQ(rig.f->input->request, "") << c.name;
  }
  Rig rig;
  // The schema doesn't list id, but the decoder's member table does, so the call goes through.
  rig.answer(R"({"file":"a.http","request":"login","id":"x"})");
  EXPECT_EQ(rig.f->input->file, "a.http");
  EXPECT_EQ(rig.f->input->request, "login");
}

TEST(HTTPRun, FolderIsTheWorkingDirectoryWhenItHoldsRequestFiles) {
  Rig rig;
  const std::string lane = rig.dir.path + "/lane";
  std::filesystem::create_directories(lane);
  rig.call.Scope.Cwd = lane;
  // No request files in the lane: the project folder.
  rig.answer("{}");
  // The lane exists but holds no request files, so root() falls back to the project and needs no
  // separate environment folder.
  EXPECT_EQ(rig.f->asked->root, rig.dir.path + "/project");
  EXPECT_EQ(rig.f->asked->env_root, "");
  EXPECT_EQ(rig.f->asked->id, "p1");

  // Placed in a subfolder, so the scan has to look below the working directory.
  write_file(lane + "/api/users.http", "GET http://127.0.0.1/x\n");
  rig.answer("{}");
  EXPECT_EQ(rig.f->asked->root, lane);
  EXPECT_EQ(rig.f->asked->env_root, rig.dir.path + "/project");

  // The lane wins even when the project is gone, without a fallback folder.
  rig.f->projects.clear();
  rig.answer("{}");
  EXPECT_EQ(rig.f->asked->root, lane);
  // The failed project lookup is dropped once the lane has request files; only the environment
  // fallback is lost.
  EXPECT_EQ(rig.f->asked->env_root, "");
}

TEST(HTTPRun, FailuresAreErrorResultsWithACode) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> set;
    std::string want;
  };
  // The first six cases never reach Fakes::All: five fail while the project is looked up and one
  // for want of a service. An error from outside the request tool, such as "boom", is reduced to
  // "api_internal", so its text does not reach the agent.
  const Case cases[] = {
      {"no project id", [](Rig& r) { r.call.Scope.ProjectID.clear(); }, R"({"code":"project_not_found"})"},
      {"no project list", [](Rig& r) { r.call.Projects = nullptr; }, R"({"code":"project_not_found"})"},
      {"only the drafts project", [](Rig& r) { r.f->projects.pop_back(); }, R"({"code":"project_not_found"})"},
      {"folder gone", [](Rig& r) { std::filesystem::remove_all(r.dir.path + "/project"); },
       R"({"code":"project_missing"})"},
      {"listing failed", [](Rig& r) { r.f->listing_error = Error("disk"); }, R"({"code":"api_internal"})"},
      {"no request service", [](Rig& r) { r.call.HTTP = nullptr; }, R"({"code":"api_internal"})"},
      {"service error keeps its detail",
       [](Rig& r) { r.f->run_error = apitool::make_error(apitool::ErrEnvNotFound, "staging"); },
       R"({"code":"api_env_not_found","detail":"staging"})"},
      {"foreign error", [](Rig& r) { r.f->run_error = Error("boom"); }, R"({"code":"api_internal"})"},
      {"answer not a batch", [](Rig& r) { r.f->batch = "[1,"; }, R"({"code":"api_internal"})"},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.set(rig);
    auto r = rig.run("{}");
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_TRUE(r->IsError) << c.name;
    ASSERT_EQ(r->Content.size(), 1u) << c.name;
    EXPECT_EQ(r->Content[0].Text, c.want) << c.name;
  }
  Rig rig;
  // Arguments that can't be decoded fail the handler itself, unlike the failures above, which are
  // results with IsError set.
  for (std::string_view bad : {"null", "[]", R"({"file":1})", "{} x"}) {
    auto r = rig.run(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().is(tool::ErrInvalid)) << bad;
  }
}

TEST(HTTPRun, BodiesAreCutAtACharacterBoundary) {
  struct Case {
    std::string body;
    bool truncated_before;
    std::size_t want_size;
    bool want_truncated;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // 4095 letters and the euro sign make 4098 bytes; the cut at 4096 leaves one byte of the sign,
  // which is dropped too, giving 4095. A body of exactly 4096 bytes is not cut, but a flag the
  // service already set is kept.
  const Case cases[] = {
      {std::string(4096, 'a'), false, 4096, false},
      {std::string(4096, 'a'), true, 4096, true},
      {std::string(4097, 'a'), false, 4096, true},
      {std::string(4095, 'a') + euro, false, 4095, true},
      {std::string(5000, 'b'), false, 4096, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    apitool::Batch b;
    b.env = "dev";
    apitool::Result res;
    res.id = "a.http#0";
    res.state = "pass";
    res.body = c.body;
    res.body_truncated = c.truncated_before;
    b.results = {res};
    rig.f->batch = apitool::to_json(b);
    auto out = apitool::read_batch(rig.run("{}")->Content[0].Text);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->results.size(), 1u);
    EXPECT_EQ(out->results[0].body.size(), c.want_size) << c.body.size();
    EXPECT_EQ(out->results[0].body_truncated, c.want_truncated) << c.body.size();
    EXPECT_EQ(out->results[0].body, c.body.substr(0, c.want_size));
  }
}

TEST(HTTPRun, AChatWriteWaitsForTheCard) {
  Rig rig;
  apitool::Summary s;
  s.title = "Create user";
  s.method = "POST";
  // Carries user information, a query and a fragment, none of which may show on the card.
  s.url = "http://admin:pw@127.0.0.1:8080/users?token=abc#top";
  apitool::Summary named = s;
  named.name = "create";
  // Two writes in one batch ask twice; the first has no name, so its card shows the title.
  rig.f->writes = {s, named};
  rig.answer("{}");
  ASSERT_EQ(rig.f->cards.size(), 2u);
  EXPECT_EQ(rig.f->cards[0], (Value{{"kind", "api.write"},
                                    {"method", "POST"},
                                    {"name", "Create user"},
                                    {"url", "http://127.0.0.1:8080/users"}}));
  EXPECT_EQ(rig.f->cards[1].at("name"), "create");
  // A masked private value leaves with the query; one in the path stays masked.
  apitool::Summary masked = s;
  // card() parses each bullet as %E2%80%A2 but builds the shown URL from the original text, so the
  // path keeps its bullets.
  masked.url = "http://api.example.com/v1/\u2022\u2022\u2022/x?key=\u2022\u2022\u2022";
  auto c = card(masked);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->at("url"), "http://api.example.com/v1/\u2022\u2022\u2022/x");
  EXPECT_EQ(rig.f->hook_codes, (std::vector<std::string>{"", ""}));

  // A refusal and an ended run are both "action_denied" to the service.
  for (const Error& e : {Error(runs::ErrActionDenied), Error(runs::ErrRunNotActive)}) {
    Rig refused;
    refused.f->writes = {s};
    refused.f->answer = e;
    refused.answer("{}");
    EXPECT_EQ(refused.f->hook_codes, (std::vector<std::string>{"action_denied"}));
  }
  // A URL that does not parse never reaches a card.
  Rig bad;
  apitool::Summary broken = s;
  // The bracket of the IPv6 host is never closed, so parsing fails and approve() returns before
  // asking for an action.
  broken.url = "http://[::1/x";
  bad.f->writes = {broken};
  bad.answer("{}");
  EXPECT_TRUE(bad.f->cards.empty());
  EXPECT_EQ(bad.f->hook_codes, (std::vector<std::string>{"api_invalid_url"}));
}

// The request tool's own service behind the tool.
struct RealRequests : tool::HTTPRequests {
  apitool::run::Service svc{std::make_shared<apitool::run::Client>()};
  morvalix::Result<std::string> All(const Context& ctx, const apitool::Project& p, apitool::RunInput in) override {
    return svc.All(ctx, p, std::move(in));
  }
  morvalix::Result<std::string> List(const Context& ctx, const apitool::Project& p) override {
    return svc.List(ctx, p);
  }
};

TEST(HTTPRun, ALaneRunsItsOwnFilesWithTheProjectsEnvironment) {
  testing::HttpStandin upstream;
  // Answers whatever path is requested, so a run of the wrong file would pass too; the recorded
  // target is what tells them apart.
  upstream.fallback({.status = 200, .body = "{}"});
  Rig rig;
  rig.call.HTTP = std::make_shared<RealRequests>();
  // With a task set and no full access there is no hook and no write permission, which is enough
  // for the GET requests used here.
  rig.call.Scope.TaskID = "t1";
  rig.call.Scope.PlanID = "pl1";
  const std::string project = rig.dir.path + "/project", lane = rig.dir.path + "/lane";
  // Only the project folder has an environment file, so {{base}} can be resolved only through
  // env_root.
  write_file(project + "/http-client.env.json", "{\"dev\":{\"base\":\"" + upstream.url() + "\"}}");
  // Both folders hold the same relative path with different targets, which shows which copy ran.
  write_file(project + "/api/a.http", "GET {{base}}/project\n");
  write_file(lane + "/api/a.http", "GET {{base}}/lane\n");
  rig.call.Scope.Cwd = lane;
  Value v = rig.answer("{}");
  EXPECT_EQ(v.value("passed", 0), 1) << v.dump();
  auto seen = upstream.requests();
  // Exactly one request: the project's copy must not run beside the lane's.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/lane");
}

}  // namespace
}  // namespace morvalix::mcp::apitools
