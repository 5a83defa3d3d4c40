/*
 * Tests the run store against a test database and a picture folder beneath that database's
 * directory. The fixture builds runs that are finished or wait on two checks, saves them, and then
 * looks at three things: what the store returns, what the SQL columns hold and which files exist.
 * Start times are offsets from one fixed instant, so order and pruning do not depend on the clock.
 * The ownership rules are tested at the end on plain values, without a store.
 */
#include "server/internal/flows/history/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fs/fs.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::flows::history {
namespace {

namespace stdfs = std::filesystem;
using store::testing::kCtx;
using store::testing::TestDB;
using namespace std::chrono_literals;

// gtest fixtures have a member Run of their own.
using FlowRun = history::Run;

// Has nine fractional digits on purpose: the tests can then tell the started_at column, cut to
// microseconds, from the record, which keeps them all.
const timefmt::Time kStart = *timefmt::parse_rfc3339("2026-12-29T10:00:00.123456789Z");

// Any bytes will do, since the store looks at a picture's size and never at its content.
std::shared_ptr<const std::string> png(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

report::Step step(std::string command, std::string_view status) {
  report::Step s;
  s.command = std::move(command);
  s.status = std::string(status);
  return s;
}

// Has the two marks by which an open question is recognised, the command "check" and the awaiting
// status, with the question text as a JSON string.
report::Step check(std::string question, std::string shot) {
  report::Step s = step("check", report::kAwaitingJudgement);
  s.input = std::make_shared<const json::Ordered>(std::move(question));
  s.screenshot = std::move(shot);
  return s;
}

// Gives the permission bits in octal, such as "700". A missing file gives a word instead, so a
// comparison fails with a readable message.
std::string mode_of(const stdfs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return "missing";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%o", st.st_mode & 0777);
  return buf;
}

std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FlowHistory : public ::testing::Test {
 protected:
  // The runs below belong to P; Q is there for the test that tries to move a run to another
  // project.
  void SetUp() override { db.exec("INSERT INTO projects(id, name) VALUES ('P', 'one'), ('Q', 'two')"); }

  // A finished web run of login.yaml by the user, started `n` ms after kStart.
  FlowRun run(const std::string& id, int n = 0, std::string_view status = report::kPassed) {
    FlowRun r;
    r.file = "login.yaml";
    r.name = "Login";
    r.status = std::string(status);
    r.steps = std::vector<report::Step>{step("tap", report::kPassed)};
    r.id = id;
    r.project_id = "P";
    r.source = "login.yaml";
    r.hash = "h1";
    r.platform = "web";
    r.device = Device{.id = "chrome-1280x800", .name = "Chrome", .browser = "", .viewport = Viewport{1280, 800},
                      .os_version = ""};
    r.actor = Actor{.kind = "user"};
    // finished_at stays unset even for a passed run, which the recovery test relies on.
    r.started_at = kStart + std::chrono::milliseconds(n);
    return r;
  }

  // A run waiting on two checks: "2.1" inside the subflow of step 2, and "3".
  FlowRun awaiting(const std::string& id) {
    FlowRun r = run(id, 0, report::kAwaitingJudgement);
    report::Flow sub;
    sub.file = "sub.yaml";
    sub.status = std::string(report::kAwaitingJudgement);
    sub.steps = std::vector<report::Step>{check("Is it red?", "screenshot-1")};
    // Carries the awaiting status like the checks do, but its command is "run", so it is no
    // question itself and cannot be judged.
    report::Step call = step("run", report::kAwaitingJudgement);
    call.subflow = std::make_shared<report::Flow>(std::move(sub));
    r.steps = std::vector<report::Step>{step("tap", report::kPassed), call, check("Logged in?", "screenshot-2")};
    return r;
  }

  // Takes a copy, so the questions that Save fills in do not reach the caller's run. The assertion
  // ends this helper only, not the test that called it.
  void save(FlowRun r) {
    auto s = store.Save(kCtx, r);
    ASSERT_TRUE(s) << s.error().message();
  }

  FlowRun get(const std::string& id) {
    auto r = store.Get(kCtx, id);
    EXPECT_TRUE(r) << r.error().message();
    // After a failed read the test goes on with an empty run, so its later expectations fail
    // without dereferencing an error.
    return r ? *r : FlowRun{};
  }

  Decision decision(const std::string& id, std::string path, std::string status = "passed") {
    return Decision{.run_id = id, .step = std::move(path), .status = std::move(status), .reason = "looks right",
                    .actor = Actor{.kind = "user"}};
  }

  // The order of these three matters: root is derived from db, and store needs both. Members are
  // destroyed in reverse, so the store goes before the database it refers to.
  TestDB db;
  stdfs::path root = db.dir() / "data" / "flows";
  Store store = New(*db, root);
};

TEST_F(FlowHistory, RefusesNamesThatAreNoFileNames) {
  struct Case {
    std::string id, ref;
  };
  // In each case exactly one of the two names is bad. The id of 101 letters is one over the limit.
  for (const Case& c : std::vector<Case>{{"a.b", "screenshot-1"},
                                         {"a/b", "screenshot-1"},
                                         {"", "screenshot-1"},
                                         {std::string(101, 'a'), "screenshot-1"},
                                         {"fr_1", "../x"},
                                         {"fr_1", "a.b"},
                                         {"fr_1", ""}}) {
    SCOPED_TRACE(c.id + " " + c.ref);
    FlowRun r = run(c.id);
    r.artifacts = {{c.ref, png("PNG")}};
    auto s = store.Save(kCtx, r);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(ErrSchemaInvalid));
    EXPECT_EQ(s.error().message(), "flow_schema_invalid");
    EXPECT_EQ(db.count("SELECT count(*) FROM flow_runs"), 0);
    // The root is made on first use, so its absence shows that the refusal came before any work on
    // disk.
    EXPECT_FALSE(stdfs::exists(root));
  }
}

TEST_F(FlowHistory, RefusesAPictureOverTwentyMebibytes) {
  FlowRun big = run("fr_big");
  // The small picture comes first: it would already be on disk if sizes were checked one by one
  // while writing.
  big.artifacts = {{"screenshot-1", png("small")}, {"screenshot-2", png(std::string(kMaxPicture + 1, 'x'))}};
  auto s = store.Save(kCtx, big);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrSchemaInvalid));
  EXPECT_EQ(db.count("SELECT count(*) FROM flow_runs"), 0);
  EXPECT_FALSE(stdfs::exists(root / "fr_big"));

  FlowRun edge = run("fr_edge");
  // Exactly 20971520 bytes is still accepted; the case above has one byte more.
  edge.artifacts = {{"screenshot-1", png(std::string(kMaxPicture, 'x'))}};
  save(edge);
  EXPECT_EQ(stdfs::file_size(root / "fr_edge" / "screenshot-1.png"), kMaxPicture);
}

TEST_F(FlowHistory, WritesPicturesOwnerOnlyAndOnce) {
  FlowRun r = run("fr_1", 0, report::kRunning);
  r.artifacts = {{"screenshot-1", png("first")}};
  save(r);
  EXPECT_EQ(mode_of(root / "fr_1"), "700");
  EXPECT_EQ(mode_of(root / "fr_1" / "screenshot-1.png"), "600");

  // The second save carries the first picture again (with other bytes, as a
  // stand-in for "already written") and a new one.
  r.artifacts = {{"screenshot-1", png("changed")}, {"screenshot-2", png("second")}};
  save(r);
  // The old bytes show that a picture already stored under its final name is skipped, not
  // overwritten.
  EXPECT_EQ(read(root / "fr_1" / "screenshot-1.png"), "first");
  EXPECT_EQ(read(root / "fr_1" / "screenshot-2.png"), "second");
  EXPECT_EQ(mode_of(root / "fr_1" / "screenshot-2.png"), "600");
  // Lists the whole folder to show that no ".tmp" file is left beside the two pictures.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(root / "fr_1")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"screenshot-1.png", "screenshot-2.png"}));
}

TEST_F(FlowHistory, APlantedFifoFailsTheSaveInsteadOfStallingIt) {
  ASSERT_TRUE(fs::mkdir_all(root / "fr_1", 0700));
  // Opening a FIFO for writing waits for a reader, and there is none here. With O_NONBLOCK the
  // open fails at once, so Save returns an error.
  ASSERT_EQ(::mkfifo((root / "fr_1" / "screenshot-1.png.tmp").c_str(), 0600), 0);
  FlowRun r = run("fr_1");
  r.artifacts = {{"screenshot-1", png("PNG")}};
  EXPECT_FALSE(store.Save(kCtx, r));
  // Pictures are written before the row, so a failed picture leaves no row.
  EXPECT_EQ(db.count("SELECT count(*) FROM flow_runs"), 0);
}

TEST_F(FlowHistory, SavingAgainReplacesOnlyStatusAndResult) {
  FlowRun first = run("fr_1", 0, report::kRunning);
  save(first);
  // Differs from the first save in each column that is checked below, yet only the status may
  // change there.
  FlowRun again = run("fr_1", 500, report::kFailed);
  again.project_id = "Q";
  again.source = "other.yaml";
  again.hash = "h2";
  again.platform = "ios";
  again.device.id = "iphone";
  again.code = "element_not_found";
  save(again);
  // The time is that of the first save, not the one 500 ms later, and .123456789 has been cut to
  // .123456.
  EXPECT_EQ(db.text("SELECT project_id || ' ' || flow_file || ' ' || content_hash || ' ' || platform || ' ' || "
                    "device_id || ' ' || started_at || ' ' || status FROM flow_runs"),
            "P login.yaml h1 web chrome-1280x800 2026-12-29T10:00:00.123456Z failed");
  // The JSON, in contrast, comes from the second save.
  EXPECT_EQ(db.text("SELECT json_extract(result, '$.error_code') FROM flow_runs"), "element_not_found");
  EXPECT_EQ(db.count("SELECT count(*) FROM flow_runs"), 1);
}

// Fills one group to the limit and then adds one more run. The group is P, login.yaml and web; the
// running run and the ios run are older than all of it and must survive, as they do not count
// towards it.
TEST_F(FlowHistory, KeepsTheNewestTwentyFinishedRunsPerFileAndPlatform) {
  FlowRun running = run("fr_running", -10, report::kRunning);
  save(running);
  FlowRun ios = run("fr_ios", -5);
  ios.platform = "ios";
  save(ios);
  // Still waiting for its judgements, yet it counts as finished for pruning because it is not
  // running.
  FlowRun oldest = awaiting("fr_00");
  oldest.artifacts = {{"screenshot-1", png("old")}};
  save(oldest);
  // Adds fr_01 to fr_19, which with fr_00 makes 20 finished web runs. The running one and the ios
  // one bring the table to 22.
  for (int i = 1; i < Retain; ++i) save(run(fmt::format("fr_{:02}", i), i));
  EXPECT_EQ(db.count("SELECT count(*) FROM flow_runs"), Retain + 2);
  ASSERT_TRUE(stdfs::exists(root / "fr_00" / "screenshot-1.png"));

  save(run("fr_20", 20));
  // The 21st finished run pushes out the oldest, row and folder both.
  EXPECT_EQ(db.count("SELECT count(*) FROM flow_runs WHERE id = 'fr_00'"), 0);
  EXPECT_FALSE(stdfs::exists(root / "fr_00"));
  EXPECT_EQ(db.count("SELECT count(*) FROM flow_runs WHERE platform = 'web' AND status <> 'running'"), Retain);
  EXPECT_EQ(db.count("SELECT count(*) FROM flow_runs WHERE id IN ('fr_running', 'fr_ios', 'fr_01')"), 3);

  // More running rows change nothing.
  save(run("fr_running2", 30, report::kRunning));
  EXPECT_EQ(db.count("SELECT count(*) FROM flow_runs WHERE id = 'fr_01'"), 1);
}

TEST_F(FlowHistory, ListBringsLimitAndOffsetIntoRange) {
  // Running rows are never pruned, so they fill a long listing.
  for (int i = 0; i < 105; ++i) save(run(fmt::format("fr_{:03}", i), i, report::kRunning));
  struct Case {
    std::int64_t limit, offset;
    std::size_t size;
    std::string first;
  };
  // The runs are fr_000 to fr_104, newest last. Limits of 0 and -3 become 1, 500 becomes 101 and
  // an offset of -1 becomes 0. An offset of 3 skips 104, 103 and 102, so the page starts at
  // fr_101.
  for (const Case& c : std::vector<Case>{{0, 0, 1, "fr_104"},
                                         {-3, 0, 1, "fr_104"},
                                         {500, 0, 101, "fr_104"},
                                         {2, -1, 2, "fr_104"},
                                         {2, 3, 2, "fr_101"}}) {
    SCOPED_TRACE(fmt::format("limit {} offset {}", c.limit, c.offset));
    auto runs = store.List(kCtx, Filter{.project = "P", .file = "", .platform = "", .limit = c.limit,
                                        .offset = c.offset});
    ASSERT_TRUE(runs) << runs.error().message();
    ASSERT_EQ(runs->size(), c.size);
    EXPECT_EQ(runs->front().id, c.first);
  }
  auto none = store.List(kCtx, Filter{.project = "P", .file = "other.yaml", .platform = "", .limit = 10});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto ios = store.List(kCtx, Filter{.project = "P", .file = "login.yaml", .platform = "ios", .limit = 10});
  ASSERT_TRUE(ios);
  EXPECT_TRUE(ios->empty());
}

TEST_F(FlowHistory, LatestGivesTheNewestRunPerPlatformAndDevice) {
  save(run("fr_a", 0));
  save(run("fr_b", 10));
  // Older than fr_b but on a device of its own, so it is the newest there.
  FlowRun small = run("fr_c", 5);
  small.device.id = "chrome-390x844";
  save(small);
  // Has the same device id as fr_a and fr_b; the platform alone sets it apart.
  FlowRun ios = run("fr_d", 1);
  ios.platform = "ios";
  save(ios);
  // The newest run of all, but of another flow file, so it must not show up.
  FlowRun elsewhere = run("fr_e", 50);
  elsewhere.source = "signup.yaml";
  save(elsewhere);
  auto latest = store.Latest(kCtx, "P", "login.yaml");
  ASSERT_TRUE(latest) << latest.error().message();
  std::vector<std::string> ids;
  for (const FlowRun& r : *latest) ids.push_back(r.id);
  // Latest promises no order, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"fr_b", "fr_c", "fr_d"}));
}

TEST_F(FlowHistory, RecordReadsBackAsWritten) {
  // Sets the optional members too, such as the tab, the lane's ids and a judgement, so that a
  // member lost on the way would show up in the comparison.
  FlowRun r = awaiting("fr_1");
  r.tab_id = "tab-7";
  r.actor = Actor{.kind = "lane", .thread_id = "t1", .run_id = "", .plan_id = "p", .task_id = "k", .worker_id = "w"};
  r.device.os_version = "17.2";
  r.finished_at = kStart + 3s;
  r.artifacts = {{"screenshot-1", png("a")}, {"screenshot-2", png("b")}};
  (*r.steps)[0].judgment = std::make_shared<const report::Judgment>(report::Judgment{true, "fine", std::nullopt});
  // Calls the store directly and not the save() helper: that one works on a copy, and `r` needs
  // its questions for the comparisons below.
  ASSERT_TRUE(store.Save(kCtx, r));  // fills in its questions
  const FlowRun back = get("fr_1");
  EXPECT_EQ(encode(back), encode(r));
  EXPECT_EQ(back.questions.size(), 2u);
  EXPECT_EQ(db.text("SELECT result FROM flow_runs"), encode(r));
  EXPECT_EQ(json::Ordered::parse(encode(r))["started_at"], "2026-12-29T10:00:00.123456789Z");

  // A run that never reached its steps keeps them null.
  FlowRun broken = run("fr_2", 1, report::kFailed);
  // Missing steps are not the same as an empty list, and the record must keep the difference.
  broken.steps.reset();
  broken.code = "flow_parse_error";
  broken.line = 3;
  save(broken);
  const FlowRun broken_back = get("fr_2");
  EXPECT_FALSE(broken_back.steps);
  EXPECT_EQ(encode(broken_back), encode(broken));

  auto missing = store.Get(kCtx, "fr_none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound));
}

// The question in the subflow of step 2 comes before step 3, as the walk goes down into a step
// before it moves on.
TEST_F(FlowHistory, QuestionsFollowStepPaths) {
  const FlowRun r = awaiting("fr_1");
  const std::vector<Question> qs = Questions(r);
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].step, "2.1");
  EXPECT_EQ(qs[0].question, "Is it red?");
  EXPECT_EQ(qs[0].screenshot, "screenshot-1");
  EXPECT_EQ(qs[1].step, "3");
  EXPECT_EQ(qs[1].question, "Logged in?");
}

TEST_F(FlowHistory, JudgeChecksTheReason) {
  save(awaiting("fr_1"));
  // Blank, empty and 2049 bytes long, one over the limit.
  for (const std::string& reason : {std::string("   "), std::string(""), std::string(kMaxReason + 1, 'x')}) {
    Decision d = decision("fr_1", "3");
    d.reason = reason;
    auto j = store.Judge(kCtx, d);
    ASSERT_FALSE(j);
    EXPECT_TRUE(j.error().is(ErrSchemaInvalid));
  }
  Decision bad = decision("fr_1", "3", "maybe");
  EXPECT_FALSE(store.Judge(kCtx, bad));
  // Step 3 can still be answered, so the refusals above changed nothing, and a reason of exactly
  // 2048 bytes is accepted.
  Decision d = decision("fr_1", "3");
  d.reason = std::string(kMaxReason, 'x');
  auto j = store.Judge(kCtx, d);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ((*j->steps)[2].judgment->reason, d.reason);
}

TEST_F(FlowHistory, JudgeRefusesWhatIsNoOpenCheck) {
  save(awaiting("fr_1"));
  // Open checks of its own: only its status refuses it.
  FlowRun running = awaiting("fr_running");
  running.status = std::string(report::kRunning);
  save(running);
  // Answers step 3 first, so that the same path can serve as the "judged already" case below.
  auto first = store.Judge(kCtx, decision("fr_1", "3"));
  ASSERT_TRUE(first) << first.error().message();
  struct Case {
    std::string id, path, why;
  };
  // Step 1 is a plain tap and step 2 waits without being a check. The other paths name no step at
  // all: "2.2" goes past the single step of the subflow, and "2." has nothing after its dot.
  for (const Case& c : std::vector<Case>{{"fr_running", "3", "running run"},
                                         {"fr_1", "1", "no check"},
                                         {"fr_1", "2", "run step"},
                                         {"fr_1", "3", "judged already"},
                                         {"fr_1", "0", "zero"},
                                         {"fr_1", "", "empty"},
                                         {"fr_1", "x", "word"},
                                         {"fr_1", "4", "past the last step"},
                                         {"fr_1", "2.2", "past the subflow's last step"},
                                         {"fr_1", "1.1", "no subflow"},
                                         {"fr_1", "2.", "empty tail"},
                                         {"fr_1", "-1", "negative"}}) {
    SCOPED_TRACE(c.why);
    auto j = store.Judge(kCtx, decision(c.id, c.path));
    ASSERT_FALSE(j);
    EXPECT_TRUE(j.error().is(ErrSchemaInvalid)) << j.error().message();
  }
  auto missing = store.Judge(kCtx, decision("fr_none", "1"));
  ASSERT_FALSE(missing);
  // An unknown run is reported as such, because the run is loaded before the path is looked at.
  EXPECT_TRUE(missing.error().is(ErrNotFound));
}

TEST_F(FlowHistory, JudgingTheLastQuestionFinishesTheRun) {
  save(awaiting("fr_1"));
  // Answering the nested question leaves step 3 open, so the run keeps waiting and gets no finish
  // time.
  auto sub = store.Judge(kCtx, decision("fr_1", "2.1"));
  ASSERT_TRUE(sub) << sub.error().message();
  // Index 1 is step 2, and index 0 in its subflow is the step at path "2.1".
  const report::Step& inner = (*(*sub->steps)[1].subflow->steps)[0];
  EXPECT_EQ(inner.status, "passed");
  ASSERT_TRUE(inner.judgment);
  EXPECT_TRUE(inner.judgment->passed);
  EXPECT_EQ(sub->status, "awaiting_judgement");
  EXPECT_FALSE(sub->finished_at);
  ASSERT_EQ(sub->questions.size(), 1u);
  EXPECT_EQ(sub->questions[0].step, "3");

  auto last = store.Judge(kCtx, decision("fr_1", "3", "failed"));
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->status, "failed");
  // The code set on the failed step also shows up on the run as a whole.
  EXPECT_EQ(last->code, "assertion_failed");
  EXPECT_EQ((*last->steps)[2].code, "assertion_failed");
  EXPECT_FALSE((*last->steps)[2].judgment->passed);
  EXPECT_TRUE(last->questions.empty());
  ASSERT_TRUE(last->finished_at);
  const FlowRun stored = get("fr_1");
  // What Judge returns must be what it stored.
  EXPECT_EQ(encode(stored), encode(*last));
  EXPECT_EQ(db.text("SELECT status FROM flow_runs WHERE id = 'fr_1'"), "failed");
}

TEST_F(FlowHistory, JudgeNeedsAnOwner) {
  FlowRun threads = awaiting("fr_thread");
  threads.actor = Actor{.kind = "thread", .thread_id = "t1"};
  save(threads);
  save(awaiting("fr_user"));
  Decision other = decision("fr_thread", "3");
  // Same kind but another thread, so ownership fails on the thread id alone.
  other.actor = Actor{.kind = "thread", .thread_id = "t2"};
  auto refused = store.Judge(kCtx, other);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrNotOwner));
  EXPECT_EQ(refused.error().message(), "flow_not_owner");
  // Both questions are still open, so the refused judgement left the stored run untouched.
  EXPECT_EQ(get("fr_thread").questions.size(), 2u);

  // The counterpart: a user may answer for a run that a user started.
  EXPECT_TRUE(store.Judge(kCtx, decision("fr_user", "3")));
}

// Two threads answer different questions of one run. If both read the run before either wrote it,
// the later write would drop the other's answer, and the checks at the end would find a question
// still open.
TEST_F(FlowHistory, JudgementsOfOneRunApplyOneAfterTheOther) {
  save(awaiting("fr_1"));
  // Each thread assigns its own result, and neither is read before both joins. The starting value
  // is an error, so a judgement that never ran would fail the test.
  Result<FlowRun> a = fail(Error("not run")), b = fail(Error("not run"));
  std::thread ta([&] { a = store.Judge(kCtx, decision("fr_1", "2.1")); });
  std::thread tb([&] { b = store.Judge(kCtx, decision("fr_1", "3")); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  const FlowRun r = get("fr_1");
  EXPECT_TRUE(r.questions.empty());
  EXPECT_EQ(r.status, "passed");
  EXPECT_TRUE(r.finished_at);
  EXPECT_TRUE((*r.steps)[2].judgment);
  EXPECT_TRUE((*(*r.steps)[1].subflow->steps)[0].judgment);
}

TEST_F(FlowHistory, ScreenshotServesOnlyPicturesTheRunHolds) {
  FlowRun r = awaiting("fr_1");
  r.artifacts = {{"screenshot-2", png("top")}};
  (*r.steps)[1].subflow->artifacts = {{"screenshot-1", png("inner")}};
  save(r);
  // A file the run never took, planted in its folder.
  ASSERT_TRUE(fs::write_file_atomic(root / "fr_1" / "screenshot-9.png", "planted"));

  auto inner = store.Screenshot(kCtx, "fr_1", "screenshot-1");
  ASSERT_TRUE(inner) << inner.error().message();
  // The picture is held by the subflow but saved and served under the id of the top run.
  EXPECT_EQ(*inner, "inner");
  struct Case {
    std::string id, ref;
  };
  // The first is in the folder but not in the record, the second would lead to a real picture if
  // taken as a path, and the third has no run.
  const std::vector<Case> cases = {{"fr_1", "screenshot-9"}, {"fr_1", "../fr_1/screenshot-2"}, {"fr_none", "x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto s = store.Screenshot(kCtx, c.id, c.ref);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(ErrNotFound));
  }

  // A file grown past the limit in place is read only up to it.
  {
    std::ofstream big(root / "fr_1" / "screenshot-2.png", std::ios::binary | std::ios::trunc);
    // Saving refuses such a size, so the file is enlarged behind the store's back, 4096 bytes over
    // the limit.
    big << std::string(kMaxPicture + 4096, 'x');
  }
  auto top = store.Screenshot(kCtx, "fr_1", "screenshot-2");
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->size(), kMaxPicture);
}

TEST_F(FlowHistory, RecoverClosesRunsLeftRunning) {
  save(run("fr_a", 0, report::kRunning));
  save(run("fr_b", 1, report::kRunning));
  save(run("fr_c", 2, report::kPassed));
  // Taken before the call, so a finish time at or after it must have been set by Recover.
  const auto before = timefmt::now();
  ASSERT_TRUE(store.Recover(kCtx));
  for (const std::string id : {"fr_a", "fr_b"}) {
    SCOPED_TRACE(id);
    const FlowRun r = get(id);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.code, "flow_interrupted");
    ASSERT_TRUE(r.finished_at);
    EXPECT_GE(*r.finished_at, before);
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM flow_runs WHERE status = 'failed'"), 2);
  const FlowRun c = get("fr_c");
  EXPECT_EQ(c.status, "passed");
  // The finished run never had a finish time, so finding none shows that Recover left it alone.
  EXPECT_FALSE(c.finished_at);
}

TEST(FlowOwns, FollowsKindsAndIds) {
  const Actor user{.kind = "user"};
  const Actor thread{.kind = "thread", .thread_id = "t1"};
  const Actor lane{.kind = "lane", .thread_id = "t1", .plan_id = "p", .task_id = "k", .worker_id = "w"};
  const Actor terminal{.kind = "terminal", .thread_id = "t1", .run_id = "r1"};
  // Changes a copy of an actor, so each case differs from the base values above by one field and
  // those stay intact.
  auto with = [](Actor a, auto change) {
    change(a);
    return a;
  };
  struct Case {
    std::string why;
    Actor a, b;
    bool owns;
  };
  // Covers the pairs that may decide and, around each, the nearest ones that may not. Pairs with
  // empty ids are there because equal empty strings must not count as a match. The "robot" pair
  // agrees in kind and thread and is still refused, as the kind is not a known one.
  const std::vector<Case> cases = {
      {"thread over a user of its thread", thread, with(user, [](Actor& a) { a.thread_id = "t1"; }), true},
      {"thread over a user of another thread", thread, with(user, [](Actor& a) { a.thread_id = "t2"; }), false},
      {"thread without id over a user", with(thread, [](Actor& a) { a.thread_id = ""; }), user, false},
      {"user over user", user, with(user, [](Actor& a) { a.thread_id = "t9"; }), true},
      {"user over thread", user, thread, false},
      {"thread over thread", thread, thread, true},
      {"thread over another thread", thread, with(thread, [](Actor& a) { a.thread_id = "t2"; }), false},
      {"threads without id", with(thread, [](Actor& a) { a.thread_id = ""; }),
       with(thread, [](Actor& a) { a.thread_id = ""; }), false},
      {"thread over a lane", thread, lane, false},
      {"lane over the same lane", lane, lane, true},
      {"lane of another plan", lane, with(lane, [](Actor& a) { a.plan_id = "q"; }), false},
      {"lane of another task", lane, with(lane, [](Actor& a) { a.task_id = "q"; }), false},
      {"lane of another worker", lane, with(lane, [](Actor& a) { a.worker_id = "q"; }), false},
      {"lanes without thread", with(lane, [](Actor& a) { a.thread_id = ""; }),
       with(lane, [](Actor& a) { a.thread_id = ""; }), false},
      {"terminal of the same run", terminal, terminal, true},
      {"terminal of another run", terminal, with(terminal, [](Actor& a) { a.run_id = "r2"; }), false},
      {"terminals without run", with(terminal, [](Actor& a) { a.run_id = ""; }),
       with(terminal, [](Actor& a) { a.run_id = ""; }), false},
      {"another kind", Actor{.kind = "robot", .thread_id = "t1"}, Actor{.kind = "robot", .thread_id = "t1"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a.Owns(c.b), c.owns) << c.why;
}

}  // namespace
}  // namespace morvalix::flows::history
