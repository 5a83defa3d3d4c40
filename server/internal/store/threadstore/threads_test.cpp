/*
 * Runs the thread store on a real migrated database and checks both the stored rows and the
 * records handed to the event writer. The fixture gives each test a fresh database with two live
 * folder projects and a removed one, plus a writer that keeps its records in memory. Tests act
 * through the store and use raw SQL for states it does not set here, such as staff ids, runs and a
 * thread in a removed project. The number of kept records shows which calls publish.
 */
#include <gtest/gtest.h>

#include "server/internal/store/threadstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::threadstore {
namespace {

using testing::kCtx;

class ThreadStoreTest : public ::testing::Test {
 protected:
  // The store already exists at this point, but it asks the database for the writer on each call,
  // so setting it here is early enough. Without a writer, puts would work and record nothing.
  void SetUp() override {
    writer_ = std::make_shared<testing::RecordingWriter>();
    db_->SetMemoryWriter(writer_);
    db_.exec("INSERT INTO projects(id, name, path, kind) VALUES('p1', 'One', '/tmp/one', 'folder')");
    db_.exec("INSERT INTO projects(id, name, path, kind) VALUES('p2', 'Two', '/tmp/two', 'folder')");
    // Present but removed, so tests can tell this case from a project id that was never stored.
    db_.exec("INSERT INTO projects(id, name, path, kind, removed_at) VALUES('gone', 'Gone', '/tmp/gone', 'folder', now())");
  }
  // Leaves kind and access empty, so a new row gets the defaults of the SQL.
  store::Thread chat(const std::string& id, const std::string& project) {
    store::Thread t;
    t.id = id;
    t.project_id = project;
    t.provider = "claude";
    return t;
  }
  // A failed ASSERT here leaves only this helper; the test is marked as failed but its body goes
  // on.
  void put(const store::Thread& t) {
    auto r = store_.PutThread(kCtx, t);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Keep db_ ahead of store_: members are built in this order and store_ is built from *db_.
  // Destruction runs the other way, so the database outlives the store.
  testing::TestDB db_;
  std::shared_ptr<testing::RecordingWriter> writer_;
  Store store_{*db_};
};

TEST_F(ThreadStoreTest, PutThreadCreatesOnceAndUpdatesSelection) {
  put(chat("t1", "p1"));
  ASSERT_TRUE(store_.RenameThread(kCtx, "t1", "Title"));
  auto t = store_.Thread(kCtx, "t1");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->kind, "chat");
  EXPECT_EQ(t->access, "full");
  // One record after a put and a rename: the rename added none.
  ASSERT_EQ(writer_->published.size(), 1u);
  EXPECT_EQ(writer_->published[0].type, "thread.created");
  const auto& env = writer_->published[0].envelope;
  EXPECT_EQ(env["event_id"].get<std::string>().rfind("thread:", 0), 0u);
  // "thread:" has 7 characters and the generated id 26, which makes 33.
  EXPECT_EQ(env["event_id"].get<std::string>().size(), 7u + 26u);
  EXPECT_EQ(env["project_id"], "p1");
  EXPECT_EQ(env["run_id"], "");
  EXPECT_EQ(env["payload"]["thread"]["id"], "t1");
  EXPECT_EQ(env["payload"]["thread"]["agent_threads"], json::Ordered::array());
  EXPECT_GT(writer_->published[0].server_cursor, 0);

  // Names another live project on purpose. The put succeeds, yet the thread has to stay in p1 with
  // its title.
  auto again = chat("t1", "p2");
  again.model = "opus";
  again.access = "ask";
  put(again);
  t = store_.Thread(kCtx, "t1");
  EXPECT_EQ(t->project_id, "p1");
  EXPECT_EQ(t->title, "Title");
  EXPECT_EQ(t->model, "opus");
  EXPECT_EQ(t->access, "ask");
  EXPECT_EQ(writer_->published.size(), 1u) << "an update publishes nothing";

  // Without a project the thread must exist.
  auto upd = chat("t1", "");
  upd.effort = "high";
  put(upd);
  // The stored value is 'ask' by now, so 'full' here would mean that the default for new rows had
  // been applied to an update.
  EXPECT_EQ(store_.Thread(kCtx, "t1")->access, "ask") << "empty access keeps the stored one";
}

TEST_F(ThreadStoreTest, CreateOnlyPutRefusesAnExistingThread) {
  const Context only = CreateOnly(kCtx);
  // kCtx is shared by the tests, so CreateOnly must not mark the context it is given.
  EXPECT_FALSE(IsCreateOnly(kCtx));
  ASSERT_TRUE(store_.PutThread(only, chat("t1", "p1")));
  ASSERT_EQ(writer_->published.size(), 1u);
  EXPECT_EQ(writer_->published[0].type, "thread.created");

  auto changed = chat("t1", "p1");
  changed.access = "ask";
  auto again = store_.PutThread(only, changed);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrThreadExists)) << again.error().message();
  // 'full' is the default from the first put; 'ask' would show that the refused put had still run
  // its step.
  EXPECT_EQ(store_.Thread(kCtx, "t1")->access, "full") << "the existing thread is left as it was";
  EXPECT_EQ(writer_->published.size(), 1u);

  // Inside a caller's write the same test holds.
  auto nested = db_->Write(only, [&](const Context& wctx, db::Tx&) { return store_.PutThread(wctx, changed); });
  // This goes through the branch of create_thread without an event. The mark set on only is still
  // found in wctx, and the error passes out through Write unchanged.
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().is(ErrThreadExists));
  // Without the mark the same put updates.
  put(changed);
  EXPECT_EQ(store_.Thread(kCtx, "t1")->access, "ask");
}

TEST_F(ThreadStoreTest, PutThreadErrors) {
  put(chat("t1", "p1"));
  struct Case {
    std::string name;
    store::Thread t;
    // A pointer lets each case name one of the shared error values without a copy.
    const Sentinel* want;
  };
  auto kinded = [&](std::string id, std::string project, std::string kind) {
    auto t = chat(id, project);
    t.kind = kind;
    return t;
  };
  // The first two meet the stored chat t1, once in the insert with its conflict clause and once in
  // the plain update. The unknown kind fails before any SQL runs. The last three show that the
  // error names the project when one was given and the thread when none was.
  std::vector<Case> cases = {
      {"kind change", kinded("t1", "p1", "agent"), &ErrThreadKindChange},
      {"kind change without project", kinded("t1", "", "agent"), &ErrThreadKindChange},
      {"unknown kind", kinded("t9", "p1", "terminal"), &ErrThreadKindChange},
      {"removed project", chat("t2", "gone"), &ErrProjectNotFound},
      {"missing project", chat("t2", "nope"), &ErrProjectNotFound},
      {"missing thread without project", chat("t3", ""), &ErrThreadNotFound},
  };
  for (const auto& c : cases) {
    auto r = store_.PutThread(kCtx, c.t);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
  }
  // Only t1 is left, so none of the failed puts stored t2, t3 or t9.
  EXPECT_EQ(db_.count("SELECT count(*) FROM threads"), 1);
}

TEST_F(ThreadStoreTest, AgentThreads) {
  auto src = chat("c1", "p1");
  // Differs from the default 'full', so the check on the agent thread below proves that access was
  // inherited.
  src.access = "auto";
  put(src);
  ASSERT_TRUE(store_.RenameThread(kCtx, "c1", "Source title"));

  store::Thread a;
  a.id = "a1";
  a.source_thread_id = "c1";
  auto got = store_.CreateAgentThread(kCtx, a);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->kind, "agent");
  EXPECT_EQ(got->source_thread_id, "c1");
  EXPECT_EQ(got->title, "Source title");
  EXPECT_EQ(got->access, "auto");
  a.id = "a2";
  a.title = "Second";
  ASSERT_TRUE(store_.CreateAgentThread(kCtx, a));

  auto parent = store_.Thread(kCtx, "c1");
  ASSERT_EQ(parent->agent_threads.size(), 2u);
  // Children are sorted by creation time and then id, so a1 comes first even if both times are
  // equal.
  EXPECT_EQ(parent->agent_threads[0], (AgentThread{"a1", "Source title"}));
  EXPECT_EQ(parent->agent_threads[1], (AgentThread{"a2", "Second"}));

  // No nesting, no missing source, no reuse of an id.
  for (auto [id, source] : {std::pair{"x1", "a1"}, std::pair{"x2", "nope"}, std::pair{"x3", ""}}) {
    store::Thread n;
    n.id = id;
    // For x3 the source stays unset; the store then looks for an empty id and finds no chat.
    if (*source) n.source_thread_id = source;
    auto r = store_.CreateAgentThread(kCtx, n);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().is(ErrThreadKind)) << id;
  }
  a.id = "a1";
  // The source is still the valid chat c1, so only the used id can make this fail.
  auto dup = store_.CreateAgentThread(kCtx, a);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db::DB::IsUnique(dup.error())) << dup.error().message();

  // An agent thread with a run stays; an empty one goes with an event.
  db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider) VALUES('r1', 'a2', 'cr1', 'claude')");
  const auto before = writer_->published.size();
  // a2 has a run and c1 has no source thread. Both calls succeed without deleting, so the record
  // count must stand still.
  ASSERT_TRUE(store_.DeleteEmptyAgentThread(kCtx, "a2"));
  ASSERT_TRUE(store_.DeleteEmptyAgentThread(kCtx, "c1"));
  EXPECT_EQ(writer_->published.size(), before);
  ASSERT_TRUE(store_.DeleteEmptyAgentThread(kCtx, "a1"));
  ASSERT_EQ(writer_->published.size(), before + 1);
  EXPECT_EQ(writer_->published.back().type, "thread.deleted");
  EXPECT_EQ(writer_->published.back().envelope["payload"]["thread"]["id"], "a1");
  // Of the three, a2 and c1 remain.
  EXPECT_EQ(db_.count("SELECT count(*) FROM threads WHERE id IN ('a1', 'a2', 'c1')"), 2);
}

// The fixture has set a writer, so the missing event is due to the open write alone.
TEST_F(ThreadStoreTest, InsideWriteCreatesWithoutEvent) {
  auto r = db_->Write(kCtx, [&](const Context& wctx, db::Tx&) { return store_.PutThread(wctx, chat("t1", "p1")); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(writer_->published.empty());
  EXPECT_TRUE(*store_.ThreadExists(kCtx, "t1"));
}

TEST_F(ThreadStoreTest, ListsAndTargets) {
  put(chat("t1", "p1"));
  put(chat("staff", "p1"));
  put(chat("builder", "p1"));
  put(chat("market", "p1"));
  db_.exec("UPDATE threads SET staff_agent_id = 'agent-1' WHERE id = 'staff'");
  db_.exec("UPDATE threads SET staff_agent_id = 'builder' WHERE id = 'builder'");
  // Inserted directly, since PutThread refuses a removed project.
  db_.exec("INSERT INTO threads(id, project_id, provider) VALUES('old', 'gone', 'claude')");
  db_.exec("INSERT INTO marketing_threads(thread_id, project_id) VALUES('market', 'p1')");

  // Five threads are stored: staff, builder and market fall to the filter and old to the project
  // join, which leaves t1.
  auto list = store_.Threads(kCtx);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "t1");

  EXPECT_TRUE(store_.Target(kCtx, "staff")->staff);
  // The list hides 'builder' like any staff thread, but the target does not count it as staff.
  EXPECT_FALSE(store_.Target(kCtx, "builder")->staff);
  auto t = store_.Target(kCtx, "t1");
  EXPECT_EQ(t->path, "/tmp/one");
  EXPECT_EQ(t->kind, "folder");
  EXPECT_EQ(t->project_title, "One");
  auto gone = store_.Target(kCtx, "old");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrThreadNotFound));
  EXPECT_TRUE(store_.Thread(kCtx, "old").error().is(ErrThreadNotFound));
  // ThreadExists skips the project join, so it finds the row that the two reads above do not.
  EXPECT_TRUE(*store_.ThreadExists(kCtx, "old"));
}

TEST_F(ThreadStoreTest, ArchiveSeenQueueAndMissingRows) {
  put(chat("t1", "p1"));
  ASSERT_TRUE(store_.SetArchived(kCtx, "t1", true));
  const auto first = db_.text("SELECT archived_at FROM threads WHERE id = 't1'");
  ASSERT_TRUE(store_.SetArchived(kCtx, "t1", true));
  EXPECT_EQ(db_.text("SELECT archived_at FROM threads WHERE id = 't1'"), first);
  ASSERT_TRUE(store_.SetArchived(kCtx, "t1", false));
  EXPECT_FALSE(store_.Thread(kCtx, "t1")->archived_at.has_value());

  ASSERT_TRUE(store_.MarkSeen(kCtx, "t1", 40));
  // The lower cursor is accepted without an error but must not pull the stored 40 back.
  ASSERT_TRUE(store_.MarkSeen(kCtx, "t1", 12));
  EXPECT_EQ(store_.Thread(kCtx, "t1")->seen_cursor, 40);

  // Taken after the archive and seen calls, so only PutQueue could change it before the
  // comparison.
  const auto updated = db_.text("SELECT updated_at FROM threads WHERE id = 't1'");
  ASSERT_TRUE(store_.PutQueue(kCtx, "t1", RawJSON{R"([{"text":"next"}])"}));
  EXPECT_EQ(db_.text("SELECT updated_at FROM threads WHERE id = 't1'"), updated);
  EXPECT_FALSE(store_.PutQueue(kCtx, "t1", RawJSON{"not json"}));
  // The refused text must leave the earlier queue in place.
  EXPECT_EQ(store_.Thread(kCtx, "t1")->queue->text, R"([{"text":"next"}])");

  // The calls run while the list is built; the loop only looks at their results.
  std::vector<std::pair<std::string, Result<void>>> missing = {
      {"PutQueue", store_.PutQueue(kCtx, "nope", RawJSON{"[]"})},
      {"RenameThread", store_.RenameThread(kCtx, "nope", "x")},
      {"SetArchived", store_.SetArchived(kCtx, "nope", true)},
      {"MarkSeen", store_.MarkSeen(kCtx, "nope", 1)},
  };
  for (auto& [name, r] : missing) {
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is(ErrThreadNotFound)) << name;
  }
}

TEST_F(ThreadStoreTest, MoveBetweenDraftsAndFolder) {
  // The fixture inserts no 'drafts' project, so this put relies on the migrated database having
  // one.
  put(chat("t1", "drafts"));
  ASSERT_TRUE(store_.SaveSession(kCtx, "t1", "claude", "s1"));
  ASSERT_TRUE(store_.SaveSession(kCtx, "t1", "claude", "s2"));
  EXPECT_EQ(*store_.Session(kCtx, "t1", "claude"), "s2");
  EXPECT_EQ(*store_.Session(kCtx, "t1", "codex"), "");

  // The callback answers whether the folder is missing, so present returns false and absent true.
  auto present = [](const std::string&) { return false; };
  auto absent = [](const std::string&) { return true; };
  auto not_allowed = [&](const Result<void>& r) { return !r && r.error().is(ErrMoveNotAllowed); };

  // Refused in turn for a missing folder, a removed destination and a move from drafts to drafts.
  // None of them may change the thread, since the next move has to start from drafts.
  EXPECT_TRUE(not_allowed(store_.MoveThread(kCtx, "t1", "p1", absent)));
  EXPECT_TRUE(not_allowed(store_.MoveThread(kCtx, "t1", "gone", present)));
  EXPECT_TRUE(not_allowed(store_.MoveThread(kCtx, "t1", "drafts", present)));
  auto r = store_.MoveThread(kCtx, "t1", "p1", present);
  ASSERT_TRUE(r) << r.error().message();
  auto target = store_.Target(kCtx, "t1");
  EXPECT_EQ(target->project_id, "p1");
  EXPECT_TRUE(target->move_handover);
  EXPECT_EQ(*store_.Session(kCtx, "t1", "claude"), "") << "sessions dropped on a move";

  // A folder to folder move is refused even while the handover is pending; that flag opens only
  // the way back to drafts.
  EXPECT_TRUE(not_allowed(store_.MoveThread(kCtx, "t1", "p2", present)));
  ASSERT_TRUE(store_.MoveThread(kCtx, "t1", "drafts", present));
  EXPECT_FALSE(store_.Target(kCtx, "t1")->move_handover);

  ASSERT_TRUE(store_.MoveThread(kCtx, "t1", "p1", present));
  // With the flag cleared, the return to drafts that worked above is refused.
  ASSERT_TRUE(store_.ClearMoveHandover(kCtx, "t1"));
  EXPECT_TRUE(not_allowed(store_.MoveThread(kCtx, "t1", "drafts", present)));
  EXPECT_TRUE(not_allowed(store_.MoveThread(kCtx, "t1", "p2", present)));

  // The destination is valid and its folder present, so the missing thread alone decides the
  // error.
  auto missing = store_.MoveThread(kCtx, "nope", "p1", present);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrThreadNotFound));
}

}  // namespace
}  // namespace morvalix::store::threadstore
