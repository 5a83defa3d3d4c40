#include "apps/desktop/src/hook/hook.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_standin.h"

namespace morvalix::desktop::hook {
namespace {

// The address ends in the hook route because quota_url derives the quota route from that ending.
Env env_for(const testing::HttpStandin& server) {
  return {{"MORVALIX_HOOK_URL", server.url() + std::string(kHookPath)}, {"MORVALIX_MCP_TOKEN", "TOKENABC"}};
}

TEST(TerminalHook, PostsThePayloadUnchangedWithTheBearerAndPrintsTheAnswer) {
  testing::HttpStandin server;
  const std::string answer =
      R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"remember"}})";
  server.script({{200, answer}});
  // Shell metacharacters and odd spacing must reach the server as they are.
  const std::string payload =
      "{\"hook_event_name\":\"UserPromptSubmit\",  \"prompt\":\"$(touch /tmp/x) `id` ; 'q' \\\"\\u00e9\\\"\"}\n";
  const Outcome o = run(false, payload, env_for(server));
  EXPECT_EQ(o.code, 0) << o.problem;
  EXPECT_EQ(o.answer, answer);
  EXPECT_EQ(o.working, std::optional<bool>(true));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, kHookPath);
  EXPECT_EQ(reqs[0].header("Authorization"), std::optional<std::string>("Bearer TOKENABC"));
  // Compared as text: the double space and the final newline would be lost if the payload were
  // parsed and written again.
  EXPECT_EQ(reqs[0].body, payload);
}

TEST(TerminalHook, StatusLinePostsOnlyTheRateLimitsToTheQuotaRoute) {
  testing::HttpStandin server;
  // 204 lies inside 200 to 299 and has no body, so code is 0 with an empty answer.
  server.fallback({204, ""});
  const Outcome o = run(true,
                        R"({"model":{"id":"m"},"rate_limits":{"five_hour":{"used_percentage":12.5,"resets_at":1}}})",
                        env_for(server));
  EXPECT_EQ(o.code, 0) << o.problem;
  EXPECT_EQ(o.answer, "");
  EXPECT_FALSE(o.working);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, kQuotaPath);
  EXPECT_EQ(reqs[0].header("Authorization"), std::optional<std::string>("Bearer TOKENABC"));
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body),
            nlohmann::json::parse(R"({"rate_limits":{"five_hour":{"used_percentage":12.5,"resets_at":1}}})"));

  // Without limits there is nothing to send.
  EXPECT_EQ(run(true, R"({"model":{}})", env_for(server)).code, 0);
  // Still the one request from before: run returns a default Outcome, with code 0, before it
  // reaches post.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(TerminalHook, FailuresExitNonZeroWithoutAnAnswer) {
  testing::HttpStandin server;
  server.fallback({401, R"({"code":"auth_invalid"})"});
  const Outcome refused = run(false, R"({"hook_event_name":"Stop"})", env_for(server));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.answer, "");
  EXPECT_NE(refused.problem.find("401"), std::string::npos);
  // The activity comes from the payload and not from the server's answer, so a refused Stop still
  // reports idle.
  EXPECT_EQ(refused.working, std::optional<bool>(false));

  for (const Env& env : {Env{}, Env{{"MORVALIX_HOOK_URL", server.url() + std::string(kHookPath)}},
                         Env{{"MORVALIX_MCP_TOKEN", "T"}}}) {
    EXPECT_EQ(run(false, "{}", env).code, 1);
  }
  // The refused Stop is the one request counted; every environment in the loop lacks a variable
  // and fails before posting.
  EXPECT_EQ(server.requests().size(), 1u);
  // The address does not end in the hook route, so there is no quota route to derive and the call
  // fails.
  EXPECT_EQ(run(true, R"({"rate_limits":{}})", {{"MORVALIX_HOOK_URL", server.url() + "/elsewhere"},
                                                 {"MORVALIX_MCP_TOKEN", "T"}})
                .code,
            1);
}

TEST(TerminalHook, ActivityFollowsTheLifecycleEvents) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {R"({"hook_event_name":"UserPromptSubmit"})", true}, {R"({"hook_event_name":"Stop"})", false},
      {R"({"hook_event_name":"SessionEnd"})", false},      {R"({"hook_event_name":"PreCompact"})", std::nullopt},
      {R"({"hook_event_name":7})", std::nullopt},          {"not json", std::nullopt}};
  for (const auto& [payload, want] : cases) EXPECT_EQ(activity(payload), want) << payload;
  EXPECT_EQ(quota_url("http://127.0.0.1:9/v1/terminal-hook"), "http://127.0.0.1:9/v1/terminal-quota");
  EXPECT_EQ(quota_url("http://127.0.0.1:9/v1/other"), std::nullopt);
}

}  // namespace
}  // namespace morvalix::desktop::hook
