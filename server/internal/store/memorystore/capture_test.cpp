#include <gtest/gtest.h>

#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/memorystore/store.h"
#include "server/internal/store/staff_context.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::memorystore {
namespace {

using store::testing::kCtx;
using store::testing::RecordingWriter;
using store::testing::TestDB;

std::optional<std::string> opt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::vector<std::string> run_ids(const std::vector<RunText>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(t.run_id);
  return out;
}

class CaptureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name, path) VALUES ('p1', 'one', '/src/one')");
    db_.exec("INSERT INTO projects(id, name, removed_at) VALUES ('gone', 'gone', now())");
    db_.exec("INSERT INTO staff_agents(id, project_id, name, provider) VALUES ('sa', 'p1', 'Sam', 'claude')");
    db_.exec("INSERT INTO threads(id, project_id, provider, model) VALUES ('t1', 'p1', 'claude', 'm1')");
    db_.exec("INSERT INTO threads(id, project_id, provider, kind) VALUES ('t2', 'p1', 'codex', 'agent')");
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES ('tg', 'gone', 'claude')");
    db_->SetMemoryWriter(writer_);
  }

  // A run of thread t with its saved texts made at minute `minute`; with
  // `capture` its texts prepared for capture too.
  void turn(const std::string& id, const std::string& user, int minute, const std::string& role = "",
            const std::string& task = "", const std::string& thread = "t1", const std::string& request = "",
            std::optional<std::pair<std::string, std::string>> capture = std::nullopt) {
    db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider, actor_role, task_id) "
             "VALUES ($1, $2, $3, 'claude', $4, $5)",
             {id, thread, request.empty() ? id : request, opt(role), opt(task)});
    char at[32];
    std::snprintf(at, sizeof at, "2026-03-01T10:%02d:00.000000Z", minute);
    db_.exec("INSERT INTO run_texts(run_id, thread_id, project_id, user_text, assistant_text, created_at) "
             "VALUES ($1, $2, 'p1', $3, 'answer of ' || $1, $4)",
             {id, thread, user, std::string(at)});
    if (capture) {
      db_.exec("INSERT INTO memory_capture_texts(run_id, user_text, assistant_text) VALUES ($1, $2, $3)",
               {id, capture->first, capture->second});
    }
  }
  void processed(const std::string& id) { db_.exec("INSERT INTO memory_capture_processed(run_id) VALUES ($1)", {id}); }

  TestDB db_;
  std::shared_ptr<RecordingWriter> writer_ = std::make_shared<RecordingWriter>();
  Store store_{*db_};
};

TEST_F(CaptureStoreTest, SuggestSourceTakesUncapturedTurnsAndTheLastCapturedOne) {
  using Texts = std::pair<std::string, std::string>;
  turn("r01", "first question", 1);
  turn("r02", "second question", 2);
  processed("r01");
  processed("r02");
  turn("r03", "a chat turn", 3);
  turn("r04", "", 4, "lead", "plan-1:closing:2", "t1", "", Texts{"", "the plan is done"});
  turn("r05", "", 5, "lead", "plan-1:task:2", "t1", "", Texts{"", "a lead summary"});
  db_.exec(R"(INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at) VALUES
    ('e5', 't1', 'r05', 0, 'run.accepted', '{"payload":{"capture_summary":true}}', now()))");
  turn("r06", "", 6, "lead", "plan-1:task:3", "t1", "", Texts{"", "no summary asked"});
  turn("r07", "", 7, "lead", "staff:builder", "t1", "", Texts{"", "built an agent"});
  turn("r08", "", 8, "writer", "staff:weekly", "t1", "", Texts{"", "weekly report"});
  turn("r09", "", 9, "developer", "plan-1:task:4", "t1", "", Texts{"please keep tabs", ""});
  turn("r10", "", 10, "developer", "plan-1:task:5");
  turn("memory-42", "capture run", 11);
  turn("r12", "suggest run", 12, "", "", "t1", "memory.suggest-7");
  turn("r13", "blank role texts", 13, "qa", "", "t1", "", Texts{" \n", " "});
  db_.exec(R"(INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at) VALUES
    ('e3', 't1', 'r03', 1, 'tool.started', '{"payload":{"name":"WebFetch"}}', now()),
    ('e4', 't1', 'r03', 2, 'tool.started', '{"payload":{"name":"Bash"}}', now()),
    ('e6', 't1', 'r08', 1, 'tool.started', '{"payload":{"name":"mcp__morvalix__memory_search"}}', now()))");

  auto src = store_.SuggestSource(kCtx, "t1");
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_EQ(run_ids(src->runs), (std::vector<std::string>{"r03", "r04", "r05", "r08", "r09"}));
  // Prepared capture texts win over the saved ones.
  EXPECT_EQ(src->runs[1].assistant, "the plan is done");
  EXPECT_EQ(src->runs[0].assistant, "answer of r03");
  EXPECT_EQ(run_ids(src->context), std::vector<std::string>{"r02"});
  EXPECT_EQ(src->external_runs, (std::map<std::string, bool>{{"r03", true}}));
  EXPECT_EQ(src->project_id, "p1");
  EXPECT_EQ(src->project_name, "one");
  EXPECT_EQ(src->project_path, "/src/one");
  EXPECT_EQ(src->provider, "claude");
  EXPECT_EQ(src->model, "m1");
  EXPECT_FALSE(src->team);
}

TEST_F(CaptureStoreTest, SuggestSourceOfAllCapturedUnknownAndRemovedThreads) {
  turn("r1", "done already", 1);
  processed("r1");
  auto src = store_.SuggestSource(kCtx, "t1");
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_TRUE(src->runs.empty());
  EXPECT_TRUE(src->context.empty());
  auto agent = store_.SuggestSource(kCtx, "t2");
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->team);
  for (const char* id : {"nope", "tg"}) {
    auto r = store_.SuggestSource(kCtx, id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().is(ErrThreadNotFound)) << id;
  }
}

TEST_F(CaptureStoreTest, PendingCaptureThreadsListsRecentUserTurnsNewestFirst) {
  turn("a1", "older thread", 1);
  turn("b1", "newer thread", 5, "", "", "t2");
  turn("a2", "  ", 9);
  turn("memory-a", "capture run", 9);
  auto all = store_.PendingCaptureThreads(kCtx, *timefmt::parse_rfc3339("2026-03-01T09:00:00Z"), 20);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, (std::vector<std::string>{"t2", "t1"}));
  auto one = store_.PendingCaptureThreads(kCtx, *timefmt::parse_rfc3339("2026-03-01T09:00:00Z"), 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{"t2"});
  auto later = store_.PendingCaptureThreads(kCtx, *timefmt::parse_rfc3339("2026-03-01T10:03:00Z"), 20);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, std::vector<std::string>{"t2"});
  processed("b1");
  db_.exec("UPDATE threads SET archived_at = now() WHERE id = 't1'");
  auto none = store_.PendingCaptureThreads(kCtx, *timefmt::parse_rfc3339("2026-03-01T09:00:00Z"), 20);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

MemoryOp add_fact(const std::string& text, const std::string& project = "p1") {
  MemoryOp op;
  op.Record.Scope = "project";
  op.Record.ProjectID = project;
  op.Record.Kind = "fact";
  op.Record.Text = text;
  op.Record.Status = "auto";
  op.Record.Origin = "auto";
  op.Record.StatedBy = "user";
  op.Record.Quote = text;
  return op;
}

TEST_F(CaptureStoreTest, ApplyMemorySuggestionIsAllOrNothingAndMovesTheMarkForward) {
  turn("r1", "we deploy with make ship", 1);
  turn("r2", "other thread", 2, "", "", "t2");
  const auto t1 = *timefmt::parse_rfc3339("2026-03-01T10:01:00Z");
  const auto t0 = *timefmt::parse_rfc3339("2026-03-01T09:00:00Z");
  struct Case {
    std::string name;
    MemorySuggestion s;
    bool ok;
    std::int64_t changed;
    std::int64_t memories, processed;
    std::string mark;
  };
  MemorySuggestion good{.run_ids = {"r1", "r2", "ghost"}, .project_id = "p1", .thread_id = "t1", .through = t1,
                        .ops = {add_fact("We deploy with make ship")}};
  MemorySuggestion broken = good;
  broken.ops.push_back(add_fact("A fact of no project", "nope"));
  MemorySuggestion older{.run_ids = {}, .project_id = "p1", .thread_id = "t1", .through = t0, .ops = {}};
  const std::vector<Case> cases = {
      {"a broken operation keeps nothing", broken, false, 0, 0, 0, "<null>"},
      {"runs of the thread are marked", good, true, 1, 1, 1, "2026-03-01T10:01:00.000000Z"},
      {"an older mark leaves the stored one", older, true, 0, 1, 1, "2026-03-01T10:01:00.000000Z"},
  };
  for (const auto& c : cases) {
    auto n = store_.ApplyMemorySuggestion(kCtx, c.s);
    EXPECT_EQ(n.has_value(), c.ok) << c.name << ": " << (n ? "" : n.error().message());
    if (n) {
      EXPECT_EQ(*n, c.changed) << c.name;
    }
    EXPECT_EQ(db_.count("SELECT count(*) FROM memories"), c.memories) << c.name;
    EXPECT_EQ(db_.count("SELECT count(*) FROM memory_capture_processed"), c.processed) << c.name;
    EXPECT_EQ(db_.text("SELECT (SELECT marker FROM memory_state WHERE thread_id = 't1')"), c.mark) << c.name;
  }
  EXPECT_EQ(db_.text("SELECT run_id FROM memory_capture_processed"), "r1");
  auto m = db_.text("SELECT status || ' ' || origin || ' ' || source_thread_id FROM memories WHERE text LIKE 'We deploy%'");
  EXPECT_EQ(m, "<null>");  // no source thread was given in the record itself
}

TEST_F(CaptureStoreTest, ApplyMemorySuggestionWritesKeysOnlyOntoUnchangedRecords) {
  const std::string same = db_.text(
      "INSERT INTO memories(scope, project_id, kind, text, status, origin) "
      "VALUES ('project', 'p1', 'decision', 'We use pnpm', 'auto', 'auto') RETURNING id");
  const std::string edited = db_.text(
      "INSERT INTO memories(scope, project_id, kind, text, status, origin) "
      "VALUES ('project', 'p1', 'fact', 'The port is 8080', 'auto', 'auto') RETURNING id");
  db_.exec("UPDATE memories SET text = 'The port is 9090' WHERE id = $1", {edited});
  db_.exec("INSERT INTO memory_key_backfill(project_id) VALUES ('p1') ON CONFLICT DO NOTHING");
  const std::string keys = "pnpm\npaket yöneticisi\npackage manager\nnode modules\ninstall";
  MemorySuggestion s{.keys = {{same, "We use pnpm", keys, "paket / package", 1},
                              {edited, "The port is 8080", keys, "port", 1}},
                     .backfill_project = "p1",
                     .project_id = "p1"};
  auto n = store_.ApplyMemorySuggestion(kCtx, s);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(db_.text("SELECT subject FROM memories WHERE id = $1", {same}), "package / paket");
  EXPECT_EQ(db_.count("SELECT count(*) FROM memories WHERE id = $1 AND search_keys <> ''", {same}), 1);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memories WHERE id = $1 AND search_keys = ''", {edited}), 1);
  EXPECT_EQ(db_.count("SELECT processed FROM memory_key_backfill WHERE project_id = 'p1'"), 1);
  // The edited record still waits for keys.
  EXPECT_EQ(db_.count("SELECT completed FROM memory_key_backfill WHERE project_id = 'p1'"), 0);
}

TEST_F(CaptureStoreTest, SaveUserMemoryChecksTheSaveAndScopesItToTheStaffAgent) {
  db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider) VALUES ('r1', 't1', 'r1', 'claude')");
  db_.exec(R"(INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at) VALUES
    ('e1', 't1', 'r1', 0, 'run.accepted', '{"payload":{"text":"remember: we deploy with Helm charts on Fridays"}}', now()))");
  const MemorySearchScope scope{.project_id = "p1", .run_id = "r1", .thread_id = "t1"};
  const std::string quote = "we deploy with Helm charts on Fridays";
  struct Case {
    std::string name;
    Context ctx;
    usersave::UserMemory in;
    const Sentinel* err;
    std::string scope, staff;
  };
  const std::vector<Case> cases = {
      {"4001 characters", kCtx, {"fact", {}, "", std::string(4001, 'a'), quote}, &ErrInvalidSave, "", ""},
      {"blank quote", kCtx, {"fact", {}, "", "deploy with Helm charts", " \n "}, &ErrInvalidSave, "", ""},
      {"secret", kCtx, {"fact", {}, "", "use ghp_0123456789abcdefghijklmnopqrstuvwxyzAB", quote},
       &memory::safety::ErrSecret, "", ""},
      {"assistant's words", kCtx, {"fact", {}, "", "deploy with Kustomize", "we use Kustomize"},
       &usersave::ErrQuoteNotFromUser, "", ""},
      {"the user's fact", kCtx, {"", {}, "", "  We deploy with Helm charts  ", quote}, nullptr, "project", ""},
      {"a staff agent's save", WithStaffAgent(kCtx, "sa"), {"fact", {}, "", "Helm charts deploy on Fridays", quote},
       nullptr, "global", "sa"},
  };
  for (const auto& c : cases) {
    auto m = store_.SaveUserMemory(c.ctx, scope, c.in);
    if (c.err) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_TRUE(m.error().is(*c.err)) << c.name << ": " << m.error().message();
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->Scope, c.scope) << c.name;
    EXPECT_EQ(m->StaffAgentID.value_or(""), c.staff) << c.name;
    EXPECT_EQ(m->Status, "verified") << c.name;
    EXPECT_EQ(m->Kind, "fact") << c.name;
    EXPECT_EQ(m->StatedBy.value_or(""), "user") << c.name;
    EXPECT_EQ(m->SourceRunID.value_or(""), "r1") << c.name;
  }
  EXPECT_EQ(db_.count("SELECT count(*) FROM memories"), 2);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_tool_writes WHERE run_id = 'r1' AND memory_id IS NOT NULL"), 2);
  EXPECT_EQ(db_.text("SELECT text FROM memories WHERE staff_agent_id IS NULL"), "We deploy with Helm charts");
}

TEST_F(CaptureStoreTest, SuggestionMemoriesShowsRulesMatchesAndConflictPeers) {
  auto add = [&](const std::string& text, const std::string& kind, const std::string& status, int pinned = 0,
                 const std::string& staff = "") {
    return db_.text(
        "INSERT INTO memories(scope, project_id, kind, text, status, origin, pinned, staff_agent_id) "
        "VALUES ('project', 'p1', $1, $2, $3, 'user', $4, $5) RETURNING id",
        {kind, text, status, pinned, opt(staff)});
  };
  const std::string rule = add("Run the linter before every push", "rule", "verified");
  const std::string match = add("Deploys go through make ship on the build host", "fact", "verified");
  const std::string peer = add("Releases are cut by hand", "decision", "verified");
  add("Unrelated note about fonts", "fact", "verified");
  add("Proposed deploy target", "fact", "proposed");
  add("Deploys are staff only", "fact", "verified", 0, "sa");
  db_.exec("INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin, weight) "
           "VALUES ($1, 'memory', $2, 'conflicts_with', 'model', 1)",
           {match, peer});
  auto got = store_.SuggestionMemories(kCtx, "p1", "how do deploys make ship");
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> ids;
  for (const auto& r : *got) ids.push_back(r.id);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], rule);
  std::sort(ids.begin() + 1, ids.end());
  std::vector<std::string> rest{match, peer};
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 1, ids.end()), rest);
  for (const auto& r : *got) {
    if (r.id == match) {
      EXPECT_EQ(r.conflicts_with, std::vector<std::string>{peer});
    } else if (r.id == peer) {
      EXPECT_EQ(r.conflicts_with, std::vector<std::string>{match});
    }
  }
  auto staff = store_.SuggestionMemories(WithStaffAgent(kCtx, "sa"), "p1", "deploys staff");
  ASSERT_TRUE(staff);
  EXPECT_EQ(staff->size(), 4u);
  auto active = store_.ActiveMemories(kCtx, "p1", 2);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 2u);
  EXPECT_TRUE((*active)[0].conflicts_with.empty());
}

}  // namespace
}  // namespace morvalix::store::memorystore
