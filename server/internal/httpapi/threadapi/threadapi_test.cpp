// The run, permission, text and provider routes.
#include "server/internal/httpapi/threadapi/threadapi.h"

#include <gtest/gtest.h>

#include "server/internal/httpapi/threadapi/fixture_test.h"
#include "server/internal/runs/approval/errors.h"
#include "server/internal/runs/errors.h"

namespace morvalix::httpapi::threadapi {
namespace {

using testing::Call;

// These routes need neither threads nor attachments, so the fixture skips the SQLite file and puts
// Unreached in their place.
class ThreadAPIRuns : public testing::RoutesTest {
 protected:
  bool with_store() const override { return false; }
};

// The whole body is compared, including the newline that ends a JSON reply.
constexpr std::string_view kInvalid = "{\"code\":\"invalid_request\"}\n";

TEST_F(ThreadAPIRuns, StartRefusesUnreadableOrIncompleteRequests) {
  // The text alone is 1048576 bytes, exactly one mebibyte, so the JSON around it pushes the body
  // over that size.
  const std::string too_long = R"({"client_request_id":"c","thread_id":"t","provider":"p","text":")" +
                               std::string(1048576, 'a') + "\"}";
  struct Case {
    std::string name;
    std::string body;
  };
  // The cases cover bodies that can't be read, a body that is not an object, required members that
  // are absent, empty or null, and members of the wrong type. All must give the same answer.
  const Case cases[] = {
      {"empty body", ""},
      {"not JSON", "{client_request_id"},
      {"not an object", R"(["c","t","p","x"])"},
      {"no client request id", R"({"thread_id":"t","provider":"p","text":"x"})"},
      {"empty thread id", R"({"client_request_id":"c","thread_id":"","provider":"p","text":"x"})"},
      {"null provider", R"({"client_request_id":"c","thread_id":"t","provider":null,"text":"x"})"},
      {"no text", R"({"client_request_id":"c","thread_id":"t","provider":"p"})"},
      {"text of the wrong type", R"({"client_request_id":"c","thread_id":"t","provider":"p","text":5})"},
      {"attachment ids not a list",
       R"({"client_request_id":"c","thread_id":"t","provider":"p","text":"x","attachment_ids":"a"})"},
      {"history ref not a text",
       R"({"client_request_id":"c","thread_id":"t","provider":"p","text":"x","history_refs":[1]})"},
      {"over a mebibyte", too_long},
  };
  for (const auto& c : cases) {
    auto w = serve("POST", "/v1/runs", c.body);
    EXPECT_EQ(w.status, 400) << c.name;
    EXPECT_EQ(w.body, kInvalid) << c.name;
  }
  // The status alone would not show whether a run was started as well; the fake registry must not
  // have been asked at all.
  EXPECT_TRUE(starts.empty());
  // The loop above looks only at status and body, so the oversized request is sent once more to
  // check that the connection closes.
  EXPECT_TRUE(serve("POST", "/v1/runs", too_long).closes) << "an oversized body ends the connection";
}

TEST_F(ThreadAPIRuns, StartPassesTheRequestOnAndAnswersTheRunID) {
  // Every member the route reads is filled in, plus an unknown one that must be ignored. The angle
  // brackets in the text check that it arrives unchanged.
  auto w = serve("POST", "/v1/runs",
                 R"({"client_request_id":"c1","thread_id":"t1","provider":"codex","model":"m","effort":"high",)"
                 R"("text":"hi <there>","attachment_ids":["a1","a2"],"history_refs":["r0"],"unknown":true})");
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.body, "{\"run_id\":\"run-1\"}\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  // This has to stop the test on failure, since starts[0] is read next.
  ASSERT_EQ(starts.size(), 1u);
  const auto& req = starts[0];
  EXPECT_EQ(req.ClientRequestID, "c1");
  EXPECT_EQ(req.ThreadID, "t1");
  EXPECT_EQ(req.Provider, "codex");
  EXPECT_EQ(req.Model, "m");
  EXPECT_EQ(req.Effort, "high");
  EXPECT_EQ(req.Text, "hi <there>");
  EXPECT_EQ(req.AttachmentIDs, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(req.HistoryRefs, (std::vector<std::string>{"r0"}));
}

TEST_F(ThreadAPIRuns, StartMapsRegistryErrors) {
  struct Case {
    std::string name;
    Started result;
    int status;
    std::string body;
  };
  // The sentinel is wrapped in context, so the mapping has to find it inside the error instead of
  // comparing the error's text.
  auto err = [](const Sentinel& s) { return Result<void>(fail(Error(s).wrap("start run"))); };
  // A run id together with ErrRunnerUnavailable is the one failure answered with 202. The same
  // error without an id gives 503, and run-8, which has an id but another error, gives 409. An
  // error without a known sentinel falls back to 500.
  const Case cases[] = {
      {"recorded, then no runner", {"run-7", err(runs::ErrRunnerUnavailable)}, 202, "{\"run_id\":\"run-7\"}\n"},
      {"no runner and nothing recorded", {"", err(runs::ErrRunnerUnavailable)}, 503,
       "{\"code\":\"runner_unavailable\"}\n"},
      {"thread busy", {"", err(runs::ErrThreadBusy)}, 409, "{\"code\":\"run_busy\"}\n"},
      {"update required", {"", err(runs::ErrUpdateRequired)}, 409, "{\"code\":\"update_required\"}\n"},
      {"unknown thread", {"", err(store::ErrThreadNotFound)}, 404, "{\"code\":\"thread_not_found\"}\n"},
      {"recorded, then failed otherwise", {"run-8", err(runs::ErrProjectMissing)}, 409,
       "{\"code\":\"project_missing\"}\n"},
      {"anything else", {"", Result<void>(fail(Error("disk on fire")))}, 500, "{\"code\":\"store_unavailable\"}\n"},
  };
  for (const auto& c : cases) {
    // The fake returns this as it stands, so each case sets the full outcome before its request.
    start_result = c.result;
    auto w = serve("POST", "/v1/runs", R"({"client_request_id":"c","thread_id":"t","provider":"p","text":"x"})");
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
}

TEST_F(ThreadAPIRuns, CancelAsksTheRegistry) {
  auto w = serve("POST", "/v1/runs/run-1/cancel");
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.body, "");
  // Set only now, so the first cancel succeeds and the second fails.
  run_err = Error(runs::ErrRunNotActive);
  w = serve("POST", "/v1/runs/run-2/cancel");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"code\":\"run_not_active\"}\n");
  // The refused cancel is listed too, because the fake records a call before it fails. The ids
  // show that the path value reached the registry.
  EXPECT_EQ(calls, (std::vector<Call>{{"cancel", {"run-1"}}, {"cancel", {"run-2"}}}));
}

TEST_F(ThreadAPIRuns, PermissionAnswersTakeOnlyKnownDecisions) {
  struct Case {
    std::string request_id;
    std::string body;
    int status;
    // Empty means that the registry must not be asked; otherwise this is the one call expected.
    std::optional<Call> call;
  };
  const Case cases[] = {
      {"q1", R"({"decision":"allow"})", 204, Call{"respond", {"run-1", "q1", "allow"}}},
      {"q1", R"({"decision":"deny","values":null})", 204, Call{"respond", {"run-1", "q1", "deny"}}},
      {"q1", R"({"decision":"allow","values":{}})", 204, Call{"respond", {"run-1", "q1", "allow"}}},
      {"browser:1", R"({"decision":"allow_origin"})", 204, Call{"respond", {"run-1", "browser:1", "allow_origin"}}},
      {"browser:1", R"({"decision":"allow","values":{"model":"m","effort":"<x>"}})", 204,
       Call{"respond_values", {"run-1", "browser:1", "allow", R"({"effort":"\u003cx\u003e","model":"m"})"}}},
      {"q1", R"({"decision":"allow","values":{"a":1}})", 204,
       Call{"respond_values", {"run-1", "q1", "allow", R"({"a":1})"}}},
      // The runner takes allow or deny only; the origin choice belongs to the
      // server's own browser requests.
      {"q1", R"({"decision":"allow_origin"})", 400, std::nullopt},
      {"q1", R"({"decision":"Allow"})", 400, std::nullopt},
      {"q1", R"({"decision":""})", 400, std::nullopt},
      {"q1", R"({})", 400, std::nullopt},
      {"q1", R"({"decision":true})", 400, std::nullopt},
      {"q1", R"({"decision":"allow","values":[1]})", 400, std::nullopt},
      {"q1", "", 400, std::nullopt},
  };
  for (const auto& c : cases) {
    // The fixture is shared by all cases, so without this the calls of earlier cases would be
    // counted again.
    calls.clear();
    auto w = serve("POST", "/v1/runs/run-1/permissions/" + c.request_id, c.body);
    EXPECT_EQ(w.status, c.status) << c.request_id << " " << c.body;
    if (c.status == 400) {
      EXPECT_EQ(w.body, kInvalid) << c.body;
    }
    if (c.call) {
      // Comparing the whole list also catches a second call, for instance one to respond as well
      // as respond_values.
      EXPECT_EQ(calls, std::vector<Call>{*c.call}) << c.body;
    } else {
      EXPECT_TRUE(calls.empty()) << c.body;
    }
  }
}

TEST_F(ThreadAPIRuns, PermissionAnswerErrorsComeFromTheRegistry) {
  struct Case {
    const Sentinel* err;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {&runs::approval::ErrValuesInvalid, 400, "{\"code\":\"action_values_invalid\"}\n"},
      {&runs::ErrRunNotActive, 404, "{\"code\":\"run_not_active\"}\n"},
      {&runs::ErrRunnerUnavailable, 503, "{\"code\":\"runner_unavailable\"}\n"},
  };
  for (const auto& c : cases) {
    // The error is set anew for each case and wrapped, so the route has to recognise the sentinel
    // beneath the added context.
    run_err = Error(*c.err).wrap("respond");
    // The values have a member, so these errors come back through RespondWithValues, not Respond.
    auto w = serve("POST", "/v1/runs/run-1/permissions/q1", R"({"decision":"deny","values":{"x":1}})");
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body, c.body);
  }
}

TEST_F(ThreadAPIRuns, PromptAndToolOutputServeTheWholeText) {
  // Long enough to show if the route cut the text short.
  const std::string long_text(20000, 'p');
  texts_->texts["prompt:run-1"] = long_text;
  texts_->texts["tool:run-1/call/1"] = "out";
  auto w = serve("GET", "/v1/runs/run-1/prompt");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"text\":\"" + long_text + "\"}\n");
  // The %2F keeps the id in one path segment while the route is matched. It is decoded afterwards,
  // so the fake is asked for "call/1" and finds the key set above.
  w = serve("GET", "/v1/runs/run-1/tools/call%2F1/output");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"output\":\"out\"}\n");
  // One run without a prompt and one unknown call of a known run: both find no text and must give
  // 404, not a store error.
  for (const std::string target : {"/v1/runs/run-2/prompt", "/v1/runs/run-1/tools/call-9/output"}) {
    w = serve("GET", target);
    EXPECT_EQ(w.status, 404) << target;
    EXPECT_EQ(w.body, "{\"code\":\"not_found\"}\n") << target;
  }
}

// Only the id is set; the other fields keep their defaults, as the tests below look at nothing
// else that comes from the provider.
contract::Provider provider(std::string id) {
  contract::Provider p;
  p.id = std::move(id);
  return p;
}

// The same list is fetched twice, first without a tracker and then with one, so the difference
// between the answers comes from the tracker alone.
TEST_F(ThreadAPIRuns, ProvidersCarryTheirStatusWhenTracked) {
  providers_->list = {provider("claude"), provider("codex")};
  auto plain = serve("GET", "/v1/providers");
  ASSERT_EQ(plain.status, 200);
  auto body = json::Value::parse(plain.body);
  ASSERT_EQ(body["providers"].size(), 2u);
  EXPECT_FALSE(body["providers"][1].contains("status")) << "a lister without statuses";

  // The routes ask for the statuses on every request, so a tracker set after SetUp is seen by the
  // next one.
  providers_->tracker = providerstatus::New();
  contract::Envelope failed;
  failed.type = "run.failed";
  failed.occurred_at = "2026-12-17T10:00:00Z";
  failed.payload = R"({"code":"auth_required","detail":"sign in"})";
  // Only codex has a failed run, so claude must stay without a status even though statuses are now
  // tracked.
  providers_->tracker->Observe("codex", failed);
  auto tracked = serve("GET", "/v1/providers");
  body = json::Value::parse(tracked.body);
  EXPECT_EQ(body["providers"][0]["id"], "claude");
  EXPECT_FALSE(body["providers"][0].contains("status"));
  // The time is that of the event, its occurred_at, while code and detail come from its payload.
  EXPECT_EQ(body["providers"][1]["status"].dump(),
            R"({"at":"2026-12-17T10:00:00Z","code":"auth_required","detail":"sign in"})");
}

TEST_F(ThreadAPIRuns, RefreshAnswersTheNewListOrRunnerUnavailable) {
  providers_->refreshed = {provider("echo")};
  auto w = serve("POST", "/v1/providers/refresh");
  EXPECT_EQ(w.status, 200);
  auto body = json::Value::parse(w.body);
  ASSERT_EQ(body["providers"].size(), 1u);
  EXPECT_EQ(body["providers"][0]["id"], "echo");

  // The refreshed list still holds echo, so the 503 shows that an error is not covered up by a
  // list.
  providers_->refresh_err = Error("no runner connected");
  w = serve("POST", "/v1/providers/refresh");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "{\"code\":\"runner_unavailable\"}\n");
}

TEST(ThreadAPIWiring, MissingDependenciesAreRefused) {
  http::Mux mux;
  // An empty Deps fails at the first check, Runs.Start. The other dependencies are not tried one
  // by one here.
  EXPECT_THROW(Routes(mux, Deps{}), std::invalid_argument);
}

}  // namespace
}  // namespace morvalix::httpapi::threadapi
