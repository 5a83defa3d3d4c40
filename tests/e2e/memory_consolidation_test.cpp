// Memory consolidation through the real programs: a dev server whose
// consolidation steps every second and counts a project idle after two, the
// real runner, and the stand-in `claude` (tests/support/standin), which
// answers the chat run (carrying a rate-limit report at 50 %, which makes
// the claude quota eligible), the capture question and the consolidation
// question from files the test writes. Each case has a server of its own:
// a project is consolidated once a UTC day, and the stand-in numbers the
// questions of one server.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/time/time.h"
#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StartedServer;
using testing::TempDir;

namespace fs = std::filesystem;

constexpr const char* kReply = "We deploy with make ship. Releases are cut from main every Friday.";
constexpr const char* kRateLimit =
    R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","rateLimitType":"five_hour","utilization":0.5}})";

// One captured fact, as the capture answer lists it. `from` says assistant, so the callers pass
// quotes that occur word for word in kReply, the assistant's side of the chat.
json item(const std::string& text, const std::string& quote) {
  return {{"op", "add"}, {"kind", "fact"}, {"text", text}, {"scope", "project"}, {"from", "assistant"},
          {"quote", quote}};
}

// A dev server with automatic memory on, one project with a chat thread,
// the real runner, and two automatic records A and B captured from one chat
// run: A "We deploy with make ship" and B "Releases are cut from main".
struct Consolidation {
  // Declared first and so destroyed last: the server and the runner use paths under this directory
  // until they are gone.
  TempDir dir;
  std::string repo, standin;
  StartedServer s;
  // A pointer, because the runner can start only after the server is up and the answer files are
  // written, and because the destructor has to end it before the server.
  std::unique_ptr<testing::StandinRunner> runner;
  // These stay empty when the setup fails. A constructor cannot use ASSERT, so its checks only
  // record failures, and each test stops itself by asserting that `a` is not empty.
  std::string project, a, b;

  // `idle`: the quiet time before a project is consolidated, which is also
  // how long a test has to change the records before the claim.
  explicit Consolidation(const std::string& idle = "2s") {
    repo = dir.path + "/repo";
    standin = dir.path + "/standin";
    fs::create_directories(repo);
    fs::create_directories(standin);
    // With `idle` "10s" the periods read "consolidation=1s,consolidation_idle=10s": a step each
    // second, and ten quiet seconds before the project is taken.
    s = testing::start_server(MORVALIX_SERVER_BIN, dir,
                              {{"MORVALIX_INSTANCE", "dev"},
                               {"MORVALIX_DEV_LOOP_PERIODS", "consolidation=1s,consolidation_idle=" + idle}});
    auto created = s.call("POST", "/v1/projects", json{{"path", repo}, {"name", "repo"}}.dump());
    EXPECT_EQ(created.status / 100, 2) << created.body;
    // Parses only a success. An error body without an id would throw out of the constructor and
    // hide the status reported above.
    if (created.status / 100 == 2) project = json::parse(created.body).at("id").get<std::string>();
    // Set before the chat run starts, so that automatic memory is already on when the run ends and
    // its capture is due.
    auto memory = s.call("PUT", "/v1/settings/memory", json{{"auto", true}, {"budget_chars", 12000}}.dump());
    EXPECT_EQ(memory.status, 200) << memory.body;
    write_file(standin + "/role/1", std::string(kRateLimit) + "\n" + assistant(kReply));
    // The items travel as JSON text inside an assistant message, the way a model would answer, not
    // as bare JSON.
    write_file(standin + "/memory/1",
               assistant(json{{"items", {item("We deploy with make ship", "We deploy with make ship"),
                                         item("Releases are cut from main", "Releases are cut from main")}}}
                             .dump()));
    runner = std::make_unique<testing::StandinRunner>(s, dir.path, standin, MORVALIX_RUNNER_BIN,
                                                      MORVALIX_STANDIN_PATH);
    auto thread = s.call("PUT", "/v1/threads/t1",
                         json{{"project_id", project}, {"provider", "claude"}, {"title", "e2e"}}.dump());
    EXPECT_EQ(thread.status / 100, 2) << thread.body;
    json body = {{"client_request_id", "req-1"}, {"thread_id", "t1"}, {"provider", "claude"}, {"text", "how do we ship?"}};
    auto started = s.call("POST", "/v1/runs", body.dump());
    EXPECT_EQ(started.status, 202) << started.body;
    // The run was only accepted (202); its play and the capture go on in the background. Both ids
    // must be found in the same poll, so no test starts with just one of the records.
    EXPECT_TRUE(eventually([&] {
      a = id_of("We deploy with make ship");
      b = id_of("Releases are cut from main");
      return !a.empty() && !b.empty();
    })) << runner->stderr_text() << s.proc->stderr_text();
  }
  // The runner goes first, while its server still answers. The server then gets SIGTERM and up to
  // 20 s to end before the members, and with them its directory, are destroyed.
  ~Consolidation() {
    runner.reset();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  std::string sql(const std::string& q) { return testing::sql(s.db, q); }
  // Finds a record by its exact text, so it works only until that text changes; tests keep using
  // the ids saved in `a` and `b`. The text goes straight into the SQL literal and must not contain
  // a single quote.
  std::string id_of(const std::string& text) {
    return sql("SELECT id FROM memories WHERE project_id = '" + project + "' AND text = '" + text + "'");
  }
  // Gives "text|status|superseded_by", for example "Releases are cut from main|auto|" for a fresh
  // B. The coalesce is needed because in SQLite one NULL operand makes the whole concatenation
  // NULL.
  std::string row(const std::string& id) {
    return sql("SELECT text || '|' || status || '|' || coalesce(superseded_by, '') FROM memories WHERE id = '" + id +
               "'");
  }
  // The n-th consolidation question, once the stand-in has it.
  std::string question(int n) {
    const std::string input = standin + "/consolidate-runs/" + std::to_string(n) + "/input";
    // Allows 60 s, since the question comes only after the capture, the idle time (up to 10 s
    // here) and a consolidation step.
    EXPECT_TRUE(eventually([&] { return fs::exists(input); }, 60s)) << s.proc->stderr_text();
    return testing::message_text(read_file(input));
  }
  // Puts a line of prose before the JSON, so an answer takes effect only if the operations are
  // found inside a longer message.
  void answer(int n, const json& reply) {
    write_file(standin + "/consolidate/" + std::to_string(n), assistant("Done:\n" + reply.dump()));
  }
  // A merge that is accepted as it stands: the text is an excerpt of A, "make ship" occurs in A
  // and "cut from main" in B. The refusal cases copy it and spoil one field, so that the refusal
  // can come only from that field.
  json merge() const {
    return {{"op", "merge"},
            {"ids", {a, b}},
            {"target", a},
            {"text", "deploy with make ship"},
            {"reason", "one release process"},
            {"evidence", {{{"id", a}, {"quote", "make ship"}}, {{"id", b}, {"quote", "cut from main"}}}}};
  }
  // Consolidation state of the project: the day's last error and its attempts.
  std::string state() {
    // Reads like "invalid_output 1": the error, a space, the count of attempts.
    return sql("SELECT error || ' ' || attempts FROM memory_consolidation_state WHERE project_id = '" + project + "'");
  }
  // Answers 204 while there is no batch to show and 200 with a summary once there is, so tests
  // also poll it to learn that an answer was applied.
  testing::Response latest() { return s.call("GET", "/v1/projects/" + project + "/memory-consolidation"); }
  testing::Response undo(const std::string& batch) {
    return s.call("POST", "/v1/projects/" + project + "/memory-consolidation/" + batch + "/undo");
  }
};

TEST(MemoryConsolidation, AMergeIsAppliedShownAndUndone) {
  Consolidation f;
  ASSERT_FALSE(f.a.empty());
  // Taken before the answer is written; the undo has to bring back exactly these two rows.
  const std::string a_before = f.row(f.a), b_before = f.row(f.b);
  EXPECT_EQ(f.latest().status, 204) << "no batch yet";
  // Opened before the answer is given, so that the event the merge causes cannot pass before
  // anyone listens.
  Stream stream(f.s);

  const std::string asked = f.question(1);
  const auto open = asked.find("<memory_evidence>");
  ASSERT_NE(open, std::string::npos) << asked;
  // The evidence closes the question: no instruction follows the records' text.
  EXPECT_TRUE(asked.ends_with("</memory_evidence>")) << asked;
  EXPECT_NE(asked.find("\"id\":\"" + f.a + "\""), std::string::npos) << asked;
  EXPECT_NE(asked.find("\"id\":\"" + f.b + "\""), std::string::npos) << asked;
  EXPECT_NE(asked.find("\"quote\":\"We deploy with make ship\""), std::string::npos) << asked;
  f.answer(1, {{"operations", {f.merge()}}});

  // The target keeps its id and its automatic status and takes the merged text. The trailing bar
  // means that it is superseded by nothing.
  ASSERT_TRUE(eventually([&] { return f.row(f.a) == "deploy with make ship|auto|"; })) << f.s.proc->stderr_text();
  // The other record is not deleted. It keeps its text and points at the target, which is what
  // lets the undo restore it.
  EXPECT_EQ(f.row(f.b), "Releases are cut from main|superseded|" + f.a);
  const std::string events = stream.until("\"source\":\"auto\"");
  EXPECT_NE(events.find("\"source\":\"auto\""), std::string::npos) << events;
  // The runner took the command: a refused one is logged with its status.
  EXPECT_EQ(f.s.proc->stderr_text().find("runner command receipt"), std::string::npos) << f.s.proc->stderr_text();

  auto shown = f.latest();
  ASSERT_EQ(shown.status, 200) << shown.body;
  const json summary = json::parse(shown.body);
  const std::string batch = summary.value("id", "");
  // Compares the whole body, so a new field, another order or a missing final newline fails too.
  // One merge of two records counts as 1, not 2.
  EXPECT_EQ(shown.body, R"({"id":")" + batch +
                            R"(","merges":1,"archives":0,"supersedes":0,"proposals":0,"undone":false})"
                            "\n");

  auto undone = f.undo(batch);
  EXPECT_EQ(undone.status, 204) << undone.body;
  EXPECT_EQ(f.row(f.a), a_before);
  EXPECT_EQ(f.row(f.b), b_before);
  // An undone batch stays the latest one and is still shown, now with its flag set.
  EXPECT_TRUE(json::parse(f.latest().body).value("undone", false));
  // The update times of the records joined into one string. If it is the same after the second
  // undo, that undo answered 204 without writing to a record.
  const std::string after = f.sql("SELECT group_concat(updated_at) FROM memories");
  EXPECT_EQ(f.undo(batch).status, 204) << "a second undo";
  EXPECT_EQ(f.sql("SELECT group_concat(updated_at) FROM memories"), after);
  // The batch id is a real one and only the project in the path differs, so this checks that the
  // batch is looked up within its project.
  EXPECT_EQ(f.s.call("POST", "/v1/projects/f1-test/memory-consolidation/" + batch + "/undo").status, 404)
      << "another project's batch";
}

TEST(MemoryConsolidation, AnEditAfterTheBatchStopsItsUndo) {
  Consolidation f;
  ASSERT_FALSE(f.a.empty());
  f.question(1);
  f.answer(1, {{"operations", {f.merge()}}});
  // The edit below must come after the batch is stored; made earlier, it would change what the
  // answer is checked against instead of what the undo finds.
  ASSERT_TRUE(eventually([&] { return f.latest().status == 200; })) << f.s.proc->stderr_text();
  const std::string batch = json::parse(f.latest().body).value("id", "");
  auto patched = f.s.call("PATCH", "/v1/memories/" + f.a, json{{"text", "We ship with make release"}}.dump());
  ASSERT_EQ(patched.status / 100, 2) << patched.body;
  auto undone = f.undo(batch);
  EXPECT_EQ(undone.status, 409) << undone.body;
  EXPECT_EQ(undone.body, "{\"code\":\"memory_consolidation_stale\"}\n");
  // The refused undo leaves the user's newer text in place rather than the merged or the original
  // one.
  EXPECT_EQ(f.row(f.a), "We ship with make release|auto|");
}

TEST(MemoryConsolidation, AConfirmedRecordOnlyGetsAProposal) {
  Consolidation f;
  ASSERT_FALSE(f.a.empty());
  // Has to arrive within the two idle seconds, so that B is already verified when the project is
  // consolidated.
  auto confirmed = f.s.call("PATCH", "/v1/memories/" + f.b, json{{"confirm", true}}.dump());
  ASSERT_EQ(confirmed.status / 100, 2) << confirmed.body;
  const std::string b_before = f.row(f.b);
  ASSERT_EQ(b_before, "Releases are cut from main|verified|");
  f.question(1);
  // Would retire B in favour of A. The quotes are genuine, so the operation is well formed and B's
  // verified status is what turns it into a proposal.
  const json op = {{"op", "supersede"},
                   {"ids", {f.a, f.b}},
                   {"target", f.a},
                   {"reason", "the newer record covers it"},
                   {"evidence", {{{"id", f.a}, {"quote", "make ship"}}, {{"id", f.b}, {"quote", "cut from main"}}}}};
  f.answer(1, {{"operations", {op}}});
  ASSERT_TRUE(eventually([&] { return f.latest().status == 200; })) << f.s.proc->stderr_text();
  EXPECT_EQ(json::parse(f.latest().body).value("proposals", 0), 1);
  EXPECT_EQ(f.row(f.b), b_before);

  auto review = f.s.call("GET", "/v1/memories?review=true&project_id=" + f.project);
  ASSERT_EQ(review.status, 200) << review.body;
  // Stays null when no listed record is proposed, which the assertion after the loop reports.
  json proposal;
  const json listed = json::parse(review.body);
  for (const auto& m : listed.at("memories")) {
    if (m.value("status", "") == "proposed") proposal = m;
  }
  ASSERT_FALSE(proposal.is_null()) << review.body;
  // The operation carries no text of its own; the proposal shows the text of its target, A.
  EXPECT_EQ(proposal.value("text", ""), "We deploy with make ship");
  EXPECT_EQ(proposal.value("review_reason", ""), "consolidation");
  EXPECT_EQ(proposal.at("consolidation").value("op", ""), "supersede") << proposal.dump();
}

TEST(MemoryConsolidation, RefusedAnswersChangeNothingAndRetryLater) {
  // Each case in a project (and server) of its own: three failures end a
  // project's day.
  struct Case {
    const char* name;
    // A function rather than a value, because the ids of A and B are known only once the case's
    // own fixture is built.
    std::function<json(const Consolidation&)> ops;
    // Runs before the project is consolidated (the project then waits 10 s
    // of quiet instead of 2, so the change comes first even under load).
    std::function<void(Consolidation&)> prepare = {};
  };
  const std::vector<Case> cases = {
      {"21 operations (the runner refuses)",
       [](const Consolidation& f) {
         json ops = json::array();
         for (int i = 0; i < 21; ++i) {
           ops.push_back({{"op", "keep"}, {"ids", {f.a}}, {"reason", "fine"},
                          {"evidence", {{{"id", f.a}, {"quote", "make ship"}}}}});
         }
         return ops;
       }},
      {"a repeated id",
       [](const Consolidation& f) {
         // Valid when given once, as "make" occurs in A. Given twice, the only thing wrong is that
         // A is named by two operations.
         json keep = {{"op", "keep"}, {"ids", {f.a}}, {"reason", "fine"}, {"evidence", {{{"id", f.a}, {"quote", "make"}}}}};
         return json::array({keep, keep});
       }},
      {"a quote not in its record",
       [](const Consolidation& f) {
         json op = f.merge();
         // Entry 1 is B's evidence. B reads "Releases are cut from main", so "cut from release" is
         // not in it, while A's quote still holds.
         op["evidence"][1]["quote"] = "cut from release";
         return json::array({op});
       }},
      {"a merge text that is not an excerpt",
       [](const Consolidation& f) {
         json op = f.merge();
         // Found in neither record: A has "make ship" where this says "make release".
         op["text"] = "deploy with make release";
         return json::array({op});
       }},
      {"an operation naming a superseded record (stale)",
       [](const Consolidation& f) {
         // The quote is right and B exists; what makes this stale is the step below, which
         // supersedes B before the question is asked.
         return json::array({{{"op", "archive"}, {"ids", {f.b}}, {"reason", "old"},
                              {"evidence", {{{"id", f.b}, {"quote", "cut from main"}}}}}});
       },
       [](Consolidation& f) {
         auto r = f.s.call("PATCH", "/v1/memories/" + f.b, json{{"status", "superseded"}, {"superseded_by", f.a}}.dump());
         EXPECT_EQ(r.status / 100, 2) << r.body;
       }},
  };
  for (const auto& c : cases) {
    Consolidation f(c.prepare ? "10s" : "2s");
    ASSERT_FALSE(f.a.empty()) << c.name;
    if (c.prepare) c.prepare(f);
    // Read after the preparation, so that the change made there is not taken for an effect of the
    // refused answer.
    const std::string before = f.row(f.a) + f.row(f.b);
    f.question(1);
    f.answer(1, {{"operations", c.ops(f)}});
    // Exactly one attempt: the answer was refused once, and the wait before the retry keeps the
    // count from moving on while the rows are checked.
    ASSERT_TRUE(eventually([&] { return f.state() == "invalid_output 1"; })) << c.name << f.s.proc->stderr_text();
    EXPECT_EQ(f.row(f.a) + f.row(f.b), before) << c.name;
    EXPECT_EQ(f.latest().status, 204) << c.name;
    // Checked besides the 204, because a batch that changed nothing is stored but not shown; only
    // the table tells that no batch was written.
    EXPECT_EQ(f.sql("SELECT count(*) FROM memory_consolidations"), "0") << c.name;
    // The next attempt waits 30 s from the failure.
    EXPECT_EQ(f.sql("SELECT CAST(round((julianday(retry_at) - julianday('now')) * 86400) BETWEEN 0 AND 31 "
                    "AS INTEGER) FROM memory_consolidation_state"),
              "1")
        << c.name;
  }
}

// A project consolidated today with nothing to change is not asked about
// again once its day is cleared (no route clears it, so sqlite3 does),
// until one of its records changes: then the next tick asks.
TEST(MemoryConsolidation, AnEditedRecordMakesAConsolidatedProjectDue) {
  Consolidation f;
  ASSERT_FALSE(f.a.empty());
  const std::string today = timefmt::utc_micro(timefmt::now()).substr(0, 10);
  const std::string state = "SELECT day FROM memory_consolidation_state WHERE project_id = '" + f.project + "'";
  // Gives "1" when the version last checked equals the project's current one, and "0" when they
  // differ or when either row is missing.
  const std::string checked = "SELECT coalesce((SELECT c.version = d.version FROM memory_consolidation_checked c "
                              "JOIN memory_consolidation_dirty d USING (project_id) WHERE project_id = '" +
                              f.project + "'), 0)";
  // The route patches a text or the pin (a subject is the key fill's to
  // write, through the server's own SQL functions).
  struct Case {
    const char* name;
    std::function<void(Consolidation&)> change;
  };
  auto patch = [](const json& body) {
    // Captures the body by value, since the returned function runs long after patch() and its
    // argument are gone.
    return [body](Consolidation& f) {
      auto patched = f.s.call("PATCH", "/v1/memories/" + f.a, body.dump());
      EXPECT_EQ(patched.status / 100, 2) << patched.body;
    };
  };
  const std::vector<Case> cases = {
      {"text", patch({{"text", "We deploy with make ship, always"}})},
      {"pin", patch({{"pinned", true}})},
  };
  int asked = 1;
  f.question(asked);
  f.answer(asked, {{"operations", json::array()}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty answer ended the day. Clearing the day earlier could be undone when that answer is
    // stored.
    ASSERT_TRUE(eventually([&] { return f.sql(state) == today; })) << f.s.proc->stderr_text();
    f.sql("UPDATE memory_consolidation_state SET day = '' WHERE project_id = '" + f.project + "'");
    // The ticks after it find every record seen and remember so.
    ASSERT_TRUE(eventually([&] { return f.sql(checked) == "1"; })) << f.s.proc->stderr_text();
    // Longer than the idle time and several one-second steps, so a needless question would have
    // shown up by the check below.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(fs::exists(f.standin + "/consolidate-runs/" + std::to_string(asked + 1) + "/input"))
        << "asked again without a change";
    c.change(f);
    // Waits for question 2 in the text case and 3 in the pin case. Answering it ends the day
    // again, which the next case waits for first.
    const std::string question = f.question(++asked);
    EXPECT_NE(question.find("\"id\":\"" + f.a + "\""), std::string::npos) << question;
    f.answer(asked, {{"operations", json::array()}});
  }
}

// A quota report of `provider` observed now, with its one window at 50 %.
json quota(const std::string& provider) {
  // Shared by both providers, so no two reports have the same event id: the calls below make
  // "quota:claude:1" and "quota:codex:2".
  static int n = 0;
  return {{"schema_version", 1},
          {"event_id", "quota:" + provider + ":" + std::to_string(++n)},
          {"seq", 0},
          {"stream_epoch", 0},
          {"occurred_at", timefmt::utc_micro(timefmt::now())},
          {"type", "quota.updated"},
          {"payload", {{"provider", provider}, {"status", "allowed"},
                       {"windows", {{{"id", "five_hour"}, {"used_ratio", 0.5}}}}}}};
}

TEST(MemoryConsolidation, AnInvalidModelMovesTheJobToTheFallbackOnce) {
  TempDir dir;
  StartedServer s = testing::start_server(
      MORVALIX_SERVER_BIN, dir,
      {{"MORVALIX_INSTANCE", "dev"}, {"MORVALIX_DEV_LOOP_PERIODS", "consolidation=1s,consolidation_idle=2s"}});
  const std::string repo = dir.path + "/repo";
  fs::create_directories(repo);
  auto created = s.call("POST", "/v1/projects", json{{"path", repo}, {"name", "repo"}}.dump());
  ASSERT_EQ(created.status / 100, 2) << created.body;
  const std::string project = json::parse(created.body).at("id").get<std::string>();
  // Capture (and so consolidation) asks codex's gpt-mini; the project's own
  // engine, claude, is the fallback.
  auto settings = s.call("PUT", "/v1/settings/memory",
                         json{{"auto", true}, {"budget_chars", 12000}, {"suggest_provider", "codex"},
                              {"suggest_model", "gpt-mini"}}
                             .dump());
  ASSERT_EQ(settings.status, 200) << settings.body;
  testing::ScriptedRunner runner(s.addr, s.token);
  ASSERT_TRUE(runner.ok());
  // The least a runner reports of an engine here: a path, a login, and no models, skills or MCP
  // servers.
  auto provider = [](const std::string& id) {
    return json{{"binary_path", "/usr/bin/" + id},        {"user_mcp", {{"available", json::array()}}},
                {"user_skills", {{"available", json::array()}}}, {"id", id},
                {"capabilities", json::object()},           {"models", json::array()},
                {"auth", {{"logged_in", true}}}};
  };
  runner.hello("runner-a", json::array({provider("claude"), provider("codex")}));
  ASSERT_TRUE(runner.next("welcome").has_value());

  // One chat run, its capture answered with one record; both quotas are fresh.
  ASSERT_EQ(s.call("PUT", "/v1/threads/t1", json{{"project_id", project}, {"provider", "claude"}}.dump()).status / 100,
            2);
  json body = {{"client_request_id", "req-1"}, {"thread_id", "t1"}, {"provider", "claude"},
               {"text", "we deploy with make ship"}};
  auto started = s.call("POST", "/v1/runs", body.dump());
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string run = json::parse(started.body).at("run_id").get<std::string>();
  auto start = runner.next("run.start");
  ASSERT_TRUE(start.has_value());
  // Confirms the command by its cid, as a real runner would, before any event of the run is sent.
  runner.receipt(start->at("cid").get<std::string>(), "ok");
  // Both are needed: codex is asked first, and claude has to be eligible too when the job falls
  // back to it.
  runner.event(quota("claude"));
  runner.event(quota("codex"));
  runner.event(testing::runnerEvent(run, "t1", project, 1, "run.started", {{"model", "claude-opus-run"}}));
  runner.event(testing::runnerEvent(run, "t1", project, 2, "run.completed", json::object()));
  // Takes the next question and confirms it. On a timeout it returns an empty object, so that the
  // lookups with defaults that follow fail as checks instead of throwing.
  auto next_suggest = [&] {
    auto cmd = runner.next("memory.suggest", 30s);
    EXPECT_TRUE(cmd.has_value()) << s.proc->stderr_text();
    if (!cmd) return json::object();
    runner.receipt(cmd->at("cid").get<std::string>(), "ok");
    return *cmd;
  };
  auto capture = next_suggest();
  // Capture and consolidation use the same command; the `consolidation` key is what tells them
  // apart.
  ASSERT_FALSE(capture.contains("consolidation")) << capture.dump();
  // A frame of another task passes on to the capture service.
  runner.frame({{"kind", "memory.suggestions"},
                {"task_id", capture.value("task_id", "")},
                {"items", {{{"op", "add"}, {"kind", "fact"}, {"text", "We deploy with make ship"},
                            {"scope", "project"}, {"from", "user"}, {"quote", "we deploy with make ship"}}}}});
  ASSERT_TRUE(eventually([&] {
    return testing::sql(s.db, "SELECT count(*) FROM memories WHERE project_id = '" + project + "'") == "1";
  })) << s.proc->stderr_text();

  auto first = next_suggest();
  const std::string task = first.value("task_id", "");
  ASSERT_TRUE(task.starts_with("consolidate-")) << first.dump();
  EXPECT_EQ(task.size(), std::string("consolidate-").size() + 26);
  EXPECT_EQ(first.value("provider", ""), "codex");
  EXPECT_EQ(first.value("model", ""), "gpt-mini");
  // The default "-" differs from the expected value, so a missing transcript fails and only one
  // that is present and empty passes.
  EXPECT_EQ(first.value("transcript", "-"), "");
  ASSERT_TRUE(first.contains("consolidation")) << first.dump();
  EXPECT_EQ(first["consolidation"]["records"].size(), 1u) << first.dump();

  runner.frame({{"kind", "memory.suggestions"}, {"task_id", task}, {"items", json::array()}, {"error", "model_invalid"}});
  auto retry = next_suggest();
  // The fallback derives its id from the first one, which keeps the answers of the two attempts
  // apart.
  EXPECT_EQ(retry.value("task_id", ""), task + "-fallback");
  EXPECT_EQ(retry.value("provider", ""), "claude");
  EXPECT_NE(retry.value("model", ""), "gpt-mini");
  // The records are sent unchanged; only the engine that is asked differs.
  EXPECT_EQ(retry["consolidation"], first["consolidation"]);

  // An answer under the first id, and one of a stale job, are consumed
  // without effect; the fallback's answer ends the project's day.
  const json none = {{"kind", "memory.suggestions"}, {"items", json::array()}, {"operations", json::array()}};
  json old = none, stale = none, answer = none;
  old["task_id"] = task;
  // Has the form of a real id, the prefix and 26 characters, but belongs to no job.
  stale["task_id"] = "consolidate-AAAAAAAAAAAAAAAAAAAAAAAAAA";
  answer["task_id"] = task + "-fallback";
  runner.frame(old);
  runner.frame(stale);
  // Acks are read until one covers the last frame sent. Without this wait the counts below could
  // be read before the server had taken the two frames, and would prove nothing.
  auto ack = runner.next("ack");
  while (ack && ack->at("upto").get<std::uint64_t>() < runner.last_tseq()) ack = runner.next("ack");
  ASSERT_TRUE(ack.has_value()) << s.proc->stderr_text();
  EXPECT_EQ(testing::sql(s.db, "SELECT count(*) FROM memory_consolidations"), "0");
  // The job is still open, so neither frame was mistaken for the fallback's answer.
  EXPECT_EQ(testing::sql(s.db, "SELECT count(*) FROM memory_consolidation_job"), "1");
  runner.frame(answer);
  ASSERT_TRUE(eventually([&] {
    return testing::sql(s.db, "SELECT count(*) FROM memory_consolidations WHERE id IN "
                              "(SELECT id FROM memory_consolidations WHERE project_id = '" + project + "')") == "1";
  })) << s.proc->stderr_text();
  EXPECT_EQ(testing::sql(s.db, "SELECT count(*) FROM memory_consolidation_job"), "0");
  // Error and day are joined, so a result equal to the bare date shows both that the error is
  // empty and that the day is today's.
  EXPECT_EQ(testing::sql(s.db, "SELECT error || day FROM memory_consolidation_state WHERE project_id = '" + project +
                                   "'"),
            timefmt::utc_micro(timefmt::now()).substr(0, 10));
  EXPECT_EQ(s.call("GET", "/v1/projects/" + project + "/memory-consolidation").status, 204)
      << "a batch that changed nothing is not shown";
  s.proc->signal(SIGTERM);
  s.proc->wait(20s);
}

}  // namespace
}  // namespace morvalix::e2e
