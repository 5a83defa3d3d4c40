/*
 * Runs the store against a test database holding two projects with a plan each and two
 * attachments, and checks both what the methods return and what the tables hold afterwards. Most
 * tests start from a valid queued message built by the fixture and change what they are about. Row
 * counts over the message and link tables show that a refused write left nothing behind. Several
 * case tables run against the same rows, so a case that wrote more than it should would upset the
 * ones after it.
 */
#include "server/internal/store/planthread/store.h"

#include <gtest/gtest.h>

#include "common/jsonread/parse.h"
#include "server/internal/attachments/errors.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::planthread {
namespace {

using testing::kCtx;

json::Ordered js(std::string_view text) { return json::Ordered::parse(text); }

// For a1 and a2 these values match the rows that SetUp inserts, which lets a test compare whole
// attachment lists. Any other id, such as "gone", has no row and stands for an unknown attachment.
contract::AttachmentRef ref(const std::string& id) { return {id, id + ".png", "image/png", 7, "image"}; }

class PlanThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // p1 keeps the project defaults (relay on, approve off); p2 flips both.
    db_.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one')");
    db_.exec("INSERT INTO projects(id, name, auto_relay, auto_approve) VALUES ('p2', 'two', 0, 1)");
    plan("plan1", "p1");
    plan("plan2", "p2");
    // Both belong to t-plan1, the thread that plan() has just made for plan1. They are linked to
    // no plan yet, so links() starts at zero.
    for (const char* id : {"a1", "a2"}) {
      db_.exec("INSERT INTO attachments(id, thread_id, name, mime, kind, size, path) "
               "VALUES ($1, 't-plan1', $2, 'image/png', 'image', 7, '/f')",
               {id, std::string(id) + ".png"});
    }
  }

  // Inserts the thread "t-" + id before the plan that names it. The fixed updated_at lies in 2020,
  // so any patch that sets it to the current time gives a later value.
  void plan(const std::string& id, const std::string& project) {
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES ($1, $2, 'claude')", {"t-" + id, project});
    db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, updated_at) "
             "VALUES ($1, $2, $3, 'working', '{}', '2020-01-01T00:00:00.000000Z')",
             {id, "t-" + id, project});
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed load is
  // recorded and an empty Loaded returned, so the calling test goes on.
  Loaded load(const std::string& plan_id) {
    auto l = Load(kCtx, *db_, plan_id);
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : Loaded{};
  }

  // A message the database accepts as it stands: plan1 exists, and the text and status pass the
  // constraints. The id stays unset in effect, since the store does not insert it.
  PlanMessage message(const std::string& text, std::vector<contract::AttachmentRef> attachments = {}) {
    PlanMessage m;
    m.plan_id = "plan1";
    m.to = "lead";
    m.text = text;
    m.status = "queued";
    m.attachments = std::move(attachments);
    return m;
  }

  // Records a failed insert and returns a blank message, for the same reason as load().
  PlanMessage create(PlanMessage m) {
    auto r = store_.CreatePlanMessage(kCtx, m);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : PlanMessage{};
  }

  // Both counts cover the whole table and not one plan, so a stray row under another plan would
  // show too.
  std::int64_t messages() { return db_.count("SELECT count(*) FROM plan_messages"); }
  std::int64_t links() { return db_.count("SELECT count(*) FROM plan_attachments"); }

  // Must be declared before store_, which keeps a reference to the database: members are built in
  // this order and destroyed in reverse.
  testing::TestDB db_;
  Store store_{*db_};
};

TEST_F(PlanThreadTest, LoadsAnEmptyThreadAndTheInheritedSwitches) {
  auto l = load("plan1");
  EXPECT_TRUE(l.messages.empty());
  EXPECT_TRUE(l.automation.auto_relay);
  EXPECT_FALSE(l.automation.auto_approve);
  EXPECT_TRUE(l.automation.auto_relay_inherited);
  EXPECT_TRUE(l.automation.auto_approve_inherited);
  EXPECT_FALSE(l.automation.auto_relay_override.has_value());
  EXPECT_FALSE(l.automation.auto_approve_override.has_value());

  // The message query finds nothing wrong with an unknown plan; the error comes from the
  // automation query, which has no plan row to return.
  auto missing = Load(kCtx, *db_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(db::ErrNoRows)) << missing.error().message();
}

TEST_F(PlanThreadTest, EffectiveSwitchesMixPlanAndProject) {
  struct Case {
    std::string name;
    std::string plan_id;
    std::string relay, approve;  // the plan's columns as SQL: "NULL", "0" or "1"
    PlanAutomation want;
  };
  // The expected values are the effective relay and approve, the two inherited flags, then the two
  // overrides. In the last case plan2 overrides with 0 and 1, just what its project says: the
  // effective values equal those of the first case, yet neither switch counts as inherited.
  const std::vector<Case> cases = {
      {"project p2 inherited", "plan2", "NULL", "NULL", {false, true, true, true, std::nullopt, std::nullopt}},
      {"relay overridden off", "plan1", "0", "NULL", {false, false, false, true, false, std::nullopt}},
      {"approve overridden on", "plan1", "NULL", "1", {true, true, true, false, std::nullopt, true}},
      {"both overridden like the project", "plan2", "0", "1", {false, true, false, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets both columns, so none depends on what an earlier one left.
    db_.exec("UPDATE agent_plans SET auto_relay = " + c.relay + ", auto_approve = " + c.approve + " WHERE id = $1",
             {c.plan_id});
    auto a = load(c.plan_id).automation;
    EXPECT_EQ(a.auto_relay, c.want.auto_relay);
    EXPECT_EQ(a.auto_approve, c.want.auto_approve);
    EXPECT_EQ(a.auto_relay_inherited, c.want.auto_relay_inherited);
    EXPECT_EQ(a.auto_approve_inherited, c.want.auto_approve_inherited);
    EXPECT_EQ(a.auto_relay_override, c.want.auto_relay_override);
    EXPECT_EQ(a.auto_approve_override, c.want.auto_approve_override);
  }
}

TEST_F(PlanThreadTest, LoadReadsInsideTheCallersWrite) {
  // The plan store loads a plan it has just written, before the commit.
  auto w = db_->Write(kCtx, [&](const Context& ctx, db::Tx& tx) -> Result<void> {
    auto r = tx.Exec(ctx, "INSERT INTO plan_messages(plan_id, to_target, text, status) "
                          "VALUES ('plan1', 'w1', 'fresh', 'queued')");
    if (!r) return fail(r.error());
    // Reads through the open transaction, so the row inserted above is visible although nothing is
    // committed.
    auto l = Load(ctx, tx, "plan1");
    if (!l) return fail(l.error());
    EXPECT_EQ(l->messages.size(), 1u);
    return {};
  });
  ASSERT_TRUE(w) << w.error().message();

  // The same read through a snapshot's query handle, now that the write has been committed.
  auto s = db_->Snapshot(kCtx, [&](db::Querier& q) -> Result<void> {
    auto l = Load(kCtx, q, "plan1");
    if (!l) return fail(l.error());
    EXPECT_EQ(l->messages.size(), 1u);
    return {};
  });
  ASSERT_TRUE(s) << s.error().message();
}

TEST_F(PlanThreadTest, PatchAutomation) {
  struct Case {
    std::string name;
    AutomationPatch patch;
    bool want_ok;
    // The overrides expected after the case, whether it was accepted or refused. For a refused
    // patch they repeat the state of the case before, which shows that nothing was written.
    std::optional<bool> want_relay_override, want_approve_override;
    std::vector<std::string> want_err_parts;  // when the patch is refused
  };
  // Each case starts from the state the one before it left.
  const std::vector<Case> cases = {
      {"approve on, relay left alone", {std::nullopt, js("true")}, true, std::nullopt, true, {}},
      {"relay off, approve left alone", {js("false"), std::nullopt}, true, false, true, {}},
      {"approve back to the project", {std::nullopt, js("null")}, true, false, std::nullopt, {}},
      {"a string is refused", {js(R"("yes")"), std::nullopt}, false, false, std::nullopt, {"string"}},
      {"both refusals reported", {js("1"), js("[]")}, false, false, std::nullopt, {"number", "array"}},
      {"a refusal stops a good value", {js("true"), js("{}")}, false, false, std::nullopt, {"object"}},
      {"both cleared", {js("null"), js("null")}, true, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both times are stored texts in one format, so comparing the strings compares the times. An
    // accepted patch must move the time forward, and a refused one must leave it exactly alone.
    const std::string before = db_.text("SELECT updated_at FROM agent_plans WHERE id = 'plan1'");
    auto r = store_.PatchAutomation(kCtx, "plan1", c.patch);
    const std::string after = db_.text("SELECT updated_at FROM agent_plans WHERE id = 'plan1'");
    if (c.want_ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_GT(after, before);
    } else {
      ASSERT_FALSE(r);
      for (const auto& part : c.want_err_parts) {
        EXPECT_NE(r.error().message().find(part), std::string::npos) << r.error().message();
      }
      EXPECT_EQ(after, before);
    }
    auto a = load("plan1").automation;
    EXPECT_EQ(a.auto_relay_override, c.want_relay_override);
    EXPECT_EQ(a.auto_approve_override, c.want_approve_override);
    EXPECT_EQ(a.auto_relay_inherited, !c.want_relay_override.has_value());
    EXPECT_EQ(a.auto_approve_inherited, !c.want_approve_override.has_value());
    // The fallbacks true and false are project p1's defaults, which apply again whenever plan1 has
    // no override.
    EXPECT_EQ(a.auto_relay, c.want_relay_override.value_or(true));
    EXPECT_EQ(a.auto_approve, c.want_approve_override.value_or(false));
  }
}

TEST_F(PlanThreadTest, EmptyPatchTouchesThePlanAndUnknownPlansAreReported) {
  // Neither switch is present, so both CASE expressions keep their column, but the UPDATE still
  // matches the plan and sets updated_at.
  auto r = store_.PatchAutomation(kCtx, "plan1", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(db_.text("SELECT updated_at FROM agent_plans WHERE id = 'plan1'"), "2020-01-01T00:00:00.000000Z");

  auto missing = store_.PatchAutomation(kCtx, "nope", {std::nullopt, js("true")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrPlanNotFound));
  EXPECT_EQ(missing.error().message(), "plan not found");
}

TEST_F(PlanThreadTest, CreatesMessagesInOrder) {
  auto m = message("look at this", {ref("a1"), ref("a2")});
  m.to = "w2";
  m.route = RawJSON{R"({"task": "t1"})"};
  auto first = create(m);
  EXPECT_GT(first.id, 0);
  EXPECT_EQ(first.plan_id, "plan1");
  EXPECT_EQ(first.to, "w2");
  EXPECT_EQ(first.text, "look at this");
  EXPECT_EQ(first.status, "queued");
  EXPECT_NE(first.created_at, timefmt::Time{});
  EXPECT_FALSE(first.delivered_run_id.has_value());
  EXPECT_FALSE(first.delivered_at.has_value());
  ASSERT_TRUE(first.route.has_value());
  // The space after the colon survives, so creating a message stores the route as written and does
  // not encode it anew.
  EXPECT_EQ(first.route->text, R"({"task": "t1"})");
  EXPECT_EQ(first.attachments, (std::vector<contract::AttachmentRef>{ref("a1"), ref("a2")}));
  EXPECT_EQ(db_.count("SELECT count(*) FROM plan_attachments WHERE plan_id = 'plan1'"), 2);

  // The same attachment again is no new link and no error.
  auto second = create(message("again", {ref("a1")}));
  EXPECT_GT(second.id, first.id);
  // Two inserts may fall on the same creation time, so only the ids have to grow strictly.
  EXPECT_GE(second.created_at, first.created_at);
  EXPECT_FALSE(second.route.has_value());
  EXPECT_EQ(links(), 2);

  auto l = load("plan1");
  ASSERT_EQ(l.messages.size(), 2u);
  EXPECT_EQ(l.messages[0].id, first.id);
  EXPECT_EQ(l.messages[0].created_at, first.created_at);
  EXPECT_EQ(l.messages[0].attachments, first.attachments);
  EXPECT_EQ(l.messages[1].id, second.id);
  EXPECT_TRUE(load("plan2").messages.empty());
  // Checks the stored text itself, because reading it back through the store would hide a change
  // in the encoding.
  EXPECT_EQ(db_.text("SELECT attachments FROM plan_messages WHERE id = $1", {second.id}),
            R"([{"id":"a1","name":"a1.png","mime":"image/png","size":7,"kind":"image"}])");
  // No attachments are stored as an empty JSON list, which scan_message can decode like any other.
  EXPECT_EQ(db_.text("SELECT attachments FROM plan_messages WHERE id = $1", {create(message("none")).id}), "[]");
}

TEST_F(PlanThreadTest, RefusedMessagesWriteNothing) {
  struct Case {
    std::string name;
    PlanMessage m;
    const Sentinel* want;  // nullptr: a database constraint error
  };
  // Starts from a message with the attachment a1, so in the constraint cases that keep it the link
  // is made before the insert is refused. A link count of zero afterwards then proves that the
  // link was rolled back too.
  auto with = [&](auto change) {
    auto m = message("text", {ref("a1")});
    change(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"blank text", with([](PlanMessage& m) { m.text = "   "; }), nullptr},
      {"text over 8000 characters", with([](PlanMessage& m) { m.text = std::string(8001, 'x'); }), nullptr},
      {"unknown status", with([](PlanMessage& m) { m.status = "sent"; }), nullptr},
      {"unknown plan", with([](PlanMessage& m) {
         // Without attachments the linking step passes and the insert itself meets the unknown
         // plan. The last case keeps the attachment and so fails earlier, with ErrInvalid.
         m.plan_id = "nope";
         m.attachments.clear();
       }),
       nullptr},
      {"route that is not JSON", with([](PlanMessage& m) { m.route = RawJSON{"{"}; }), nullptr},
      {"unknown attachment", with([](PlanMessage& m) { m.attachments.push_back(ref("gone")); }),
       &attachments::ErrInvalid},
      {"attachment of an unknown plan", with([](PlanMessage& m) { m.plan_id = "nope"; }), &attachments::ErrInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_.CreatePlanMessage(kCtx, c.m);
    ASSERT_FALSE(r);
    if (c.want) {
      EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
    } else {
      EXPECT_TRUE(r.error().is(db::sqlite::ErrSQLite)) << r.error().message();
    }
    EXPECT_EQ(messages(), 0);
    EXPECT_EQ(links(), 0);
  }

  // The limits count characters, not bytes, and the longest text fits.
  auto longest = create(message(std::string(7999, 'x') + "\xc3\xa9"));
  // 7999 one-byte characters and one two-byte character make 8000 characters in 8001 bytes, so a
  // limit counted in bytes would have refused this text.
  EXPECT_EQ(longest.text.size(), 8001u);
}

TEST_F(PlanThreadTest, SavesTheDeliveryStateOnly) {
  auto m = create(message("deliver me", {ref("a1")}));
  // Starts from the stored row, so the plan id and id match it and the fields set below are the
  // only differences.
  auto delivered = m;
  delivered.status = "delivered";
  delivered.delivered_run_id = "run-1";
  delivered.delivered_at = *timefmt::parse_rfc3339("2026-03-04T05:06:07.123456Z");
  delivered.route = RawJSON{R"({"worker":"w1"})"};
  // What never changes after creation is ignored when sent.
  delivered.to = "w9";
  delivered.text = "rewritten";
  delivered.attachments.clear();
  ASSERT_TRUE(store_.SavePlanMessage(kCtx, delivered));

  auto got = load("plan1").messages.at(0);
  EXPECT_EQ(got.status, "delivered");
  EXPECT_EQ(got.delivered_run_id, "run-1");
  EXPECT_EQ(got.delivered_at, delivered.delivered_at);
  ASSERT_TRUE(got.route.has_value());
  EXPECT_EQ(got.route->text, R"({"worker":"w1"})");
  EXPECT_EQ(got.to, "lead");
  EXPECT_EQ(got.text, "deliver me");
  EXPECT_EQ(got.attachments, m.attachments);

  // The second case shows why the plan id is part of the match: the message id exists, but under
  // plan1, and must not be reachable through plan2.
  struct Case {
    std::string name;
    std::string plan_id;
    std::int64_t id;
  };
  for (const auto& c : std::vector<Case>{{"unknown message", "plan1", m.id + 1},
                                         {"message of another plan", "plan2", m.id},
                                         {"unknown plan", "nope", m.id}}) {
    SCOPED_TRACE(c.name);
    auto other = delivered;
    other.plan_id = c.plan_id;
    other.id = c.id;
    // Differs from the stored "delivered", so an update that hit the real row by mistake would
    // show in the check after the loop.
    other.status = "queued";
    auto r = store_.SavePlanMessage(kCtx, other);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrPlanNotFound)) << r.error().message();
  }
  EXPECT_EQ(load("plan1").messages.at(0).status, "delivered");
}

TEST_F(PlanThreadTest, RoutesWithANewMessage) {
  auto source = message("for the lead");
  // Each member tests one rule: "zeta" comes first to show the sorting, 1.50 would lose its last
  // zero if it were decoded as a number, and "message_id" is already there to be replaced.
  source.route = RawJSON{R"({"zeta": 1.50, "kind": "triage", "message_id": 0})"};
  source = create(source);
  auto copy = message("for the developer", {ref("a2")});
  copy.to = "w1";
  // This route must not survive, since the store writes its own route on the created message.
  copy.route = RawJSON{R"({"dropped": true})"};

  auto r = store_.RoutePlanMessage(kCtx, copy, source);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  // The created message comes first and the source second, although the source has the lower id.
  const auto& created = (*r)[0];
  const auto& routed = (*r)[1];
  EXPECT_GT(created.id, source.id);
  EXPECT_EQ(created.to, "w1");
  // Only the source becomes "routed"; the new message keeps the status it was given.
  EXPECT_EQ(created.status, "queued");
  ASSERT_TRUE(created.route.has_value());
  EXPECT_EQ(created.route->text, R"({"source_message_id":)" + std::to_string(source.id) + "}");
  EXPECT_EQ(created.attachments, std::vector<contract::AttachmentRef>{ref("a2")});
  EXPECT_EQ(routed.id, source.id);
  EXPECT_EQ(routed.status, "routed");
  ASSERT_TRUE(routed.route.has_value());
  // Old keys kept with their written numbers, keys sorted, message_id replaced.
  const std::string want_route = R"({"kind":"triage","message_id":)" + std::to_string(created.id) + R"(,"zeta":1.50})";
  EXPECT_EQ(routed.route->text, want_route);

  // Reads the thread again to show that the returned source matches the stored one. The order here
  // is by id, so the source is first.
  auto l = load("plan1");
  ASSERT_EQ(l.messages.size(), 2u);
  EXPECT_EQ(l.messages[0].status, "routed");
  EXPECT_EQ(l.messages[0].route->text, want_route);
  EXPECT_EQ(l.messages[1].id, created.id);
  // The new message's attachment is linked to the plan in the same way as for a plain create.
  EXPECT_EQ(db_.count("SELECT count(*) FROM plan_attachments WHERE attachment_id = 'a2'"), 1);
}

TEST_F(PlanThreadTest, RoutesWithoutANewMessage) {
  auto source = message("just hand it on");
  source.route = RawJSON{R"({"a": 1})"};
  source = create(source);
  auto r = store_.RoutePlanMessage(kCtx, std::nullopt, source);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].status, "routed");
  // With no new message there is no id to add, so the route is never parsed and keeps its space.
  // Routing with a copy would have rewritten it in compact form.
  EXPECT_EQ((*r)[0].route->text, R"({"a": 1})");
  auto l = load("plan1");
  ASSERT_EQ(l.messages.size(), 1u);
  EXPECT_EQ(l.messages[0].status, "routed");
  EXPECT_EQ(l.messages[0].route->text, R"({"a": 1})");
}

TEST_F(PlanThreadTest, RoutingFromANullRouteStartsAnEmptyObject) {
  auto source = message("null route");
  // This is the JSON value null, stored as text, and not an absent route; an absent one makes
  // routing with a copy fail.
  source.route = RawJSON{"null"};
  source = create(source);
  auto r = store_.RoutePlanMessage(kCtx, message("copy"), source);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  // With nothing to carry over, the new id is the only member.
  EXPECT_EQ((*r)[1].route->text, R"({"message_id":)" + std::to_string((*r)[0].id) + "}");
  EXPECT_EQ(messages(), 2);
}

TEST_F(PlanThreadTest, FailedRoutingWritesNothing) {
  struct Case {
    std::string name;
    std::optional<RawJSON> source_route;  // as the source says it, not as stored
    std::optional<PlanMessage> copy;
    std::int64_t id_shift;  // moves the source to an id that is not stored
    const Sentinel* want;   // nullptr: any error
  };
  // The first five cases fail on the source's route, after the copy has been inserted. The next
  // two fail while the copy itself is linked or inserted. The last two fail at the final update,
  // which matches no row; with a copy, its insert must be undone as well.
  const std::vector<Case> cases = {
      {"absent route", std::nullopt, message("copy"), 0, nullptr},
      {"empty route", RawJSON{""}, message("copy"), 0, nullptr},
      {"route that is not JSON", RawJSON{"{"}, message("copy"), 0, &jsonread::ErrSyntax},
      {"route that is a list", RawJSON{"[1]"}, message("copy"), 0, nullptr},
      {"route that is a string", RawJSON{R"("x")"}, message("copy"), 0, nullptr},
      {"copy with an unknown attachment", RawJSON{"{}"}, message("copy", {ref("gone")}), 0, &attachments::ErrInvalid},
      {"copy with blank text", RawJSON{"{}"}, message(" "), 0, nullptr},
      {"source not stored", RawJSON{"{}"}, message("copy"), 1000, &ErrPlanNotFound},
      {"source not stored, no copy", RawJSON{"{}"}, std::nullopt, 1000, &ErrPlanNotFound},
  };
  auto stored = create(message("source"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The changed route and id exist only in this argument. The stored source keeps its own, so
    // every case meets the same row.
    auto source = stored;
    source.route = c.source_route;
    // A shift of 1000 leads past the one stored message, so the update finds nothing to change.
    source.id += c.id_shift;
    auto r = store_.RoutePlanMessage(kCtx, c.copy, source);
    ASSERT_FALSE(r);
    if (c.want) {
      EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
    }
    // The one message left is the source. It has no attachments, so any link found here would come
    // from a copy that was not fully undone.
    EXPECT_EQ(messages(), 1);
    EXPECT_EQ(links(), 0);
    // Would read "routed" if the source's update had been kept.
    EXPECT_EQ(load("plan1").messages.at(0).status, "queued");
  }
}

}  // namespace
}  // namespace morvalix::store::planthread
