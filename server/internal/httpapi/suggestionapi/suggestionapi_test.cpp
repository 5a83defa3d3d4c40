/*
 * Drives the suggestion routes through an in-process mux with a fake service behind them, so what
 * is tested is request decoding, status codes and reply bodies, not the suggestion rules. Each
 * test builds a Fixture, sends requests with its call helper and compares the recorded reply. The
 * fake logs a call before it answers, so a request the handler refuses leaves no entry in the log.
 * Tests steer the outcome by changing the fake's fields after the routes are registered.
 */
#include "server/internal/httpapi/suggestionapi/suggestionapi.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/jsonread/parse.h"
#include "server/internal/relay/hub.h"
#include "server/internal/store/errors.h"
#include "server/internal/teamsuggest/evidence/evidence.h"
#include "server/internal/teamsuggest/validation/validation.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::suggestionapi {
namespace {

using morvalix::testing::make_request;
using morvalix::testing::RecordingWriter;
namespace ts = teamsuggest;

// Each override logs its arguments before it looks at `error`, so a call the service fails still
// shows in `calls`. That is how a test tells a refusal by the handler from one by the service.
class FakeService final : public Service {
 public:
  Result<ts::Preview> Estimate(const Context&, const std::string& project_id) override {
    calls.push_back("estimate " + project_id);
    if (error) return fail(*error);
    return preview;
  }
  Result<ts::Preview> EstimateFolder(const Context&, const std::string& folder) override {
    calls.push_back("folder " + folder);
    if (error) return fail(*error);
    return preview;
  }
  Result<ts::spec::Job> Start(const Context&, const std::string& project_id, const ts::StartRequest& req) override {
    // An absent fingerprint is logged as empty text: the body {} gives "start p1 unconfirmed "
    // with its trailing space, which the expected log must keep.
    calls.push_back("start " + project_id + " " + (req.confirm_cost ? "confirmed " : "unconfirmed ") + req.fingerprint);
    if (error) return fail(*error);
    return job;
  }
  Result<ts::Service::Stopped> Stop(const Context&, const std::string& project_id, const std::string& job_id) override {
    calls.push_back("stop " + project_id + " " + job_id);
    if (error) return fail(*error);
    // A dispatch error travels beside the job in a successful result, unlike `error`, which
    // replaces the result.
    return ts::Service::Stopped{job, dispatch};
  }

  Result<ts::View> View(const Context&, const std::string& project_id) override {
    calls.push_back("view " + project_id);
    if (error) return fail(*error);
    ts::View v;
    v.job = job;
    v.current_fingerprint = "fp";
    return v;
  }
  Result<ts::spec::Applied> Apply(const Context&, const std::string& project_id, const ts::ApplyRequest& req) override {
    // at(0) throws on an empty selection list, so an apply request that gets this far must carry
    // at least one selection.
    calls.push_back("apply " + project_id + " " + req.job_id + " " + req.size + " " + req.selections.at(0).worker_id);
    if (error) return fail(*error);
    return ts::spec::Applied{};
  }
  Result<std::string> SaveTemplate(const Context&, const std::string& project_id, const ts::ApplyRequest& req) override {
    calls.push_back("template " + project_id + " " + req.template_name);
    if (error) return fail(*error);
    return std::string("T1");
  }
  Result<ts::spec::Applied> Undo(const Context&, const std::string& project_id, const std::string& job_id) override {
    calls.push_back("undo " + project_id + " " + job_id);
    if (error) return fail(*error);
    return ts::spec::Applied{};
  }
  Result<std::vector<teamprofile::Profile>> History(const Context&, const std::string& project_id,
                                                    const std::string& worker_id) override {
    calls.push_back("history " + project_id + " " + worker_id);
    if (error) return fail(*error);
    // Filled by position, so reordering the fields of Profile would break this line. The 2 is what
    // the history reply shows as `version`.
    return std::vector<teamprofile::Profile>{{"p1", worker_id, "developer", 2, {}, "fp", std::nullopt}};
  }
  Result<void> Dismiss(const Context&, const std::string& project_id, const std::string& fingerprint) override {
    calls.push_back("dismiss " + project_id + " " + fingerprint);
    if (error) return fail(*error);
    return {};
  }
  Result<void> Snooze(const Context&, const std::string& project_id, const std::string& fingerprint) override {
    calls.push_back("snooze " + project_id + " " + fingerprint);
    if (error) return fail(*error);
    return {};
  }

  std::vector<std::string> calls;
  // Once set, it fails every later call on this fake until it is cleared.
  std::optional<Error> error;
  // Read by Stop alone: the job was stopped but the runner could not be told.
  std::optional<Error> dispatch;
  // Only the token range is given for the cost; the other cost fields stay unset and must come out
  // as null in the reply.
  ts::Preview preview{{"claude", "opus", "high"}, {{10, 20}}, "fp", true};
  ts::spec::Job job;
};

struct Fixture {
  Fixture() {
    job.ID = "J";
    job.ProjectID = "p1";
    job.Status = "running";
    job.Progress = {"collected", "analyzing"};
    // The fake gets its own copy, so a test that wants another job state must change service->job;
    // changing the fixture's job has no effect on replies.
    service->job = job;
    // The routes share this same fake, which is why tests can set `error`, `dispatch` or `job`
    // afterwards and see the next request follow.
    Routes(mux, service);
  }
  RecordingWriter call(const std::string& method, const std::string& target, const std::string& body = "") {
    RecordingWriter w;
    auto r = make_request(method, target, body);
    mux.serve(w, r);
    return w;
  }
  ts::spec::Job job;
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  http::Mux mux;
};

// EXPECT is used because a gtest ASSERT cannot return from a function with a result. On a parse
// failure the null value lets the test run on, with the raw body in the failure message.
json::Ordered body(const RecordingWriter& w) {
  auto v = jsonread::parse(w.body);
  EXPECT_TRUE(v) << w.body;
  return v.value_or(json::Ordered());
}

TEST(SuggestionRoutes, CallTheServiceAndAnswerItsRecords) {
  Fixture f;
  auto w = f.call("GET", "/v1/projects/p1/team/suggestion/estimate");
  EXPECT_EQ(w.status, 200);
  // Compared as text, not as parsed JSON, to pin the key order, the trailing newline and the unset
  // costs written as null instead of being left out.
  EXPECT_EQ(w.body,
            R"({"engine":{"provider":"claude","model":"opus","effort":"high"},"cost":{"estimated_tokens":{"min":10,"max":20},)"
            R"("estimated_usd":null,"input_tokens":null,"output_tokens":null,"cost_usd":null},"fingerprint":"fp",)"
            R"("requires_confirmation":true})"
            "\n");

  w = f.call("GET", "/v1/team/suggestion/estimate?path=%2Ftmp");
  EXPECT_EQ(w.status, 200);
  // Only a folder named in full reaches the service.
  for (const std::string path : {"", "tmp", "relative%2Fx", "%2Fetc%2Fhostname", "%2Fno%2Fsuch%2Ffolder"}) {
    // The empty entry drops the query altogether instead of sending an empty `path`. The others
    // cover relative names, a file in place of a folder, and a folder that does not exist.
    w = f.call("GET", "/v1/team/suggestion/estimate" + (path.empty() ? "" : "?path=" + path));
    EXPECT_EQ(w.status, 400) << path;
    EXPECT_EQ(w.body, "{\"code\":\"invalid_request\"}\n") << path;
  }

  // Unknown members such as `extra` are ignored and {} is a valid unconfirmed start, but a member
  // of the wrong type is refused before the service is called.
  w = f.call("POST", "/v1/projects/p1/team/suggest", R"({"confirm_cost":true,"fingerprint":"F","extra":1})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(body(w)["job_id"], "J");
  w = f.call("POST", "/v1/projects/p1/team/suggest", "{}");
  EXPECT_EQ(w.status, 200);
  w = f.call("POST", "/v1/projects/p1/team/suggest", R"({"confirm_cost":"yes"})");
  EXPECT_EQ(w.status, 400);

  w = f.call("POST", "/v1/projects/p1/team/suggestion/J/stop");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(body(w)["status"], "running");

  // Eleven requests leave five entries: the five refused folders and the text `confirm_cost` never
  // reached the service.
  EXPECT_EQ(f.service->calls, (std::vector<std::string>{"estimate p1", "folder /tmp", "start p1 confirmed F",
                                                        "start p1 unconfirmed ", "stop p1 J"}));
}

TEST(SuggestionRoutes, ErrorCodes) {
  struct Case {
    Error err;
    int status;
    std::string code;
  };
  // The wrapped ErrStale checks that the mapping still finds an error under added context. The
  // relay and store rows cover errors that are not the suggestion service's own.
  const std::vector<Case> cases = {
      {ts::ErrCostConfirmation, 409, "suggestion_cost_confirmation_required"},
      {Error(ts::ErrStale).wrap("start"), 409, "suggestion_stale"},
      {ts::validation::ErrModelUnavailable, 409, "suggestion_model_unavailable"},
      {ts::validation::ErrQuotaUnavailable, 409, "suggestion_quota_unavailable"},
      {ts::evidence::ErrGitLimit, 422, "evidence_git_limit"},
      {ts::evidence::ErrPathInvalid, 422, "evidence_path_invalid"},
      {relay::ErrNoRunner, 503, "runner_unavailable"},
      {store::ErrProjectNotFound, 404, "project_not_found"},
      {store::ErrProjectLocked, 409, "project_locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Fixture f;
    f.service->error = c.err;
    // The empty object is a valid body, so the handler gets as far as the service and the reply
    // comes from its error.
    auto w = f.call("POST", "/v1/projects/p1/team/suggest", "{}");
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(body(w)["code"], c.code);
  }
}

TEST(SuggestionRoutes, ReviewRoutes) {
  Fixture f;
  const std::string apply =
      R"({"job_id":"J","fingerprint":"F","size":"lean","selections":[{"worker_id":"w2","fields":["model"],"sections":[],"remove":false}]})";
  struct Case {
    std::string method, target, body;
    int status;
  };
  // The template row cuts the closing brace off the apply body and appends `template_name` before
  // closing it again, so both routes read the same selection.
  const std::vector<Case> cases = {
      {"GET", "/v1/projects/p1/team/suggestion", "", 200},
      {"POST", "/v1/projects/p1/team/suggestion/apply", apply, 200},
      {"POST", "/v1/projects/p1/team/suggestion/apply", R"({"job_id":"J"})", 400},
      {"POST", "/v1/projects/p1/team/suggestion/template",
       apply.substr(0, apply.size() - 1) + R"(,"template_name":"Mine"})", 201},
      {"POST", "/v1/projects/p1/team/suggestion/J/undo", "", 200},
      {"GET", "/v1/projects/p1/team/workers/w2/profiles", "", 200},
      {"POST", "/v1/projects/p1/team/suggestion/dismiss", R"({"fingerprint":"F"})", 204},
      {"POST", "/v1/projects/p1/team/suggestion/snooze", R"({"fingerprint":"F"})", 204},
      {"POST", "/v1/projects/p1/team/suggestion/snooze", "{}", 400},
  };
  for (const auto& c : cases) {
    auto w = f.call(c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << w.body;
  }
  // Nine rows leave seven entries, in table order because one fixture serves them all. The apply
  // without selections and the snooze without a fingerprint stop in the handler.
  EXPECT_EQ(f.service->calls,
            (std::vector<std::string>{"view p1", "apply p1 J lean w2", "template p1 Mine", "undo p1 J",
                                      "history p1 w2", "dismiss p1 F", "snooze p1 F"}));

  // The view carries the job's keys at its top level.
  auto v = body(f.call("GET", "/v1/projects/p1/team/suggestion"));
  EXPECT_EQ(v["job_id"], "J");
  EXPECT_EQ(v["current_fingerprint"], "fp");
  // An unset inspection is left out of the view, whereas unset costs in the estimate are written
  // as null.
  EXPECT_FALSE(v.contains("inspection"));
  // Comparing the whole object also proves that the reply holds no other key.
  EXPECT_EQ(body(f.call("POST", "/v1/projects/p1/team/suggestion/template",
                        apply.substr(0, apply.size() - 1) + R"(,"template_name":"Mine"})")),
            (json::Ordered{{"template_id", "T1"}}));
  EXPECT_EQ(body(f.call("GET", "/v1/projects/p1/team/workers/w2/profiles"))[0]["version"], 2);

  // Set last because it would fail the earlier requests too. The same body that was accepted above
  // now gets 400, so the status comes from the service's error and not from decoding.
  f.service->error = Error(ts::ErrSelection);
  auto w = f.call("POST", "/v1/projects/p1/team/suggestion/apply", apply);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(body(w)["code"], "suggestion_selection_invalid");
}

TEST(SuggestionRoutes, StopWithoutRunnerSaysSo) {
  Fixture f;
  // Stop still succeeds here; only the dispatch error turns the reply into a 503, and the job has
  // to be nested under `job` to leave room for the code.
  f.service->dispatch = Error(relay::ErrNoRunner);
  f.service->job.Status = "failed";
  f.service->job.Error = "suggestion_interrupted";
  auto w = f.call("POST", "/v1/projects/p1/team/suggestion/J/stop");
  EXPECT_EQ(w.status, 503);
  // The failed job goes with the code: the stop itself took effect.
  auto b = body(w);
  EXPECT_EQ(b["code"], "runner_unavailable");
  EXPECT_EQ(b["job"]["job_id"], "J");
  EXPECT_EQ(b["job"]["status"], "failed");
  EXPECT_EQ(b["job"]["error"], "suggestion_interrupted");
  // Checks the raw text because lookups by key cannot show that `code` comes first.
  EXPECT_TRUE(w.body.starts_with(R"({"code":"runner_unavailable","job":{)")) << w.body;
}

}  // namespace
}  // namespace morvalix::httpapi::suggestionapi
