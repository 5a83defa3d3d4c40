/*
 * Drives the tool definitions through their handlers against a stub flow service and checks both
 * directions: what the service was asked and what the agent gets back. A test sets the stub's
 * canned run, errors or failures, invokes a definition with raw JSON, then compares content blocks
 * or error codes. Dropping the service from the call shows what happens without one. The error
 * filter is tested directly as well as through the handlers.
 */
#include "server/internal/mcp/flows/flows.h"

#include <gtest/gtest.h>

#include "server/internal/flows/flowfile/format/format.h"
#include "server/internal/flows/service/service.h"

namespace morvalix::mcp::flows {
namespace {

namespace fl = ::morvalix::flows;

// Answers as the flow service would, and keeps what it was asked.
class StubFlows final : public tool::Flows {
 public:
  std::vector<fl::flowfile::Error> Validate(const Context&, const tool::Scope& scope,
                                            const fl::source::Input& in) override {
    seen_scope = scope;
    seen = in;
    return errors;
  }
  // Returns the run beside the failure, as the interface does, so the handler gets a record in
  // both cases.
  std::pair<fl::history::Run, morvalix::Result<void>> Run(const Context&, const tool::Scope&,
                                                          const fl::source::Input& in) override {
    seen = in;
    if (run_err) return {run, fail(*run_err)};
    return {run, {}};
  }
  morvalix::Result<fl::history::Run> Judge(const Context&, const tool::Scope&,
                                           const fl::history::Decision& d) override {
    // Stored before the failure check, so a test can see the decision even when judging fails.
    decision = d;
    if (run_err) return fail(*run_err);
    return run;
  }
  morvalix::Result<std::string> Screenshot(const Context&, const std::string& id, const std::string& ref) override {
    if (shot_err) return fail(*shot_err);
    // The text is made from both arguments, so a picture fetched for the wrong run or question
    // shows up as different base64.
    return "PNG:" + id + "/" + ref;
  }
  // Listing, Runs and Get are here to complete the interface; the four tools do not call them.
  morvalix::Result<fl::service::Listing> Listing(const Context&, const std::string&) override { return {}; }
  morvalix::Result<std::vector<fl::history::Run>> Runs(const Context&, const fl::history::Filter&) override {
    return {};
  }
  morvalix::Result<fl::history::Run> Get(const Context&, const std::string&) override { return run; }

  std::vector<fl::flowfile::Error> errors;
  fl::history::Run run;
  // Makes both Run and Judge fail while set.
  std::optional<Error> run_err;
  // Makes only Screenshot fail, so a run or judgement can succeed and its answer still break.
  std::optional<Error> shot_err;
  // Filled by Validate only; Run and Judge leave it untouched.
  tool::Scope seen_scope;
  fl::source::Input seen;
  fl::history::Decision decision;
};

// The call holds the same stub as the rig, so changes made through stub after construction are
// seen by the next invoke. Resetting call.Flows drops only the call's share.
struct Rig {
  std::shared_ptr<StubFlows> stub = std::make_shared<StubFlows>();
  tool::Call call;
  Rig() {
    call.Flows = stub;
    call.Scope.ProjectID = "P";
    call.Scope.RunID = "r1";
    call.Scope.ThreadID = "t1";
  }
  // Goes straight to the handler with no JSON-RPC around it, so the tests see plain results and
  // errors.
  morvalix::Result<tool::Result> invoke(const tool::Definition& d, std::string_view args) {
    return d.Handle(Context::Background(), call, args);
  }
};

TEST(FlowTools, DefinitionsCarryTheirNamesAndSchemas) {
  // The names are fully qualified because a test body is a member of a class derived from
  // testing::Test, which has a Run of its own that the short name would find first.
  EXPECT_EQ(::morvalix::mcp::flows::CheatSheet().Name, "test_cheat_sheet");
  // Compared as text, so the order of the schema's members counts as well.
  EXPECT_EQ(::morvalix::mcp::flows::CheatSheet().InputSchema.dump(), R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(::morvalix::mcp::flows::Validate().Name, "test_validate");
  EXPECT_EQ(::morvalix::mcp::flows::Run().Name, "test_run");
  // Validate and run must take the same arguments, or a flow could pass one and be refused by the
  // other.
  EXPECT_EQ(::morvalix::mcp::flows::Validate().InputSchema, ::morvalix::mcp::flows::Run().InputSchema);
  EXPECT_EQ(::morvalix::mcp::flows::Run().InputSchema["oneOf"].dump(), R"([{"required":["path"]},{"required":["yaml"]}])");
  EXPECT_EQ(::morvalix::mcp::flows::Run().InputSchema["properties"]["platform"]["enum"].dump(), R"(["web","ios","android"])");
  EXPECT_EQ(::morvalix::mcp::flows::Judge().Name, "test_judge");
  EXPECT_EQ(::morvalix::mcp::flows::Judge().InputSchema["required"].dump(), R"(["run_id","step","status","reason"])");
  EXPECT_EQ(::morvalix::mcp::flows::Judge().InputSchema["properties"]["reason"]["maxLength"], 2048);
  EXPECT_TRUE(::morvalix::mcp::flows::Run().Description.starts_with("Run a validated flow in its own owned browser tab (60s maximum)."));
}

TEST(FlowTools, TheGuideIsAnsweredWhateverTheArguments) {
  Rig rig;
  // The guide must be readable even in a call without a flow service.
  rig.call.Flows.reset();
  for (std::string_view args : {"null", "{}", "{\"x\":1}"}) {
    auto r = rig.invoke(::morvalix::mcp::flows::CheatSheet(), args);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Content.size(), 1u);
    EXPECT_EQ(r->Content[0].Text, fl::flowfile::format::CheatSheet());
  }
}

TEST(FlowTools, ValidationAnswersErrorsThenValid) {
  Rig rig;
  auto ok = rig.invoke(::morvalix::mcp::flows::Validate(), R"({"path":".halvorek/tests/a.yaml","env":{"A":"1"}})");
  ASSERT_TRUE(ok);
  // An exact text match, which pins errors before valid and an empty array when there is nothing
  // to report.
  EXPECT_EQ(ok->Content[0].Text, R"({"errors":[],"valid":true})");
  EXPECT_EQ(rig.stub->seen.env.at("A"), "1");
  EXPECT_EQ(rig.stub->seen_scope.RunID, "r1");
  fl::flowfile::Error e;
  e.code = "flow_schema_invalid";
  e.line = 1;
  e.column = 1;
  rig.stub->errors.push_back(e);
  // Both path and yaml are given and the call still succeeds, since the handler hands both to the
  // service and reports what it finds.
  auto bad = rig.invoke(::morvalix::mcp::flows::Validate(), R"({"path":"a","yaml":"b"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Content[0].Text, R"({"errors":[{"code":"flow_schema_invalid","line":1,"column":1}],"valid":false})");

  // One case for each way decoding fails: no object at all, env as an array, an env value that is
  // not a string, and a path that is not a string.
  for (std::string_view args : {"null", R"({"env":[1]})", R"({"env":{"A":1}})", R"({"path":3})"}) {
    SCOPED_TRACE(args);
    auto r = rig.invoke(::morvalix::mcp::flows::Validate(), args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(tool::ErrInvalid));
  }
  // An empty object decodes without error, so the only thing left to fail is the missing service.
  rig.call.Flows.reset();
  EXPECT_TRUE(rig.invoke(::morvalix::mcp::flows::Validate(), "{}").error().is(ErrUnavailable));
  EXPECT_TRUE(rig.invoke(::morvalix::mcp::flows::Run(), "{}").error().is(ErrUnavailable));
  EXPECT_TRUE(rig.invoke(::morvalix::mcp::flows::Judge(), "{}").error().is(ErrUnavailable));
}

TEST(FlowTools, ARunAnswerCarriesEachOpenQuestionWithItsPicture) {
  Rig rig;
  rig.stub->run.id = "fr_X";
  rig.stub->run.status = "awaiting_judgement";
  rig.stub->run.questions = {{"3", "Right?", "screenshot-2"}, {"4.1", "Also?", "screenshot-5"}};
  auto r = rig.invoke(::morvalix::mcp::flows::Run(), R"({"path":".halvorek/tests/a.yaml","platform":"web"})");
  ASSERT_TRUE(r) << r.error().message();
  // One block for the run and two for each of the two questions: 1 + 2 * 2 = 5.
  ASSERT_EQ(r->Content.size(), 5u);
  EXPECT_EQ(r->Content[0].Text, fl::history::encode(rig.stub->run));
  EXPECT_EQ(r->Content[1].Text, "3: screenshot-2");
  EXPECT_EQ(r->Content[2].Type, "image");
  EXPECT_EQ(r->Content[2].MimeType, "image/png");
  // The stub's 21 bytes make 7 full groups of 3, hence 28 characters with no padding.
  EXPECT_EQ(r->Content[2].Data, "UE5HOmZyX1gvc2NyZWVuc2hvdC0y");  // "PNG:fr_X/screenshot-2"
  EXPECT_EQ(r->Content[3].Text, "4.1: screenshot-5");

  // This text is not a flow code, so Filter must turn it into flow_storage_error.
  rig.stub->shot_err = Error("disk on fire");
  auto spoiled = rig.invoke(::morvalix::mcp::flows::Judge(), R"({"run_id":"fr_X","step":"3","status":"passed","reason":"ok"})");
  ASSERT_FALSE(spoiled);
  EXPECT_EQ(spoiled.error().message(), "flow_storage_error");
  // The decision reached the service although the answer failed afterwards on the picture.
  EXPECT_EQ(rig.stub->decision.step, "3");
  EXPECT_EQ(rig.stub->decision.reason, "ok");
}

TEST(FlowTools, TheCodeFilterPassesFlowCodesAndHidesTheRest) {
  struct Case {
    const char* name;
    Error in;
    std::string out;
  };
  // "invalid arguments" is not among the passed codes and gets through by its sentinel alone. The
  // flow error carries a file and position, yet its message is just the code.
  const std::vector<Case> cases{
      {"busy", Error(fl::service::ErrBusy), "flow_busy"},
      {"not owner", Error(fl::history::ErrNotOwner), "flow_not_owner"},
      {"unsupported", Error(fl::service::ErrUnsupported), "unsupported_on_platform"},
      {"a flow error", fl::flowfile::make_error(fl::flowfile::ErrEnvMissing, "a.yaml", 3, 4), "env_missing"},
      {"unavailable", Error(ErrUnavailable), "flows_unavailable"},
      {"a database failure", Error("database is locked"), "flow_storage_error"},
      {"invalid arguments", Error(tool::ErrInvalid), "invalid arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Filter(c.in).message(), c.out);
  }
  // The same code through the whole run handler, where the failure travels by way of the chat
  // record before it is returned.
  Rig rig;
  rig.stub->run_err = Error(fl::service::ErrBusy);
  auto busy = rig.invoke(::morvalix::mcp::flows::Run(), R"({"path":"x","platform":"web"})");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "flow_busy");
}

}  // namespace
}  // namespace morvalix::mcp::flows
