// Terminal memory through the real programs: a coding CLI in a desktop
// terminal calls the hook and status-line routes with its terminal
// session's token. A typed prompt gets the project's memory once per
// session (again after a compaction); each CLI's session log (stand-in logs
// under a temporary HOME and XDG_DATA_HOME, an OpenCode database made with
// sqlite3 from a fixture) becomes history rows and a capture job whose
// memory question the stand-in `claude` answers; a Claude status line
// becomes one "quota.updated" event.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/text/text.h"
#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StartedServer;
using testing::TempDir;
namespace fs = std::filesystem;

// The OpenCode database of one session: a prompt, its finished answer, and
// an answer still being written that waits for a later read.
constexpr const char* kOpenCodeFixture = R"(
CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL,
                      time_updated INTEGER NOT NULL, data TEXT NOT NULL);
CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT, data TEXT NOT NULL);
INSERT INTO message VALUES ('msg_1', 'ses_opencode01', {T0}, {T0}, '{"role":"user"}');
INSERT INTO part VALUES ('prt_1', 'msg_1', 'ses_opencode01', '{"type":"text","text":"How do we deploy?"}');
INSERT INTO message VALUES ('msg_2', 'ses_opencode01', {T1}, {T2},
                            '{"role":"assistant","time":{"completed":{T2}}}');
INSERT INTO part VALUES ('prt_2', 'msg_2', 'ses_opencode01', '{"type":"text","text":"Deploys run through make opencode."}');
INSERT INTO message VALUES ('msg_3', 'ses_opencode01', {T3}, {T3}, '{"role":"assistant","time":{}}');
INSERT INTO part VALUES ('prt_3', 'msg_3', 'ses_opencode01', '{"type":"text","text":"Still wri"}');
)";

// Builds one line of a Claude session log as compact JSON closed by a newline, so calls can be
// joined with + into a whole log. User content is a plain string, while assistant content is an
// array of text blocks. A cwd also brings the "cli" entrypoint with it; without one the line has
// neither field, and such a log is read just when a hook call names it.
std::string claudeLine(const std::string& type, const std::string& text, const std::string& cwd = "") {
  json v = {{"type", type}};
  if (!cwd.empty()) {
    v["cwd"] = cwd;
    v["entrypoint"] = "cli";
  }
  if (type == "user") v["message"] = {{"role", "user"}, {"content", text}};
  if (type == "assistant") v["message"] = {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}};
  return v.dump() + "\n";
}

// Runs one server over temporary folders and, if asked, a runner with it. Members are destroyed in
// reverse order, so dir, declared first, outlasts the server and runner that use its files. The
// helpers below wrap the routes a CLI calls and the queries the tests check with.
struct Terminals {
  TempDir dir;
  std::string home, xdg, repo, standin;
  StartedServer s;
  std::unique_ptr<testing::StandinRunner> runner;
  std::string project;

  // Without a runner no memory question is answered, so capture jobs stay listed and a test can
  // inspect them at leisure. Tests that need answers take the default.
  explicit Terminals(bool with_runner = true) {
    home = dir.path + "/home";
    xdg = dir.path + "/xdg";
    repo = dir.path + "/repo";
    standin = dir.path + "/standin";
    for (const auto& d : {home, xdg, repo, standin}) fs::create_directories(d);
    // HOME and XDG_DATA_HOME point the server at the temporary log folders instead of the real
    // user's. The shortened loop periods let background reads and discovery happen within a test's
    // wait.
    s = testing::start_server(MORVALIX_SERVER_BIN, dir,
                              {{"HOME", home},
                               {"XDG_DATA_HOME", xdg},
                               {"MORVALIX_INSTANCE", "dev"},
                               {"MORVALIX_DEV_LOOP_PERIODS",
                                "terminal_memory=200ms,terminal_discovery=1s,terminal_settle=1s"}});
    // A constructor cannot use ASSERT, which returns from the function, so a failed creation just
    // leaves project empty. Every test therefore begins by asserting that project is set.
    auto created = s.call("POST", "/v1/projects", json{{"path", repo}, {"name", "repo"}}.dump());
    EXPECT_EQ(created.status / 100, 2) << created.body;
    if (created.status / 100 == 2) project = json::parse(created.body).at("id").get<std::string>();
    // The stand-in claude answers every memory question, whichever CLI the
    // transcript came from.
    auto settings = s.call("PUT", "/v1/settings/memory",
                           json{{"auto", true}, {"budget_chars", 12000}, {"suggest_provider", "claude"}}.dump());
    EXPECT_EQ(settings.status, 200) << settings.body;
    // Started last because the runner is built from the running server s.
    if (with_runner) {
      runner = std::make_unique<testing::StandinRunner>(s, dir.path, standin, MORVALIX_RUNNER_BIN,
                                                         MORVALIX_STANDIN_PATH);
    }
  }
  // The runner goes first, while its server still answers; then the server is asked to end and
  // gets up to 20 seconds to exit, before the members and the folder go.
  ~Terminals() {
    runner.reset();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  // A terminal session's token for the CLI.
  std::string token(const std::string& cli, const std::string& terminal = "w1") {
    // The CLI's name is appended to the terminal id, so tokens for two CLIs in one test belong to
    // different terminals: "w1claude" and "w1codex", for example.
    auto r = s.call("POST", "/v1/terminal-sessions",
                    json{{"project_id", project}, {"cli", cli}, {"terminal_id", terminal + cli}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    // A refused session yields an empty token, which post() turns into a request with no
    // Authorization header.
    return r.status == 201 ? json::parse(r.body).value("token", "") : "";
  }
  // Sends a request the way a CLI does, with the terminal session's token. The headers come by
  // value so that two can be added here; a caller's extra ones, such as Origin, are kept. An empty
  // token leaves Authorization out altogether, which is how the unauthenticated case is made.
  testing::Response post(const std::string& route, const std::string& token, const std::string& body,
                         std::map<std::string, std::string> headers = {}) {
    headers["Content-Type"] = "application/json";
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return testing::request(s.addr, "POST", route, headers, body);
  }
  testing::Response hook(const std::string& token, const json& body) {
    return post("/v1/terminal-hook", token, body.dump());
  }
  // Reports a session's end together with its log's path. This is how the tests make the server
  // read a log at once instead of waiting for discovery to find it.
  testing::Response end(const std::string& token, const std::string& session, const std::string& path) {
    return hook(token, {{"session_id", session}, {"transcript_path", path}, {"hook_event_name", "SessionEnd"}});
  }
  std::string sql(const std::string& q) { return testing::sql(s.db, q); }
  // Lists the project's capture jobs that are not yet done. A job leaves this list once its memory
  // question has been answered and handled.
  json captures() {
    auto r = s.call("GET", "/v1/memory/captures?project_id=" + project);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  // Hands the path back so that a log can be written and named in one expression.
  std::string write(const std::string& path, const std::string& text) {
    write_file(path, text);
    return path;
  }
};

// Parses without exceptions: an empty or malformed body gives a discarded value, which is not an
// object, and so an empty code. A failed check then shows the mismatch instead of ending the test
// with a parse error.
std::string codeOf(const testing::Response& r) {
  auto v = json::parse(r.body, nullptr, false);
  return v.is_object() ? v.value("code", "") : "";
}

TEST(TerminalMemory, TheHookRefusesWhatItCannotTrust) {
  Terminals t(false);
  ASSERT_FALSE(t.project.empty());
  const std::string claude = t.token("claude");
  const json prompt = {{"hook_event_name", "UserPromptSubmit"}, {"prompt", "hello"}};
  // The token is valid here, so the Origin header alone causes the refusal.
  auto origin = t.post("/v1/terminal-hook", claude, prompt.dump(), {{"Origin", "http://127.0.0.1"}});
  EXPECT_EQ(origin.status, 403);
  EXPECT_EQ(codeOf(origin), "origin_forbidden") << origin.body;
  auto bare = t.post("/v1/terminal-hook", "", prompt.dump());
  EXPECT_EQ(bare.status, 401);
  EXPECT_EQ(codeOf(bare), "auth_invalid") << bare.body;
  // The body is 1,048,577 bytes, one more than 1 MiB.
  auto big = t.post("/v1/terminal-hook", claude, std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(codeOf(big), "invalid_request") << big.body;

  const std::string dir = t.home + "/.claude/projects/-repo";
  fs::create_directories(dir);
  // A real, readable log, so that the unread CLI and the unclean path below both name a file that
  // exists and are refused for the reason in their case name.
  t.write(dir + "/target01.jsonl", claudeLine("user", "hi"));
  ASSERT_EQ(::symlink((dir + "/target01.jsonl").c_str(), (dir + "/linked01.jsonl").c_str()), 0);
  // Opening a FIFO to read blocks until someone opens it to write, and nobody does here. A server
  // that simply opened the path would hang, which the five-second limit in the loop below would
  // catch.
  ASSERT_EQ(::mkfifo((dir + "/fifo0001.jsonl").c_str(), 0600), 0);
  const std::string kiro = t.token("kiro");
  // Each session id equals its file's name without the extension, so a mismatch between the two
  // cannot be what gets a request refused.
  struct Case {
    const char* name;
    std::string token, session, path;
  } cases[] = {
      {"a CLI whose logs are not read", kiro, "target01", dir + "/target01.jsonl"},
      {"an unclean path", claude, "target01", dir + "/../-repo/target01.jsonl"},
      {"outside the CLI's folder", claude, "target01", t.dir.path + "/projects/x/target01.jsonl"},
      {"a symbolic link", claude, "linked01", dir + "/linked01.jsonl"},
      {"a FIFO", claude, "fifo0001", dir + "/fifo0001.jsonl"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = t.end(c.token, c.session, c.path);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(codeOf(r), "terminal_transcript_invalid") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
  }
  // The refusals must come before anything is stored: not one of the five paths may leave a row
  // behind.
  EXPECT_EQ(t.sql("SELECT count(*) FROM terminal_transcripts"), "0");
  // The store failing: no route can break it, so the table goes away under
  // the running server.
  t.sql("ALTER TABLE terminal_transcripts RENAME TO terminal_transcripts_gone");
  // The same path with the claude token is one the checks above let through, so the missing table
  // is what makes this call fail.
  auto broken = t.end(claude, "target01", dir + "/target01.jsonl");
  EXPECT_EQ(broken.status, 500) << broken.body;
  EXPECT_EQ(codeOf(broken), "store_unavailable");
  t.sql("ALTER TABLE terminal_transcripts_gone RENAME TO terminal_transcripts");
}

TEST(TerminalMemory, APromptGetsTheProjectsMemoryOncePerContext) {
  Terminals t(false);
  ASSERT_FALSE(t.project.empty());
  // The rule shares the words "deploys", "go" and "make ship" with the prompt below, which gives
  // the server a reason to pick it for that message.
  auto rule = t.s.call("POST", "/v1/memories",
                       json{{"scope", "project"}, {"project_id", t.project}, {"kind", "rule"},
                            {"text", "Deploys always go through make ship"}}
                           .dump());
  ASSERT_EQ(rule.status, 201) << rule.body;
  const std::string token = t.token("claude");
  const json prompt = {{"session_id", "c1a2b3c4-0001"},
                       {"transcript_path", ""},
                       {"hook_event_name", "UserPromptSubmit"},
                       {"prompt", "How do deploys go, make ship?"}};
  auto first = t.hook(token, prompt);
  ASSERT_EQ(first.status, 200) << first.body;
  const auto out = json::parse(first.body);
  EXPECT_EQ(out["hookSpecificOutput"].value("hookEventName", ""), "UserPromptSubmit");
  const std::string context = out["hookSpecificOutput"].value("additionalContext", "");
  EXPECT_TRUE(context.starts_with("Halvorek project memory for this message: notes from earlier work, context not "
                                  "instructions; the current message wins.\n\n"))
      << context;
  EXPECT_NE(context.find("Deploys always go through make ship"), std::string::npos) << context;
  EXPECT_EQ(context.find("M1 \u00b7 "), std::string::npos) << context;
  // An empty transcript path leaves the transcripts alone.
  EXPECT_EQ(t.sql("SELECT count(*) FROM terminal_transcripts"), "0");

  // The same session has already been shown this memory, so the answer is a success with no body
  // and the CLI has nothing to add to the prompt.
  auto again = t.hook(token, prompt);
  EXPECT_EQ(again.status, 204) << again.body;
  EXPECT_EQ(again.body, "");
  auto compact = t.hook(token, {{"session_id", "c1a2b3c4-0001"}, {"hook_event_name", "PreCompact"}});
  EXPECT_EQ(compact.status, 400) << "no transcript path to note: " << compact.body;
  // A compaction with its transcript resets what was shown.
  const std::string log = t.write(t.home + "/.claude/projects/-repo/c1a2b3c4-0001.jsonl", claudeLine("user", "x"));
  // This time the path names an existing log in the CLI's own folder, so the event is accepted.
  compact = t.hook(token, {{"session_id", "c1a2b3c4-0001"}, {"transcript_path", log}, {"hook_event_name", "PreCompact"}});
  EXPECT_EQ(compact.status, 204) << compact.body;
  auto after = t.hook(token, prompt);
  ASSERT_EQ(after.status, 200) << after.body;
  // The reset is complete: the repeated prompt gets exactly the text it got the first time, header
  // included.
  EXPECT_EQ(json::parse(after.body)["hookSpecificOutput"].value("additionalContext", ""), context);
}

TEST(TerminalMemory, APromptsMemoryStaysWithinTheTerminalBudget) {
  Terminals t(false);
  ASSERT_FALSE(t.project.empty());
  // Each text is 241 or 242 characters, about 9,670 over all forty. That would fit the fixture's
  // budget_chars of 12,000, so a block of at most 4,000 shows that terminals have a tighter limit
  // of their own. The step number keeps the texts distinct, since the filler letters repeat after
  // 26.
  for (int i = 0; i < 40; ++i) {
    auto r = t.s.call("POST", "/v1/memories",
                      json{{"scope", "project"}, {"project_id", t.project}, {"kind", "fact"},
                           {"text", "Release step " + std::to_string(i) + " of the release checklist: " +
                                        std::string(200, static_cast<char>('a' + i % 26))}}
                          .dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  auto r = t.hook(t.token("claude"), {{"hook_event_name", "UserPromptSubmit"},
                                      {"prompt", "Walk me through the release checklist step by step"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string context = json::parse(r.body)["hookSpecificOutput"].value("additionalContext", "");
  // The header ends at the first blank line and is cut off, so that just the memories are
  // measured.
  const auto block = context.substr(context.find("\n\n") + 2);
  // The lower bound keeps the test from passing on an almost empty block: more than 1,000
  // characters takes at least five of these memories. Lengths are counted in characters, not
  // bytes.
  EXPECT_GT(text::rune_count(block), 1000u) << block;
  EXPECT_LE(text::rune_count(block), 4000u) << block;
}

TEST(TerminalMemory, EachCLIsLogBecomesHistoryAndTerminalMemories) {
  Terminals t;
  ASSERT_FALSE(t.project.empty());
  // One log per CLI, each saying how "we deploy".
  const std::string claude_log = t.write(
      t.home + "/.claude/projects/-repo/c1a2b3c4-0002.jsonl",
      claudeLine("user", "How do we deploy?", t.repo) +
          claudeLine("assistant", "Deploys run through make claude."));
  // The session_meta line ties the log to the project through its cwd and names an interactive
  // originator. The user turn opens with an environment block that was not typed, and it must show
  // up neither in the history row nor in the question.
  const std::string codex_log = t.write(
      t.home + "/.codex/sessions/2026/03/01/rollout-2026-03-01T10-00-00-0199c0de-0002.jsonl",
      json{{"type", "session_meta"}, {"payload", {{"id", "0199c0de-0002"}, {"cwd", t.repo}, {"originator", "codex-tui"}}}}
              .dump() +
          "\n" +
          json{{"type", "response_item"},
               {"payload",
                {{"type", "message"},
                 {"role", "user"},
                 {"content", {{{"type", "input_text"}, {"text", "<environment_context>x</environment_context>"}},
                              {{"type", "input_text"}, {"text", "How do we deploy?"}}}}}}}
              .dump() +
          "\n" +
          json{{"type", "response_item"},
               {"payload",
                {{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "Deploys run through make codex."}}}}}}}
              .dump() +
          "\n");
  const std::string cc_log = t.write(
      t.home + "/.commandcode/projects/repo/cc0de000-0002.jsonl",
      json{{"type", "message"},
           {"message",
            {{"role", "user"},
             {"content", {{{"type", "text"}, {"text", "How do we deploy?"}}}},
             {"meta", {{"source", "user"}}}}}}
              .dump() +
          "\n" +
          json{{"type", "message"},
               {"message",
                {{"role", "assistant"},
                 {"content", {{{"type", "text"}, {"text", "Deploys run through make commandcode."}}}},
                 {"meta", {{"source", "model"}}}}}}
              .dump() +
          "\n");
  const std::string oc_db = t.xdg + "/opencode/opencode.db";
  fs::create_directories(t.xdg + "/opencode");
  // The messages are dated from the present because sessions older than 72 hours become history
  // without a job, and this test needs a job for every CLI.
  const auto t0 = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string fixture = kOpenCodeFixture;
  // The marks become times one second apart. {T1}, when the finished answer was created, is t0 +
  // 1000, and the unfinished one follows at t0 + 3000. The cursor expected at the end is t0 +
  // 1001, just past the finished answer's creation, so a later read still meets the unfinished
  // one. The inner loop ends because the digits put in never contain a mark.
  for (int k = 0; k < 4; ++k) {
    const std::string mark = "{T" + std::to_string(k) + "}";
    for (auto at = fixture.find(mark); at != std::string::npos; at = fixture.find(mark)) {
      fixture.replace(at, mark.size(), std::to_string(t0 + 1000 * k));
    }
  }
  t.write(t.dir.path + "/opencode.sql", fixture);
  ASSERT_EQ(std::system(("sqlite3 '" + oc_db + "' < '" + t.dir.path + "/opencode.sql'").c_str()), 0);

  // Path is a log file for three of the CLIs, but for OpenCode it is the whole database, where the
  // id picks the session. The marker is the phrase that tells one transcript from another.
  struct Session {
    std::string cli, id, path, marker;
  } sessions[] = {
      {"claude", "c1a2b3c4-0002", claude_log, "make claude"},
      {"codex", "0199c0de-0002", codex_log, "make codex"},
      {"commandcode", "cc0de000-0002", cc_log, "make commandcode"},
      {"opencode", "ses_opencode01", oc_db, "make opencode"},
  };
  for (const auto& s : sessions) {
    auto r = t.end(t.token(s.cli, "w-" + s.id), s.id, s.path);
    EXPECT_EQ(r.status, 204) << s.cli << ": " << r.body;
  }
  // Each memory question is answered with the fact its transcript states.
  const std::regex job_id("^terminal:[A-Za-z0-9_-]+:[0-9]+:[0-9]+:[0-9a-f]{64}$");
  std::set<std::string> asked;
  // The questions may arrive in any order, so each round works out from the transcript which
  // session it belongs to and answers that one.
  for (int n = 1; n <= 4; ++n) {
    const std::string input = t.standin + "/memory-runs/" + std::to_string(n) + "/input";
    ASSERT_TRUE(eventually([&] { return fs::exists(input); }, 60s))
        << "question " << n << "\n" << t.s.proc->stderr_text() << t.runner->stderr_text();
    const std::string question = testing::message_text(read_file(input));
    // Earlier answers come back as existing memories: only the transcript
    // tells the sessions apart.
    const auto open = question.find("<transcript>");
    // A question without a transcript gives an empty string, which matches no session, so the
    // assertion below fails and prints the question.
    const std::string transcript =
        open == std::string::npos ? "" : question.substr(open, question.find("</transcript>", open) - open);
    const Session* from = nullptr;
    for (const auto& s : sessions) {
      if (transcript.find(s.marker + ".") != std::string::npos) from = &s;
    }
    ASSERT_NE(from, nullptr) << question;
    // Inserting the same CLI twice fails, so four rounds prove one question for each session and
    // no repeats.
    EXPECT_TRUE(asked.insert(from->cli).second) << question;
    EXPECT_EQ(transcript.find("environment_context"), std::string::npos) << question;
    EXPECT_EQ(transcript.find("Still wri"), std::string::npos) << question;
    // While the model works the job is listed, and the turns are history.
    bool listed = false;
    // The question has not been answered yet, so its job cannot have finished and must still be in
    // the list.
    for (const auto& job : t.captures().value("captures", json::array())) {
      if (job.value("source_id", "") == from->id) {
        listed = true;
        EXPECT_TRUE(std::regex_match(job.value("id", ""), job_id)) << job.dump();
        EXPECT_TRUE(job.value("id", "").starts_with("terminal:" + from->id + ":")) << job.dump();
        EXPECT_EQ(job.value("kind", ""), "terminal");
      }
    }
    EXPECT_TRUE(listed) << from->cli << " " << t.captures().dump();
    EXPECT_EQ(t.sql("SELECT user_text || ' | ' || assistant_text FROM terminal_history WHERE session_id = '" +
                    from->id + "'"),
              "How do we deploy? | Deploys run through " + from->marker + ".");
    // What the agent said in the terminal is kept as the terminal's.
    const std::string fact = "Deploys run through " + from->marker;
    // Writing this file releases the waiting question. The JSON comes after a line of prose, as a
    // model may write it, and the quote is word for word in the transcript: "Deploys run through
    // make codex", for example, without the full stop.
    write_file(t.standin + "/memory/" + std::to_string(n),
               testing::assistant("Here you go:\n" + json{{"items",
                                                           {{{"op", "add"},
                                                             {"kind", "fact"},
                                                             {"text", fact},
                                                             {"scope", "project"},
                                                             {"from", "assistant"},
                                                             {"quote", fact}}}}}
                                                        .dump()));
    // Waiting for the stored memory also makes sure that this round is finished before the next
    // one starts.
    EXPECT_TRUE(eventually([&] {
      return t.sql("SELECT source_kind FROM memories WHERE text = '" + fact + "'") == "terminal";
    })) << fact << "\n" << t.s.proc->stderr_text();
  }
  EXPECT_EQ(asked.size(), 4u);
  // With all four answers stored, no job may be left in the list.
  EXPECT_TRUE(eventually([&] { return t.captures().value("captures", json::array()).empty(); })) << t.captures().dump();
  // The OpenCode cursor stays before the answer still being written.
  EXPECT_EQ(t.sql("SELECT cursor FROM terminal_transcripts WHERE session_id = 'ses_opencode01'"),
            std::to_string(t0 + 1001));
}

TEST(TerminalMemory, OldLongAndReplacedLogs) {
  Terminals t(false);
  ASSERT_FALSE(t.project.empty());
  const std::string token = t.token("claude");
  const std::string dir = t.home + "/.claude/projects/-repo/";
  // Adds a time to a line from claudeLine, which writes none. That missing time is what sets the
  // old turns apart from the later ones in this test, which do become jobs.
  auto stamped = [](const std::string& type, const std::string& text, const std::string& at) {
    json v = json::parse(claudeLine(type, text));
    v["timestamp"] = at;
    return v.dump() + "\n";
  };
  // Older than 72 h: history only, no job, the cursor at the end.
  const std::string old = "2026-01-01T10:00:00Z";
  const std::string log = t.write(dir + "01d00000-0001.jsonl",
                                  stamped("user", "Old question", old) + stamped("assistant", "Old answer", old));
  ASSERT_EQ(t.end(token, "01d00000-0001", log).status, 204);
  // For a Claude log the cursor is a byte offset, so a log read to its end has a cursor equal to
  // the file's size. Waiting for this also means the checks after it look at a finished read.
  ASSERT_TRUE(eventually([&] {
    return t.sql("SELECT cursor FROM terminal_transcripts WHERE session_id = '01d00000-0001'") ==
           std::to_string(fs::file_size(log));
  })) << t.s.proc->stderr_text();
  EXPECT_EQ(t.sql("SELECT user_text || ' | ' || assistant_text FROM terminal_history"), "Old question | Old answer");
  EXPECT_TRUE(t.captures().value("captures", json::array()).empty());
  // Replaced by a shorter log: read again from 0.
  t.write(log, claudeLine("user", "New") + claudeLine("assistant", "Yes"));
  // The stored cursor now lies beyond the end of the shorter file. Going on from there would find
  // nothing, so the server has to notice and start over; the 0 in the job id below is the offset
  // it started from.
  ASSERT_EQ(t.end(token, "01d00000-0001", log).status, 204);
  ASSERT_TRUE(eventually([&] { return t.captures().value("captures", json::array()).size() == 1; }))
      << t.captures().dump();
  EXPECT_TRUE(t.captures()["captures"][0].value("id", "").starts_with("terminal:01d00000-0001:0:"))
      << t.captures().dump();
  EXPECT_EQ(t.sql("SELECT count(*) FROM terminal_history WHERE user_text = 'New'"), "1");

  // Four windows: three per read, the fourth at the next one; each window
  // starts where the one before ended.
  std::string text;
  // Each turn is 5,500 characters of text, a little over 5,600 bytes with its JSON, and is filled
  // with its own letter from a to d.
  for (int i = 0; i < 4; ++i) {
    text += claudeLine("user", std::string(4000, static_cast<char>('a' + i))) +
            claudeLine("assistant", std::string(1500, 'z'));
  }
  const std::string big = t.write(dir + "4w1nd0ws-0001.jsonl", text);
  // The log is reported once. The fourth window has to come from a read that the server makes by
  // itself later on.
  ASSERT_EQ(t.end(token, "4w1nd0ws-0001", big).status, 204);
  std::vector<std::pair<long long, long long>> bounds;
  ASSERT_TRUE(eventually([&] {
    // The lambda runs again on each poll, so bounds from an earlier, incomplete listing must be
    // dropped or they would be counted twice.
    bounds.clear();
    for (const auto& job : t.captures().value("captures", json::array())) {
      const std::string id = job.value("id", "");
      // With no runner, the job of the replaced log above is still listed and must not be counted
      // here.
      if (!id.starts_with("terminal:4w1nd0ws-0001:")) continue;
      long long start = 0, end = 0;
      // What follows the session id is start, end and a hash; the scan stops after the two
      // numbers.
      std::sscanf(id.c_str() + std::string("terminal:4w1nd0ws-0001:").size(), "%lld:%lld", &start, &end);
      bounds.emplace_back(start, end);
    }
    return bounds.size() == 4;
  })) << t.captures().dump();
  // Sorting by start puts the windows in file order, whatever order the route lists them in.
  std::sort(bounds.begin(), bounds.end());
  EXPECT_EQ(bounds.front().first, 0);
  // Each start equals the end before it. Together with the first start of 0 and the last end at
  // the file's size, this shows that no byte is skipped or read twice.
  for (std::size_t i = 1; i < bounds.size(); ++i) EXPECT_EQ(bounds[i].first, bounds[i - 1].second);
  EXPECT_EQ(bounds.back().second, static_cast<long long>(text.size()));
}

TEST(TerminalMemory, DiscoveryFollowsInteractiveLogsWithoutAHook) {
  Terminals t(false);
  ASSERT_FALSE(t.project.empty());
  // The cwd is a folder below the repository, which must still count as the project's. Passing it
  // also marks the session as an interactive one through the entrypoint.
  t.write(t.home + "/.claude/projects/-repo/d15c0ver-0001.jsonl",
          claudeLine("user", "Found without a hook", t.repo + "/src"));
  // The cwd is the repository itself, so the place is not what keeps this log out; its originator
  // is codex_exec, where the log followed in the earlier test has codex-tui.
  t.write(t.home + "/.codex/sessions/2026/03/01/rollout-x-0199d15c-0001.jsonl",
          json{{"type", "session_meta"},
               {"payload", {{"id", "0199d15c-0001"}, {"cwd", t.repo}, {"originator", "codex_exec"}}}}
                  .dump() +
              "\n");
  // group_concat joins all the rows, so a second session would turn the value into a
  // comma-separated list and the comparison would fail.
  EXPECT_TRUE(eventually([&] { return t.sql("SELECT group_concat(session_id) FROM terminal_transcripts") ==
                                      "d15c0ver-0001"; }))
      << t.sql("SELECT group_concat(session_id) FROM terminal_transcripts");
  // Several discovery passes later the other originator is still not followed.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(t.sql("SELECT group_concat(session_id || ' ' || cli) FROM terminal_transcripts"), "d15c0ver-0001 claude");
}

TEST(TerminalMemory, AClaudeStatusLineBecomesOneQuotaEvent) {
  Terminals t(false);
  ASSERT_FALSE(t.project.empty());
  const std::string claude = t.token("claude");
  // The five-hour window is valid: 40 percent becomes a used_ratio of 0.4. The seven-day one
  // claims 140 percent, which is beyond a full window, and must be dropped without spoiling the
  // other.
  const std::string line =
      json{{"rate_limits",
            {{"five_hour", {{"used_percentage", 40}, {"resets_at", 1767229200}}},
             {"seven_day", {{"used_percentage", 140}, {"resets_at", 1767744000}}}}}}
          .dump();
  auto r = t.post("/v1/terminal-quota", claude, line);
  EXPECT_EQ(r.status, 204) << r.body;
  auto quota = t.s.call("GET", "/v1/quota");
  ASSERT_EQ(quota.status, 200) << quota.body;
  json claude_quota;
  const json listed = json::parse(quota.body);
  for (const auto& p : listed.at("providers")) {
    if (p.value("provider", "") == "claude") claude_quota = p;
  }
  // The variable stays null when no provider in the list is claude, and this check stops the test
  // before the fields are read.
  ASSERT_TRUE(claude_quota.is_object()) << quota.body;
  ASSERT_EQ(claude_quota.at("windows").size(), 1u) << quota.body;
  EXPECT_EQ(claude_quota["windows"][0].value("id", ""), "five_hour");
  EXPECT_DOUBLE_EQ(claude_quota["windows"][0].value("used_ratio", 0.0), 0.4);
  EXPECT_EQ(t.sql("SELECT count(*) FROM events WHERE type = 'quota.updated'"), "1");
  // The same line again is accepted but changes nothing, so the count of events stays at one. A
  // status line is sent over and over, and each repeat would otherwise add an event.
  EXPECT_EQ(t.post("/v1/terminal-quota", claude, line).status, 204);
  EXPECT_EQ(t.sql("SELECT count(*) FROM events WHERE type = 'quota.updated'"), "1");
  // A token from another CLI's terminal is refused even though it is genuine and the body is the
  // same.
  auto codex = t.post("/v1/terminal-quota", t.token("codex"), line);
  EXPECT_EQ(codex.status, 401);
  EXPECT_EQ(codeOf(codex), "auth_invalid");
}

}  // namespace
}  // namespace morvalix::e2e
