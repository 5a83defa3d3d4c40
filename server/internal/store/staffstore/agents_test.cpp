/*
 * Exercises the agent half of the staff store against the fixture's database, which comes seeded
 * with projects such as p1, p2, f1-test and drafts. Most tests put agents in through the store,
 * change rows with raw SQL where the store has no method for it, and then check both the returned
 * values and the stored text. Timestamps are set to old dates by hand so that a refreshed
 * updated_at can be told from an untouched one. Several tests also pin which calls report a
 * missing row as an error and which let it pass.
 */
#include <gtest/gtest.h>

#include "server/internal/store/staffstore/store.h"
#include "server/internal/store/staffstore/testfixture_test.h"

namespace morvalix::store::staffstore {
namespace {

using testing::kCtx;

class StaffAgents : public testing::StaffTest {};

TEST_F(StaffAgents, PutAgentStoresMissingListsAsEmptyAndReadsThemBack) {
  // The fixture's agent leaves its lists unset, so the columns below show the defaults PutAgent
  // writes: no built-in tools, but every MCP server, skill and plugin allowed.
  put_agent("a1");
  EXPECT_EQ(db.text("SELECT tools FROM staff_agents WHERE id = 'a1'"), R"({"builtin":[],"mcp":"all","skills":"all"})");
  EXPECT_EQ(db.text("SELECT plugins FROM staff_agents WHERE id = 'a1'"), R"("all")");
  // The three columns are joined into one string, so three empty arrays read as [][][].
  EXPECT_EQ(db.text("SELECT api_templates || outputs || own_skills FROM staff_agents WHERE id = 'a1'"), "[][][]");
  EXPECT_EQ(db.text("SELECT schedule FROM staff_agents WHERE id = 'a1'"), R"({"kind":"manual"})");

  auto a = store.Agent(kCtx, "a1");
  ASSERT_TRUE(a) << a.error().message();
  // Tools and Plugins were absent when saved but come back present, because the defaults were
  // written to the row.
  ASSERT_TRUE(a->Tools);
  EXPECT_TRUE(a->Tools->mcp.all);
  EXPECT_TRUE(a->Tools->skills.all);
  ASSERT_TRUE(a->Plugins);
  EXPECT_TRUE(a->Plugins->all);
  EXPECT_TRUE(a->APITemplates.empty());
  EXPECT_TRUE(a->Outputs.empty());
  EXPECT_TRUE(a->OwnSkills.empty());
  EXPECT_EQ(a->Permission, "edits");
  EXPECT_EQ(a->MaxRunsPerDay, 24);
  EXPECT_TRUE(a->Enabled);
}

TEST_F(StaffAgents, PutAgentRoundTripsEveryField) {
  // Nearly every field gets a value unlike its default, so a column bound in the wrong position or
  // dropped from the statement shows up as a mismatch.
  Agent in = agent("a1");
  in.Avatar = "owl";
  in.Instructions = "Watch the numbers.";
  in.Model = "opus";
  in.Effort = "high";
  in.Permission = "read_only";
  // The last selection is neither "all" nor a list of names; it must come back as nothing selected
  // and not turn into the default "all".
  in.Tools = Tools{{"repo_read", "web_fetch"}, Selection{false, {"github"}}, Selection{false, {}}};
  in.Plugins = Selection{false, {"sheets"}};
  in.APITemplates = {"t1", "t2"};
  in.Outputs = {Output{"daily", "xlsx", {{"file", "numbers.xlsx"}}}};
  in.OwnSkills = {OwnSkill{"pricing", "how we price", "Use the list."}};
  in.Schedule = Schedule{"daily", 0, "09:00", {}, 0, {}, "Europe/Istanbul"};
  in.Missed = "notify";
  // 96 is accepted here, while the refusal test below shows that 97 is not.
  in.MaxRunsPerDay = 96;
  in.MaxMinutes = 120;
  in.Enabled = false;
  ASSERT_TRUE(store.PutAgent(kCtx, in));

  auto out = store.Agent(kCtx, "a1");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Avatar, in.Avatar);
  EXPECT_EQ(out->Instructions, in.Instructions);
  EXPECT_EQ(out->Model, in.Model);
  EXPECT_EQ(out->Effort, in.Effort);
  EXPECT_EQ(out->Permission, in.Permission);
  EXPECT_EQ(out->Tools, in.Tools);
  EXPECT_EQ(out->Plugins, in.Plugins);
  EXPECT_EQ(out->APITemplates, in.APITemplates);
  EXPECT_EQ(out->Outputs, in.Outputs);
  EXPECT_EQ(out->OwnSkills, in.OwnSkills);
  EXPECT_EQ(out->Schedule, in.Schedule);
  EXPECT_EQ(out->Missed, in.Missed);
  EXPECT_EQ(out->MaxRunsPerDay, 96);
  EXPECT_EQ(out->MaxMinutes, 120);
  EXPECT_FALSE(out->Enabled);
}

TEST_F(StaffAgents, PutAgentOfAnExistingIdKeepsItsProjectAndRefreshesUpdatedAt) {
  put_agent("a1", "p1");
  // Both times are pushed back to 2020, so the save that follows must leave created_at there and
  // move updated_at forward.
  db.exec("UPDATE staff_agents SET created_at = '2020-01-01T00:00:00.000000Z', "
          "updated_at = '2020-01-01T00:00:00.000000Z' WHERE id = 'a1'");
  // The second save names p2, yet the agent must stay in p1 because the upsert does not touch the
  // project.
  Agent again = agent("a1", "p2");
  again.Name = "Renamed";
  ASSERT_TRUE(store.PutAgent(kCtx, again));

  auto a = store.Agent(kCtx, "a1");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->ProjectID, "p1");
  EXPECT_EQ(a->Name, "Renamed");
  EXPECT_EQ(a->CreatedAt, testing::at("2020-01-01T00:00:00Z"));
  EXPECT_GT(a->UpdatedAt, testing::at("2020-01-01T00:00:00Z"));
}

TEST_F(StaffAgents, PutAgentRefusesValuesOutsideTheTableChecks) {
  struct Case {
    std::string name;
    std::function<void(Agent&)> change;
  };
  // Each change breaks one rule of an otherwise valid agent. The refusal comes from the database,
  // since PutAgent does no checking of its own before the insert.
  const Case cases[] = {
      {"name too long", [](Agent& a) { a.Name = std::string(81, 'n'); }},
      {"empty name", [](Agent& a) { a.Name.clear(); }},
      {"unknown permission", [](Agent& a) { a.Permission = "root"; }},
      {"too many runs a day", [](Agent& a) { a.MaxRunsPerDay = 97; }},
      {"no minutes", [](Agent& a) { a.MaxMinutes = 0; }},
      {"unknown missed policy", [](Agent& a) { a.Missed = "later"; }},
      {"missing project", [](Agent& a) { a.ProjectID = "nope"; }},
  };
  for (const auto& c : cases) {
    Agent a = agent("bad");
    c.change(a);
    auto r = store.PutAgent(kCtx, a);
    ASSERT_FALSE(r) << c.name;
    // The prefix shows that the failure came through PutAgent's own wrapping, with the database's
    // message after it.
    EXPECT_TRUE(r.error().message().starts_with("save staff agent: ")) << c.name << ": " << r.error().message();
  }
  // A refused insert must leave nothing behind, whichever case it was.
  EXPECT_EQ(db.count("SELECT count(*) FROM staff_agents"), 0);
}

TEST_F(StaffAgents, AgentsListsOldestFirstWithTiesById) {
  // b goes in before a, so the expected a, b order can't come from insertion order; it has to come
  // from the id tie-break.
  put_agent("b", "p1");
  put_agent("a", "p2");
  put_agent("c", "p1");
  db.exec("UPDATE staff_agents SET created_at = '2026-01-01T00:00:00.000000Z' WHERE id IN ('a', 'b')");
  // c was inserted last but is made the oldest, so it leads each list it belongs to.
  db.exec("UPDATE staff_agents SET created_at = '2025-01-01T00:00:00.000000Z' WHERE id = 'c'");
  // An agent of a removed project is still listed.
  db.exec("UPDATE projects SET removed_at = now() WHERE id = 'p2'");

  struct Case {
    std::string project;
    std::vector<std::string> want;
  };
  // An empty project means all agents, and the unknown p9 gives an empty list rather than an
  // error.
  const Case cases[] = {{"", {"c", "a", "b"}}, {"p1", {"c", "b"}}, {"p2", {"a"}}, {"p9", {}}};
  for (const auto& c : cases) {
    auto list = store.Agents(kCtx, c.project);
    ASSERT_TRUE(list) << list.error().message();
    std::vector<std::string> ids;
    for (const auto& a : *list) ids.push_back(a.ID);
    EXPECT_EQ(ids, c.want) << "project " << c.project;
  }
}

TEST_F(StaffAgents, MissingAgentsAreNotFound) {
  struct Case {
    std::string name;
    Result<void> r;
  };
  // Discards the value of a Result and keeps its error, so calls with different return types fit
  // in one table.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  // LinkChatThread and MoveAgent are not in this table because they accept an unknown agent
  // without an error.
  const Case cases[] = {
      {"Agent", drop(store.Agent(kCtx, "nope"))},
      {"SetEnabled", store.SetEnabled(kCtx, "nope", false)},
      {"DeleteAgent", store.DeleteAgent(kCtx, "nope")},
      {"SetChatThread", store.SetChatThread(kCtx, "nope", "t1")},
      {"ChatThread", drop(store.ChatThread(kCtx, "nope"))},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r) << c.name;
    EXPECT_TRUE(c.r.error().is(ErrNotFound)) << c.name << ": " << c.r.error().message();
    // The exact message matters: ErrNotFound must reach the caller without a wrapping prefix such
    // as "staff agent".
    EXPECT_EQ(c.r.error().message(), "staff not found") << c.name;
  }
}

TEST_F(StaffAgents, LinkChatThreadKeepsTheFirstLink) {
  put_agent("a1");
  // Written with six fractional digits and compared as raw column text below, so any rewrite of
  // the column would show.
  const std::string old = "2020-01-01T00:00:00.000000Z";
  db.exec("UPDATE staff_agents SET updated_at = $1 WHERE id = 'a1'", {old});
  auto first = store.LinkChatThread(kCtx, "a1", "chat-1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  // The second attempt is not an error; it reports false and leaves chat-1 in place.
  auto second = store.LinkChatThread(kCtx, "a1", "chat-2");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second);
  EXPECT_EQ(*store.ChatThread(kCtx, "a1"), "chat-1");
  EXPECT_EQ(db.text("SELECT updated_at FROM staff_agents WHERE id = 'a1'"), old);
  // An unknown agent also gives false, so the result alone does not tell it from an agent that is
  // already linked.
  auto missing = store.LinkChatThread(kCtx, "nope", "chat-3");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(StaffAgents, ChatThreadLeavesUpdatedAtAndSetEnabledChangesIt) {
  put_agent("a1");
  auto none = store.ChatThread(kCtx, "a1");
  ASSERT_TRUE(none) << none.error().message();
  // An agent that exists but has no chat yields an empty string, unlike a missing agent, which is
  // an error.
  EXPECT_EQ(*none, "");

  const std::string old = "2020-01-01T00:00:00.000000Z";
  db.exec("UPDATE staff_agents SET updated_at = $1 WHERE id = 'a1'", {old});
  ASSERT_TRUE(store.SetChatThread(kCtx, "a1", "chat-1"));
  auto id = store.ChatThread(kCtx, "a1");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "chat-1");
  EXPECT_EQ(db.text("SELECT updated_at FROM staff_agents WHERE id = 'a1'"), old);

  // Unlike the chat link, enabling or disabling counts as an edit of the agent, so updated_at must
  // leave its 2020 value.
  ASSERT_TRUE(store.SetEnabled(kCtx, "a1", false));
  EXPECT_NE(db.text("SELECT updated_at FROM staff_agents WHERE id = 'a1'"), old);
  auto a = store.Agent(kCtx, "a1");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Enabled);
}

TEST_F(StaffAgents, MoveAgentMovesTheAgentAndEveryThreadItOwns) {
  put_agent("a1", "p1");
  put_agent("a2", "p1");
  // CreateThread takes the owner as an Agent value, so both are read back first to get their
  // project and provider.
  auto a1 = store.Agent(kCtx, "a1");
  auto a2 = store.Agent(kCtx, "a2");
  ASSERT_TRUE(a1 && a2);
  ASSERT_TRUE(store.CreateThread(kCtx, "old-run", "Morning", "full", *a1));
  ASSERT_TRUE(store.CreateThread(kCtx, "chat", "Agent a1", "full", *a1));
  ASSERT_TRUE(store.CreateThread(kCtx, "other", "Agent a2", "full", *a2));
  // The row exists but is marked removed, which lets the loop below check that a removed project
  // is refused just like an unknown one.
  db.exec("INSERT INTO projects(id, name, path, removed_at) VALUES ('gone', 'Gone', '/gone', now())");

  struct Refused {
    std::string project;
  };
  for (const auto& c : {Refused{"gone"}, Refused{"missing"}}) {
    auto r = store.MoveAgent(kCtx, "a1", c.project);
    ASSERT_FALSE(r) << c.project;
    EXPECT_TRUE(r.error().is(ErrNotFound)) << c.project << ": " << r.error().message();
    // After each refusal both agents and all three threads must still be in p1, which shows that
    // nothing was moved halfway.
    EXPECT_EQ(db.count("SELECT count(*) FROM staff_agents WHERE project_id = 'p1'"), 2) << c.project;
    EXPECT_EQ(db.count("SELECT count(*) FROM threads WHERE project_id = 'p1' AND staff_agent_id IS NOT NULL"), 3)
        << c.project;
  }

  ASSERT_TRUE(store.MoveAgent(kCtx, "a1", "p2"));
  EXPECT_EQ(db.text("SELECT project_id FROM staff_agents WHERE id = 'a1'"), "p2");
  // Both threads of a1 follow it to p2, listed in id order, while the thread of a2 stays where it
  // was.
  EXPECT_EQ(db.text("SELECT group_concat(id) FROM (SELECT id FROM threads WHERE project_id = 'p2' ORDER BY id)"),
            "chat,old-run");
  EXPECT_EQ(db.text("SELECT project_id FROM threads WHERE id = 'other'"), "p1");

  // An unknown agent changes nothing and is no error.
  EXPECT_TRUE(store.MoveAgent(kCtx, "nobody", "p2"));
}

TEST_F(StaffAgents, CreateThreadMakesAnAgentThreadThatOutlivesItsAgent) {
  Agent a = agent("a1");
  a.Model = "opus";
  a.Effort = "low";
  ASSERT_TRUE(store.PutAgent(kCtx, a));
  // Routine, run and notice are made in this order because each names the one before it.
  put_routine("r1", "a1");
  claim(run("s1", "a1", "r1", "2026-12-17T09:00:00Z"));
  ASSERT_TRUE(store.AddNotice(kCtx, Notice{"n1", "a1", "s1", "Hello", "", {}, {}, "", ""}));
  ASSERT_TRUE(store.CreateThread(kCtx, "th1", "Morning", "full", a));
  EXPECT_EQ(db.text("SELECT kind || '|' || project_id || '|' || provider || '|' || model || '|' || effort || '|' || "
                    "access || '|' || title || '|' || staff_agent_id FROM threads WHERE id = 'th1'"),
            "agent|p1|claude|opus|low|full|Morning|a1");

  // DeleteAgent issues a single DELETE on staff_agents, so the emptying of the other tables is the
  // schema's doing. The thread must survive and keep the id of its deleted owner.
  ASSERT_TRUE(store.DeleteAgent(kCtx, "a1"));
  EXPECT_EQ(db.count("SELECT count(*) FROM staff_routines"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM staff_runs"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM staff_notices"), 0);
  EXPECT_EQ(db.text("SELECT staff_agent_id FROM threads WHERE id = 'th1'"), "a1");

  // The builder's conversation belongs to no agent row.
  Agent builder;
  // CreateThread does not look the owner up, so an id without a row in staff_agents works as well.
  builder.ID = std::string(kOwnerBuilder);
  builder.ProjectID = "p2";
  builder.Provider = "claude";
  ASSERT_TRUE(store.CreateThread(kCtx, "th2", "Agent builder", "full", builder));
  EXPECT_EQ(db.text("SELECT staff_agent_id FROM threads WHERE id = 'th2'"), "builder");

  // The insert has no conflict clause, so reusing a thread id fails and leaves the error wrapped.
  auto dup = store.CreateThread(kCtx, "th2", "again", "full", builder);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("create staff thread: ")) << dup.error().message();
}

TEST_F(StaffAgents, ProjectsOffersLiveFolderProjectsByPosition) {
  // The removed project shares position 0 with a live one, so its absence from the result is due
  // to removed_at alone.
  db.exec("INSERT INTO projects(id, name, position, removed_at) VALUES ('old', 'Old', 0, now())");
  // Position -5 must sort ahead of 0, and the path left NULL here must read back as an empty
  // string.
  db.exec("INSERT INTO projects(id, name, position) VALUES ('first', 'First', -5)");
  auto list = store.Projects(kCtx);
  ASSERT_TRUE(list) << list.error().message();
  // The seeded "f1-test" folder project sits at position 0; the drafts are left out.
  const std::vector<Project> want = {
      {"first", "First", ""}, {"f1-test", "F1 Test", ""}, {"p1", "One", "/work/one"}, {"p2", "Two", "/work/two"}};
  EXPECT_EQ(*list, want);
}

TEST_F(StaffAgents, DraftsProjectIsTheOldestLiveDrafts) {
  auto seeded = store.DraftsProject(kCtx);
  ASSERT_TRUE(seeded) << seeded.error().message();
  EXPECT_EQ(*seeded, "drafts");

  // Created in 2000, this project is older than the seeded drafts and must take its place as the
  // answer.
  db.exec("INSERT INTO projects(id, name, kind, created_at) VALUES ('older', 'Older', 'drafts', "
          "'2000-01-01T00:00:00.000000Z')");
  auto older = store.DraftsProject(kCtx);
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, "older");

  // With every drafts project removed, the call reports ErrNotFound instead of falling back to a
  // removed one.
  db.exec("UPDATE projects SET removed_at = now() WHERE kind = 'drafts'");
  auto none = store.DraftsProject(kCtx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNotFound));
}

TEST_F(StaffAgents, ProjectPathTellsFoldersFromDrafts) {
  // p2 is removed first to show that its path can still be looked up.
  db.exec("UPDATE projects SET removed_at = now() WHERE id = 'p2'");
  struct Case {
    std::string project;
    std::string path;
    bool linked;
  };
  // Linked follows the project's kind and not its path: f1-test has an empty path yet counts as
  // linked, and drafts does not.
  const Case cases[] = {{"p1", "/work/one", true}, {"p2", "/work/two", true}, {"drafts", "", false},
                        {"f1-test", "", true}};
  for (const auto& c : cases) {
    auto p = store.ProjectPath(kCtx, c.project);
    ASSERT_TRUE(p) << c.project << ": " << p.error().message();
    EXPECT_EQ(p->Path, c.path) << c.project;
    EXPECT_EQ(p->Linked, c.linked) << c.project;
  }
  auto missing = store.ProjectPath(kCtx, "nope");
  ASSERT_FALSE(missing);
  // ProjectPath passes the database's own error through, so ErrNotFound would not match here.
  EXPECT_TRUE(missing.error().is(db::ErrNoRows)) << missing.error().message();
}

}  // namespace
}  // namespace morvalix::store::staffstore
