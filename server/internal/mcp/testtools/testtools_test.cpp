/*
 * Drives the tool through its definition's handler, with one in-memory object standing in for the
 * request service, the run history and the project list. Each test that calls the tool builds a
 * Rig, which wires that object into a Call for project p1, sends raw JSON arguments and compares
 * the JSON text that comes back. A test changes the listing, the history error, the folder or the
 * Call on its rig before calling, and can read the last runs query back from the fake afterwards.
 */
#include "server/internal/mcp/testtools/testtools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/process.h"

namespace morvalix::mcp::testtools {
namespace {

using Value = json::Value;

// Carries a full result on purpose: its body lets a test see whether an answer kept the response
// or dropped it.
apitool::history::Run run(const std::string& id, const std::string& key) {
  apitool::history::Run r;
  r.id = id;
  r.project_id = "p1";
  r.key = key;
  r.file = "users.http";
  r.state = "pass";
  r.env = "dev";
  r.initiator.kind = "user";
  apitool::Result res;
  res.id = "users.http#0";
  res.state = "pass";
  res.body = "{\"ok\":true}";
  r.result = res;
  return r;
}

// Fills three service slots at once. The two List overrides come from different bases and differ
// in their second parameter, so each overrides its own.
struct Fakes : tool::HTTPRequests, tool::APIHistory, tool::ProjectList {
  std::string folder;
  std::string listing;
  std::optional<apitool::history::Query> asked;
  // When set, Latest fails with it; the runs page and Get do not look at it.
  std::optional<Error> history_error;
  // Fails so that a call which tried to run requests, instead of reading about them, would show up
  // as an error.
  morvalix::Result<std::string> All(const Context&, const apitool::Project&, apitool::RunInput) override {
    return fail(Error("not for this tool"));
  }
  morvalix::Result<std::string> List(const Context&, const apitool::Project& p) override {
    // Holds only if the tool took the root from the path that Projects returned.
    EXPECT_EQ(p.root, folder);
    return listing;
  }
  morvalix::Result<apitool::history::LatestRuns> Latest(const Context&, const std::string& project) override {
    EXPECT_EQ(project, "p1");
    if (history_error) return fail(*history_error);
    auto r = run("ar1", "users.http::login");
    // Latest runs are handed over without a result, unlike those from the page and from Get.
    r.result.reset();
    return apitool::history::LatestRuns{{"users.http::login", {r}}};
  }
  morvalix::Result<apitool::history::Page> List(const Context&, const apitool::history::Query& q) override {
    // Kept so that a test can check the limit, key and offset the tool derived from its arguments.
    asked = q;
    apitool::history::Page p;
    // Both runs come back whatever the query says, and with their results, so a missing "result"
    // in the answer was dropped after this point.
    p.runs = {run("ar2", "users.http::login"), run("ar1", "users.http::login")};
    return p;
  }
  morvalix::Result<apitool::history::Run> Get(const Context&, const std::string& project,
                                              const std::string& id) override {
    // Exactly one pair exists, p1 with ar1; any other id gives the error that the agent sees as
    // api_run_not_found.
    if (project != "p1" || id != "ar1") return fail(apitool::make_error(apitool::ErrRunNotFound));
    return run("ar1", "users.http::login");
  }
  morvalix::Result<std::vector<store::Project>> Projects(const Context&) override {
    store::Project p;
    p.id = "p1";
    // Read at call time, so a test may change the folder after the rig is built.
    p.path = folder;
    return std::vector<store::Project>{p};
  }
};

// The member order matters: dir and f are initialised before the constructor body uses them.
struct Rig {
  testing::TempDir dir;
  std::shared_ptr<Fakes> f = std::make_shared<Fakes>();
  tool::Call call;
  Rig() {
    // A directory that really exists, which the "project folder gone" case replaces with a path
    // that was never created.
    f->folder = dir.path;
    // Two requests, one with expectations.
    f->listing = R"({"files":[{"file":"users.http","requests":[)"
                 R"({"id":"users.http#0","file":"users.http","index":0,"title":"login","method":"POST","url":"/login","line":1,"end":3,"expects":2},)"
                 R"({"id":"users.http#1","file":"users.http","index":1,"title":"list","method":"GET","url":"/users","line":5,"end":5,"expects":0}]}],"envs":[],"failures":[]})";
    // The three slots share ownership with f, so a test can clear one and still reach the fake.
    call.HTTP = f;
    call.APIHistory = f;
    call.Projects = f;
    call.Scope.RunID = "r1";
    call.Scope.ThreadID = "c1";
    call.Scope.ProjectID = "p1";
  }
  tool::Result call_tool(std::string_view args) {
    // A refusal is a successful return with IsError set. If the handler did fail, the empty Result
    // lets the test go on to its own checks.
    auto r = Definition().Handle(Context(), call, args);
    EXPECT_TRUE(r.has_value()) << "the tool never answers with a protocol error";
    return r ? *r : tool::Result{};
  }
  // Ignores IsError, so error codes are compared as ordinary JSON, and gives null when there is no
  // content.
  Value answer(std::string_view args) {
    tool::Result r = call_tool(args);
    return r.Content.empty() ? Value(nullptr) : Value::parse(r.Content[0].Text);
  }
};

TEST(Tests, Definition) {
  const tool::Definition& d = Definition();
  EXPECT_EQ(d.Name, "tests");
  EXPECT_EQ(d.Annotations, (std::vector<std::pair<std::string, bool>>{{"readOnlyHint", true}}));
  // Compared as encoded text, so a changed member order fails as well as a changed bound.
  EXPECT_EQ(json::encode(d.InputSchema),
            R"({"type":"object","required":["action"],"additionalProperties":false,"properties":{"action":{"type":"string","enum":["list","runs","run"]},"test":{"type":"string"},"run_id":{"type":"string"},"kind":{"type":"string","enum":["flow","api"]},"limit":{"type":"integer","minimum":1,"maximum":100}}})");
}

TEST(Tests, RefusedInputIsInvalidRequest) {
  Rig rig;
  // Covers input that is not an object, an unknown member, limits of 101, -1 and 1.5, an unknown
  // kind or action, a run without its id, a second value after the first, and a number where a
  // string belongs.
  for (std::string_view bad :
       {"null", "", "[]", R"({"action":"list","x":1})", R"({"action":"runs","limit":101})",
        R"({"action":"runs","limit":-1})", R"({"action":"runs","limit":1.5})", R"({"action":"list","kind":"ui"})",
        R"({"action":"delete"})", R"({"action":"run"})", R"({"action":"list"} {})", R"({"action":1})"}) {
    tool::Result r = rig.call_tool(bad);
    EXPECT_TRUE(r.IsError) << bad;
    EXPECT_EQ(r.Content.at(0).Text, R"({"code":"invalid_request"})") << bad;
  }
}

TEST(Tests, ListsTheAPITestsWithTheirLatestRuns) {
  Rig rig;
  Value v = rig.answer(R"({"action":"list","kind":"api"})");
  ASSERT_TRUE(v.is_object()) << v.dump();
  EXPECT_FALSE(v.contains("flows"));
  // Two requests are listed, but only the one with 2 expectations counts as a test; the one with 0
  // is left out.
  ASSERT_EQ(v.at("api").size(), 1u) << v.dump();
  const Value& t = v["api"][0];
  EXPECT_EQ(t.at("key"), "users.http::login");
  EXPECT_EQ(t.at("expects"), 2);
  ASSERT_EQ(t.at("latest").size(), 1u);
  EXPECT_EQ(t["latest"][0].at("run_id"), "ar1");

  // No request with expectations: an empty list.
  rig.f->listing = R"({"files":[],"envs":[],"failures":[]})";
  EXPECT_EQ(rig.answer(R"({"action":"list","kind":"api"})"), (Value{{"api", Value::array()}}));
  // Unreadable listing, failing history.
  rig.f->listing = "{";
  EXPECT_EQ(rig.answer(R"({"action":"list","kind":"api"})"), (Value{{"code", "api_internal"}}));
  // The listing is readable again, so the next error can only come from the history, which is
  // asked even when there are no tests.
  rig.f->listing = R"({"files":[]})";
  rig.f->history_error = Error("history down");
  EXPECT_EQ(rig.answer(R"({"action":"list","kind":"api"})"), (Value{{"code", "store_unavailable"}}));
}

TEST(Tests, RunsAndOneRun) {
  Rig rig;
  Value v = rig.answer(R"({"action":"runs","kind":"api","test":"users.http::login"})");
  ASSERT_EQ(v.at("api").size(), 2u) << v.dump();
  EXPECT_FALSE(v["api"][0].contains("result")) << "runs come without their full response";
  // No limit was given, so the default of 20 applies.
  EXPECT_EQ(rig.f->asked->limit, 20);
  EXPECT_EQ(rig.f->asked->key, "users.http::login");
  EXPECT_EQ(rig.f->asked->offset, 0);
  // 100 is the highest limit accepted, as 101 is refused above. Without a test the key stays
  // empty.
  rig.answer(R"({"action":"runs","kind":"api","limit":100})");
  EXPECT_EQ(rig.f->asked->limit, 100);
  EXPECT_EQ(rig.f->asked->key, "");

  // One run, without kind too: the flow side has nothing to say about it.
  for (std::string_view args : {R"({"action":"run","run_id":"ar1","kind":"api"})", R"({"action":"run","run_id":"ar1"})"}) {
    Value got = rig.answer(args);
    EXPECT_EQ(got.value("run_id", ""), "ar1") << got.dump();
    EXPECT_EQ(got.at("result").at("body"), "{\"ok\":true}");
  }
  // With no kind given, the API side's code is reported, not flow_storage_error.
  EXPECT_EQ(rig.answer(R"({"action":"run","run_id":"nope"})"), (Value{{"code", "api_run_not_found"}}));
}

TEST(Tests, AbsentServicesAndProjects) {
  struct Case {
    std::string name;
    // Applied to a finished rig just before the call.
    std::function<void(Rig&)> set;
    std::string args, want;
  };
  const Case cases[] = {
      // There is no flow service: every flow half answers as for an absent one.
      {"list of both kinds", [](Rig&) {}, R"({"action":"list"})", "flow_storage_error"},
      {"runs of flows", [](Rig&) {}, R"({"action":"runs","kind":"flow"})", "flow_storage_error"},
      {"a flow run", [](Rig&) {}, R"({"action":"run","run_id":"ar1","kind":"flow"})", "flow_storage_error"},
      {"no request service", [](Rig& r) { r.call.HTTP = nullptr; }, R"({"action":"list","kind":"api"})",
       "api_internal"},
      {"no history for list", [](Rig& r) { r.call.APIHistory = nullptr; }, R"({"action":"list","kind":"api"})",
       "api_internal"},
      {"no history for runs", [](Rig& r) { r.call.APIHistory = nullptr; }, R"({"action":"runs","kind":"api"})",
       "api_internal"},
      {"no history for a run", [](Rig& r) { r.call.APIHistory = nullptr; }, R"({"action":"run","run_id":"ar1"})",
       "api_internal"},
      {"chat without a project", [](Rig& r) { r.call.Scope.ProjectID.clear(); }, R"({"action":"list","kind":"api"})",
       "project_not_found"},
      {"project folder gone", [](Rig& r) { r.f->folder = r.dir.path + "/gone"; }, R"({"action":"list","kind":"api"})",
       "project_missing"},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case keeps a removed service from affecting the next one.
    Rig rig;
    c.set(rig);
    tool::Result r = rig.call_tool(c.args);
    EXPECT_TRUE(r.IsError) << c.name;
    EXPECT_EQ(r.Content.at(0).Text, json::encode(Value{{"code", c.want}})) << c.name;
  }
}

}  // namespace
}  // namespace morvalix::mcp::testtools
