/*
 * Drives the team template and project team endpoints through serve and checks the status, code
 * and JSON that come back. The helpers worker, workers and body build a team that passes, and the
 * tests alter parts of it to see what is filled in, refused or versioned. What one request stores
 * is there for the next in the same test, even after mount switches the dev flag, so the order of
 * requests within a test matters.
 */
#include "server/internal/httpapi/projectapi/fixture_test.h"

namespace morvalix::httpapi::projectapi::testing {
namespace {

// Members in extra are added or replace the ones set here. No id or name is sent, which leaves the
// server to fill them in.
json::Value worker(const std::string& role, json::Value extra = json::Value::object()) {
  json::Value w = {{"role", role}, {"color", "green"}, {"provider", "claude"}};
  w.update(extra);
  return w;
}

// A lead, a developer, a scout and a QA: the smallest team the check takes.
json::Value workers() {
  // Tests reach into this list by position: 0 is the lead, 1 the developer, 2 the analyst, 3 the
  // QA. Reordering it would make them change or erase the wrong worker.
  return json::Value::array({worker("lead"), worker("developer", {{"specialty", "general"}}), worker("analyst"),
                             worker("qa")});
}

std::string body(const std::string& name, json::Value ws, std::optional<json::Value> settings = std::nullopt) {
  json::Value b = {{"name", name}, {"workers", std::move(ws)}};
  // Without settings the member is left out altogether, which is what brings the server's
  // defaults. Any JSON value may be passed, so a test can also send settings that are not an
  // object.
  if (settings) b["settings"] = *settings;
  return b.dump();
}

std::vector<std::string> ids_of(const json::Value& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w["id"].get<std::string>());
  return out;
}

TEST_F(RoutesTest, TemplateCreateFillsDefaults) {
  auto ws = workers();
  // A specialty other than the usual one shows that the filled-in name is built from it.
  ws[1] = worker("developer", {{"specialty", "backend"}});
  auto r = serve("POST", "/v1/team-templates", body("  Small  ", ws));
  ASSERT_EQ(r.status, 201) << r.body;
  auto t = r.json();
  EXPECT_EQ(t["name"], "Small");
  EXPECT_EQ(t["current_version"], 1);
  EXPECT_FALSE(t["is_default"].get<bool>());
  // The whole object is compared, so a member too many fails as well: the experiment flag must not
  // appear when it is off.
  EXPECT_EQ(t["settings"], (json::Value{{"handoff_limit", 40}, {"fix_rounds", 5}, {"max_runs_per_plan", 80},
                                        {"token_budget_per_plan", nullptr}}));
  // Ids follow the position in the list, starting at w1.
  EXPECT_EQ(ids_of(t["workers"]), (std::vector<std::string>{"w1", "w2", "w3", "w4"}));
  const auto& dev = t["workers"][1];
  EXPECT_EQ(dev["name"], "Backend developer");
  // Order counts in this comparison: QA comes first, then the lead, then the analyst.
  EXPECT_EQ(dev["handoff_to"], (json::Value{"qa", "lead", "analyst"}));
  EXPECT_EQ(dev["permission"], "full");
  EXPECT_EQ(t["workers"][2]["name"], "Scout");

  auto got = serve("GET", "/v1/team-templates/" + t["id"].get<std::string>());
  ASSERT_EQ(got.status, 200);
  // Reading the template back gives the same JSON as creating it, so the completed team is what
  // was stored, not just what was answered.
  EXPECT_EQ(got.json(), t);
  EXPECT_EQ(serve("GET", "/v1/team-templates/nope").code(), "template_not_found");
}

// Ids sent by the client are only links within the body. The server numbers the workers anew and
// must rewrite each handoff that used an old id, or it would point at nobody.
TEST_F(RoutesTest, TemplateHandoffsFollowNewIds) {
  auto ws = workers();
  ws[0]["id"] = "tmp-lead";
  ws[1]["id"] = "tmp-dev";
  // One target is an id and one a role: tmp-dev sits at position 1 and becomes w2, while the word
  // lead stays as it is.
  ws[2]["handoff_to"] = {"tmp-dev", "lead"};
  ws[3]["handoff_to"] = {"tmp-lead"};
  auto r = serve("POST", "/v1/team-templates", body("Ids", ws));
  ASSERT_EQ(r.status, 201) << r.body;
  auto t = r.json()["workers"];
  EXPECT_EQ(ids_of(t), (std::vector<std::string>{"w1", "w2", "w3", "w4"}));
  EXPECT_EQ(t[2]["handoff_to"], (json::Value{"w2", "lead"}));
  EXPECT_EQ(t[3]["handoff_to"], (json::Value{"w1"}));
}

TEST_F(RoutesTest, TeamWritesRefused) {
  // Starts from a fresh team on each call, so one case's change cannot leak into another.
  auto with = [](auto change) {
    auto ws = workers();
    change(ws);
    return ws;
  };
  struct Case {
    std::string what, body;
  };
  // Each case should have one fault only, or it could pass for the wrong reason. The second
  // analyst has its own name so that no name clash can refuse it, and the experiment cases send a
  // run limit because sent settings get no defaults. {"fix_rounds": 3} alone leaves that limit at
  // zero and is refused. The name "é" plus 200 letters is 201 code points, one too many.
  const Case cases[] = {
      {"not json", "{"},
      {"not an object", "[]"},
      {"name not text", R"({"name": 1, "workers": []})"},
      {"blank name", body("   ", workers())},
      {"name too long", body(std::string(201, 'n'), workers())},
      {"name too long in code points", body("é" + std::string(200, 'n'), workers())},
      {"settings without runs per plan", body("T", workers(), json::Value{{"fix_rounds", 3}})},
      {"settings not an object", body("T", workers(), json::Value("fast"))},
      {"experiment not a flag", body("T", workers(), json::Value{{"experiment_optional_roles", "yes"},
                                                                 {"max_runs_per_plan", 10}})},
      {"experiment outside dev", body("T", workers(), json::Value{{"experiment_optional_roles", true},
                                                                  {"max_runs_per_plan", 10}})},
      {"two analysts", body("T", with([](json::Value& ws) { ws.push_back(worker("analyst", {{"name", "B"}})); }))},
      {"a reviewer", body("T", with([](json::Value& ws) { ws.push_back(worker("reviewer")); }))},
      {"no qa", body("T", with([](json::Value& ws) { ws.erase(3); }))},
      {"no lead", body("T", with([](json::Value& ws) { ws.erase(0); }))},
      {"unknown provider", body("T", with([](json::Value& ws) { ws[1]["provider"] = "elsewhere"; }))},
      {"ultra effort", body("T", with([](json::Value& ws) { ws[1]["effort"] = "ultra"; }))},
      {"same names", body("T", with([](json::Value& ws) { ws[2]["name"] = "lead"; }))},
      {"selection neither all nor names", body("T", with([](json::Value& ws) {
         // Only mcp is wrong: builtin shows the list form and skills the word all.
         ws[0]["tools"] = {{"builtin", {"repo_read"}}, {"mcp", "some"}, {"skills", "all"}};
       }))},
      {"handoff to nobody", body("T", with([](json::Value& ws) { ws[0]["handoff_to"] = {"w9"}; }))},
      {"handoff twice", body("T", with([](json::Value& ws) { ws[0]["handoff_to"] = {"qa", "qa"}; }))},
  };
  for (const auto& c : cases) {
    auto r = serve("POST", "/v1/team-templates", c.body);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    // The exact body is compared, newline included, so a reply that gave away the reason would
    // fail.
    EXPECT_EQ(r.body, "{\"code\":\"invalid_request\"}\n") << c.what;
  }
  // The same limits on the project team, except the name.
  auto id = add(folder("alpha"));
  // The name is empty here too, but the missing QA is what gets this refused, as the next request
  // shows.
  EXPECT_EQ(serve("PUT", "/v1/projects/" + id + "/team", body("", with([](json::Value& ws) { ws.erase(3); }))).code(),
            "invalid_request");
  EXPECT_EQ(serve("PUT", "/v1/projects/" + id + "/team", body("   ", workers())).status, 200)
      << "no name needed here";

  // A name of exactly 200 code points is fine.
  EXPECT_EQ(serve("POST", "/v1/team-templates", body("é" + std::string(199, 'n'), workers())).status, 201);
}

TEST_F(RoutesTest, ExperimentBelongsToTheDevInstance) {
  // With no analyst or QA, this team can pass only with the experiment on.
  auto ws = json::Value::array({worker("lead"), worker("developer", {{"specialty", "general"}})});
  const json::Value settings = {{"experiment_optional_roles", true}, {"max_runs_per_plan", 10}};
  EXPECT_EQ(serve("POST", "/v1/team-templates", body("X", ws, settings)).status, 400);

  // Mounts the routes again as a development instance; until here the flag was off.
  mount(true);
  auto r = serve("POST", "/v1/team-templates", body("X", ws, settings));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string tmpl = r.json()["id"];
  EXPECT_TRUE(r.json()["settings"]["experiment_optional_roles"].get<bool>());
  auto project = add(folder("alpha"));

  // Back to a normal instance with the template still stored. The code is invalid_request and not
  // template_not_found, so the refusal comes from the flag check in the copy handler.
  mount(false);
  const std::string copy = json::Value{{"template_id", tmpl}}.dump();
  EXPECT_EQ(serve("POST", "/v1/projects/" + project + "/team/copy", copy).code(), "invalid_request");
  mount(true);
  // The same body now passes, which leaves the dev flag as the only difference.
  auto copied = serve("POST", "/v1/projects/" + project + "/team/copy", copy);
  ASSERT_EQ(copied.status, 200) << copied.body;
  EXPECT_EQ(copied.json()["source_template_id"], tmpl);
}

TEST_F(RoutesTest, TemplateUpdateVersionsOnlyChanges) {
  auto created = serve("POST", "/v1/team-templates", body("V", workers())).json();
  const std::string path = "/v1/team-templates/" + created["id"].get<std::string>();
  // Sends a template back as the server returned it, with ids and filled-in members, the way an
  // editor would save it.
  auto again = [&](const json::Value& t) {
    return serve("PUT", path, body(t["name"], t["workers"], t["settings"]));
  };

  auto same = again(created);
  ASSERT_EQ(same.status, 200) << same.body;
  // Saving without a change must not raise the version.
  EXPECT_EQ(same.json()["current_version"], 1);

  auto changed = created;
  // One worker's new instructions raise the template's version and that worker's
  // instructions_version to 2, while the lead's stays at 1.
  changed["workers"][1]["instructions"] = "Write the tests first.";
  auto r = again(changed);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["current_version"], 2);
  EXPECT_EQ(r.json()["workers"][1]["instructions_version"], 2);
  EXPECT_EQ(r.json()["workers"][0]["instructions_version"], 1);

  // The body is valid, so only the unknown id can cause the refusal.
  EXPECT_EQ(serve("PUT", "/v1/team-templates/nope", body("V", workers())).code(), "template_not_found");
}

TEST_F(RoutesTest, TemplateDeleteAndDefault) {
  auto t = serve("POST", "/v1/team-templates", body("Next", workers())).json();
  const std::string id = t["id"];

  struct Case {
    std::string method, target;
    int status;
    std::string code;
  };
  // These run while the template with id default is still the default one, which is why deleting
  // it is locked. None of them changes the store, so the list below still has both templates.
  const Case cases[] = {
      {"DELETE", "/v1/team-templates/default", 409, "template_locked"},
      {"DELETE", "/v1/team-templates/nope", 404, "template_not_found"},
      {"POST", "/v1/team-templates/nope/default", 404, "template_not_found"},
  };
  for (const auto& c : cases) {
    auto r = serve(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.target;
  }

  // Moves the default to the new template, and the lock on deleting moves with it: the old default
  // can go now, and the new one cannot.
  auto set = serve("POST", "/v1/team-templates/" + id + "/default");
  EXPECT_EQ(set.status, 204);
  EXPECT_EQ(set.body, "");
  auto list = serve("GET", "/v1/team-templates").json()["templates"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id) << "the default first";
  EXPECT_TRUE(list[0]["is_default"].get<bool>());
  EXPECT_FALSE(list[1]["is_default"].get<bool>());

  EXPECT_EQ(serve("DELETE", "/v1/team-templates/default").status, 204);
  EXPECT_EQ(serve("DELETE", "/v1/team-templates/" + id).code(), "template_locked");
  EXPECT_EQ(serve("GET", "/v1/team-templates").json()["templates"].size(), 1u);

  // New projects now get the new default's team.
  auto project = add(folder("alpha"));
  EXPECT_EQ(serve("GET", "/v1/projects/" + project + "/team").json()["source_template_id"], id);
}

TEST_F(RoutesTest, ProjectTeamReadWriteCopy) {
  auto project = add(folder("alpha"));
  const std::string path = "/v1/projects/" + project + "/team";
  auto first = serve("GET", path);
  ASSERT_EQ(first.status, 200) << first.body;
  // A new project already has a team, taken from the default template.
  EXPECT_EQ(first.json()["source_template_id"], "default");

  auto ws = workers();
  ws[0]["instructions"] = "Plan small.";
  // Replaces the whole team. The name is accepted in the body but must not show up in the reply.
  auto put = serve("PUT", path, body("ignored", ws, json::Value{{"max_runs_per_plan", 12}}));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json()["project_id"], project);
  EXPECT_EQ(put.json()["settings"]["max_runs_per_plan"], 12);
  EXPECT_EQ(put.json()["workers"][0]["instructions"], "Plan small.");
  EXPECT_EQ(put.json()["workers"].size(), 4u);
  EXPECT_FALSE(put.json().contains("name"));

  auto tmpl = serve("POST", "/v1/team-templates", body("Other", workers())).json();
  // Copying replaces the team written just before; the reply names the template and the version it
  // came from.
  auto copied = serve("POST", path + "/copy", json::Value{{"template_id", tmpl["id"]}}.dump());
  ASSERT_EQ(copied.status, 200) << copied.body;
  EXPECT_EQ(copied.json()["source_template_id"], tmpl["id"]);
  EXPECT_EQ(copied.json()["source_version"], 1);
  EXPECT_EQ(copied.json()["template_version"], 1);
  // Workers are compared whole, so ids and handoffs must survive the copy unchanged.
  EXPECT_EQ(copied.json()["workers"], tmpl["workers"]);

  struct Case {
    std::string method, target, body;
    int status;
    std::string code;
  };
  // The project drafts exists but has no team: reading gives 404, and writing or copying gives
  // 409. Bodies in the project cases are valid, so the project alone causes the refusal. The last
  // two fail on template_id before any store call.
  const Case cases[] = {
      {"GET", "/v1/projects/nope/team", "", 404, "project_not_found"},
      {"GET", "/v1/projects/drafts/team", "", 404, "team_not_found"},
      {"PUT", "/v1/projects/drafts/team", body("", workers()), 409, "project_locked"},
      {"PUT", "/v1/projects/nope/team", body("", workers()), 404, "project_not_found"},
      {"POST", "/v1/projects/drafts/team/copy", R"({"template_id": "default"})", 409, "project_locked"},
      {"POST", "/v1/projects/nope/team/copy", R"({"template_id": "default"})", 404, "project_not_found"},
      {"POST", path + "/copy", R"({"template_id": "nope"})", 404, "template_not_found"},
      {"POST", path + "/copy", R"({"template_id": ""})", 400, "invalid_request"},
      {"POST", path + "/copy", R"({"template_id": 5})", 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    auto r = serve(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace morvalix::httpapi::projectapi::testing
