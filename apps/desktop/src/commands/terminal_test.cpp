/*
 * Runs the terminal commands through a real Table and Registry set up with /bin/bash and temporary
 * folders, with in-memory channels standing where the page's would be. A call goes from the
 * fixture to the table by name, and its answer comes back through a Resolver as a success flag and
 * JSON text. Events travel apart from the answers, so a test waits on a recorded channel with a
 * predicate. The last two tests need neither registry nor table: they check the event encoding and
 * the plain-output rule on fixed strings.
 */
#include "apps/desktop/src/commands/terminal.h"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <stdexcept>

#include <glib.h>
#include <gtest/gtest.h>

#include "apps/desktop/src/terminal/test_support.h"
#include "tests/support/process.h"
#include "tests/support/standin.h"

namespace morvalix::desktop::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The page's channels: what each one was sent, decoded.
struct PageChannels {
  struct Recording : Channel {
    // Parses and stores under the lock, so `wait` sees a whole event or none. Text that is not
    // JSON makes json::parse throw and is not recorded.
    bool send(std::string encoded) override {
      std::lock_guard lock(mu);
      events.push_back(json::parse(encoded));
      cv.notify_all();
      return true;
    }
    // Goes through the whole history at each wake-up, so an event that arrived before the call
    // counts as well. Gives false after 15 seconds. The predicate runs with `mu` held and must not
    // call back into this channel.
    bool wait(const std::function<bool(const json&)>& pred) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 15s, [&] {
        for (const auto& e : events) {
          if (pred(e)) return true;
        }
        return false;
      });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<json> events;
  };
  // Gives one Recording for each id and the same one when the id is opened again. An id that is
  // negative or not an integer, such as "nine", gets null, which the rows answer with the "a
  // channel" argument error. The returned function keeps `this`, so it must not outlive the
  // PageChannels.
  OpenChannel opener() {
    return [this](const json& id) -> std::shared_ptr<Channel> {
      if (!id.is_number_integer() || id.get<std::int64_t>() < 0) return nullptr;
      std::lock_guard lock(mu);
      auto& c = channels[id.get<std::uint64_t>()];
      if (!c) c = std::make_shared<Recording>();
      return c;
    };
  }
  // Gives null for an id that no command has opened. Callers use the pointer at once, so ask only
  // after the command that opens the channel has answered.
  std::shared_ptr<Recording> at(std::uint64_t id) {
    std::lock_guard lock(mu);
    return channels[id];
  }
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<Recording>> channels;
};

// Refuses every terminal in one of two ways: a plain error, which the spawn row answers as
// "network", or an error that also carries ErrUpdateRequired, answered as "update_required".
struct Refusing : terminal::Admission {
  Result<void> admit_terminal() override {
    if (offline) return fail(std::string("connect: refused"));
    return fail(Error("server refuses new work").also(terminal::ErrUpdateRequired));
  }
  void resume_work() override { ++resumed; }
  // Not atomic, so change it only while no spawn is in flight.
  bool offline = false;
  std::atomic<int> resumed{0};
};

class TerminalRows : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }
  // Rebuilds registry and table. The old table goes first because its rows were given a share of
  // the old registry; assigning `registry_` then drops the fixture's own share. An empty
  // `admission` leaves spawns unrefused, as the tests that spawn with it show.
  void make(std::shared_ptr<terminal::Admission> admission) {
    table_.reset();
    auto c = terminal::test::config("/bin/bash", home_.path, root_.path);
    c.admission = std::move(admission);
    registry_ = std::make_shared<terminal::Registry>(std::move(c));
    table_ = std::make_unique<Table>(terminal_rows(registry_));
  }
  // Dispatches one command and waits up to 15 seconds for either callback. A name the table does
  // not know fails the test, and a timeout gives {false, "no answer"}.
  std::pair<bool, std::string> call(const std::string& name, const json& args) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<bool, std::string>> got;
    Resolver r(
        [&](bool ok, std::string encoded) {
          std::lock_guard lock(mu);
          // A failure arrives here as bare text and is dumped into a JSON string. The second
          // callback's text is kept as it comes, since it is already an encoded {code, detail}
          // record.
          got.emplace(ok, ok ? encoded : json(encoded).dump());
          // Notifying with the lock held keeps the waiter from returning, and so from destroying
          // `cv`, until notify_all is done.
          cv.notify_all();
        },
        [&](std::string encoded) {
          std::lock_guard lock(mu);
          got.emplace(false, std::move(encoded));
          cv.notify_all();
        });
    EXPECT_TRUE(table_->dispatch(name, args, r, channels_.opener())) << name;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 15s, [&] { return got.has_value(); });
    return got.value_or(std::pair<bool, std::string>{false, "no answer"});
  }
  // On failure it gives null, which is also what a command without a result answers. The
  // EXPECT_TRUE is what tells the two apart.
  json ok(const std::string& name, const json& args) {
    auto [good, text] = call(name, args);
    EXPECT_TRUE(good) << name << ": " << text;
    return good ? json::parse(text) : json();
  }

  // Members are destroyed from the last to the first: table, registry, channels, then the folders,
  // which therefore outlast the registry that was configured with them.
  testing::TempDir home_;
  testing::TempDir root_;
  PageChannels channels_;
  std::shared_ptr<terminal::Registry> registry_;
  std::unique_ptr<Table> table_;
};

// Follows one session from spawn to kill, on three channels: 1 for the spawn, 2 for the tray
// viewer, 3 for the later attach.
TEST_F(TerminalRows, SpawnWriteListKillThroughTheRows) {
  const auto [spawned, text] = call("term_spawn", {{"onEvent", 1}, {"cwd", home_.path}, {"cols", 100}, {"rows", 30}});
  ASSERT_TRUE(spawned) << text;
  const json info = json::parse(text);
  const std::string id = info["id"];
  // The info record's members in their order.
  std::vector<std::string> keys;
  // A plain json sorts its keys and would give cols, cwd, id, pid, rows, running. Only
  // ordered_json shows the order in which they were written.
  const auto ordered = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "pid", "cwd", "cols", "rows", "running"}));
  EXPECT_EQ(info["cols"], 100);
  EXPECT_EQ(info["rows"], 30);
  EXPECT_EQ(info["cwd"], home_.path);
  EXPECT_EQ(info["running"], true);

  // The quotes tell the command's output from the terminal's echo of what was typed: the echo
  // holds h""i, so "hi" followed by a line end can only come from the shell having run the line.
  EXPECT_EQ(ok("term_write", {{"id", id}, {"data", "echo h\"\"i\n"}}), json(nullptr));
  auto page = channels_.at(1);
  ASSERT_TRUE(page->wait([&](const json& e) {
    return e["type"] == "output" && e["id"] == id && e["seq"].is_number_unsigned() &&
           e["data"].get<std::string>().find("hi\r\n") != std::string::npos;
  }));
  // The type is tested first because operator[] on a const json requires the key to exist, and
  // "cwd" belongs to state events only.
  ASSERT_TRUE(page->wait([&](const json& e) { return e["type"] == "state" && e["cwd"] == home_.path; }));

  const json listed = ok("term_list", json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], info);

  // The tray terminal views the same session on a channel of its own.
  EXPECT_EQ(ok("term_view", {{"id", id}, {"viewer", "tray"}, {"onEvent", 2}})["id"], id);
  // After the tray's resize and fit the session is listed with 60 columns; after its release the
  // 100 columns given at spawn are back.
  EXPECT_EQ(ok("term_resize", {{"id", id}, {"cols", 60}, {"rows", 20}, {"viewer", "tray"}}), json(nullptr));
  EXPECT_EQ(ok("term_fit", {{"id", id}, {"viewer", "tray"}}), json(nullptr));
  EXPECT_EQ(ok("term_list", json::object())[0]["cols"], 60);
  EXPECT_EQ(ok("term_release", {{"id", id}, {"viewer", "tray"}}), json(nullptr));
  EXPECT_EQ(ok("term_list", json::object())[0]["cols"], 100);
  EXPECT_EQ(ok("term_unview", {{"id", id}, {"viewer", "tray"}}), json(nullptr));
  // This works after term_unview because the Recording stays in `channels_` and `wait` also looks
  // at past events.
  EXPECT_TRUE(channels_.at(2)->wait([&](const json& e) { return e["type"] == "output"; }));

  // Forgetting takes the session off the list without ending it: it can still be restored and
  // attached. Channel 3 opens long after "hi" was printed and still receives it, so attaching
  // replays earlier output.
  EXPECT_EQ(ok("term_forget", {{"id", id}}), json(nullptr));
  EXPECT_EQ(ok("term_list", json::object()), json::array());
  EXPECT_EQ(ok("term_restore", {{"id", id}}), json(nullptr));
  EXPECT_EQ(ok("term_attach", {{"id", id}, {"onEvent", 3}})["id"], id);
  EXPECT_TRUE(channels_.at(3)->wait([&](const json& e) {
    return e["type"] == "output" && e["data"].get<std::string>().find("hi\r\n") != std::string::npos;
  }));

  EXPECT_EQ(ok("term_kill", {{"id", id}}), json(nullptr));
  EXPECT_TRUE(channels_.at(3)->wait([&](const json& e) { return e["type"] == "exit" && e["id"] == id && e["code"].is_number_integer(); }));
  EXPECT_EQ(ok("term_list", json::object()), json::array());
}

// Undecodable arguments answer with bare text, requests the registry turns down with a {code,
// detail} record. Both are compared whole.
TEST_F(TerminalRows, ArgumentAndTerminalErrors) {
  struct Case {
    const char* name;
    json args;
    std::string want;  // the argument error's text, or the error record's code
  };
  const std::string missing_id = R"({"code":"term_not_found","detail":"no terminal t_NONE"})";
  // Some cases are wrong in two ways and so fix the order of the checks. With an unknown id, cols
  // "x" gives the argument error and cols 0 gives term_invalid, so decoding and the range check
  // both come before the id is looked up.
  const Case cases[] = {
      {"term_resize", {{"id", "t_NONE"}, {"cols", "x"}, {"rows", 24}},
       json(argument_error("term_resize", "cols", "an integer")).dump()},
      {"term_resize", {{"id", "t_NONE"}, {"cols", 80}, {"rows", 24}}, missing_id},
      {"term_resize", {{"id", "t_NONE"}, {"cols", 0}, {"rows", 24}},
       R"({"code":"term_invalid","detail":"cols must be from 1 to 65535"})"},
      {"term_write", {{"id", "t_NONE"}, {"data", "x"}}, missing_id},
      {"term_kill", {{"id", "t_NONE"}}, missing_id},
      {"term_attach", {{"id", "t_NONE"}, {"onEvent", 9}}, missing_id},
      {"term_attach", {{"id", "t_NONE"}, {"onEvent", "nine"}}, json(argument_error("term_attach", "onEvent", "a channel")).dump()},
      {"term_forget", {{"id", "t_NONE"}}, missing_id},
      {"term_restore", {{"id", "t_NONE"}}, missing_id},
      {"term_view", {{"id", "t_NONE"}, {"viewer", "tray"}, {"onEvent", 9}}, missing_id},
      {"term_unview", {{"id", "t_NONE"}, {"viewer", "tray"}}, missing_id},
      {"term_fit", {{"id", "t_NONE"}}, json(argument_error("term_fit", "viewer", "a string")).dump()},
      {"term_release", {{"id", "t_NONE"}, {"viewer", "tray"}}, missing_id},
      {"term_spawn", {{"onEvent", 1}}, json(argument_error("term_spawn", "cwd", "a string")).dump()},
      {"term_spawn", {{"onEvent", 1}, {"cwd", "/no/such/folder"}},
       R"({"code":"term_invalid","detail":"not a folder: /no/such/folder"})"},
      {"term_scripts", json::object(), json(argument_error("term_scripts", "cwd", "a string")).dump()},
      {"term_spawn", {{"onEvent", 1}, {"cwd", "/"}, {"cli", 7}},
       json(argument_error("term_spawn", "cli", "a string")).dump()},
      {"term_spawn", {{"onEvent", 1}, {"cwd", "/"}, {"cli", "claude"}, {"project_id", false}},
       json(argument_error("term_spawn", "project_id", "a string")).dump()},
      {"term_spawn", {{"onEvent", 1}, {"cwd", "/"}, {"cli", "emacs"}, {"project_id", "p1"}},
       R"({"code":"term_invalid","detail":"no agent CLI emacs"})"},
      {"term_spawn", {{"onEvent", 1}, {"cwd", "/"}, {"cli", "claude"}},
       R"({"code":"term_invalid","detail":"an agent CLI needs a project"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name, c.args), (std::pair<bool, std::string>{false, c.want})) << c.name << " " << c.args.dump();
  }
  // No refused spawn may leave a session behind.
  EXPECT_TRUE(registry_->list().empty());
}

// First the admission object refuses, then, with none set, the registry itself does: after
// shutdown with "term_closing", and behind the update gate with "update_required".
TEST_F(TerminalRows, AdmissionRefusalsAndTheClosingMark) {
  auto admission = std::make_shared<Refusing>();
  make(admission);
  auto code = [&](const json& args) {
    auto [good, text] = call("term_spawn", args);
    EXPECT_FALSE(good) << text;
    return good ? std::string() : json::parse(text)["code"].get<std::string>();
  };
  const json args = {{"onEvent", 1}, {"cwd", home_.path}};
  EXPECT_EQ(code(args), "update_required");
  admission->offline = true;
  EXPECT_EQ(code(args), "network");
  // A refused admission must not be followed by resume_work.
  EXPECT_EQ(admission->resumed.load(), 0);

  make({});
  const std::string id = ok("term_spawn", args)["id"];
  ASSERT_TRUE(registry_->shutdown());
  EXPECT_EQ(code(args), "term_closing");
  // The closing mark is cleared before the gate is set, so the next refusal can come only from the
  // gate.
  registry_->clear_closing();
  registry_->update_gate(true);
  EXPECT_EQ(code(args), "update_required");
  registry_->update_gate(false);
  EXPECT_TRUE(ok("term_spawn", args).contains("id"));
  EXPECT_FALSE(id.empty());
}

// An exception thrown while a spawn is prepared becomes a term_spawn_failed record whose detail is
// the command's name and the exception's text. The registry is built here by hand because `make`
// cannot replace the environment function.
TEST_F(TerminalRows, APoolJobThatThrowsAnswersWithItsRecord) {
  table_.reset();
  auto c = terminal::test::config("/bin/bash", home_.path, root_.path);
  c.environment = []() -> terminal::Env { throw std::runtime_error("no environment"); };
  registry_ = std::make_shared<terminal::Registry>(std::move(c));
  table_ = std::make_unique<Table>(terminal_rows(registry_));
  EXPECT_EQ(call("term_spawn", {{"onEvent", 1}, {"cwd", home_.path}}),
            (std::pair<bool, std::string>{false,
                                          R"({"code":"term_spawn_failed","detail":"term_spawn: no environment"})"}));
}

TEST_F(TerminalRows, ScriptsOfAFolder) {
  testing::write_file(home_.path + "/package.json", R"({"scripts":{"build":"tsc","test":"vitest"}})");
  // The lock file is empty: its presence alone turns the commands into "pnpm run". JSON arrays
  // compare in order, so the package.json scripts must come before the Makefile target.
  testing::write_file(home_.path + "/pnpm-lock.yaml", "");
  testing::write_file(home_.path + "/Makefile", "all:\n\ttrue\n");
  EXPECT_EQ(ok("term_scripts", {{"cwd", home_.path}}), json::parse(R"([
    {"name":"build","command":"pnpm run build","source":"package.json"},
    {"name":"test","command":"pnpm run test","source":"package.json"},
    {"name":"all","command":"make all","source":"Makefile"}])"));
}

TEST(TerminalEvents, EncodedForThePage) {
  terminal::Event out;
  out.kind = terminal::Event::Kind::output;
  out.id = "t_A";
  out.seq = 3;
  out.data = "a\xff<b>";
  terminal::Event ex;
  ex.kind = terminal::Event::Kind::exit;
  ex.id = "t_A";
  ex.code = 129;
  terminal::Event st;
  st.kind = terminal::Event::Kind::state;
  st.id = "t_A";
  st.cwd = "/tmp/x";
  st.busy = true;
  EXPECT_EQ(encode_event(out), R"({"type":"output","id":"t_A","seq":3,"data":"a\ufffd\u003cb\u003e"})");
  out.data = "ok\r\n";
  EXPECT_EQ(encode_event(out), R"({"type":"output","id":"t_A","seq":3,"plain":true,"data":"ok\r\n"})");
  EXPECT_EQ(encode_event(ex), R"({"type":"exit","id":"t_A","code":129})");
  EXPECT_EQ(encode_event(st), R"({"type":"state","id":"t_A","cwd":"/tmp/x","busy":true})");
}

// Plain output is what the pane may drop unparsed once it scrolls off: it
// must never take in what the pane's own check refuses. It also goes to the
// page as a string without the channel's own UTF-8 check, so it must never
// take in what that check refuses (a byte that is not UTF-8, a NUL) either.
TEST(TerminalEvents, PlainOutputIsPrintableTextTabsAndLineEndsOnly) {
  // Long enough to show that a stretch of plain bytes does not hide a bad one before, inside or
  // after it.
  const std::string run(40, 'x');
  // Well-formed UTF-8 is not sufficient: a four-byte character is refused because it lies outside
  // the Basic Multilingual Plane. The case with a NUL passes its length, since a string built from
  // the bare literal would stop at the NUL.
  const struct {
    std::string data;
    bool plain;
  } cases[] = {
      {"", true},
      {"a\tb\r\n" + run + "\r\n", true},
      {"\xc2\xa0\xc3\xa9\xe2\x80\xa8\xe3\x81\x93\xef\xbf\xbf", true},
      {"\x1b[0m", false},
      {run + "\x1b" + run, false},
      {run.substr(0, 17) + "\b", false},
      {std::string("a\0b", 3), false},
      {"\x7f", false},
      {"\xc2\x85", false},
      {"\xf0\x9f\x99\x82", false},
      {run + "\xff", false},
      {"\xe2\x80", false},
      {"\xed\xa0\x80", false},
      {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},
      {"\xf4\x90\x80\x80", false},
      {run + "\xc3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_output(c.data), c.plain) << ::testing::PrintToString(c.data);
    // Checked in one direction only: text that is not plain may still be valid UTF-8, as the
    // escape sequence is.
    if (plain_output(c.data)) {
      EXPECT_TRUE(g_utf8_validate_len(c.data.data(), static_cast<gssize>(c.data.size()), nullptr))
          << ::testing::PrintToString(c.data);
    }
  }
}

}  // namespace
}  // namespace morvalix::desktop::commands
