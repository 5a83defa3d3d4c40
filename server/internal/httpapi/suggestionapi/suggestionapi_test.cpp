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
    calls.push_back("start " + project_id + " " + (req.confirm_cost ? "confirmed " : "unconfirmed ") + req.fingerprint);
    if (error) return fail(*error);
    return job;
  }
  Result<ts::Service::Stopped> Stop(const Context&, const std::string& project_id, const std::string& job_id) override {
    calls.push_back("stop " + project_id + " " + job_id);
    if (error) return fail(*error);
    return ts::Service::Stopped{job, dispatch};
  }

  std::vector<std::string> calls;
  std::optional<Error> error;
  std::optional<Error> dispatch;
  ts::Preview preview{{"claude", "opus", "high"}, {{10, 20}}, "fp", true};
  ts::spec::Job job;
};

struct Fixture {
  Fixture() {
    job.ID = "J";
    job.ProjectID = "p1";
    job.Status = "running";
    job.Progress = {"collected", "analyzing"};
    service->job = job;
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

json::Ordered body(const RecordingWriter& w) {
  auto v = jsonread::parse(w.body);
  EXPECT_TRUE(v) << w.body;
  return v.value_or(json::Ordered());
}

TEST(SuggestionRoutes, CallTheServiceAndAnswerItsRecords) {
  Fixture f;
  auto w = f.call("GET", "/v1/projects/p1/team/suggestion/estimate");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            R"({"engine":{"provider":"claude","model":"opus","effort":"high"},"cost":{"estimated_tokens":{"min":10,"max":20},)"
            R"("estimated_usd":null,"input_tokens":null,"output_tokens":null,"cost_usd":null},"fingerprint":"fp",)"
            R"("requires_confirmation":true})"
            "\n");

  w = f.call("GET", "/v1/team/suggestion/estimate?path=%2Fhome%2Fu%2Frepo");
  EXPECT_EQ(w.status, 200);
  w = f.call("GET", "/v1/team/suggestion/estimate");
  EXPECT_EQ(w.status, 400);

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

  EXPECT_EQ(f.service->calls, (std::vector<std::string>{"estimate p1", "folder /home/u/repo", "start p1 confirmed F",
                                                        "start p1 unconfirmed ", "stop p1 J"}));
}

TEST(SuggestionRoutes, ErrorCodes) {
  struct Case {
    Error err;
    int status;
    std::string code;
  };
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
    auto w = f.call("POST", "/v1/projects/p1/team/suggest", "{}");
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(body(w)["code"], c.code);
  }
}

TEST(SuggestionRoutes, StopWithoutRunnerSaysSo) {
  Fixture f;
  f.service->dispatch = Error(relay::ErrNoRunner);
  auto w = f.call("POST", "/v1/projects/p1/team/suggestion/J/stop");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(body(w)["code"], "runner_unavailable");
}

}  // namespace
}  // namespace morvalix::httpapi::suggestionapi
