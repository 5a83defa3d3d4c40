// Reviewing a team suggestion through the real server and runner: the view
// of a ready job's options against the current team, apply with its
// refusals, template, undo, the profile history, a worker's profile in its
// next role run, and dismissing and snoozing a repository state.
#include <gtest/gtest.h>

#include "tests/e2e/suggest_team.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;

// A line of the commands section that the fixture's Makefile backs.
const json kMakeTest = {{"text", "Use the Makefile target for checks"},
                        {"evidence", {{{"path", "Makefile"}, {"line", 1}, {"quote", "build test: deps"}}}},
                        {"command", "make test"},
                        {"cwd", "."}};

struct Review : SuggestTeam {
  Review() {
    // Two more developers join, in no option, so every option drops them;
    // that makes six workers, as many as a team may have.
    change_team([](json& team) {
      for (const char* id : {"x1", "x2"}) {
        json w = answer_worker(id, "developer");
        w["model"] = kOtherModel;
        team["workers"].push_back(w);
      }
    });
    w2 = id_of("developer");
  }

  std::string w2;

  static json helper_worker(const std::string& id) {
    json w = answer_worker(id, "custom");
    w["name"] = "helper";
    w["instructions"] = "Help where asked";
    w["description"] = "Helps";
    return w;
  }

  json view() {
    auto r = s.call("GET", base());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json::object();
  }
  json team() {
    auto r = s.call("GET", "/v1/projects/" + project + "/team");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  json worker(const json& team, const std::string& id) {
    for (const auto& w : team.at("workers")) {
      if (w.value("id", "") == id) return w;
    }
    return json();
  }
  // POST .../apply (or .../template); (status, body).
  std::pair<int, json> post(const std::string& what, const json& body) {
    auto r = s.call("POST", base() + "/" + what, body.dump());
    return {r.status, r.body.empty() ? json() : json::parse(r.body, nullptr, false)};
  }
  static json selection(const std::string& id, json fields, json sections = json::array(), bool remove = false) {
    return {{"worker_id", id}, {"fields", std::move(fields)}, {"sections", std::move(sections)}, {"remove", remove}};
  }
  static json request(const json& job, const std::string& size, json selections) {
    return {{"job_id", job.value("job_id", "")}, {"fingerprint", job.value("fingerprint", "")}, {"size", size},
            {"selections", std::move(selections)}};
  }
  void commit(const std::string& file) {
    testing::write_file(repo + "/" + file, file + "\n");
    git(repo, "add " + file);
    git(repo, "commit -q -m " + file);
  }

  // The answer of the review: every option keeps the lead, QA and scout;
  // the developer's profile opens with a command line; the balanced option
  // adds a helper and the parallel one has a new developer instead of w2.
  // With `keeper`, the lean option keeps that worker as an unpaused helper.
  json answer(const std::string& keeper = "") {
    json a = suggested();
    for (auto& option : a["options"]) {
      auto& rules = option["members"][1]["profile"]["rules"];
      rules.erase(rules.begin());
      option["members"][1]["profile"]["commands"] = json::array({kMakeTest});
    }
    json helper = a["options"][1]["members"][0];
    helper["worker"] = helper_worker("helper");
    a["options"][1]["members"].push_back(helper);
    if (!keeper.empty()) {
      helper["worker"]["id"] = keeper;
      a["options"][0]["members"].push_back(helper);
    }
    a["options"][2]["members"][1]["worker"]["id"] = "dev-new";
    return a;
  }
};

json find_change(const json& option, const std::string& worker, const std::string& field) {
  for (const auto& c : option.at("changes")) {
    if (c.value("worker_id", "") == worker && c.value("field", "") == field) return c;
  }
  return json();
}

TEST(TeamReviewE2E, ViewApplyUndoTemplateAndDismiss) {
  Review t;
  const json team_before = t.team();

  // No job yet.
  json v = t.view();
  EXPECT_EQ(v["status"], "none");
  EXPECT_EQ(v["options"], json::array());
  EXPECT_EQ(v["suggestion_available"], true);
  EXPECT_EQ(v["dismissed"], false);
  EXPECT_FALSE(v.contains("inspection"));
  const std::string fp = t.estimate().value("fingerprint", "");
  EXPECT_EQ(v["current_fingerprint"], fp);

  const json job = t.ready_job(1, t.answer());
  v = t.view();
  EXPECT_EQ(v["job_id"], job["job_id"]);
  EXPECT_EQ(v["status"], "ready");
  EXPECT_EQ(v["suggestion_available"], false);
  EXPECT_EQ(v["current_fingerprint"], fp);
  EXPECT_EQ(v["inspection"]["head"], capture("git -C '" + t.repo + "' rev-parse HEAD").substr(0, 40));
  EXPECT_EQ(v["inspection"]["file_count"], 10);
  EXPECT_EQ(v["inspection"]["units"], json::array({".", "web"}));
  ASSERT_EQ(v["options"].size(), 3u) << v.dump();
  json lean = v["options"][0];
  EXPECT_EQ(lean["size"], "lean");
  EXPECT_EQ(lean["tokens_per_plan"], nullptr);
  EXPECT_EQ(lean["history_plans"], 0);
  EXPECT_EQ(find_change(lean, t.w2, "model"),
            (json{{"worker_id", t.w2}, {"field", "model"}, {"before", kOtherModel}, {"after", kStrongModel},
                  {"selected", true}}));
  const std::string x1 = t.team()["workers"][4].value("id", "");
  const std::string x2 = t.team()["workers"][5].value("id", "");
  EXPECT_NE(x1, t.w2);
  EXPECT_EQ(find_change(lean, x1, "remove")["selected"], false);
  EXPECT_EQ(find_change(lean, x1, "remove")["after"], nullptr);
  EXPECT_EQ(find_change(v["options"][1], "helper", "*")["after"]["role"], "custom");
  EXPECT_EQ(find_change(v["options"][2], t.w2, "remove")["selected"], false);
  ASSERT_EQ(lean["profiles"].size(), 4u);
  EXPECT_EQ(lean["profiles"][1]["worker_id"], t.w2);
  EXPECT_EQ(lean["profiles"][1]["current_version"], 0);
  EXPECT_EQ(lean["profiles"][1]["after"]["commands"][0]["command"], "make test");

  // Selections that cannot be carried out change nothing.
  auto model_of = [&](const std::string& size, const std::string& id) {
    return Review::request(job, size, json::array({Review::selection(id, {"model"})}));
  };
  json long_name = model_of("lean", t.w2);
  long_name["template_name"] = std::string(201, 'n');
  // Characters, not bytes: each of these is two bytes.
  auto turkish = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xC5\x9F";  // ş
    return s;
  };
  json long_turkish = model_of("lean", t.w2);
  long_turkish["template_name"] = turkish(201);
  struct Case {
    std::string name, route;
    json body;
  };
  const std::vector<Case> refused = {
      {"* with a field", "apply", Review::request(job, "lean", json::array({Review::selection(t.w2, {"*", "model"})}))},
      {"a worker twice", "apply",
       Review::request(job, "lean", json::array({Review::selection(t.w2, {"model"}), Review::selection(t.w2, {"effort"})}))},
      {"no selections", "apply", Review::request(job, "lean", json::array())},
      {"remove of a kept worker", "apply",
       Review::request(job, "lean", json::array({Review::selection(t.w2, json::array(), json::array(), true)}))},
      {"remove with a field", "apply",
       Review::request(job, "lean", json::array({Review::selection(x1, {"model"}, json::array(), true)}))},
      {"a template name of 201 characters", "template", long_name},
      {"a template name of 201 Turkish characters", "template", long_turkish},
      {"a template without a name", "template", model_of("lean", t.w2)},
      {"four developers", "apply",
       Review::request(job, "parallel", json::array({Review::selection("dev-new", {"*"})}))},
  };
  for (const auto& c : refused) {
    auto [status, body] = t.post(c.route, c.body);
    EXPECT_EQ(status, 400) << c.name << ": " << body.dump();
    EXPECT_EQ(body.value("code", ""), "suggestion_selection_invalid") << c.name;
  }
  EXPECT_EQ(t.team(), team_before);

  // A template of the selection: nothing else moves.
  json named = model_of("lean", t.w2);
  named["template_name"] = "  Suggested  ";
  auto [status, made] = t.post("template", named);
  ASSERT_EQ(status, 201) << made.dump();
  const std::string tmpl = made.value("template_id", "");
  ASSERT_FALSE(tmpl.empty());
  auto listed = t.s.call("GET", "/v1/team-templates/" + tmpl);
  ASSERT_EQ(listed.status, 200) << listed.body;
  json saved = json::parse(listed.body);
  EXPECT_EQ(saved.value("name", ""), "Suggested");
  EXPECT_EQ(saved["workers"].size(), 6u) << saved.dump();
  EXPECT_EQ(t.team(), team_before);
  EXPECT_EQ(t.view()["applied_at"], nullptr);
  json turkish_name = model_of("lean", t.w2);
  turkish_name["template_name"] = turkish(200);
  std::tie(status, made) = t.post("template", turkish_name);
  ASSERT_EQ(status, 201) << made.dump();
  listed = t.s.call("GET", "/v1/team-templates/" + made.value("template_id", ""));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(json::parse(listed.body).value("name", ""), turkish(200));

  // Only w2's model changes; its id and instructions version stay, the
  // helper nobody selected stays out.
  std::tie(status, made) = t.post("apply", model_of("balanced", t.w2));
  ASSERT_EQ(status, 200) << made.dump();
  json after = t.team();
  json want = team_before;
  want["workers"][1]["model"] = kStrongModel;
  EXPECT_EQ(after["workers"], want["workers"]);
  EXPECT_EQ(made["team"]["workers"], want["workers"]);
  std::tie(status, made) = t.post("apply", model_of("balanced", t.w2));
  EXPECT_EQ(status, 409);
  EXPECT_EQ(made.value("code", ""), "suggestion_stale");

  // Undo gives the team back, once.
  auto undo = t.s.call("POST", t.base() + "/" + job.value("job_id", "") + "/undo");
  ASSERT_EQ(undo.status, 200) << undo.body;
  EXPECT_EQ(t.team()["workers"], team_before["workers"]);
  undo = t.s.call("POST", t.base() + "/" + job.value("job_id", "") + "/undo");
  EXPECT_EQ(undo.status, 409) << undo.body;
  undo = t.s.call("POST", "/v1/projects/nope/team/suggestion/" + job.value("job_id", "") + "/undo");
  EXPECT_EQ(undo.status, 404) << undo.body;

  // A new repository state and a new job: w2's commands and rules, the
  // helper with its focus in place of x2.
  t.commit("ONE.md");
  const json second = t.ready_job(2, t.answer());
  std::tie(status, made) =
      t.post("apply", Review::request(second, "balanced",
                                      json::array({Review::selection(t.w2, json::array(), {"commands", "rules"}),
                                                   Review::selection("helper", {"*"}, {"focus"}),
                                                   Review::selection(x2, json::array(), json::array(), true)})));
  ASSERT_EQ(status, 200) << made.dump();
  after = t.team();
  EXPECT_EQ(t.worker(after, t.w2)["model"], kOtherModel);
  ASSERT_EQ(after["workers"].size(), 6u);
  EXPECT_EQ(t.worker(after, x2), json());
  const std::string helper = after["workers"][5].value("id", "");
  EXPECT_TRUE(helper.starts_with("w")) << helper;
  EXPECT_NE(helper, "helper");
  ASSERT_EQ(made["profiles"].size(), 2u) << made.dump();
  std::map<std::string, json> profiles;
  for (const auto& p : made["profiles"]) profiles[p.value("worker_id", "")] = p;
  EXPECT_EQ(profiles[t.w2]["version"], 1);
  EXPECT_EQ(profiles[t.w2]["sections"]["commands"][0]["command"], "make test");
  EXPECT_EQ(profiles[t.w2]["sections"]["focus"], json::array());
  EXPECT_EQ(profiles[helper]["role"], "custom");

  // The developer's next role run carries its profile.
  t.answer_brief();
  json work = task("T1", t.w2);
  // Inside the developer's write scope.
  work["files"] = json::array({{{"path", "src/a.ts"}}});
  work["write_scope"] = json::array({"src/a.ts"});
  auto [agent, plan] = t.ready_plan("c1", 1, json::array({work}));
  auto started = t.s.call("POST", "/v1/plans/" + plan + "/start");
  ASSERT_EQ(started.status, 200) << started.body;
  const int dev = t.run_with("developer.contract", 1);
  ASSERT_GT(dev, 0);
  const std::string args = t.role_run(dev, "args");
  EXPECT_NE(args.find("Commands:\n- Use the Makefile target for checks [.: make test]"), std::string::npos)
      << args.substr(0, 2000);

  // An edit of the team through its route (the helper pauses) makes the
  // undo stale.
  t.change_team([](json& team) { team["workers"][5]["paused"] = true; });
  undo = t.s.call("POST", t.base() + "/" + second.value("job_id", "") + "/undo");
  EXPECT_EQ(undo.status, 409) << undo.body;

  // A third state: only w2's rules come from it, its commands stay; the
  // helper takes the option's unpaused state.
  const std::string before_commit = t.view().value("current_fingerprint", "");
  t.commit("TWO.md");
  json third_answer = t.answer(helper);
  for (auto& option : third_answer["options"]) {
    auto& profile = option["members"][1]["profile"];
    // The command line gives way to a rule: the profile keeps its 20 lines.
    profile["commands"] = json::array();
    json rule = profile["rules"][0];
    rule["text"] = "A rule of the third state";
    profile["rules"].insert(profile["rules"].begin(), rule);
  }
  const json third = t.ready_job(3, third_answer);
  std::tie(status, made) =
      t.post("apply", Review::request(third, "lean", json::array({Review::selection(t.w2, json::array(), {"rules"}),
                                                                  Review::selection(helper, {"paused"})})));
  ASSERT_EQ(status, 200) << made.dump();
  EXPECT_TRUE(t.worker(t.team(), helper).contains("id"));
  EXPECT_FALSE(t.worker(t.team(), helper).value("paused", false));
  auto history = t.s.call("GET", "/v1/projects/" + t.project + "/team/workers/" + t.w2 + "/profiles");
  ASSERT_EQ(history.status, 200) << history.body;
  const json versions = json::parse(history.body);
  ASSERT_EQ(versions.size(), 2u) << versions.dump();
  EXPECT_EQ(versions[0]["version"], 2);
  EXPECT_EQ(versions[1]["version"], 1);
  EXPECT_EQ(versions[0]["sections"]["commands"][0]["command"], "make test");
  EXPECT_EQ(versions[0]["sections"]["rules"][0]["text"], "A rule of the third state");

  // Dismissing the current state; snoozing an old one is stale; a new
  // commit is a new state, not dismissed.
  const std::string now_fp = t.view().value("current_fingerprint", "");
  EXPECT_EQ(t.s.call("POST", t.base() + "/dismiss", json{{"fingerprint", now_fp}}.dump()).status, 204);
  v = t.view();
  EXPECT_EQ(v["dismissed"], true);
  EXPECT_EQ(v["suggestion_available"], false);
  auto snooze = t.s.call("POST", t.base() + "/snooze", json{{"fingerprint", before_commit}}.dump());
  EXPECT_EQ(snooze.status, 409) << snooze.body;
  t.commit("THREE.md");
  v = t.view();
  EXPECT_NE(v["current_fingerprint"], now_fp);
  EXPECT_EQ(v["dismissed"], false);
  EXPECT_EQ(v["suggestion_available"], true);
  EXPECT_EQ(t.s.call("POST", t.base() + "/snooze", json{{"fingerprint", v["current_fingerprint"]}}.dump()).status, 204);
  EXPECT_EQ(t.view()["dismissed"], true);
}

}  // namespace
}  // namespace morvalix::e2e
