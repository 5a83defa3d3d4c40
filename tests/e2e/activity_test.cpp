// What a chat shows of the work it handed to the team, and how the server
// counts the runs in flight, through the real server and runner with the
// claude stand-in over a real git repository.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;

json activity(Team& t, const std::string& thread, const std::string& query = "") {
  auto r = t.s.call("GET", "/v1/threads/" + thread + "/activity" + query);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? json::parse(r.body) : json::object();
}

// The chat's one item once it has `status`; the listing as last read.
json wait_item(Team& t, const std::string& thread, const std::string& status) {
  json list;
  eventually([&] {
    list = activity(t, thread);
    return list.value("items", json::array()).size() == 1 && list["items"][0].value("status", "") == status;
  });
  EXPECT_EQ(list.value("items", json::array()).size(), 1u) << list.dump();
  return list;
}

// The stored "activity.changed" notifications of a thread.
std::size_t changes_for(Team& t, const std::string& thread) {
  std::size_t n = 0;
  for (const auto& p : t.payloads("activity.changed")) n += p.value("thread_id", "") == thread;
  return n;
}

json update_state(Team& t) { return json::parse(t.s.call("GET", "/v1/update/state").body); }
json capacity_total(Team& t) { return json::parse(t.s.call("GET", "/v1/capacity").body).at("total"); }

TEST(Activity, AChatListsThePlanItHandedToTheTeamWithItsLiveState) {
  Team t;
  t.chat("c2");
  EXPECT_EQ(activity(t, "c1"), json::parse(R"({"items":[],"project_count":0})"));

  auto sent = t.send("c1");
  const std::string agent = sent.at("thread").at("id");
  const std::string id = sent.at("plan").at("id");

  // Briefing: the runner has not answered the brief yet.
  auto briefing = wait_item(t, "c1", "run");
  const json item = briefing["items"][0];
  EXPECT_EQ(item.at("kind"), "team");
  EXPECT_EQ(item.at("ref"), id);
  EXPECT_EQ(item.at("thread_id"), "c1");
  EXPECT_EQ(item.at("detail").at("stage"), "briefing");
  EXPECT_TRUE(item.at("progress").is_null());
  EXPECT_EQ(briefing.at("project_count"), 1);
  auto thread = json::parse(t.s.call("GET", "/v1/threads/" + agent).body);
  const std::string agent_title = thread.value("title", "");
  EXPECT_EQ(item.at("title"), agent_title.empty() ? "Add a --version flag" : agent_title) << thread.dump();

  // Another chat of the project sees it only with the project scope.
  auto other = activity(t, "c2");
  EXPECT_TRUE(other.at("items").empty()) << other.dump();
  EXPECT_EQ(other.at("project_count"), 1);
  auto project = activity(t, "c2", "?scope=project");
  ASSERT_EQ(project.at("items").size(), 1u) << project.dump();
  EXPECT_EQ(project["items"][0].at("thread_id"), "c1");
  auto all = t.s.call("GET", "/v1/threads/c1/activity?scope=all");
  EXPECT_EQ(all.status, 400);
  EXPECT_EQ(all.body, "{\"code\":\"activity_scope_invalid\"}\n");
  for (const auto& [method, path] : {std::pair{"GET", "/v1/threads/nope/activity"},
                                     std::pair{"POST", "/v1/threads/nope/activity/clear"}}) {
    auto missing = t.s.call(method, path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "{\"code\":\"thread_not_found\"}\n") << path;
  }

  // The brief waits for the user.
  t.answer_brief();
  auto ready = wait_item(t, "c1", "ask");
  EXPECT_EQ(ready["items"][0].at("detail").at("stage"), "brief_ready");

  // Exploring: the lead's run is a role run, counted by the capacity and,
  // once, by the update state.
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/explore").status, 200);
  const int lead = t.lead_run(1);
  ASSERT_GT(lead, 0);
  wait_item(t, "c1", "run");
  EXPECT_TRUE(eventually([&] { return capacity_total(t).value("used", -1) == 1; })) << capacity_total(t).dump();
  auto busy = update_state(t);
  EXPECT_EQ(busy.at("runs"), 1) << busy.dump();
  EXPECT_EQ(busy.at("busy"), true);
  t.answer_role(lead, fenced(plan_doc({task("T1")})));
  t.wait_status(agent, "ready");
  EXPECT_EQ(wait_item(t, "c1", "ask")["items"][0].at("detail").at("stage"), "ready");

  // Cancelled is finished: listed for an hour, hidden for good once cleared.
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/cancel").status, 200);
  EXPECT_EQ(wait_item(t, "c1", "done")["items"][0].at("detail").at("stage"), "cancelled");

  // Every plan.updated reached the chat as one activity.changed.
  const auto updates = t.plan_events(id).size();
  EXPECT_TRUE(eventually([&] { return changes_for(t, "c1") == updates; }))
      << changes_for(t, "c1") << " changes for " << updates << " plan updates";

  auto cleared = t.s.call("POST", "/v1/threads/c1/activity/clear");
  EXPECT_EQ(cleared.status, 204) << cleared.body;
  EXPECT_EQ(activity(t, "c1"), json::parse(R"({"items":[],"project_count":0})"));
  EXPECT_TRUE(eventually([&] { return changes_for(t, "c1") == updates + 1; })) << "clearing notifies the chat once";
  EXPECT_TRUE(activity(t, "c2", "?scope=project").at("items").empty());
}

TEST(Activity, AChatRunInFlightCountsOnceAndNotAgainstTheTeamSlots) {
  Team t;
  json body = {{"client_request_id", "r1"}, {"thread_id", "c1"}, {"provider", "claude"}, {"text", "hello"}};
  auto started = t.s.call("POST", "/v1/runs", body.dump());
  ASSERT_EQ(started.status, 202) << started.body;
  // The stand-in holds every run that is not a one-shot question until the
  // test answers it.
  ASSERT_TRUE(eventually([&] { return t.role_started(1); })) << t.runner_log();

  auto held = update_state(t);
  EXPECT_EQ(held.at("runs"), 1) << held.dump();
  EXPECT_EQ(held.at("busy"), true);
  EXPECT_EQ(capacity_total(t).at("used"), 0) << "team slots count role runs only";

  t.answer_role(1, "Hello.");
  EXPECT_TRUE(eventually([&] {
    auto s = update_state(t);
    return s.value("runs", -1) == 0 && s.value("busy", true) == false;
  })) << update_state(t).dump();
  EXPECT_EQ(capacity_total(t).at("used"), 0);
}

}  // namespace
}  // namespace morvalix::e2e
