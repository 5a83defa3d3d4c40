#include "server/internal/store/threadstore/history/history.h"

#include <algorithm>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "server/internal/store/staff_context.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::history {
namespace {

using testing::kCtx;

// Test terms: lower-case words without a few stop words, sorted and distinct.
std::vector<std::string> terms(std::string_view text) {
  static const std::set<std::string> kStop = {"the", "a", "and", "of"};
  std::set<std::string> out;
  std::istringstream in{std::string(text)};
  std::string w;
  while (in >> w) {
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!kStop.contains(w)) out.insert(w);
  }
  return {out.begin(), out.end()};
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name, path) VALUES('p1', 'One', '/one'), ('p2', 'Two', '/two')");
    db_.exec("INSERT INTO threads(id, project_id, provider, title, staff_agent_id) VALUES"
             "('chat', 'p1', 'claude', 'Ops', NULL), ('untitled', 'p1', 'claude', '', NULL), "
             "('staff', 'p1', 'claude', 'Staff', 'agent-1'), ('far', 'p2', 'claude', '', NULL)");
    db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) VALUES"
             "('P', 'chat', 'p1', 'working', '{}'), ('Q', 'untitled', 'p1', 'working', '{}')");
  }
  void run(const std::string& id, const std::string& thread, int second, const std::string& user,
           const std::string& assistant, const std::string& role = "", const std::string& plan = "",
           const std::string& outcome = "completed") {
    db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider, actor_role, plan_id, outcome, created_at, "
             "ended_at) VALUES($1, $2, $1, 'claude', $3, $4, $5, $6, $6)",
             {id, thread, role.empty() ? db::Arg() : db::Arg(role), plan.empty() ? db::Arg() : db::Arg(plan),
              outcome.empty() ? db::Arg() : db::Arg(outcome), at(second)});
    db_.exec("INSERT INTO run_texts(run_id, thread_id, project_id, user_text, assistant_text, created_at) "
             "SELECT id, thread_id, 'p1', $2, $3, created_at FROM runs WHERE id = $1",
             {id, role.empty() ? user : "full", role.empty() ? assistant : "full answer"});
    if (!role.empty()) {
      db_.exec("INSERT INTO memory_capture_texts(run_id, user_text, assistant_text) VALUES($1, $2, $3)",
               {id, user, assistant});
    }
  }
  static std::string at(int second) {
    return "2026-05-01T10:" + std::string(second / 60 < 10 ? "0" : "") + std::to_string(second / 60) + ":" +
           std::string(second % 60 < 10 ? "0" : "") + std::to_string(second % 60) + ".000000Z";
  }
  Result<std::vector<OperationHistory>> search(std::string_view text, MemorySearchScope scope = {},
                                               std::int64_t limit = 20, const Context& ctx = kCtx) {
    if (scope.project_id.empty()) scope.project_id = "p1";
    return Search(ctx, *db_, terms, scope, text, limit);
  }
  static std::vector<std::string> ids(const Result<std::vector<OperationHistory>>& items) {
    EXPECT_TRUE(items) << items.error().message();
    std::vector<std::string> out;
    if (items) {
      for (const auto& i : *items) out.push_back(i.id);
    }
    return out;
  }

  testing::TestDB db_;
};

TEST_F(HistoryTest, RanksByMatchedWordsThenAge) {
  run("r1", "chat", 1, "deploy the server", "then rollback");
  run("r2", "chat", 2, "deploy only", "ok");
  run("r3", "untitled", 3, "deploy later", "fine");
  run("me", "chat", 4, "deploy server rollback", "this is the calling run");
  run("far", "far", 5, "deploy server rollback", "another project");
  EXPECT_EQ(ids(search("deploy server rollback", {.run_id = "me"})), (std::vector<std::string>{"run:r1", "run:r3", "run:r2"}));

  auto items = search("rollback");
  ASSERT_EQ(items->size(), 2u);
  const auto& first = (*items)[1];
  EXPECT_EQ(first.kind, "chat");
  EXPECT_EQ(first.source_id, "r1");
  EXPECT_EQ(first.title, "Ops");
  EXPECT_EQ(first.outcome, "completed");
  EXPECT_FALSE(first.withdrawn);
  EXPECT_EQ(ids(search("later")), (std::vector<std::string>{"run:r3"}));
  EXPECT_EQ((*search("later"))[0].title, "Conversation");

  EXPECT_TRUE(ids(search("the and of")).empty()) << "stop words only";
  MemorySearchScope none;
  EXPECT_TRUE(Search(kCtx, *db_, terms, none, "deploy", 5)->empty()) << "no project";
  EXPECT_FALSE(Search(kCtx, *db_, {}, {.project_id = "p1"}, "deploy", 5)) << "no term extraction wired";
}

TEST_F(HistoryTest, LimitsAndTerms) {
  for (int i = 0; i < 25; ++i) run("r" + std::to_string(100 + i), "chat", i, "common word", "x");
  EXPECT_EQ(search("common", {}, 0)->size(), 1u);
  EXPECT_EQ(search("common", {}, 50)->size(), 20u);

  // 30 terms: only the 24 that sort first are searched.
  std::string many;
  for (int i = 0; i < 30; ++i) many += "term" + std::to_string(10 + i) + " ";
  run("first", "chat", 100, "term10", "x");
  run("last", "chat", 101, "term39", "x");
  auto found = ids(search(many));
  EXPECT_NE(std::find(found.begin(), found.end(), "run:first"), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), "run:last"), found.end());
}

TEST_F(HistoryTest, CheckersDoNotSeeTheirOwnPlansTeamWork) {
  run("chatrun", "chat", 1, "migration notes", "x");
  run("devP", "chat", 2, "migration in plan P", "built", "developer", "P");
  run("devQ", "untitled", 3, "migration in plan Q", "built", "developer", "Q");
  run("blank", "chat", 4, " ", "\n", "developer", "Q");
  db_.exec("INSERT INTO agent_tasks(plan_id, task_id, status, worker_id, evidence) VALUES"
           R"(('P', 't1', 'done', 'w2', '{"dev_run_id":"devP"}'))");
  db_.exec("INSERT INTO plan_notes(plan_id, project_id, task_id, branch, base_branch, title, summary, review, "
           "commit_sha, merged_at, changed_files) VALUES('P', 'p1', 't1', 'b', 'main', 'Migration merged', "
           R"('Added the migration', 'looks right', 'c1', now(), '["db/m.sql", "db/n.sql"]'))");
  const std::string note = "note:" + db_.text("SELECT id FROM plan_notes");

  EXPECT_EQ(ids(search("migration")), (std::vector<std::string>{note, "run:devQ", "run:devP", "run:chatrun"}));
  auto reviewer = search("migration", {.role = "reviewer", .plan_id = "P"});
  EXPECT_EQ(ids(reviewer), (std::vector<std::string>{"run:devQ", "run:chatrun"}));
  EXPECT_EQ(ids(search("migration", {.role = "developer", .plan_id = "P"})).size(), 4u);

  auto n = Read(kCtx, *db_, {.project_id = "p1"}, note);
  ASSERT_TRUE(n && n->has_value());
  EXPECT_EQ((*n)->kind, "team_note");
  EXPECT_EQ((*n)->source_id, "P:t1");
  EXPECT_EQ((*n)->thread_id, "chat");
  EXPECT_EQ((*n)->outcome, "merged");
  EXPECT_EQ((*n)->assistant, "Added the migration\nReview: looks right\nChanged files: [\"db/m.sql\",\"db/n.sql\"]");
  EXPECT_EQ((*n)->user, "");

  // Withdrawing what the developer run taught withdraws the note too.
  db_.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, source_run_id) "
           "VALUES('m1', 'project', 'p1', 'fact', 'migrations live in db', 'archived', 'devP')");
  auto notes = WithdrawnNotes(kCtx, *db_, "p1", {db_.count("SELECT id FROM plan_notes"), 999});
  ASSERT_TRUE(notes) << notes.error().message();
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_TRUE(notes->begin()->second);
  EXPECT_TRUE(WithdrawnNotes(kCtx, *db_, "p1", {})->empty());
}

TEST_F(HistoryTest, StaffThreadsAndTerminals) {
  run("mine", "staff", 1, "inbox triage", "x");
  run("open", "chat", 2, "inbox rules", "x");
  db_.exec("INSERT INTO terminal_history(project_id, session_id, cli, start_cursor, end_cursor, content_hash, "
           "user_text, assistant_text, occurred_at) VALUES('p1', 'sess1234', 'codex', 10, 20, 'h', "
           "'clean the inbox', 'Use the **archive** rule', $1)",
           {at(3)});
  EXPECT_EQ(ids(search("inbox")), (std::vector<std::string>{"terminal:1", "run:open"}));
  const Context agent = WithStaffAgent(kCtx, "agent-1");
  EXPECT_EQ(ids(search("inbox", {}, 20, agent)), (std::vector<std::string>{"terminal:1", "run:open", "run:mine"}));

  auto t = Read(kCtx, *db_, {.project_id = "p1"}, "terminal:1");
  ASSERT_TRUE(t && t->has_value());
  EXPECT_EQ((*t)->source_id, "sess1234:10-20");
  EXPECT_EQ((*t)->title, "codex terminal");
  EXPECT_FALSE((*t)->withdrawn);

  // A withdrawn quote found in the exchange (Markdown marks aside) withdraws it.
  db_.exec("INSERT INTO memory_history_withdrawals(memory_id, text_hash, project_id, staff_agent_id, source_run_id, "
           "source_kind, quote, quote_hash) VALUES('gone', 'th', 'p1', '', '', 'terminal', 'use the archive rule', 'qh')");
  EXPECT_TRUE((*Read(kCtx, *db_, {.project_id = "p1"}, "terminal:1"))->withdrawn);
}

TEST_F(HistoryTest, ReadAndWithdrawnRuns) {
  run("r1", "chat", 1, "anything", "x");
  run("r2", "chat", 2, "more", "x", "", "", "");
  auto r = Read(kCtx, *db_, {.project_id = "p1"}, "run:r1");
  ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().message());
  EXPECT_EQ((*r)->outcome, "completed");
  EXPECT_EQ((*Read(kCtx, *db_, {.project_id = "p1"}, "run:r2"))->outcome, "unknown");
  EXPECT_FALSE(Read(kCtx, *db_, {.project_id = "p1"}, "run:nope")->has_value());
  EXPECT_FALSE(Read(kCtx, *db_, {.project_id = "p2"}, "run:r1")->has_value());
  EXPECT_FALSE(Read(kCtx, *db_, {}, "run:r1")->has_value());
  EXPECT_FALSE(Read(kCtx, *db_, {.project_id = "p1"}, "")->has_value());

  db_.exec("INSERT INTO memories(id, scope, project_id, kind, text, status) VALUES('m1', 'project', 'p1', 'fact', "
           "'learned from r1', 'archived')");
  db_.exec("INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin) VALUES('m1', 'run', 'r1', "
           "'derived_from', 'system')");
  EXPECT_TRUE((*Read(kCtx, *db_, {.project_id = "p1"}, "run:r1"))->withdrawn);
  EXPECT_FALSE((*Read(kCtx, *db_, {.project_id = "p1"}, "run:r2"))->withdrawn);
  auto found = search("anything");
  ASSERT_EQ(found->size(), 1u);
  EXPECT_TRUE((*found)[0].withdrawn);

  // Secrets never leave the history in clear.
  run("s1", "chat", 3, "key AKIAIOSFODNN7EXAMPLE here", "password=hunter2hunter2");
  auto s = Read(kCtx, *db_, {.project_id = "p1"}, "run:s1");
  EXPECT_EQ((*s)->user.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << (*s)->user;
  EXPECT_EQ((*s)->assistant.find("hunter2hunter2"), std::string::npos) << (*s)->assistant;
}

}  // namespace
}  // namespace morvalix::store::history
