/*
 * Checks that the records keep their JSON form: the exact text of a job, round trips of a job, an
 * input and an applied state, and the refusal of wrong types. The cases build a record or parse a
 * literal, then run it through the public writers and readers. The job cases about text and round
 * trips start from one shared sample and change only what they need.
 */
#include "server/internal/teamsuggest/spec/spec.h"

#include <gtest/gtest.h>

#include "common/jsonread/parse.h"

namespace morvalix::teamsuggest::spec {
namespace {

// The helper returns a value, so it cannot use a fatal assertion; a bad literal marks the test as
// failed and goes on with the zero time.
timefmt::Time at(std::string_view s) {
  auto t = timefmt::parse_rfc3339(s);
  EXPECT_TRUE(t) << s;
  return t.value_or(timefmt::Time{});
}

// Leaves the result, the error, the apply time and the optional costs unset, so the golden text
// shows how absent values are written. One time has half a second and the other none, which covers
// both forms.
Job sample_job() {
  Job j;
  j.ID = "j1";
  j.ProjectID = "p1";
  j.Status = "running";
  j.Progress = {"collected", "analyzing"};
  j.Fingerprint = "fp";
  j.Engine = {"claude", "opus", "high"};
  j.Cost.estimated_tokens = {1000, 5000};
  j.CreatedAt = at("2026-01-02T03:04:05.5Z");
  j.UpdatedAt = at("2026-01-02T03:04:06Z");
  return j;
}

// Compares the whole text, so a moved, renamed or added member fails it.
TEST(SuggestionJobRecord, GoldenJSON) {
  auto j = sample_job();
  EXPECT_EQ(JobJSON(j),
            R"({"job_id":"j1","project_id":"p1","status":"running","progress":["collected","analyzing"],)"
            R"("fingerprint":"fp","engine":{"provider":"claude","model":"opus","effort":"high"},)"
            R"("cost":{"estimated_tokens":{"min":1000,"max":5000},"estimated_usd":null,"input_tokens":null,)"
            R"("output_tokens":null,"cost_usd":null},"result":null,"created_at":"2026-01-02T03:04:05.5Z",)"
            R"("updated_at":"2026-01-02T03:04:06Z","applied_at":null})");

  // The same job with the gaps filled the other way: the searched pieces include neighbouring
  // keys, which also fixes where the error goes, just before created_at.
  j.Status = "failed";
  j.Error = "runner_lost";
  j.Progress.clear();
  j.Cost.input_tokens = 10;
  j.Cost.cost_usd = 0.25;
  j.AppliedAt = at("2026-01-03T00:00:00Z");
  const auto text = JobJSON(j);
  EXPECT_NE(text.find(R"("progress":[],)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("input_tokens":10,"output_tokens":null,"cost_usd":0.25})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("error":"runner_lost","created_at")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("applied_at":"2026-01-03T00:00:00Z"})"), std::string::npos) << text;
}

TEST(SuggestionJobRecord, RoundTripsWithResult) {
  auto j = sample_job();
  store::Worker w;
  w.id = "w1";
  w.role = "developer";
  w.provider = "codex";
  w.copies = 2;
  w.Defaults();
  Member m{w, "needed", {{"a.go", 1, "x"}}, "high", {"u"}, {}};
  m.profile.focus.push_back(teamprofile::Line{"f", {}, "", "", ""});
  // The first inner list is the options, here one with a single member; {"top"} is the unknowns of
  // the result itself.
  j.Result = spec::Result{{Option{"lean", {m}, "why", {}, "low", {}}}, {"top"}};
  j.Status = "ready";

  auto parsed = jsonread::parse(JobJSON(j));
  ASSERT_TRUE(parsed);
  auto back = DecodeJob(*parsed);
  ASSERT_TRUE(back) << back.error().message();
  // Equality also covers Input, which the JSON leaves out; it holds because both sides keep the
  // default one. Comparing the text again shows that a second write is stable.
  EXPECT_EQ(*back, j);
  EXPECT_EQ(JobJSON(*back), JobJSON(j));
}

// Reading the text back must give default times and not a parsed instant, or the final equality
// fails.
TEST(SuggestionJobRecord, NoneAnswerHasZeroTimes) {
  Job none;
  none.Status = std::string(kStatusNone);
  none.ProjectID = "p1";
  const auto text = JobJSON(none);
  EXPECT_NE(text.find(R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z","applied_at":null})"),
            std::string::npos)
      << text;
  auto back = DecodeJob(*jsonread::parse(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, none);
}

// The cases fail at different depths: a text for a list, a quoted number inside the cost, a text
// that is no time, an object for the options list and an array for the job. Parsing is asserted
// first, so the refusal must come from DecodeJob.
TEST(SuggestionJobRecord, DecodeRefusesWrongTypes) {
  for (const char* text : {R"({"progress":"x"})", R"({"cost":{"input_tokens":"1"}})", R"({"created_at":"yesterday"})",
                           R"({"result":{"options":{}}})", R"([])"}) {
    auto v = jsonread::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_FALSE(DecodeJob(*v)) << text;
  }
}

// The literal has quotas first, an unknown key and three members missing. The output is in the
// writer's order, without the unknown key and with null for the three.
TEST(SuggestionInputRecord, KeepsItsMembersAsGiven) {
  auto v = jsonread::parse(R"({"quotas":{"x":1},"evidence":{"files":["a"]},"memories":[],"other":1})");
  ASSERT_TRUE(v);
  auto in = DecodeInput(*v);
  ASSERT_TRUE(in);
  EXPECT_EQ(InputJSON(*in),
            R"({"evidence":{"files":["a"]},"memories":[],"current":null,"profiles":null,"providers":null,)"
            R"("quotas":{"x":1}})");
}

TEST(SuggestionAppliedRecord, RoundTripsAndLeavesOutAnEmptyTemplate) {
  Applied a;
  a.team.project_id = "p1";
  a.team.source_template_id = "t1";
  a.team.source_version = 2;
  a.team.updated_at = at("2026-01-02T03:04:05.123456Z");
  a.team.team.settings.fix_rounds = 2;
  store::Worker w;
  w.id = "w1";
  w.role = "lead";
  w.Defaults();
  a.team.team.workers.push_back(w);
  a.profiles.push_back(teamprofile::Profile{"p1", "w1", "lead", 1, {}, "fp", at("2026-01-02T00:00:00Z")});

  json::Writer wr;
  write_json(wr, a);
  const std::string text = wr.str();
  EXPECT_EQ(text.find(R"("template_id")"), std::string::npos);
  auto back = DecodeApplied(*jsonread::parse(text));
  ASSERT_TRUE(back) << back.error().message();
  // Compared field by field because Applied declares no equality of its own.
  EXPECT_EQ(back->team.team, a.team.team);
  EXPECT_EQ(back->team.updated_at, a.team.updated_at);
  EXPECT_EQ(back->team.source_template_id, a.team.source_template_id);
  EXPECT_EQ(back->profiles, a.profiles);

  a.template_id = "t9";
  json::Writer wr2;
  write_json(wr2, a);
  EXPECT_NE(wr2.str().find(R"(,"template_id":"t9"})"), std::string::npos);
}

}  // namespace
}  // namespace morvalix::teamsuggest::spec
