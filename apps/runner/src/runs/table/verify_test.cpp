// Verification commands through the real run table, in the real sandbox:
// bwrap must be installed (./dev.sh setup installs it). HOME, the instance
// folder and TMPDIR are a fresh folder outside /tmp, so that writing into
// it from the sandbox is writing outside the writable places.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "apps/runner/src/runs/table/table.h"
#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/outbox.h"
#include "apps/runner/src/transport/sleep.h"
#include "apps/runner/src/verify/process.h"
#include "common/runtime/instance.h"
#include "common/text/text.h"
#include "tests/support/process.h"

namespace morvalix::runner::runs::table {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using contract::Status;
using Json = nlohmann::json;

// Bounds one wait_for call, so a result that never comes shows up as a failed check and not as a
// hung test. It is shorter than run_in's default timeout of 30 s.
constexpr auto kResultWait = 20s;

// Changes environment variables of the whole process and puts the old state back when destroyed,
// including "was not set" for a name that had no value.
class EnvGuard {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string before setenv or unsetenv runs, because the pointer
    // from getenv may no longer be valid after either of them.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    // Undone in reverse, so a name set twice ends at its first value: going from "a" to "b" to "c"
    // saves a, b and restores b, then a.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  // Names are kept as bare pointers, so whatever is passed to set() must outlive the guard; the
  // tests pass string literals.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The "verify.result" frames of the outbox by task id, without tseq.
class Results {
 public:
  explicit Results(std::shared_ptr<transport::Outbox> o) : outbox_(std::move(o)) {}

  // Waits (bounded) until every id has a result.
  asio::awaitable<void> wait_for(std::vector<std::string> ids) {
    // One deadline covers the whole call. Frames of other kinds or for other tasks use up the same
    // time and do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + kResultWait;
    while (std::any_of(ids.begin(), ids.end(), [this](const auto& id) { return !got_.contains(id); })) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) co_return;
      // The outer optional says whether next() answered in time, the inner one whether that answer
      // holds a frame. The order of the tests below matters: *got is read only after within()
      // reported success.
      std::optional<std::optional<transport::Outbox::Frame>> got;
      if (!co_await transport::within(left, transport::into(got, outbox_->next(cursor_))) || !*got) continue;
      const auto& f = **got;
      // Moved forward before the kind is looked at, so a skipped frame is not read again. The
      // position outlives the call, which lets a later wait_for go on where the last one stopped.
      cursor_ = f.tseq;
      auto v = Json::parse(f.text);
      if (v.value("kind", "") != "verify.result") continue;
      // The sequence number depends on the other frames sent; without it a test can compare a
      // whole result with a fixed JSON object.
      v.erase("tseq");
      // Appended and not overwritten, so that count() can show a task that was answered twice.
      got_[v["task_id"].get<std::string>()].push_back(std::move(v));
    }
  }
  bool has(const std::string& id) const { return got_.contains(id); }
  // Throws std::out_of_range for an id without a result, which is why most tests assert has()
  // first. With several results it gives the first one.
  const Json& at(const std::string& id) const { return got_.at(id).front(); }
  std::size_t count(const std::string& id) const { return got_.contains(id) ? got_.at(id).size() : 0; }

 private:
  std::shared_ptr<transport::Outbox> outbox_;
  std::uint64_t cursor_ = 0;
  std::map<std::string, std::vector<Json>> got_;
};

contract::VerifyRun run_in(const fs::path& cwd, std::string task_id, std::string command, std::uint64_t timeout_s = 30) {
  contract::VerifyRun r;
  // Built before the next line moves task_id away; in the other order the cid would lose its task
  // part.
  r.cid = "c-" + task_id;
  r.task_id = std::move(task_id);
  r.cwd = cwd.string();
  r.command = std::move(command);
  r.timeout_s = timeout_s;
  // Enough for the commands of the smaller tests to run side by side. The slot test overrides or
  // resets it.
  r.verifier_slots = 4;
  return r;
}

// Processes whose command line holds marker (this test's unusual sleep times).
std::size_t processes_with(const std::string& marker) {
  std::size_t n = 0;
  // Adds the comparison as 0 or 1, so a process counts once however often the marker occurs in its
  // command line.
  for (const auto& cmdline : morvalix::testing::command_lines()) n += cmdline.find(marker) != std::string::npos;
  return n;
}

// Gives each test a fresh home with its own work tree, temporary folder and instance data, and
// runs commands against it. The environment is process-wide, so these tests cannot share a process
// with others running at the same time.
class VerifyTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/var/tmp/morvalix-verify-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolves symbolic links, so paths built from home_ are the real ones even where /var/tmp is
    // a link.
    home_ = fs::canonical(tmpl);
    fs::create_directories(home_ / "tmp");
    fs::create_directories(home_ / "work");
    env_.set("HOME", home_.string());
    env_.set("XDG_CONFIG_HOME", (home_ / ".config").string());
    env_.set("TMPDIR", (home_ / "tmp").string());
    // Unset, so that values from the caller's shell do not reach the test.
    for (const char* v : {"MORVALIX_INSTANCE", "MORVALIX_CONNECTION_FILE", "MORVALIX_STT_FILE", "DATABASE_PATH"}) {
      env_.set(v, std::nullopt);
    }
    // These two are planted in the runner's own environment.
    // EnvironmentIsTheRunnersWithoutItsOwnVariables expects the first to be missing from its
    // commands and the second to be missing or replaced by the command's own address.
    env_.set("MORVALIX_TEST_SECRET", "leaked");
    env_.set("MORVALIX_BROWSER_CDP", "the-runner-own");
    // Asked only after the variables above are set, so that the instance folder is worked out from
    // the fresh home.
    auto inst = runtime::Instance::current();
    ASSERT_TRUE(inst);
    data_ = inst->data_dir;
    fs::create_directories(data_);
  }
  void TearDown() override {
    // With an error code a failed cleanup does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Creates the parent folders and replaces an existing file. No newline is added, and the
  // temporary stream closes at the end of its statement, so the file is complete before a command
  // reads it.
  void plant(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // Runs the commands through one table, waits for their results.
  Results run_all(std::vector<contract::VerifyRun> commands, verify::sandbox::Options sandbox = {}) {
    // Shared by the table, which sends into it, and by Results, which reads from it and is
    // returned after the table is gone.
    auto outbox = std::make_shared<transport::Outbox>();
    Results results(outbox);
    // The closure is a temporary that lives until run_io returns, which keeps its captures by
    // reference valid across the coroutine's suspensions.
    testing::run_io([&]() -> asio::awaitable<void> {
      RunTable t(providers::Registry{}, outbox, testing::io_executor(co_await asio::this_coro::executor),
                 providers::detect, sandbox);
      std::vector<std::string> ids;
      for (auto& c : commands) {
        ids.push_back(c.task_id);
        EXPECT_EQ(t.handle(c), Status::ok) << c.task_id;
      }
      co_await results.wait_for(ids);
      // Results are collected first, and the table is shut down while it still exists, before the
      // coroutine's end destroys it.
      co_await t.shutdown(std::chrono::steady_clock::now() + 2s);
    }(), 2);
    return results;
  }

  fs::path work() const { return home_ / "work"; }

  // Destroyed with the fixture and so after TearDown: the old HOME comes back once the folder has
  // been removed.
  EnvGuard env_;
  fs::path home_;
  fs::path data_;
};

TEST_F(VerifyTable, OutcomesExitCodesAndTails) {
  struct Case {
    std::string id;
    std::string command;
    std::string outcome;
    std::optional<int> exit_code;
    std::string tail;
  };
  // 127 is the shell's code for a program it cannot find and has an outcome of its own. A shell
  // ended by a signal counts as 128 plus its number: SIGTERM is 15, hence 143. The "not found"
  // wording is that of dash as /bin/sh. A command of blanks is refused, so it has no exit code.
  const std::vector<Case> cases = {
      {"true", "true", "passed", 0, ""},
      {"exit3", "echo out; echo err >&2; exit 3", "failed", 3, "out\nerr\n"},
      {"unknown", "no-such-program-here", "not_found", 127, "/bin/sh: 1: no-such-program-here: not found\n"},
      {"term", "kill -TERM $$", "failed", 143, ""},
      {"spaces", "  \t ", "error", std::nullopt, std::string(verify::kInvalidRefusal)},
  };
  std::vector<contract::VerifyRun> commands;
  for (const auto& c : cases) commands.push_back(run_in(work(), c.id, c.command));
  // Kept out of the table of cases, since only the refusal text for a missing working folder is
  // compared.
  auto nowhere = run_in(home_ / "missing", "nowhere", "true");
  commands.push_back(nowhere);
  auto results = run_all(commands);
  for (const auto& c : cases) {
    ASSERT_TRUE(results.has(c.id)) << c.id;
    const auto& r = results.at(c.id);
    EXPECT_EQ(results.count(c.id), 1u) << c.id;
    EXPECT_EQ(r["outcome"], c.outcome) << c.id;
    // A missing exit_code becomes nullopt, so the check also fails when a refused command reports
    // a code it should not have.
    EXPECT_EQ(r.contains("exit_code") ? std::optional<int>(r["exit_code"].get<int>()) : std::nullopt, c.exit_code)
        << c.id;
    // A result without output_tail counts as one with an empty tail.
    EXPECT_EQ(r.value("output_tail", ""), c.tail) << c.id;
    EXPECT_TRUE(r.contains("duration_ms")) << c.id;
  }
  ASSERT_TRUE(results.has("nowhere"));
  EXPECT_EQ(results.at("nowhere")["output_tail"], verify::kCwdRefusal);
}

TEST_F(VerifyTable, LongOutputKeepsItsLast8192BytesAsText) {
  // 2222 lines of four two-byte characters (19998 bytes), then an invalid
  // byte, which grows to three bytes of U+FFFD in the text.
  auto results = run_all({run_in(work(), "long", "yes 'éééé' | head -c 19998; printf '\\377end'")});
  ASSERT_TRUE(results.has("long"));
  std::string text;
  // Each line is 4 × 2 + 1 = 9 bytes, and 2222 × 9 = 19998, the count given to head, so the cut
  // falls on a line end.
  for (int i = 0; i < 2222; ++i) text += "éééé\n";
  // The literal is split because the "e" of "end" is a hex digit and would otherwise be read as
  // part of the \xBF or \xBD escape before it.
  text += "\xEF\xBF\xBD" "end";
  // The last 8192 bytes of the text start on a character here (the second
  // é of a line), so the tail is exactly those.
  EXPECT_EQ(results.at("long")["outcome"], "passed");
  // The text has 19998 + 3 + 3 = 20004 bytes, so the tail starts at 11812: 1312 full lines (11808
  // bytes) and 4 bytes, an even offset within a line and so the start of a character. The limit is
  // counted after the invalid byte has grown to three.
  EXPECT_EQ(results.at("long")["output_tail"], text.substr(text.size() - 8192));
}

TEST_F(VerifyTable, TimeoutKillsTheWholeGroup) {
  // Sleep times of this process's own (its pid, seven digits, as their
  // fraction): another checkout's run of this case on the same machine
  // sleeps for others, and its processes are not counted as left behind.
  std::string pid = std::to_string(::getpid());
  // Equal length matters because processes_with looks for a substring: unpadded, "31.432" would
  // also be found in "31.4321". Pid 4321 becomes 0004321.
  pid.insert(0, pid.size() < 7 ? 7 - pid.size() : 0, '0');
  const std::string held_a = "31." + pid, held_b = "32." + pid, left = "33." + pid;
  const auto started = std::chrono::steady_clock::now();
  auto results = run_all({
      run_in(work(), "held", "sleep " + held_a + " & sleep " + held_b + "; echo never", 1),
      // What the command leaves behind ends with it: the sandbox has a
      // process namespace of its own.
      run_in(work(), "left", "sleep " + left + " & echo started", 1),
  });
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(results.has("held") && results.has("left"));
  const auto& held = results.at("held");
  EXPECT_EQ(held["outcome"], "timeout");
  // A command stopped by its timeout never exited by itself, so no code is reported.
  EXPECT_FALSE(held.contains("exit_code"));
  EXPECT_GE(held["duration_ms"].get<std::uint64_t>(), 1000u);
  // Covers the whole of run_all with its shutdown. The sleeps last over 31 s, so this holds only
  // if nothing waited for them.
  EXPECT_LT(took, 5s);
  EXPECT_EQ(results.at("left")["outcome"], "passed");
  EXPECT_EQ(results.at("left")["output_tail"], "started\n");
  // Below its own timeout of 1 s: the sleep left in the background did not keep the command open
  // until then.
  EXPECT_LT(results.at("left")["duration_ms"].get<std::uint64_t>(), 1000u);
  // Bounded: the namespace's last processes go a moment after bwrap.
  auto remaining = [&] { return processes_with(held_a) + processes_with(held_b) + processes_with(left); };
  // At most 100 × 20 ms = 2 s, and no wait at all once the processes are gone.
  for (int i = 0; i < 100 && remaining() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(remaining(), 0u);
}

TEST_F(VerifyTable, WritesOnlyInItsTreeAndTheTemporaryFolders) {
  // The pid is part of the name because /tmp and /etc are shared with other runs on the machine.
  const std::string stamp = std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  const fs::path shared_tmp = fs::path("/tmp") / ("morvalix-verify-" + stamp);
  // The writes of "inside" are joined with &&, so its "passed" needs all three to work: in the
  // tree, in /tmp and in TMPDIR. The others try one forbidden place each.
  auto results = run_all({
      run_in(work(), "inside", "echo a > in-tree.txt && echo b > " + shared_tmp.string() + " && echo c > \"$TMPDIR/t\""),
      run_in(work(), "home", "echo x > \"$HOME/outside.txt\""),
      run_in(work(), "parent", "echo x > ../beside.txt"),
      run_in(work(), "etc", "touch /etc/morvalix-verify-" + stamp),
  });
  EXPECT_EQ(results.at("inside")["outcome"], "passed") << results.at("inside").dump();
  EXPECT_TRUE(fs::exists(work() / "in-tree.txt"));
  EXPECT_TRUE(fs::exists(shared_tmp));
  EXPECT_TRUE(fs::exists(home_ / "tmp/t"));
  for (const char* id : {"home", "parent", "etc"}) {
    EXPECT_EQ(results.at(id)["outcome"], "failed") << id;
    // The text matters as much as the failure: an ordinary user is refused in /etc without a
    // sandbox too, but with "Permission denied". This wording shows that the read-only mount
    // stopped the write.
    EXPECT_NE(results.at(id)["output_tail"].get<std::string>().find("Read-only file system"), std::string::npos) << id;
  }
  // Looked up from outside the sandbox, so a write that landed on the real disk would be seen even
  // if the command had reported a failure.
  EXPECT_FALSE(fs::exists(home_ / "outside.txt"));
  EXPECT_FALSE(fs::exists(home_ / "beside.txt"));
  EXPECT_FALSE(fs::exists("/etc/morvalix-verify-" + stamp));
  std::error_code ec;
  // Lies outside home_, so TearDown does not remove it.
  fs::remove(shared_tmp, ec);
}

TEST_F(VerifyTable, SecretsAndInstanceFilesCannotBeRead) {
  struct Case {
    std::string id;
    fs::path file;
  };
  // Two groups: key stores below the home folder, and files in the instance's data folder, among
  // them the database with its write-ahead log and a backup.
  const std::vector<Case> cases = {
      {"ssh", home_ / ".ssh/id_rsa"},
      {"keyring", home_ / ".local/share/keyrings/login.keyring"},
      {"kwallet", home_ / ".local/share/kwalletd/kdewallet.kwl"},
      {"connection", data_ / "connection.json"},
      {"database", data_ / "morvalix.db"},
      {"wal", data_ / "morvalix.db-wal"},
      {"backup", data_ / "backups/morvalix-1.db"},
      {"speech", data_ / "stt.json"},
  };
  std::vector<contract::VerifyRun> commands;
  for (const auto& c : cases) {
    // The text carries the case's id and the word SECRET, which the path in an error message from
    // cat does not contain, so finding it in the tail means the content was read.
    plant(c.file, "SECRET-" + c.id);
    commands.push_back(run_in(work(), c.id, "cat '" + c.file.string() + "'"));
  }
  // The same road reads what is not secret: the check can fail.
  plant(home_ / "notes.txt", "VISIBLE");
  commands.push_back(run_in(work(), "notes", "cat \"$HOME/notes.txt\""));
  auto results = run_all(commands);
  for (const auto& c : cases) {
    ASSERT_TRUE(results.has(c.id)) << c.id;
    // Only the content is ruled out. The outcome is left open, since a hidden file may appear as
    // missing or as empty.
    EXPECT_EQ(results.at(c.id)["output_tail"].get<std::string>().find("SECRET"), std::string::npos)
        << c.id << ": " << results.at(c.id).dump();
  }
  EXPECT_EQ(results.at("notes")["output_tail"], "VISIBLE");
  // Hidden, not damaged.
  std::ifstream in(home_ / ".ssh/id_rsa");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "SECRET-ssh");
}

// A command that names its project gets the project's tool cache: its
// folders writable, its variables set; a cache that cannot be made is an error.
TEST_F(VerifyTable, ProjectToolCache) {
  // Printed without a newline, so the tail can be compared with the bare path below.
  auto cached = run_in(work(), "cached", "echo kept > \"$TMPDIR/probe\" && printf '%s' \"$npm_config_cache\"");
  cached.project_id = "p1";
  auto bad = run_in(work(), "bad", "true");
  // As a folder name this would lead out of tool-cache, and the test expects an error even though
  // the command itself is just "true".
  bad.project_id = "../p1";
  auto results = run_all({cached, bad});
  ASSERT_TRUE(results.has("cached") && results.has("bad"));
  const fs::path cache = data_ / "tool-cache/p1";
  EXPECT_EQ(results.at("cached")["outcome"], "passed") << results.at("cached").dump();
  EXPECT_EQ(results.at("cached")["output_tail"], (cache / "npm").string());
  // With a project, TMPDIR is the cache's own tmp folder and not the one set by the fixture, and
  // what is written there is still on disk after the command.
  EXPECT_TRUE(fs::exists(cache / "tmp/probe"));
  EXPECT_EQ(results.at("bad")["outcome"], "error");
  // Only the start is compared; the reason after it is free to change.
  EXPECT_TRUE(results.at("bad")["output_tail"].get<std::string>().starts_with("verification process: tool cache: "))
      << results.at("bad").dump();
}

TEST_F(VerifyTable, EnvironmentIsTheRunnersWithoutItsOwnVariables) {
  // Set after SetUp but before the table runs, so it is in the runner's environment when the
  // commands start.
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere/bus");
  auto with_browser = run_in(work(), "browser", "env | sort");
  with_browser.browser = contract::BrowserEnv{"ws://127.0.0.1:1/cdp/s1", "tok-1"};
  auto results = run_all({with_browser, run_in(work(), "plain", "env | sort")});
  ASSERT_TRUE(results.has("browser") && results.has("plain"));
  // Turns the printed environment into a set of lines, so the checks do not depend on its order.
  auto lines = [&results](const char* id) {
    std::set<std::string> out;
    std::istringstream in(results.at(id)["output_tail"].get<std::string>());
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
  };
  auto morvalix = [](const std::set<std::string>& env) {
    std::set<std::string> out;
    for (const auto& l : env) {
      if (l.starts_with("MORVALIX_")) out.insert(l);
    }
    return out;
  };
  const auto browser = lines("browser");
  const auto plain = lines("plain");
  // Equality of the whole set: it shows that the two browser variables are there with the
  // command's values, and also that no other MORVALIX_ variable came through.
  EXPECT_EQ(morvalix(browser), (std::set<std::string>{"MORVALIX_BROWSER_CDP=ws://127.0.0.1:1/cdp/s1",
                                                       "MORVALIX_BROWSER_TOKEN=tok-1"}));
  EXPECT_EQ(morvalix(plain), std::set<std::string>{});
  for (const auto& env : {browser, plain}) {
    EXPECT_TRUE(env.contains("CI=1"));
    EXPECT_TRUE(env.contains("HOME=" + home_.string()));
    EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const auto& l) { return l.starts_with("DBUS_SESSION_BUS_ADDRESS="); }));
  }
}

TEST_F(VerifyTable, SlotsLimitWaitAndCancel) {
  auto outbox = std::make_shared<transport::Outbox>();
  Results results(outbox);
  testing::run_io([&]() -> asio::awaitable<void> {
    RunTable t(providers::Registry{}, outbox, testing::io_executor(co_await asio::this_coro::executor));
    // Writes a line before it sleeps, so that a later cancel has output to report. The sleep of
    // 34.2 s and the timeout of 60 s are both longer than the test needs, so only a cancel ends it
    // early.
    auto slow = [this](std::string id) {
      auto c = run_in(work(), std::move(id), "echo begun; sleep 34.2", 60);
      c.verifier_slots.reset();  // absent: the default limit of 2
      return c;
    };
    EXPECT_EQ(t.handle(slow("a")), Status::ok);
    EXPECT_EQ(t.handle(slow("b")), Status::ok);
    auto third = slow("c");
    third.command = "echo third";
    EXPECT_EQ(t.handle(third), Status::ok);
    const std::vector<std::string> none, third_fourth = {"c", "d"}, cancelled = {"e"}, running = {"a", "b"};
    // Time for the first two commands to start before the slots are read.
    co_await transport::sleep_for(500ms);
    co_await results.wait_for(none);
    EXPECT_EQ(t.slots().limit(), 2u);
    // Three commands have been handled, yet two are active: the third holds no slot.
    EXPECT_EQ(t.slots().active(), 2u);
    EXPECT_FALSE(results.has("c"));  // waits for a slot

    // A later command with three slots lets the third start at once.
    auto fourth = run_in(work(), "d", "echo fourth");
    // With a and b still asleep, the raised limit leaves one slot, which c and d use one after the
    // other.
    fourth.verifier_slots = 3;
    EXPECT_EQ(t.handle(fourth), Status::ok);
    co_await results.wait_for(third_fourth);
    EXPECT_FALSE(results.has("a") || results.has("b"));
    EXPECT_EQ(results.at("c")["outcome"], "passed");

    // One slot: the next command waits, and a cancel while it waits answers
    // with nothing but the id and "error".
    auto waiting = run_in(work(), "e", "echo never");
    // Lowering the limit does not stop what runs: a and b go on, and two active commands against a
    // limit of one leave no room for e.
    waiting.verifier_slots = 1;
    EXPECT_EQ(t.handle(waiting), Status::ok);
    co_await transport::sleep_for(200ms);
    // A verification is cancelled under its task id with "verify:" in front; the first field is
    // the cancel command's own id.
    EXPECT_EQ(t.handle(contract::RunCancel{"x1", "verify:e"}), Status::ok);
    co_await results.wait_for(cancelled);

    // A cancel while running answers "error" with what was written so far.
    EXPECT_EQ(t.handle(contract::RunCancel{"x2", "verify:a"}), Status::ok);
    EXPECT_EQ(t.handle(contract::RunCancel{"x3", "verify:b"}), Status::ok);
    // Sent with no wait after the first cancel: the table no longer knows b by then, even though
    // its result may still be on the way.
    EXPECT_EQ(t.handle(contract::RunCancel{"x4", "verify:b"}), Status::unknown_run);
    co_await results.wait_for(running);
    co_await t.shutdown(std::chrono::steady_clock::now() + 2s);
  }(), 2);
  ASSERT_TRUE(results.has("e"));
  // Compared as a whole, so a duration, an exit code or a tail would fail it: the command never
  // started and has none of them.
  EXPECT_EQ(results.at("e"), Json::parse(R"({"kind":"verify.result","task_id":"e","outcome":"error"})"));
  for (const char* id : {"a", "b"}) {
    ASSERT_TRUE(results.has(id)) << id;
    EXPECT_EQ(results.at(id)["outcome"], "error") << id;
    EXPECT_EQ(results.at(id)["output_tail"], "begun\n") << id;
    EXPECT_TRUE(results.at(id).contains("duration_ms")) << id;
    // The repeated cancel of b must not lead to a second result.
    EXPECT_EQ(results.count(id), 1u) << id;
  }
  for (int i = 0; i < 100 && processes_with("34.2") > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(processes_with("sleep 34.2"), 0u);
}

// Fails closed: without bwrap, with a sandbox that cannot be set up, and
// with a bwrap that never says it ran the command, the answer is "error".
TEST_F(VerifyTable, NoSandboxNoRun) {
  // The file the command would create, so its absence at the end tells that nothing ran.
  const fs::path marker = work() / "ran";
  const std::string command = "touch '" + marker.string() + "'";
  // The option replaces the bwrap program to start, here with a path that does not exist.
  auto missing = run_all({run_in(work(), "missing", command)}, verify::sandbox::Options{std::string("/nonexistent/bwrap")});
  ASSERT_TRUE(missing.has("missing"));
  EXPECT_EQ(missing.at("missing")["outcome"], "error");
  EXPECT_EQ(missing.at("missing")["output_tail"],
            "verification process: start /nonexistent/bwrap: No such file or directory");

  // A tree inside a hidden folder: bwrap cannot enter it.
  fs::create_directories(home_ / ".ssh/repo");
  auto hidden = run_all({run_in(home_ / ".ssh/repo", "hidden", command)});
  ASSERT_TRUE(hidden.has("hidden"));
  EXPECT_EQ(hidden.at("hidden")["outcome"], "error");
  // An exit code here would be that of bwrap and could be mistaken for the command's.
  EXPECT_FALSE(hidden.at("hidden").contains("exit_code"));
  EXPECT_TRUE(hidden.at("hidden")["output_tail"].get<std::string>().starts_with(
      "verification process: sandbox could not be set up: bwrap: "))
      << hidden.at("hidden").dump();

  // A stand-in that exits 0 without running anything is no pass.
  const fs::path fake = home_ / "fake-bwrap";
  plant(fake, "#!/bin/sh\nexit 0\n");
  // A file written through ofstream is not executable, and without this the case would test a
  // failed start instead.
  fs::permissions(fake, fs::perms::owner_all);
  auto silent = run_all({run_in(work(), "silent", command)}, verify::sandbox::Options{fake.string()});
  ASSERT_TRUE(silent.has("silent"));
  EXPECT_EQ(silent.at("silent")["outcome"], "error");
  EXPECT_EQ(silent.at("silent")["output_tail"], "verification process: sandbox could not be set up");
  // The three runs share one command, so this single check covers them all.
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace morvalix::runner::runs::table
