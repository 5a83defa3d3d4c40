/*
 * These tests run the adapter end to end against a shell script that plays the child's side of the
 * conversation. A test writes the script's body, builds a command, and gets back the run's events,
 * which it compares by kind and, where it matters, by exact JSON payload. What travels the other
 * way (arguments, input lines, token, working folder) is recorded by the script in its own
 * temporary folder and read back after the run. Events come back in the order they were emitted,
 * so a callback on a given event can answer or cancel at a known point. The later tests check the
 * sign-in, model, server and skill probes the same way, and the last one uses an installed CLI.
 */
#include "apps/runner/src/providers/claude/run.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/providers/claude/claude.h"
#include "apps/runner/src/providers/claude/probes.h"
#include "apps/runner/src/providers/claude/selection.h"
#include "apps/runner/src/testing/adapters.h"
#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/sender.h"
#include "apps/runner/src/transport/sleep.h"
#include "apps/runner/src/probe/probe.h"
#include "tests/support/process.h"
#include "tests/support/real_claude.h"

namespace morvalix::runner::providers::claude {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a record the script never wrote shows
// up as a failed comparison and not as an exception. Binary mode keeps the NUL bytes that separate
// recorded arguments.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A stand-in for the `claude` program: a shell script that records how it
// was started (arguments, working folder, token variable, first input line)
// into its folder and then plays `body`. "mcp list" is answered with
// `listing` (its exit status with listing_status).
struct FakeClaude {
  // Holds the script and each file it records. The path is written into the script as $D, so the
  // records land here whatever folder the child is started in.
  morvalix::testing::TempDir dir;
  std::string path;

  // The texts are pasted into the script unescaped: plugins, commands, auth and models stand
  // inside single quotes and so must not contain one, and the listing must not have a line that
  // reads LISTING. An apostrophe in a skill description would break the script, not the test's
  // expectation.
  explicit FakeClaude(const std::string& body, const std::string& listing = "No MCP servers configured.",
                      int listing_status = 0, const std::string& plugins = "[]", const std::string& commands = "[]",
                      const std::string& auth = R"({"loggedIn":false})", const std::string& models = "[]") {
    path = dir.path + "/claude";
    std::ofstream f(path);
    // Calls are told apart by argument position, such as "mcp" as the fourth argument and "list"
    // as the fifth, so a change in the order of a probe's arguments makes that probe fall through
    // to the body. The probe branches come before the lines that write "args", which keeps a probe
    // from looking like a run. The --restricted branch answers and then sleeps, leaving it to the
    // caller to stop it; the skills branch waits for another line or the end of its input before
    // it exits.
    f << "#!/bin/sh\n"
      << "D='" << dir.path << "'\n"
      << "if [ \"$4\" = mcp ] && [ \"$5\" = list ]; then\n"
      << "  printf '%s\\0' \"$@\" > \"$D/listing_args\"; pwd > \"$D/listing_cwd\"\n"
      << "  cat <<'LISTING'\n" << listing << "\nLISTING\n"
      << "  exit " << listing_status << "\nfi\n"
      << "if [ \"$4\" = plugin ]; then printf '%s' '" << plugins << "'; exit 0; fi\n"
      << "if [ \"$1\" = auth ]; then printf '%s' '" << auth << "'; exit 0; fi\n"
      << "if [ \"$7\" = --restricted ]; then\n"
      << "  IFS= read -r line; printf '%s\\n' \"$line\" > \"$D/catalog_request\"\n"
      << "  printf '%s\\n' '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"catalog\",\"response\":{\"models\":" << models << "}}}'\n"
      << "  sleep 30\nfi\n"
      << "if [ \"$7\" = --no-session-persistence ]; then\n"
      << "  IFS= read -r line; printf '%s\\n' \"$line\" > \"$D/skills_request\"\n"
      << "  printf '%s\\n' '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"skills\",\"response\":{\"commands\":" << commands << "}}}'\n"
      << "  IFS= read -r line; exit 0\nfi\n"
      << "printf '%s\\0' \"$@\" > \"$D/args\"\n"
      << "pwd > \"$D/cwd\"\n"
      << "printf '%s' \"$MORVALIX_MCP_TOKEN\" > \"$D/token\"\n"
      << body << "\n";
    // Closing flushes the script and gives up the write handle before the file is executed; Linux
    // can refuse to run a file that is still open for writing.
    f.close();
    ::chmod(path.c_str(), 0755);
  }
  // The name is relative to the script's folder: "args", "cwd", "token" and the probes' request
  // files come from the script's fixed part, others from save_line in a test's body.
  std::string file(const std::string& name) const { return read_file(dir.path + "/" + name); }
  // "args" is written just before the body plays, so its presence means the run's own command line
  // reached the script. A listing or sign-in probe alone leaves it absent.
  bool started() const { return ::access((dir.path + "/args").c_str(), F_OK) == 0; }
  // Relies on a NUL after every argument, the last included, which the script's printf provides.
  // "-p", NUL, "a b", NUL becomes {"-p", "a b"}, so spaces and line feeds inside an argument
  // survive, and an empty argument stays in its place.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::string all = file("args");
    for (std::size_t i = 0; i < all.size();) {
      auto z = all.find('\0', i);
      out.push_back(all.substr(i, z - i));
      i = z + 1;
    }
    return out;
  }
};

// Shell lines that print each JSON line as it stands.
std::string print(const std::vector<std::string>& lines) {
  // The quoted delimiter stops the shell from expanding dollar signs, backquotes and backslashes
  // in the JSON. The result ends in a line feed, so callers can append the next shell command
  // directly, as in print({...}) + "exit 1".
  std::string out = "cat <<'JSON'\n";
  for (const auto& l : lines) out += l + "\n";
  return out + "JSON\n";
}
// Reads one input line into the named file.
std::string save_line(const std::string& name) { return "IFS= read -r line; printf '%s\\n' \"$line\" >> \"$D/" + name + "\"\n"; }

// This line is what produces run.started, with the session id and model copied into its payload.
// Scripts that leave it out get no such event, which is why some expected lists start with
// usage.updated.
const std::string kInit = R"({"type":"system","subtype":"init","session_id":"s-9","model":"opus","mcp_servers":[]})";
const std::string kSuccess = R"({"type":"result","subtype":"success","usage":{"input_tokens":1,"output_tokens":2}})";

// The plainest run: access "ask", no role, no product tools, no earlier session and no
// attachments. Tests change single fields before starting it. The id "r1" comes back as the prefix
// of message ids and must be repeated in the answers a test offers.
std::shared_ptr<contract::RunStart> command(const std::string& cwd) {
  auto c = std::make_shared<contract::RunStart>();
  c->run_id = "r1";
  c->thread_id = "t1";
  c->project_id = "p1";
  c->provider = "claude";
  c->text = "hello";
  c->cwd = cwd;
  c->access = contract::Access::ask;
  return c;
}

using testing::OnEvent;
using testing::Seen;
using testing::types;

// The callback receives each event together with the run's handle, so a test can answer or cancel
// exactly when an event appears and needs no guessed delay. The auth argument is what the adapter
// takes as detection's finding; with logged_in false, a failed result counts as a sign-in failure
// even if its line carries no error code.
std::vector<Seen> run_claude(const std::string& program, std::shared_ptr<contract::RunStart> cmd,
                             const OnEvent& on_event = {}, contract::AuthInfo auth = {}) {
  ClaudeAdapter adapter(program, "/", {}, auth);
  return testing::collect_run(adapter, std::move(cmd), on_event, 20s, 10s);
}

// Gives the argument after the first match: for {"-p", "--resume", "x"} and "--resume" that is
// "x". A flag in last place has no value and counts as absent, and the i + 1 bound also keeps an
// empty list from being read. The marker text keeps an absent flag apart from one with an empty
// value.
std::string after(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "<absent>";
}

TEST(ClaudeRun, StreamsOneTurnToCompletion) {
  morvalix::testing::TempDir project;
  // The script takes the user's message before it prints anything, so "stdin" holds that line and
  // nothing else. Its eight output lines give six events, keep_alive for one leaving no trace; the
  // seventh event, run.completed, comes from the exit.
  FakeClaude fake(save_line("stdin") +
                  print({kInit,
                         R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})",
                         R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text"}}})",
                         R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"text":"Hi"}}})",
                         R"({"type":"keep_alive"})",
                         R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Hi"}]}})",
                         R"({"type":"stream_event","event":{"type":"message_stop"}})", kSuccess}));
  auto cmd = command(project.path);
  cmd->mcp = contract::McpAccess{"http://127.0.0.1:1/mcp", "tok-1"};
  auto seen = run_claude(fake.path, cmd);
  EXPECT_EQ(types(seen), (std::vector<std::string>{"run.started", "message.started", "message.delta",
                                                   "message.snapshot", "message.completed", "usage.updated",
                                                   "run.completed"}));
  // An ASSERT, because the checks below index into the list. Sequence numbers count from 1:
  // run.started is 1, message.started 2 and message.delta 3, which is where the snapshot's
  // covers_seq of 3 comes from. Its part id "r1:m1:0" joins the run id, the tool's message id and
  // the content block's index.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].payload,
            R"({"provider":"claude","setup":{"mcp_servers":[]},"provider_session_id":"s-9","model":"opus"})");
  // The snapshot covers the delta before it (seq 3).
  EXPECT_EQ(seen[3].payload, R"({"message_id":"r1:m1","part_id":"r1:m1:0","text":"Hi","content_revision":1,"covers_seq":3})");

  const auto args = fake.args();
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(args[0], "-p");
  const std::string sid = after(args, "--session-id");
  // A hyphenated UUID has 32 hex digits and 4 hyphens. The version digit opens the third group, so
  // its index is 8 + 1 + 4 + 1 = 14. A new session gets --session-id and no --resume.
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(sid[14], '4');
  EXPECT_EQ(after(args, "--resume"), "<absent>");
  // One input line; a run that reaches the product's tools is told how to use its memory.
  const std::string in = fake.file("stdin");
  ASSERT_TRUE(in.ends_with("}\n"));
  const auto first = json::Value::parse(in);
  EXPECT_EQ(first["type"], "user");
  EXPECT_EQ(first["message"]["role"], "user");
  const std::string text = first["message"]["content"];
  // Setting cmd->mcp is what brings the memory instructions in. They go ahead of the user's text,
  // split off by a rule, so "hello" must still be the untouched end of the message.
  EXPECT_TRUE(text.starts_with("The search_memory tool")) << text;
  EXPECT_TRUE(text.ends_with("\n\n---\n\nhello")) << text;
  EXPECT_EQ(fake.file("token"), "tok-1");
  // The path is made canonical because the temporary folder may be reached through a symbolic
  // link, and the line feed is the one pwd prints.
  EXPECT_EQ(fake.file("cwd"), std::filesystem::canonical(project.path).string() + "\n");
}

// A 32 MiB image is read and encoded off the runtime's one thread: a timer
// on that thread is never held up while the run starts with it.
TEST(ClaudeRun, ALargeImageLeavesTheRuntimeFree) {
  using Clock = std::chrono::steady_clock;
  morvalix::testing::TempDir project;
  const std::string image = project.path + "/big.png";
  std::ofstream(image).close();
  // Growing an empty file gives 33,554,432 zero bytes without writing them out, so the set-up
  // costs little. Encoded at four characters for every three bytes, the image alone needs
  // 44,739,242 characters, the size the last check asks for.
  std::filesystem::resize_file(image, 32u << 20);
  // GNU head stops at the first line feed, however long the line.
  FakeClaude fake("head -n 1 > \"$D/first\"\n" + print({kInit, kSuccess}));
  ClaudeAdapter adapter(fake.path, "/", {}, {});
  // The longest a 5 ms timer on the runtime's thread waited over one run, and
  // the kinds of the run's envelopes.
  auto watch = [&](const std::shared_ptr<contract::RunStart>& cmd) {
    Clock::duration worst{};
    std::vector<std::string> seen;
    testing::run_io(
        [&]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          // Shared with the timer coroutine, which may still be in a 5 ms wait when the driving
          // coroutine has ended and its locals are gone. `worst` can be captured by reference
          // since it belongs to the enclosing call.
          auto done = std::make_shared<bool>(false);
          testing::spawn(ex, [ex, done, &worst]() -> asio::awaitable<void> {
            // Each gap runs from one wake-up to the next, so it holds the 5 ms wait plus however
            // long other work kept the thread. Reading and encoding the image on this thread would
            // appear as one long gap.
            auto last = Clock::now();
            while (!*done) {
              asio::steady_timer t(ex, 5ms);
              co_await t.async_wait(asio::use_awaitable);
              worst = std::max(worst, Clock::now() - last);
              last = Clock::now();
            }
          });
          transport::LocalQueue q(64);
          runs::Emitter em({"r1", "t1", "p1"}, transport::Sender::to_queue(q));
          auto h = adapter.start(ex, cmd, em);
          while (true) {
            // The outer optional is filled once the receive finishes within the time limit; the
            // inner one is empty if the queue had no envelope to give. Either case ends the loop,
            // and the caller then sees a list without a terminal event.
            std::optional<std::optional<transport::Outbound>> got;
            if (!co_await transport::within(30s, transport::into(got, q.receive())) || !*got) break;
            const auto& env = std::get<contract::Envelope>(**got);
            seen.push_back(env.type);
            if (env.is_terminal()) break;
          }
          // Waits for the run's task itself, which can outlast its terminal event, before the
          // queue and the emitter go out of scope. The timer is stopped only afterwards, so the
          // run's end is measured too.
          co_await h.wait_until(Clock::now() + 10s);
          *done = true;
        }(),
        1);
    return std::pair{worst, seen};
  };
  // The same run without the image first: how late the timer runs on this
  // machine now, so that a loaded machine's delays are not taken for the
  // image's work. Work on the runtime's thread holds the timer up in every
  // try; a loaded machine's pause of the whole process seldom lands in three
  // in a row, so the first try within the bound counts.
  std::string tries;
  bool free = false;
  for (int i = 0; i < 3 && !free; ++i) {
    const auto [usual, plain_seen] = watch(command(project.path));
    ASSERT_FALSE(plain_seen.empty());
    auto cmd = command(project.path);
    cmd->attachments = {{image, "big.png", "image/png", contract::AttachmentKind::image}};
    const auto [worst, seen] = watch(cmd);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "run.completed") << ::testing::PrintToString(seen);
    // The fixed 200 ms keeps a quiet machine from setting an absurdly tight limit, and the factor
    // gives a slow one room: a usual delay of 8 ms allows 200 ms, one of 90 ms allows 270 ms.
    const auto bound = std::max<Clock::duration>(200ms, 3 * usual);
    free = worst < bound;
    tries += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()) + " ms (usually " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(usual).count()) + " ms); ";
  }
  EXPECT_TRUE(free) << "the timer was held up in every try: " << tries;
  // The whole image reached the tool, encoded.
  EXPECT_GT(std::filesystem::file_size(fake.dir.path + "/first"), (32u << 20) * 4 / 3);
}

TEST(ClaudeRun, WorkerSandboxKeepsTheInstanceFilesUnreadable) {
  morvalix::testing::TempDir project, config;
  struct Saved {
    const char* name;
    // Empty means the variable was not set at all, which the clean-up must tell from set but
    // empty, since it has to unset the first and restore the second.
    std::optional<std::string> value;
  };
  // The adapter runs in the test's own process, so these variables are cleared to keep values from
  // the outer shell away from the run. XDG_CONFIG_HOME is then pointed at the temporary folder,
  // where the expected paths begin. The values are copied, because a pointer from getenv may not
  // survive later changes to the environment.
  std::vector<Saved> saved;
  for (const char* n : {"XDG_CONFIG_HOME", "MORVALIX_INSTANCE", "MORVALIX_CONNECTION_FILE", "DATABASE_PATH"}) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(n);
  }
  ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
  FakeClaude fake(print({kInit, kSuccess}));
  auto cmd = command(project.path);
  cmd->access = contract::Access::worker;
  auto seen = run_claude(fake.path, cmd);
  // Restored before the first ASSERT, which returns from the test at once on failure and would
  // leave the changed environment to the tests that follow.
  for (const auto& s : saved) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().type, "run.completed");
  const auto settings = json::Value::parse(after(fake.args(), "--settings"), nullptr, false);
  const auto& deny = settings["sandbox"]["filesystem"]["denyRead"];
  ASSERT_TRUE(deny.is_array()) << settings.dump();
  const std::string data = config.path + "/morvalix";
  // The -wal and -shm files belong to the SQLite database: the first can hold committed rows that
  // are not yet in the main file, so denying the .db alone would not hide the data. The
  // morvalix-dev path shows that the other instance's files are denied as well. Entries starting
  // with "~" are passed on unexpanded.
  for (const std::string& want : {data + "/morvalix.db", data + "/morvalix.db-wal", data + "/morvalix.db-shm",
                                  data + "/connection.json", data + "/backups", config.path + "/morvalix-dev/morvalix.db",
                                  std::string("~/.local/share/keyrings"), std::string("~/.password-store"),
                                  std::string("~/.docker/config.json"), std::string("~/.pgpass")}) {
    EXPECT_NE(std::find(deny.begin(), deny.end(), json::Value(want)), deny.end()) << want << " in " << deny.dump();
  }
}

TEST(ClaudeRun, SignedOutToolFailsWithAuthFailed) {
  // What Claude Code 2.1 prints for a turn when it is not signed in.
  const std::string assistant =
      R"({"type":"assistant","error":"authentication_failed","message":{"id":"m1","model":"<synthetic>","role":"assistant","content":[{"type":"text","text":"Not logged in · Please run /login"}]}})";
  const std::string result =
      R"({"type":"result","subtype":"success","is_error":true,"api_error_status":null,"api_error":"no_credential","duration_ms":2,"num_turns":1,"result":"Not logged in · Please run /login","total_cost_usd":0})";
  morvalix::testing::TempDir project;
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool logged_in;  // what detection found
  };
  // Each case rests on a different clue. In the first two the result line carries api_error
  // "no_credential", with or without the assistant line; the third has only is_error and a text,
  // and detection's signed-out finding decides. Subtype "success" does not make the run a success
  // here, and although the script exits 1, the code is auth_failed and not cli_exit.
  const std::vector<Case> cases = {
      {"the tool's own lines", {kInit, assistant, result}, true},
      {"result line alone", {kInit, result}, true},
      {"detection found it signed out",
       {kInit, R"({"type":"result","subtype":"success","is_error":true,"result":"Not logged in · Please run /login"})"},
       false},
  };
  for (const auto& c : cases) {
    FakeClaude fake(print(c.lines) + "exit 1");
    auto seen = run_claude(fake.path, command(project.path), {}, contract::AuthInfo{c.logged_in, std::nullopt});
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back().type, "run.failed") << c.name;
    EXPECT_EQ(seen.back().payload, R"({"code":"auth_failed","detail":"Not logged in · Please run /login"})") << c.name;
  }
}

TEST(ClaudeRun, ResumesTheGivenSession) {
  morvalix::testing::TempDir project;
  FakeClaude fake(print({kSuccess}));
  auto cmd = command(project.path);
  cmd->provider_session_id = "prev-session";
  auto seen = run_claude(fake.path, cmd);
  // No init line is printed here, hence no run.started. The two session flags exclude each other:
  // a stored session id is passed with --resume, and no new one is made.
  EXPECT_EQ(types(seen), (std::vector<std::string>{"usage.updated", "run.completed"}));
  const auto args = fake.args();
  EXPECT_EQ(after(args, "--resume"), "prev-session");
  EXPECT_EQ(after(args, "--session-id"), "<absent>");
}

TEST(ClaudeRun, FailuresBeforeAndAfterStart) {
  morvalix::testing::TempDir project;
  struct Case {
    std::string name;
    std::string body;  // empty: the program does not exist
    // Adjusts the command before the run; an empty function leaves it as command() built it.
    std::function<void(contract::RunStart&)> change;
    std::vector<std::string> types;
    std::string last_payload;
    // Whether the run's own command line reached the script. It is false where the failure comes
    // before the child is started.
    bool started;
  };
  // The terminal event depends on the result line and the exit status together. No result and exit
  // 3 is a failure, no result and exit 0 is unknown, and a success followed by exit 4 is unknown
  // because the two contradict each other. A failed result followed by exit 1 agrees, so the
  // provider's own error decides, with status 429 becoming quota_exceeded.
  const std::vector<Case> cases = {
      {"missing program", "", {}, {"run.failed"}, R"({"code":"cli_not_found"})", false},
      {"exit without result", "exit 3", {}, {"run.failed"}, R"({"code":"cli_exit","detail":"exit 3"})", true},
      {"exit 0 without result", "exit 0", {}, {"run.unknown"}, R"({"code":"missing_final"})", true},
      {"result then non-zero exit", print({kSuccess}) + "exit 4", {}, {"usage.updated", "run.unknown"},
       R"({"code":"exit_conflict","detail":"exit 4"})", true},
      {"provider failure", print({R"({"type":"result","subtype":"error","api_error_status":429,"result":"slow down"})"}) + "exit 1",
       {}, {"usage.updated", "run.failed"}, R"({"code":"quota_exceeded","detail":"slow down"})", true},
      {"unreadable attachment", print({kSuccess}),
       [](contract::RunStart& r) {
         // The failure detail names the attachment by its display name, "notes.txt", and not by
         // its path. The message is built before the child starts, so an unreadable file means no
         // child at all.
         r.attachments.push_back({"/nonexistent/file.txt", "notes.txt", "text/plain", contract::AttachmentKind::text});
       },
       {"run.failed"}, R"({"code":"attachment_unreadable","detail":"notes.txt: cannot open"})", false},
      {"missing project", print({kSuccess}), [](contract::RunStart& r) { r.cwd = "/nonexistent/project"; },
       {"run.failed"}, R"({"code":"project_missing"})", false},
  };
  for (const auto& c : cases) {
    FakeClaude fake(c.body);
    auto cmd = command(project.path);
    if (c.change) c.change(*cmd);
    // The script is created even for the case of the missing program, so that started() has a
    // folder to look in; only the path handed to the adapter points at nothing.
    auto seen = run_claude(c.body.empty() ? project.path + "/no-such-claude" : fake.path, cmd);
    EXPECT_EQ(types(seen), c.types) << c.name;
    if (!seen.empty()) {
      EXPECT_EQ(seen.back().payload, c.last_payload) << c.name;
    }
    EXPECT_EQ(fake.started(), c.started) << c.name;
  }
}

TEST(ClaudeRun, BadLinesAndStandardErrorBecomeDiagnostics) {
  morvalix::testing::TempDir project;
  testing::LogCapture log;
  FakeClaude fake("echo 'not json'\necho 'oops' >&2\n" + print({kSuccess}));
  auto seen = run_claude(fake.path, command(project.path));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().type, "run.completed");
  std::vector<std::string> diags;
  for (const auto& s : seen) {
    if (s.type == "diagnostic") diags.push_back(s.payload);
  }
  // Standard output and standard error are separate pipes, so either diagnostic can arrive first;
  // sorting makes the comparison independent of that.
  std::sort(diags.begin(), diags.end());
  EXPECT_EQ(diags, (std::vector<std::string>{R"({"level":"warn","code":"invalid_frame"})",
                                             R"({"level":"warn","code":"stderr_line"})"}));
  // The text of a standard error line goes to the runner's log alone; the event sent onward
  // carries just a code. The same holds for the bad output line, whose text is not in its
  // diagnostic.
  EXPECT_EQ(log.count("runner[claude stderr]: oops"), 1u);
}

TEST(ClaudeRun, AsksTheUserAndWritesTheAnswer) {
  morvalix::testing::TempDir project;
  const std::string ask =
      R"({"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"rm -rf build"},"tool_use_id":"t1"}})";
  const std::string other = R"({"type":"control_request","request_id":"q2","request":{"subtype":"interrupt"}})";
  // The first read takes the user's message, so "answers" holds only control responses. After each
  // request the script blocks until a line arrives, which means the result cannot be printed
  // before the user's answer was written.
  FakeClaude fake(save_line("stdin") + print({kInit, other}) + save_line("answers") + print({ask}) + save_line("answers") +
                  print({kSuccess}));
  // The second answer contradicts the first, so if it were used it would show up as another
  // permission.resolved or another line in "answers". One of each is expected, both with the
  // denial.
  auto seen = run_claude(fake.path, command(project.path), [](const Seen& s, runs::RunHandle& h) {
    if (s.type == "permission.required") {
      h.offer(contract::PermissionRespond{"c", "r1", "q1", contract::Decision::deny});
      // Answered twice: the second finds nothing waiting.
      h.offer(contract::PermissionRespond{"c", "r1", "q1", contract::Decision::allow});
    }
  });
  EXPECT_EQ(types(seen), (std::vector<std::string>{"run.started", "permission.required", "permission.resolved",
                                                   "usage.updated", "run.completed"}));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].payload,
            R"({"request_id":"q1","summary":"Bash","supported":true,"tool_call_id":"t1","tool":"Bash","detail":"rm -rf build"})");
  EXPECT_EQ(seen[2].payload, R"({"request_id":"q1","decision":"deny","by":"user"})");
  // The whole text is compared, including the key order and the line feed after each response. The
  // unsupported "interrupt" request is answered with an error without involving the user, and it
  // comes first because the script waits for that reply before it asks for Bash.
  EXPECT_EQ(fake.file("answers"),
            R"({"response":{"error":"not supported by morvalix","request_id":"q2","subtype":"error"},"type":"control_response"})"
            "\n"
            R"({"response":{"request_id":"q1","response":{"behavior":"deny","message":"The user denied this action.","toolUseID":"t1"},"subtype":"success"},"type":"control_response"})"
            "\n");
}

TEST(ClaudeRun, LateAnswersAreLoggedOrReportedUndelivered) {
  morvalix::testing::TempDir project;
  testing::LogCapture log;
  const std::string ask =
      R"({"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})";
  // Withdrawn by the tool before the user answers: only a log line.
  FakeClaude withdrawn(print({ask, R"({"type":"control_cancel_request","request_id":"q1"})"}) + "sleep 1\n" + print({kSuccess}));
  // The answer is offered when the withdrawal has already been reported as resolved by "cancel".
  // The script's one-second sleep keeps the child running meanwhile, so the late answer meets a
  // live run and not one that has ended.
  auto seen = run_claude(withdrawn.path, command(project.path), [](const Seen& s, runs::RunHandle& h) {
    if (s.type == "permission.resolved") h.offer(contract::PermissionRespond{"c", "r1", "q1", contract::Decision::allow});
  });
  EXPECT_EQ(types(seen), (std::vector<std::string>{"permission.required", "permission.resolved", "usage.updated",
                                                   "run.completed"}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].payload, R"({"request_id":"q1","decision":"deny","by":"cancel"})");
  EXPECT_EQ(log.count("runner: claude: ignoring answer for unknown permission request q1"), 1u);

  // Answered once the tool's input is gone (the result closed it, or the tool
  // closed it itself): the answer never reaches the tool, so it is not
  // reported resolved; the run's end settles the question.
  const std::vector<std::pair<std::string, std::string>> gone = {
      {"the result closed it", save_line("stdin") + print({ask, kSuccess}) + "sleep 1\n"},
      {"the tool closed it", save_line("stdin") + "exec 0<&-\n" + print({ask}) + "sleep 1\n" + print({kSuccess})},
  };
  for (const auto& [why, body] : gone) {
    FakeClaude fake(body);
    // Picks the event that triggers the answer. When the result closes the input, the answer has
    // to wait for usage.updated, the sign that the result was handled; when the script shut its
    // own input beforehand, the question itself is late enough.
    const char* after = why.starts_with("the result") ? "usage.updated" : "permission.required";
    seen = run_claude(fake.path, command(project.path), [after](const Seen& s, runs::RunHandle& h) {
      if (s.type == after) h.offer(contract::PermissionRespond{"c", "r1", "q1", contract::Decision::allow});
    });
    const auto t = types(seen);
    // Counts are checked and not the full list, since what matters is that no resolution is
    // claimed, the undelivered diagnostic appears and the run still completes exactly once.
    EXPECT_EQ(std::count(t.begin(), t.end(), "permission.resolved"), 0) << why;
    EXPECT_EQ(std::count(t.begin(), t.end(), "run.completed"), 1) << why;
    bool undelivered = false;
    for (const auto& e : seen) {
      if (e.type == "diagnostic") undelivered |= e.payload == R"({"level":"warn","code":"permission_undelivered"})";
    }
    EXPECT_TRUE(undelivered) << why;
  }
}

TEST(ClaudeRun, AnswersByRuleWithoutAsking) {
  morvalix::testing::TempDir project;
  struct Case {
    std::string name;
    contract::Access access;
    bool product_mcp;
    std::string request;
    std::vector<std::string> types;  // between run.started and usage.updated
  };
  const std::string inside = project.path + "/src/a.rs";
  const std::vector<Case> cases = {
      {"edit inside the scope", contract::Access::edits, false,
       R"({"subtype":"can_use_tool","tool_name":"Edit","input":{"file_path":")" + inside + R"("},"tool_use_id":"t1"})", {}},
      {"product tool", contract::Access::ask, true,
       R"({"subtype":"can_use_tool","tool_name":"mcp__halvorek__search_memory","input":{},"tool_use_id":"t1"})", {}},
      {"full access shell", contract::Access::full, false,
       R"({"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"tool_use_id":"t1"})",
       {"permission.resolved"}},
  };
  for (const auto& c : cases) {
    // The script waits for an answer before it prints its result, and no callback is passed, so
    // the run can complete only if the rule itself writes the reply.
    FakeClaude fake(save_line("stdin") +
                    print({kInit, R"({"type":"control_request","request_id":"q1","request":)" + c.request + "}"}) +
                    save_line("answers") + print({kSuccess}));
    auto cmd = command(project.path);
    cmd->access = c.access;
    cmd->write_scope = {"src/**"};
    if (c.product_mcp) cmd->mcp = contract::McpAccess{"http://127.0.0.1:1/mcp", "tok"};
    auto seen = run_claude(fake.path, cmd);
    std::vector<std::string> want = {"run.started"};
    want.insert(want.end(), c.types.begin(), c.types.end());
    want.insert(want.end(), {"usage.updated", "run.completed"});
    EXPECT_EQ(types(seen), want) << c.name;
    EXPECT_NE(fake.file("answers").find(R"("behavior":"allow")"), std::string::npos) << c.name;
  }
}

TEST(ClaudeRun, WaitingRequestsAreCancelledAtExit) {
  morvalix::testing::TempDir project;
  auto req = [](std::string id) {
    return R"({"type":"control_request","request_id":")" + id +
           R"(","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":"/etc/x"}}})";
  };
  FakeClaude fake(print({req("a"), req("b"), req("c"), R"({"type":"control_cancel_request","request_id":"b"})"}) +
                  "sleep 0.3\nexit 0");
  auto seen = run_claude(fake.path, command(project.path));
  EXPECT_EQ(types(seen), (std::vector<std::string>{"permission.required", "permission.required", "permission.required",
                                                   "permission.resolved", "permission.resolved", "permission.resolved",
                                                   "run.unknown"}));
  ASSERT_EQ(seen.size(), 7u);
  // The withdrawn request b is settled first, as its cancel line arrives while the child still
  // runs. The exit then settles the rest in the order they were asked, a before c, and all of that
  // comes before the terminal event.
  EXPECT_EQ(seen[3].payload, R"({"request_id":"b","decision":"deny","by":"cancel"})");
  EXPECT_EQ(seen[4].payload, R"({"request_id":"a","decision":"deny","by":"cancel"})");
  EXPECT_EQ(seen[5].payload, R"({"request_id":"c","decision":"deny","by":"cancel"})");
}

TEST(ClaudeRun, CancelInterruptsTheChild) {
  morvalix::testing::TempDir project;
  // With exec the sleep takes over the shell's process, so the interrupt reaches it directly and
  // ends it.
  FakeClaude fake(print({kInit}) + "exec sleep 30\n");
  bool cancelled = false;
  const auto t0 = std::chrono::steady_clock::now();
  auto seen = run_claude(fake.path, command(project.path), [&](const Seen& s, runs::RunHandle& h) {
    if (s.type == "run.started" && !cancelled) {
      cancelled = true;
      h.cancel();
    }
  });
  EXPECT_EQ(types(seen), (std::vector<std::string>{"run.started", "run.cancel_requested", "run.cancelled"}));
  // Five seconds is also kStopGrace, so finishing sooner shows that the interrupt was enough and
  // the kill was not needed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(ClaudeRun, ChildIgnoringTheInterruptIsKilled) {
  morvalix::testing::TempDir project;
  // The trap is set before the init line is printed, because that line triggers the cancel; in the
  // other order the interrupt could arrive while it still ends the shell.
  FakeClaude fake("trap '' INT\n" + print({kInit}) + "while :; do sleep 0.1; done\n");
  bool cancelled = false;
  const auto t0 = std::chrono::steady_clock::now();
  auto seen = run_claude(fake.path, command(project.path), [&](const Seen& s, runs::RunHandle& h) {
    if (s.type == "run.started" && !cancelled) {
      cancelled = true;
      h.cancel();
    }
  });
  EXPECT_EQ(types(seen), (std::vector<std::string>{"run.started", "run.cancel_requested", "run.cancelled"}));
  // The lower bound proves that the child got its full grace period: SIGKILL follows only after
  // the wait for SIGINT has run out.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kStopGrace);
}

TEST(ClaudeRun, ChildThatClosesItsInputStillEnds) {
  morvalix::testing::TempDir project;
  // The script shuts its input without reading, so the user's message may be written to a pipe
  // that has no reader. That must neither stop the run nor hide the result the tool still prints.
  FakeClaude fake("exec 0<&-\n" + print({kSuccess}));
  auto seen = run_claude(fake.path, command(project.path));
  EXPECT_EQ(types(seen), (std::vector<std::string>{"usage.updated", "run.completed"}));
}

TEST(ClaudeRun, RoleSelectionNarrowsTheUsersServers) {
  morvalix::testing::TempDir project;
  const std::string listing =
      "Checking MCP server health...\n\na: npx a-server - \u2713 Connected\nb: https://b.example/mcp (HTTP) - \u2713 Connected";
  FakeClaude fake(print({kSuccess}), listing);
  auto cmd = command(project.path);
  cmd->role = contract::RunRole{contract::RoleName::developer, "Work."};
  contract::RoleTools tools;
  tools.builtin = std::vector<std::string>{"repo_read", "edit", "bash"};
  tools.mcp.names = std::vector<std::string>{"a", "x"};
  cmd->role_tools = tools;
  auto seen = run_claude(fake.path, cmd);
  EXPECT_EQ(types(seen), (std::vector<std::string>{"diagnostic", "usage.updated", "run.completed"}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].payload, R"({"level":"warn","code":"user_mcp_unknown","message":"x"})");
  // The role asks for a and x while the user has a and b. So a stays usable, b is turned off as
  // mcp__b, and x, which is not configured, is reported in the diagnostic above. The five names
  // before it are the tool's own agent features.
  EXPECT_EQ(after(fake.args(), "--disallowedTools"), "Agent,Task,SendMessage,ListAgents,Workflow,mcp__b");
  // The listing runs in the project folder, the same one the run uses, so both see the servers
  // configured for that folder.
  EXPECT_EQ(fake.file("listing_cwd"), std::filesystem::canonical(project.path).string() + "\n");

  // An advisory role never lists anything.
  FakeClaude quiet(print({kSuccess}), listing);
  auto consult = command(project.path);
  consult->role = contract::RunRole{contract::RoleName::consult, ""};
  // The same selection as before, names included, so the role alone explains why no listing and no
  // diagnostic about x appear.
  consult->role_tools = tools;
  seen = run_claude(quiet.path, consult);
  EXPECT_EQ(types(seen), (std::vector<std::string>{"usage.updated", "run.completed"}));
  EXPECT_FALSE(std::filesystem::exists(quiet.dir.path + "/listing_args"));
}

TEST(ClaudeRun, RoleSelectionNarrowsTheUsersSkills) {
  morvalix::testing::TempDir project;
  // The raw strings use the delimiter J because the descriptions contain a closing bracket
  // followed by a quote, which would end a plain raw string early.
  const std::string commands =
      R"J([{"name":"deploy","description":"Ships it (user)"},{"name":"lint","description":"Lints (user)"},)J"
      R"J({"name":"lint","description":"Other lint (user)"},{"name":"tools:fmt","description":"Formats"}])J";
  FakeClaude fake(print({kSuccess}), "No MCP servers configured.", 0, R"([{"id":"tools@m","enabled":true}])", commands);
  auto cmd = command(project.path);
  cmd->role = contract::RunRole{contract::RoleName::reviewer, ""};
  contract::RoleTools tools;
  tools.builtin = std::vector<std::string>{"repo_read"};
  // "deploy" occurs once with the "(user)" ending and is accepted; "lint" occurs twice and is
  // reported unknown. "tools:fmt" belongs to the enabled plugin and was not chosen, so it must end
  // up denied.
  tools.skills.names = std::vector<std::string>{"deploy", "lint"};
  cmd->role_tools = tools;
  auto seen = run_claude(fake.path, cmd);
  // Both lint skills share a name: neither counts as the user's.
  EXPECT_EQ(types(seen), (std::vector<std::string>{"diagnostic", "usage.updated", "run.completed"}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].payload, R"({"level":"warn","code":"user_skill_unknown","message":"lint"})");
  EXPECT_EQ(fake.file("skills_request"),
            R"({"request":{"subtype":"initialize"},"request_id":"skills","type":"control_request"})" "\n");
  const auto s = json::Value::parse(after(fake.args(), "--settings"));
  // An unchosen skill takes two rules, one for the bare name and one for the name followed by
  // arguments; with the first alone, a call with arguments would not be covered.
  EXPECT_EQ(s["permissions"]["deny"][0], "Skill(tools:fmt)");
  EXPECT_EQ(s["permissions"]["deny"][1], "Skill(tools:fmt *)");
}

// A cancel that comes while the role selection still waits on the tool's
// "mcp list": the listing is stopped, the run ends cancelled, and the tool
// itself never starts.
TEST(ClaudeRun, CancelDuringTheRoleSelectionStartsNoTool) {
  morvalix::testing::TempDir project;
  FakeClaude fake(print({kSuccess}));
  std::string script = read_file(fake.path);
  // Inserted ahead of the normal listing branch so that it wins. The shell writes its process id
  // and then becomes the sleep, which keeps that id, so the recorded number can be used at the end
  // to check the very process that was listing.
  script.insert(script.find("if [ \"$4\" = mcp ]"),
                "if [ \"$4\" = mcp ] && [ \"$5\" = list ]; then echo $$ > \"$D/listing_pid\"; exec sleep 30; fi\n");
  std::ofstream(fake.path) << script;
  auto cmd = command(project.path);
  cmd->role = contract::RunRole{contract::RoleName::developer, "Work."};
  contract::RoleTools tools;
  tools.builtin = std::vector<std::string>{"repo_read"};
  tools.mcp.names = std::vector<std::string>{"a"};
  cmd->role_tools = tools;

  ClaudeAdapter adapter(fake.path, "/", {}, {});
  std::vector<std::string> seen;
  const auto t0 = std::chrono::steady_clock::now();
  testing::run_io(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        transport::LocalQueue q(64);
        runs::Emitter em({"r1", "t1", "p1"}, transport::Sender::to_queue(q));
        auto h = adapter.start(ex, cmd, em);
        // Gives the listing time to start before the cancel; the recorded process id then confirms
        // that the cancel really fell into the selection and not before it.
        asio::steady_timer pause(ex, 1s);
        co_await pause.async_wait(asio::use_awaitable);
        EXPECT_TRUE(std::filesystem::exists(fake.dir.path + "/listing_pid")) << "the listing runs";
        h.cancel();
        while (true) {
          std::optional<std::optional<transport::Outbound>> got;
          if (!co_await transport::within(10s, transport::into(got, q.receive())) || !*got) break;
          const auto& env = std::get<contract::Envelope>(**got);
          seen.push_back(env.type);
          if (env.is_terminal()) break;
        }
        EXPECT_TRUE(co_await h.wait_until(std::chrono::steady_clock::now() + 5s));
      }(),
      2);
  // Unlike the cancel of a running child, this gives no run.cancel_requested: the terminal event
  // is the only one. The time limit below is well short of the listing's 30-second sleep, so the
  // run cannot simply have waited it out.
  EXPECT_EQ(seen, std::vector<std::string>{"run.cancelled"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(fake.started());
  const pid_t listing = std::stoi(fake.file("listing_pid"));
  EXPECT_TRUE(morvalix::testing::process_ended(listing)) << "the listing's tool was left running";
}

TEST(ClaudeRun, FailedListingFailsTheRun) {
  morvalix::testing::TempDir project;
  testing::LogCapture log;
  struct Case {
    std::string listing;
    int status;
    std::string detail;
  };
  // A non-zero status fails the listing whatever it printed, and exit 0 with unreadable output
  // fails it too. The run is refused in both cases, since servers that cannot be listed cannot be
  // turned off for the role.
  for (const Case& c : std::vector<Case>{{"boom", 1, "role MCP selection failed: MCP listing failed"},
                                         {"something else", 0, "role MCP selection failed: invalid MCP listing"}}) {
    FakeClaude fake(print({kSuccess}), c.listing, c.status);
    auto cmd = command(project.path);
    cmd->role = contract::RunRole{contract::RoleName::qa, ""};
    contract::RoleTools tools;
    tools.builtin = std::vector<std::string>{"repo_read"};
    // An empty list differs from none being set: the role wants no user server, and the listing is
    // still needed to learn which ones to disable.
    tools.mcp.names = std::vector<std::string>{};
    cmd->role_tools = tools;
    auto seen = run_claude(fake.path, cmd);
    ASSERT_EQ(types(seen), (std::vector<std::string>{"run.failed"}));
    EXPECT_EQ(seen[0].payload, R"({"code":"isolation_failed","detail":")" + c.detail + R"("})");
    EXPECT_FALSE(fake.started());
    EXPECT_EQ(log.count("runner: claude isolation failed: " + c.detail), 1u);
  }
}

}  // namespace
}  // namespace morvalix::runner::providers::claude

namespace morvalix::runner::providers::claude {
namespace {

TEST(ClaudeCatalogs, DetectsSignInModelsServersAndSkills) {
  // The second model lacks a display name and gets its value, "opus", instead; its effort list
  // holds a number, which is skipped, leaving low and high. The third entry has no value and is
  // dropped, so two models remain.
  const std::string models =
      R"J([{"value":"default","displayName":"Default","description":"Best"},)J"
      R"J({"value":"opus","resolvedModel":"opus-4","supportedEffortLevels":["low",3,"high"]},{"displayName":"x"}])J";
  FakeClaude fake("exit 0", "No MCP servers configured.", 0, "[]", "[]",
                  R"({"loggedIn":true,"authMethod":"claude.ai"})", models);
  testing::LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  const Detected d = detect(fake.path);
  // The catalogue probe's tool is stopped once it answered.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(d.auth, (contract::AuthInfo{true, "claude.ai"}));
  ASSERT_EQ(d.models.size(), 2u);
  EXPECT_EQ(d.models[0], (contract::ModelInfo{"default", "Default", std::nullopt, std::nullopt, "Best", true, {}, std::nullopt}));
  EXPECT_EQ(d.models[1], (contract::ModelInfo{"opus", "opus", std::nullopt, "opus-4", std::nullopt, false,
                                              {{"low", std::nullopt}, {"high", std::nullopt}}, std::nullopt}));
  EXPECT_EQ(d.user_mcp, (contract::UserMcpCatalog{{}, std::nullopt}));
  EXPECT_EQ(fake.file("catalog_request"),
            R"({"request":{"subtype":"initialize"},"request_id":"catalog","type":"control_request"})" "\n");
  // A detection that succeeds throughout leaves nothing in the log, which gives the single line
  // expected further down its meaning.
  EXPECT_EQ(log.lines().size(), 0u);

  // A tool that prints something else first: no catalogue, one log line; no JSON sign-in: signed out.
  FakeClaude odd("exit 0", "No MCP servers configured.", 0, "[]", "[]", "Logged in", "[]");
  std::string script = read_file(odd.path);
  // The added branch comes first and exits 0 after writing only to standard error, so a zero
  // status without an answer still counts as an unavailable catalogue.
  script.insert(script.find("if [ \"$7\" = --restricted ]"), "if [ \"$7\" = --restricted ]; then echo warn >&2; exit 0; fi\n");
  std::ofstream(odd.path) << script;
  const Detected none = detect(odd.path);
  EXPECT_EQ(none.auth, (contract::AuthInfo{false, std::nullopt}));
  EXPECT_TRUE(none.models.empty());
  EXPECT_EQ(log.count("runner: claude model catalog unavailable; offering the CLI default only"), 1u);
}

TEST(ClaudeCatalogs, ListsWhatTheUserBroughtAlong) {
  const std::string listing =
      "Checking MCP server health...\nhalvorek: http://127.0.0.1:1/mcp (HTTP) - \u2713 Connected\n"
      "b: npx b - \u2713 Connected\na: npx a - \u2717 Failed\n";
  FakeClaude fake("exit 0", listing, 0, "[]", R"J([{"name":"deploy","description":"Ships (user)"}])J");
  auto [mcp, skills] = catalogs(fake.path);
  // The product's own entry, halvorek, is left out of the user's servers. The others come back
  // sorted by name although b was listed first, and a is kept even though its health check failed,
  // since the catalogue shows what is configured and not what is reachable.
  EXPECT_EQ(mcp, (contract::UserMcpCatalog{{{"a", "stdio"}, {"b", "stdio"}}, std::nullopt}));
  EXPECT_EQ(skills, (contract::UserSkillsCatalog{{{"deploy", "Ships", "user"}}, std::nullopt}));

  FakeClaude broken("exit 0", "boom", 2, "not json");
  auto [no_mcp, no_skills] = catalogs(broken.path);
  // An empty catalogue with an error code means the listing could not be read; without a code it
  // means the user has none. The two halves fail independently in kind: a non-zero status for the
  // servers, a plugin list that is not JSON for the skills.
  EXPECT_EQ(no_mcp, (contract::UserMcpCatalog{{}, "user_mcp_list_failed"}));
  EXPECT_EQ(no_skills, (contract::UserSkillsCatalog{{}, "user_skills_list_failed"}));
}

// The Claude Code CLI itself, when one is installed: signed out, no network.
// Every command line the adapter builds is one the tool takes, it speaks
// stream JSON back, and a signed-out run fails quickly as a sign-in failure.
TEST(ClaudeRealCli, TakesEveryCommandLineAndFailsSignedOut) {
  morvalix::testing::TempDir home, bin, project;
  // Gives either the path of a program to run or the reason there is none; the second skips the
  // test, so machines without the CLI do not fail.
  auto found = morvalix::testing::real_claude(bin.path, home.path);
  if (auto* missing = std::get_if<morvalix::testing::RealClaudeMissing>(&found)) GTEST_SKIP() << missing->why;
  const std::string wrapper = std::get<std::string>(found);

  ::setenv("MORVALIX_REAL_CLAUDE_TEST_BIN", wrapper.c_str(), 1);
  // The variable is set around this one call and removed before the ASSERT, so an early return
  // cannot leave it behind for other tests.
  auto version = probe::binary("claude", "MORVALIX_REAL_CLAUDE_TEST_BIN");
  ::unsetenv("MORVALIX_REAL_CLAUDE_TEST_BIN");
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_FALSE(version->version.empty());
  EXPECT_EQ(probe::binary_line("claude", version), "claude " + version->version + " (" + wrapper + ")");

  struct Case {
    std::string name;
    contract::Access access;
    // Without a value the run has no role and goes out with its access level alone.
    std::optional<contract::RoleName> role;
  };
  const std::vector<Case> cases = {
      {"read only (an analyst)", contract::Access::ask, contract::RoleName::analyst},
      {"edits", contract::Access::edits, std::nullopt},
      {"full", contract::Access::full, std::nullopt},
      {"a developer's role run", contract::Access::worker, contract::RoleName::developer},
  };
  for (const auto& c : cases) {
    auto cmd = command(project.path);
    cmd->access = c.access;
    if (c.role) cmd->role = contract::RunRole{*c.role, "Work."};
    const auto began = std::chrono::steady_clock::now();
    auto seen = run_claude(wrapper, cmd, {}, contract::AuthInfo{false, std::nullopt});
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << c.name;
    ASSERT_FALSE(seen.empty()) << c.name;
    for (const auto& e : seen) {
      // A flag the CLI refuses would surface as this text in an event's payload, and a line that
      // is not JSON as invalid_frame. Looking for both in every event separates a bad command line
      // from the sign-in failure that is expected.
      EXPECT_EQ(e.payload.find("unknown option"), std::string::npos) << c.name << ": " << e.payload;
      EXPECT_EQ(e.payload.find("invalid_frame"), std::string::npos) << c.name << ": " << e.payload;
    }
    EXPECT_EQ(seen.back().type, "run.failed") << c.name;
    EXPECT_NE(seen.back().payload.find(R"("code":"auth_failed")"), std::string::npos) << c.name << ": " << seen.back().payload;
  }
}

}  // namespace
}  // namespace morvalix::runner::providers::claude
