// The user's notes to a working pipeline-2 plan through the real server and
// runner: the lead's triage run, the note it routes to the developer, the
// developer's next packet, refused notes, a triage that answers badly, and
// the notes and the cancel a plan verified by QA refuses.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;
namespace fs = std::filesystem;

struct Notes : Team {
  Notes() : Team(true, standin_path()) {}

  testing::Response note(const std::string& plan_id, const json& body) {
    return s.call("POST", "/v1/plans/" + plan_id + "/messages", body.dump());
  }

  // The plan's notes as stored: id, target, status and route, one a line.
  std::vector<json> notes(const std::string& plan_id) {
    std::istringstream in(testing::sql(
        s.db, "SELECT json_object('id', id, 'to', to_target, 'text', text, 'status', status, 'route', json(route)) "
              "FROM plan_messages WHERE plan_id = '" + plan_id + "' ORDER BY id;"));
    std::vector<json> out;
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) out.push_back(json::parse(l));
    }
    return out;
  }

  std::string lane_tree(const std::string& plan_id) {
    std::string out = testing::sql(s.db, "SELECT json_extract(checkpoint, '$.lanes.T1.worktree') FROM agent_plan_work "
                                         "WHERE plan_id = '" + plan_id + "';");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
};

std::string done_report() {
  return fenced({{"status", "done"}, {"summary", "added the flag"}, {"changed_files", {"README.md"}},
                 {"tests_run", json::array()}});
}

TEST(Notes, LeadTriagesANoteForTheDeveloperNextRun) {
  Notes t;
  t.answer_brief();
  auto [agent, id] = t.ready_plan("c1", 1, {task("T1")});
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  const int dev = t.run_with("developer.contract.v5", 2);
  ASSERT_GT(dev, 0);
  t.wait_status(agent, "working");

  auto r = t.note(id, {{"to", "lead"}, {"text", "Keep the old --ver alias working."}});
  ASSERT_EQ(r.status, 201) << r.body;
  const json created = json::parse(r.body).at("message");
  EXPECT_EQ(created.value("status", ""), "triaging");
  EXPECT_EQ(created.value("to_target", ""), "lead");
  EXPECT_FALSE(t.payloads("plan.message").empty());

  const int triage = t.run_with("lead-triage.v2", dev + 1);
  ASSERT_GT(triage, 0);
  EXPECT_EQ(t.packet(triage).value("note", ""), "Keep the old --ver alias working.");
  EXPECT_NE(testing::sql(t.s.db, "SELECT count(*) FROM runs WHERE task_id = '" + id + ":triage';"), "0\n");
  t.answer_role(triage, fenced({{"route", "developer"}, {"worker_id", "w2"}, {"note", "Also accept --ver."}}));

  std::vector<json> notes;
  ASSERT_TRUE(eventually([&] {
    notes = t.notes(id);
    return notes.size() == 2 && notes[0].value("status", "") == "routed";
  })) << json(notes).dump() << t.s.proc->stderr_text();
  EXPECT_EQ(notes[0].at("route").value("message_id", 0), notes[1].value("id", 0));
  EXPECT_EQ(notes[1].value("to", ""), "w2");
  EXPECT_EQ(notes[1].value("status", ""), "queued");
  EXPECT_EQ(notes[1].at("route").value("source_message_id", 0), notes[0].value("id", 0));

  // The developer's delivery goes to QA, whose run takes no note; QA sends
  // it back and the developer's next run carries the lead's note.
  const std::string tree = t.lane_tree(id);
  ASSERT_FALSE(tree.empty());
  testing::write_file(tree + "/README.md", "# tool\n--version\n");
  t.answer_role(dev, done_report());
  const int qa = t.run_with("qa.contract.v", dev + 1);
  ASSERT_GT(qa, 0);
  EXPECT_EQ(t.packet(qa).at("user_notes"), json::array());
  t.answer_role(qa, fenced({{"verdict", "fail"},
                            {"route", {{"to", "developer"}, {"brief", "--ver is missing"}}},
                            {"summary", "alias missing"}}));
  const int fix = t.run_with("developer.contract.v5", qa + 1);
  ASSERT_GT(fix, 0);
  EXPECT_EQ(t.packet(fix).at("user_notes"), json::array({"Also accept --ver."}));
  ASSERT_TRUE(eventually([&] { return t.notes(id).at(1).value("status", "") == "delivered"; }));

  // Notes the plan refuses, and one of 8000 two-byte letters it takes.
  std::string letters;
  for (int i = 0; i < 8000; ++i) letters += "ş";
  struct Case {
    json body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{{"to", "w2"}, {"text", letters + "a"}}, 400, "invalid_request"},
      {{{"to", "reviewer"}, {"text", "x"}}, 400, "invalid_request"},
      {{{"to", "lead"}, {"text", 5}}, 400, "invalid_request"},
      {{{"to", "w2"}, {"text", letters}}, 201, ""},
  };
  for (const auto& c : cases) {
    const std::size_t before = t.notes(id).size();
    auto got = t.note(id, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status != 201) {
      EXPECT_EQ(json::parse(got.body).value("code", ""), c.code);
      EXPECT_EQ(t.notes(id).size(), before);
    }
  }
  auto empty = t.s.call("POST", "/v1/plans/" + id + "/messages", "");
  EXPECT_EQ(empty.status, 400) << empty.body;

  // A triage that answers badly twice closes the note with a diagnostic.
  ASSERT_EQ(t.note(id, {{"to", "auto"}, {"text", "and a man page"}}).status, 201);
  const int bad1 = t.run_with("lead-triage.v2", fix + 1);
  t.answer_role(bad1, "I would rather not.");
  const int bad2 = t.run_with("lead-triage.v2", bad1 + 1);
  EXPECT_EQ(t.packet(bad2).value("validation_error", ""), "invalid_triage_block");
  t.answer_role(bad2, "Still no block.");
  std::vector<json> diagnostics;
  ASSERT_TRUE(eventually([&] {
    diagnostics = t.payloads("plan.message_diagnostic");
    return !diagnostics.empty();
  })) << t.s.proc->stderr_text();
  EXPECT_EQ(diagnostics[0].value("code", ""), "invalid_triage_output");
  EXPECT_EQ(diagnostics[0].value("plan_id", ""), id);

  // The fix is delivered and QA passes the task and then the plan. The
  // verified plan takes no note (a follow-up is asked for) and no cancel.
  testing::write_file(tree + "/README.md", "# tool\n--version\n--ver\n");
  t.answer_role(fix, done_report());
  const std::string pass = fenced({{"verdict", "pass"}, {"summary", "both flags work"}});
  const int qa_again = t.run_with("qa.contract.v", bad2 + 1, 120s);
  ASSERT_GT(qa_again, 0);
  t.answer_role(qa_again, pass);
  // The long note to w2 came after its fix run had started: with its task
  // done, the lead triages it, and answers that nothing is to be done.
  const int late = t.run_with("lead-triage.v2", qa_again + 1, 120s);
  ASSERT_GT(late, 0);
  EXPECT_EQ(t.packet(late).value("note", ""), letters);
  t.answer_role(late, fenced({{"route", "none"}, {"reply", "Nothing left to change."}}));
  const int final_qa = t.run_with("qa.contract.v", late + 1, 120s);
  ASSERT_GT(final_qa, 0);
  EXPECT_EQ(t.packet(final_qa).value("phase", ""), "final");
  t.answer_role(final_qa, pass);
  t.wait_status(agent, "verified", 120s);
  auto verified = t.note(id, {{"to", "lead"}, {"text", "x"}});
  EXPECT_EQ(verified.status, 409);
  EXPECT_EQ(json::parse(verified.body).value("code", ""), "followup_required");
  auto cancel = t.s.call("POST", "/v1/plans/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 409);
  EXPECT_EQ(cancel.body, "{\"code\":\"plan_state\"}\n");
  EXPECT_EQ(t.plan(agent).value("status", ""), "verified");
}

}  // namespace
}  // namespace morvalix::e2e
