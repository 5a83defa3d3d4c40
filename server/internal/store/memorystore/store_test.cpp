#include "server/internal/store/memorystore/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/staff_context.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::memorystore {
namespace {

using store::testing::kCtx;
using store::testing::RecordingWriter;
using store::testing::TestDB;

constexpr const char* kToken = "use ghp_0123456789abcdefghijklmnopqrstuvwxyzAB to push";

std::optional<std::string> opt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

Memory project_record(std::string text, std::string kind = "rule") {
  Memory m;
  m.Scope = "project";
  m.ProjectID = "p1";
  m.Kind = std::move(kind);
  m.Text = std::move(text);
  return m;
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name, path) VALUES ('p1', 'one', $1), ('p2', 'two', NULL)",
             {(db_.dir() / "p1").string()});
    std::filesystem::create_directories(db_.dir() / "p1" / "src");
    db_.exec("INSERT INTO staff_agents(id, project_id, name, provider) VALUES ('sa', 'p1', 'Sam', 'claude')");
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude')");
    db_->SetMemoryWriter(writer_);
  }

  void run(const std::string& id, const std::string& role = "") {
    db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider, actor_role) VALUES ($1, 't1', $1, 'claude', $2)",
             {id, opt(role)});
  }

  std::string insert(const std::string& text, const std::string& status, const std::string& origin,
                     const std::string& project = "p1", const std::string& staff = "", const std::string& kind = "fact",
                     const std::string& created = "") {
    std::string id;
    auto r = db_->QueryRow(kCtx,
                           "INSERT INTO memories(scope, project_id, staff_agent_id, kind, text, status, origin, created_at) "
                           "VALUES ($1, $2, $3, $4, $5, $6, $7, coalesce($8, now())) RETURNING id",
                           {project.empty() ? "global" : "project", opt(project), opt(staff), kind, text, status, origin,
                            opt(created)})
                 .Scan(id);
    EXPECT_TRUE(r) << r.error().message();
    return id;
  }

  Memory get(const std::string& id) {
    auto m = store_.GetMemory(kCtx, id);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Memory{};
  }

  std::vector<std::string> ops_published() {
    std::vector<std::string> out;
    for (const auto& rec : writer_->published) {
      if (rec.type == "memory.changed") out.push_back(rec.envelope["payload"].value("op", ""));
    }
    return out;
  }

  TestDB db_;
  std::shared_ptr<RecordingWriter> writer_ = std::make_shared<RecordingWriter>();
  Store store_{*db_};
};

TEST_F(MemoryStoreTest, CreateStoresTheUsersVerifiedRecordAndPublishesIt) {
  auto m = store_.CreateMemory(kCtx, project_record("We deploy with pnpm"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Status, "verified");
  EXPECT_EQ(m->Origin, "user");
  EXPECT_EQ(m->Revision, 1);
  ASSERT_EQ(m->ID.size(), 36u);
  EXPECT_EQ(m->ID[14], '7');  // version 7
  ASSERT_EQ(writer_->published.size(), 1u);
  const auto& payload = writer_->published[0].envelope["payload"];
  EXPECT_EQ(payload.value("op", ""), "added");
  EXPECT_EQ(payload.value("source", ""), "user");
}

TEST_F(MemoryStoreTest, CreateCutsTheQuoteAndRefusesSecretsUnknownProjectsAndFewKeys) {
  Memory quoted = project_record("The build runs on node 20");
  quoted.Quote = std::string(400, 'q');
  quoted.SearchKeys = "node\nbuild\nci\nversion";  // four keys are too few
  auto m = store_.CreateMemory(kCtx, quoted);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Quote.value_or("").size(), 300u);
  EXPECT_EQ(m->SearchKeys, "");

  auto secret = store_.CreateMemory(kCtx, project_record(kToken));
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().is(memory::safety::ErrSecret));

  Memory ghost = project_record("A fact of no project");
  ghost.ProjectID = "nope";
  auto unknown = store_.CreateMemory(kCtx, ghost);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrProjectNotFound));
  EXPECT_EQ(db_.count("SELECT count(*) FROM memories"), 1);
}

TEST_F(MemoryStoreTest, PatchEditsConfirmsAndRelinks) {
  const std::string id = insert("The api listens on 8080", "proposed", "auto");
  db_.exec("UPDATE memories SET quote = 'api 8080', stated_by = 'assistant', search_keys = 'k' WHERE id = $1", {id});
  const std::string other = insert("Another record", "verified", "user");

  MemoryPatch same;
  same.Text = "The api listens on 8080";
  auto kept = store_.PatchMemory(kCtx, id, same);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->Revision, 1);
  EXPECT_EQ(kept->SearchKeys, "k");  // an unchanged text keeps its keys
  EXPECT_EQ(kept->Origin, "user");
  EXPECT_EQ(kept->StatedBy.value_or(""), "user");
  EXPECT_FALSE(kept->Quote);

  MemoryPatch edit;
  edit.Text = "The api listens on 9090";
  auto edited = store_.PatchMemory(kCtx, id, edit);
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(edited->Revision, 2);
  EXPECT_EQ(edited->SearchKeys, "");

  MemoryPatch confirm;
  confirm.Confirm = true;
  confirm.Status = "proposed";
  auto confirmed = store_.PatchMemory(kCtx, id, confirm);
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  EXPECT_EQ(confirmed->Status, "verified");
  EXPECT_TRUE(confirmed->ReviewedAt);

  struct Case {
    std::string name;
    std::optional<std::string> superseded_by;
    std::optional<std::string> want;
  } cases[] = {
      {"links", other, other},
      {"clears with empty", std::string(), std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryPatch p;
    p.SupersededBy = c.superseded_by;
    auto r = store_.PatchMemory(kCtx, id, p);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->SupersededBy, c.want) << c.name;
  }

  MemoryPatch dangling;
  dangling.SupersededBy = "no-such-record";
  auto bad = store_.PatchMemory(kCtx, id, dangling);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrMemoryRefInvalid));

  auto missing = store_.PatchMemory(kCtx, "nope", edit);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrMemoryNotFound));
}

TEST_F(MemoryStoreTest, PatchOfAProcedureRetiresTheOtherActiveOneOfItsPurpose) {
  const std::string active = insert("Run make test", "verified", "user", "p1", "", "procedure");
  const std::string proposed = insert("Run make check", "proposed", "auto", "p1", "", "procedure");
  db_.exec("UPDATE memories SET procedure_purpose = 'verify' WHERE kind = 'procedure'");
  MemoryPatch p;
  p.Text = "Run make check -j4";
  auto r = store_.PatchMemory(kCtx, proposed, p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "verified");
  EXPECT_EQ(get(active).Status, "superseded");
  EXPECT_EQ(get(active).SupersededBy.value_or(""), proposed);
}

TEST_F(MemoryStoreTest, RevisionsListOlderVersionsNewestFirst) {
  const std::string id = insert("first text", "verified", "user");
  auto fresh = store_.MemoryRevisions(kCtx, id);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->Current.Revision, 1);
  EXPECT_TRUE(fresh->Revisions.empty());

  for (const char* t : {"second text", "third text"}) {
    MemoryPatch p;
    p.Text = t;
    ASSERT_TRUE(store_.PatchMemory(kCtx, id, p));
  }
  auto h = store_.MemoryRevisions(kCtx, id);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->Current.Revision, 3);
  EXPECT_EQ(h->Current.Text, "third text");
  ASSERT_EQ(h->Revisions.size(), 2u);
  EXPECT_EQ(h->Revisions[0].Revision, 2);
  EXPECT_EQ(h->Revisions[1].Text, "first text");

  auto none = store_.MemoryRevisions(kCtx, "nope");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrMemoryNotFound));
}

TEST_F(MemoryStoreTest, ListScopesFiltersAndPagesRetiredRecords) {
  for (int i = 0; i < 60; ++i) insert("archived " + std::to_string(i), "archived", "auto");
  const std::string global = insert("global note", "verified", "user", "");
  const std::string mine = insert("project note", "auto", "auto");
  const std::string staff = insert("staff note", "verified", "user", "p1", "sa");
  insert("other project note", "verified", "user", "p2");

  struct Case {
    std::string name;
    MemoryFilter f;
    std::size_t want;
  } cases[] = {
      {"archived limit 0", {.ProjectID = "p1", .Status = "archived", .Limit = 0}, 50},
      {"archived limit 500", {.ProjectID = "p1", .Status = "archived", .Limit = 500}, 50},
      {"archived limit 20", {.ProjectID = "p1", .Status = "archived", .Limit = 20}, 20},
      {"archived negative offset", {.ProjectID = "p1", .Status = "archived", .Offset = -5, .Limit = 100}, 60},
      {"archived offset 55", {.ProjectID = "p1", .Status = "archived", .Offset = 55, .Limit = 100}, 5},
      {"active with globals", {.ProjectID = "p1"}, 2},
      {"active of a staff agent", {.ProjectID = "p1", .StaffAgentID = "sa"}, 1},
      {"every project", {}, 3},
      {"global scope", {.Scope = "global"}, 1},
      {"full text", {.ProjectID = "p1", .Query = "project"}, 1},
      {"unused", {.ProjectID = "p1", .Unused = true}, 2},
  };
  for (const auto& c : cases) {
    auto list = store_.ListMemories(kCtx, c.f);
    ASSERT_TRUE(list) << c.name << ": " << list.error().message();
    EXPECT_EQ(list->size(), c.want) << c.name;
  }
  auto staff_list = store_.ListMemories(kCtx, {.ProjectID = "p1", .StaffAgentID = "sa"});
  ASSERT_TRUE(staff_list);
  ASSERT_EQ(staff_list->size(), 1u);
  EXPECT_EQ((*staff_list)[0].ID, staff);
  auto active = store_.ListMemories(kCtx, {.ProjectID = "p1"});
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].ID, mine);  // newest first
  EXPECT_EQ((*active)[1].ID, global);
}

TEST_F(MemoryStoreTest, ReviewReasonsFollowConflictsFilesAgeAndProposals) {
  const std::string old = insert("an old verified fact", "verified", "user", "p1", "", "fact", "2020-01-01T00:00:00.000000Z");
  const std::string a = insert("deploy on fridays", "auto", "auto");
  const std::string b = insert("never deploy on fridays", "auto", "auto");
  db_.exec("INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin) VALUES ($1, 'memory', $2, "
           "'conflicts_with', 'user')",
           {a, b});
  const std::string filed = insert("the config file changed", "auto", "auto");
  db_.exec("UPDATE memories SET file_state = 'changed' WHERE id = $1", {filed});

  EXPECT_EQ(get(old).ReviewReason, "unused");
  EXPECT_EQ(get(a).ReviewReason, "conflict");
  EXPECT_EQ(get(b).ReviewReason, "conflict");
  EXPECT_EQ(get(filed).ReviewReason, "file_changed");
  auto review = store_.ListMemories(kCtx, {.ProjectID = "p1", .Review = true});
  ASSERT_TRUE(review);
  EXPECT_EQ(review->size(), 4u);

  db_.exec("UPDATE memories SET status = 'superseded' WHERE id = $1", {b});
  EXPECT_EQ(get(a).ReviewReason, "");
  MemoryPatch confirm;
  confirm.Confirm = true;
  auto r = store_.PatchMemory(kCtx, old, confirm);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ReviewReason, "");

  // Without a link, one subject and texts that disagree make a conflict,
  // as long as both records are of one kind.
  const std::string c = insert("deploy releases on fridays after lunch", "auto", "auto");
  const std::string d = insert("deploy releases on mondays after lunch", "auto", "auto");
  db_.exec("UPDATE memories SET subject = 'release day' WHERE id IN ($1, $2)", {c, d});
  EXPECT_EQ(get(c).ReviewReason, "conflict");
  EXPECT_EQ(get(d).ReviewReason, "conflict");
  db_.exec("UPDATE memories SET kind = 'rule' WHERE id = $1", {d});
  EXPECT_EQ(get(c).ReviewReason, "");
}

TEST_F(MemoryStoreTest, DeleteLeavesATombstoneAndPublishes) {
  const std::string id = insert("forget this fact", "verified", "user");
  ASSERT_TRUE(store_.DeleteMemory(kCtx, id));
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_tombstones WHERE scope_key = 'p1'"), 1);
  EXPECT_EQ(ops_published(), std::vector<std::string>{"deleted"});
  auto again = store_.DeleteMemory(kCtx, id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrMemoryNotFound));
  auto gone = store_.GetMemory(kCtx, id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrMemoryNotFound));
}

TEST_F(MemoryStoreTest, SettingsReadTheSeedsAndKeepWhatWasWritten) {
  auto seeded = store_.GetMemorySettings(kCtx);
  ASSERT_TRUE(seeded) << seeded.error().message();
  EXPECT_TRUE(seeded->auto_);
  EXPECT_EQ(seeded->budget_chars, 12000);
  EXPECT_EQ(seeded->suggest_provider, "");

  ASSERT_TRUE(store_.PutMemorySettings(kCtx, {.auto_ = false, .budget_chars = 2000, .suggest_provider = "codex", .suggest_model = "m"}));
  ASSERT_TRUE(store_.PutMemorySettings(kCtx, {.auto_ = false, .budget_chars = 3000}));
  auto got = store_.GetMemorySettings(kCtx);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->auto_);
  EXPECT_EQ(got->budget_chars, 3000);
  EXPECT_EQ(got->suggest_provider, "");
  EXPECT_EQ(got->suggest_model, "");
  EXPECT_TRUE(writer_->published.empty());
}

TEST_F(MemoryStoreTest, SupersedeReplacesOrRetires) {
  const std::string id = insert("we use npm", "auto", "auto");
  auto r = store_.SupersedeMemory(kCtx, id, "we use pnpm");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "superseded");
  ASSERT_TRUE(r->SupersededBy);
  auto next = get(*r->SupersededBy);
  EXPECT_EQ(next.Status, "verified");
  EXPECT_EQ(next.Text, "we use pnpm");
  EXPECT_EQ(next.Origin, "user");

  const std::string other = insert("we lint with eslint", "verified", "user");
  auto retired = store_.SupersedeMemory(kCtx, other, "");
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->Status, "superseded");
  EXPECT_FALSE(retired->SupersededBy);

  const std::string same = insert("tests run with vitest", "verified", "user");
  auto again = store_.SupersedeMemory(kCtx, same, "tests run with vitest");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->SupersededBy);
  EXPECT_NE(*again->SupersededBy, same);

  auto secret = store_.SupersedeMemory(kCtx, same, kToken);
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().is(memory::safety::ErrSecret));
  auto missing = store_.SupersedeMemory(kCtx, "nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrMemoryNotFound));
}

MemoryOp auto_op(std::string text, std::string op = "add", std::string target = "", std::string kind = "decision") {
  MemoryOp o;
  o.Record = project_record(std::move(text), std::move(kind));
  o.Record.Status = "auto";
  o.Record.SourceThreadID = "t1";
  o.Record.SourceRunID = "r1";
  o.Op = std::move(op);
  o.TargetID = std::move(target);
  return o;
}

TEST_F(MemoryStoreTest, ApplyOpsFollowsTheWritePolicy) {
  run("r1");
  const std::string verified = insert("the database is postgres", "verified", "user", "p1", "", "decision");

  // A secret in the middle is dropped; the others count.
  auto n = store_.ApplyMemoryOps(kCtx, "p1",
                                 {auto_op("releases are cut from main"), auto_op(kToken), auto_op("builds use docker buildx")});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);

  // An automatic rule the user did not state is dropped silently.
  auto rule = store_.ApplyMemoryOps(kCtx, "p1", {auto_op("tabs over spaces in go files", "add", "", "rule")});
  ASSERT_TRUE(rule);
  EXPECT_EQ(*rule, 0);

  // An automatic update of a verified record is a new proposal beside it.
  auto proposal = store_.ApplyMemoryOps(kCtx, "p1", {auto_op("the database is mysql now", "update", verified)});
  ASSERT_TRUE(proposal) << proposal.error().message();
  EXPECT_EQ(*proposal, 1);
  EXPECT_EQ(get(verified).Status, "verified");
  EXPECT_EQ(db_.count("SELECT count(*) FROM memories WHERE status = 'proposed' AND text = 'the database is mysql now'"),
            1);

  // A text the user deleted in this project is not captured again.
  const std::string doomed = insert("caches live in redis", "verified", "user", "p1", "", "decision");
  ASSERT_TRUE(store_.DeleteMemory(kCtx, doomed));
  auto forgotten = store_.ApplyMemoryOps(kCtx, "p1", {auto_op("caches live in redis")});
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(*forgotten, 0);
}

TEST_F(MemoryStoreTest, AutomaticSupersedeIsUndoneWithItsRun) {
  run("r0");
  run("r1");
  const std::string target = insert("the port is 3000", "auto", "auto", "p1", "", "decision");
  db_.exec("UPDATE memories SET source_thread_id = 't1', source_run_id = 'r0' WHERE id = $1", {target});
  auto n = store_.ApplyMemoryOps(kCtx, "p1", {auto_op("the port is 4000", "supersede", target)});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  auto old = get(target);
  EXPECT_EQ(old.Status, "superseded");
  EXPECT_EQ(old.PreviousStatus.value_or(""), "auto");
  ASSERT_TRUE(old.SupersededBy);

  ASSERT_TRUE(store_.UndoMemoryRun(kCtx, "t1", "r1"));
  auto back = get(target);
  EXPECT_EQ(back.Status, "auto");
  EXPECT_FALSE(back.SupersededBy);
  EXPECT_FALSE(store_.GetMemory(kCtx, *old.SupersededBy));
  // Nothing to undo is no error.
  EXPECT_TRUE(store_.UndoMemoryRun(kCtx, "t1", "r9"));
}

TEST_F(MemoryStoreTest, AnAutomaticWriteToAVerifiedRecordRollsBackAndPublishesNothing) {
  const std::string id = insert("the user said this", "verified", "user");
  writer_->published.clear();
  auto w = db_->ChangeRecords(kCtx, [&](const Context& ctx, db::Tx& tx) -> Result<void> {
    if (auto r = tx.Exec(ctx, "UPDATE write_context SET source = 'auto'"); !r) return fail(r.error());
    if (auto r = tx.Exec(ctx, "UPDATE memories SET text = 'changed by a model' WHERE id = $1", {id}); !r) {
      return fail(r.error());
    }
    return {};
  });
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("memory_source_protected"), std::string::npos) << w.error().message();
  EXPECT_TRUE(writer_->published.empty());
  EXPECT_EQ(get(id).Text, "the user said this");
}

TEST_F(MemoryStoreTest, ArchiveStaleTouchesOnlyAutomaticRecordsNotTheUsers) {
  const std::string stale = insert("automatic and stale", "auto", "auto");
  const std::string user = insert("the user said it", "auto", "user");
  const std::string verified = insert("verified and old", "verified", "auto");
  auto n = store_.ArchiveStaleMemories(kCtx, timefmt::now() + std::chrono::hours(24));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(get(stale).Status, "archived");
  EXPECT_EQ(get(user).Status, "auto");
  EXPECT_EQ(get(verified).Status, "verified");
}

TEST_F(MemoryStoreTest, MissingMemorySaveAsksForASaveThatNeverCame) {
  run("chat");
  run("dev", "developer");
  db_.exec("INSERT INTO run_texts(run_id, thread_id, project_id, user_text, assistant_text, created_at) VALUES "
           "('chat', 't1', 'p1', 'remember this: we use pnpm', 'ok', now()), "
           "('dev', 't1', 'p1', 'remember this: we use pnpm', 'ok', now())");
  struct Case {
    std::string run;
    bool want;
  } cases[] = {{"chat", true}, {"dev", false}, {"ghost", false}};
  for (const auto& c : cases) {
    auto r = store_.MissingMemorySave(kCtx, c.run);
    ASSERT_TRUE(r) << c.run << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.run;
  }
  db_.exec("INSERT INTO memory_tool_writes(thread_id, run_id) VALUES ('t1', 'chat')");
  auto saved = store_.MissingMemorySave(kCtx, "chat");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);
}

TEST_F(MemoryStoreTest, RunEngineReadsTheModelItRanWith) {
  run("r1");
  db_.exec("UPDATE runs SET runtime = '{\"Model\":\"from-runtime\"}' WHERE id = 'r1'");
  auto e = store_.MemoryRunEngine(kCtx, "r1");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->provider, "claude");
  EXPECT_EQ(e->model.value_or(""), "from-runtime");
  auto key = store_.MemoryKeyEngine(kCtx, "p1");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->model.value_or(""), "from-runtime");
  auto none = store_.MemoryKeyEngine(kCtx, "p2");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->provider, "");
  EXPECT_FALSE(store_.MemoryRunEngine(kCtx, "ghost"));
}

TEST_F(MemoryStoreTest, KeyEngineIsTheNewestOpenThreadsOrItsNewestRuns) {
  // p2's threads: "old" with a run, "new" updated later without runs, and
  // "gone", updated last but archived.
  db_.exec("INSERT INTO threads(id, project_id, provider, model, updated_at, archived_at) VALUES "
           "('old', 'p2', 'claude', 'claude-thread', '2026-01-01T00:00:00.000000Z', NULL), "
           "('new', 'p2', 'codex', 'gpt-thread', '2026-01-02T00:00:00.000000Z', NULL), "
           "('gone', 'p2', 'claude', 'claude-gone', '2026-01-03T00:00:00.000000Z', '2026-01-04T00:00:00.000000Z')");
  db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider, runtime, created_at) VALUES "
           "('old-1', 'old', 'old-1', 'claude', '{\"Model\":\"claude-first\"}', '2026-01-01T00:00:00.000000Z'), "
           "('old-2', 'old', 'old-2', 'claude', '{\"Model\":\"claude-second\"}', '2026-01-01T01:00:00.000000Z')");
  struct Case {
    const char* name;
    const char* sql;  // applied before the read
    const char* provider;
    const char* model;
  } cases[] = {
      {"the newest open thread without runs: its own engine", "", "codex", "gpt-thread"},
      {"a newer thread with runs: its newest run's engine",
       "UPDATE threads SET updated_at = '2026-01-05T00:00:00.000000Z' WHERE id = 'old'", "claude", "claude-second"},
      {"every thread archived: no engine", "UPDATE threads SET archived_at = now() WHERE project_id = 'p2'", "", ""},
  };
  for (const auto& c : cases) {
    if (*c.sql != '\0') db_.exec(c.sql);
    auto e = store_.MemoryKeyEngine(kCtx, "p2");
    ASSERT_TRUE(e) << c.name << ": " << e.error().message();
    EXPECT_EQ(e->provider, c.provider) << c.name;
    EXPECT_EQ(e->model.value_or(""), c.model) << c.name;
  }
}

// Each record's full-text row and word rows follow its text, keys and
// subject through every kind of edit: a keys-only change rewrites the keys
// column alone and word rows change only where words came or went, so a text
// change must still reach both, alone or together with new keys.
TEST_F(MemoryStoreTest, SearchRowsFollowTextKeyAndSubjectEdits) {
  const std::string id = insert("The deploy script clears the cache", "auto", "auto");
  const std::string other = insert("Migrations run before the release", "auto", "auto");
  struct Step {
    const char* name;
    const char* set;  // the UPDATE's SET list
    std::vector<std::string> found;
    std::vector<std::string> gone;
  };
  const std::vector<Step> steps = {
      {"keys only", "search_keys = 'warmup' || char(10) || 'rollout'", {"warmup", "rollout", "deploy"}, {}},
      {"text only", "text = 'The build script fills the cache'", {"build", "warmup"}, {"deploy"}},
      {"text and keys", "text = 'The ship script empties the cache', search_keys = 'shipping'",
       {"ship", "shipping"}, {"build", "warmup"}},
      {"same text, new keys", "text = text, search_keys = 'pipeline'", {"pipeline", "ship"}, {"shipping"}},
      {"nothing changed", "text = text, search_keys = search_keys", {"pipeline", "ship"}, {}},
      {"keys cleared", "search_keys = ''", {"ship"}, {"pipeline"}},
      {"subject only", "subject = 'release flow'", {"ship"}, {}},
      {"text back, subject gone", "text = 'The deploy script clears the cache', subject = ''", {"deploy"}, {"ship"}},
      {"status only", "status = 'verified'", {"deploy"}, {}},
  };
  const std::string stale =
      "SELECT count(*) FROM memories m LEFT JOIN memories_fts f ON f.rowid = m.rowid "
      "WHERE f.rowid IS NULL OR f.id IS NOT m.id OR f.body IS NOT fts_body(m.text) OR f.stems IS NOT fts_stems(m.text) "
      "OR f.technical IS NOT fts_technical(m.text) OR f.search_keys IS NOT (fts_body(m.search_keys) || ' ' || "
      "fts_stems(m.search_keys) || ' ' || fts_technical(m.search_keys))";
  // Word rows that are not, or words that have no row: none.
  const std::string words = "(SELECT w.value FROM json_each(fts_words(fts_tokens(m.text || ' ' || m.search_keys || ' ' || "
                            "m.subject))) AS w WHERE w.value <> '')";
  const std::string stale_words =
      "SELECT (SELECT count(*) FROM memory_tokens t JOIN memories m ON m.id = t.memory_id WHERE t.token NOT IN " + words +
      ") + (SELECT count(*) FROM memories m, json_each(fts_words(fts_tokens(m.text || ' ' || m.search_keys || ' ' || "
      "m.subject))) AS w WHERE w.value <> '' AND NOT EXISTS (SELECT 1 FROM memory_tokens t WHERE t.memory_id = m.id "
      "AND t.token = w.value))";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    db_.exec(std::string("UPDATE memories SET ") + step.set + " WHERE id = $1", {id});
    EXPECT_EQ(db_.count(stale), 0);
    EXPECT_EQ(db_.count(stale_words), 0);
    EXPECT_GT(db_.count("SELECT count(*) FROM memory_tokens WHERE memory_id = $1", {id}), 3);
    EXPECT_EQ(db_.count("SELECT count(*) FROM memories_fts"), 2);
    db_.exec("INSERT INTO memories_fts(memories_fts, rank) VALUES ('integrity-check', 1)");
    for (const auto& word : step.found) {
      EXPECT_EQ(db_.text("SELECT group_concat(id) FROM memories_fts WHERE memories_fts MATCH $1", {word}), id) << word;
    }
    for (const auto& word : step.gone) {
      EXPECT_EQ(db_.count("SELECT count(*) FROM memories_fts WHERE memories_fts MATCH $1", {word}), 0) << word;
    }
    EXPECT_EQ(db_.text("SELECT group_concat(id) FROM memories_fts WHERE memories_fts MATCH 'migrations'"), other);
  }
}

}  // namespace
}  // namespace morvalix::store::memorystore
