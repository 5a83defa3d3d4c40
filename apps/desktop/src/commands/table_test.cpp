/*
 * Checks argument reading on its own, then dispatch with three made-up rows, then the login item,
 * language and notification rows of the table that build returns. Answers stands in for the page:
 * its resolver stores what a call answers and first waits for it, so the same check works for rows
 * that answer before dispatch returns and for those that answer from a worker thread. The row
 * tests share a fixture that points HOME and XDG_CONFIG_HOME into a temporary folder before any
 * call is made.
 */
#include "apps/desktop/src/commands/table.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/commands/build.h"
#include "common/runtime/instance.h"
#include "tests/support/process.h"
#include "tests/support/standin.h"
#include "tests/support/env.h"

namespace morvalix::desktop::commands {
namespace {

using nlohmann::json;

// Collects the answers a call gets, from whatever thread gives them.
struct Answers {
  // Guards got, which worker threads fill while the test thread waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<bool, std::string>> got;

  // The callback keeps a pointer to this object, which therefore has to outlive the calls it
  // answers.
  Resolver resolver() {
    return Resolver([this](bool ok, std::string encoded) {
      std::lock_guard lock(mu);
      got.emplace_back(ok, std::move(encoded));
      cv.notify_all();
    });
  }
  // Waits at most five seconds, then gives (false, "no answer"), so that a lost answer fails a
  // comparison instead of hanging the run. The predicate is checked before waiting, so an answer
  // already there returns at once.
  std::pair<bool, std::string> first() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); });
    return got.empty() ? std::pair<bool, std::string>{false, "no answer"} : got.front();
  }
};

TEST(CommandArgs, EachKindIsReadOrRefusedNamingTheMember) {
  // big is 2^64 - 1, which fits an unsigned 64-bit number but not the signed result of integer;
  // 255 and 256 sit on either side of the byte limit.
  const json args = json::parse(R"({"s":"x","b":true,"i":-3,"big":18446744073709551615,"f":1.5,
    "bytes":[0,255],"badbytes":[256],"neg":[-1],"list":["a","b"],"mixed":["a",1],"v":{"k":1}})");
  const Args a("term_resize", args);
  struct Case {
    const char* name;
    std::function<bool()> ok;
  };
  EXPECT_EQ(a.text("s").value(), "x");
  EXPECT_EQ(a.boolean("b").value(), true);
  EXPECT_EQ(a.integer("i").value(), -3);
  EXPECT_EQ(a.bytes("bytes").value(), (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(a.texts("list").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.value("v").value(), json::parse(R"({"k":1})"));

  // value takes any kind of JSON, so absence is the only thing it can refuse; the other entries
  // fail on type or range.
  const Case refused[] = {
      {"s", [&] { return a.integer("s").has_value(); }},      {"f", [&] { return a.integer("f").has_value(); }},
      {"big", [&] { return a.integer("big").has_value(); }},  {"b", [&] { return a.text("b").has_value(); }},
      {"i", [&] { return a.boolean("i").has_value(); }},      {"badbytes", [&] { return a.bytes("badbytes").has_value(); }},
      {"neg", [&] { return a.bytes("neg").has_value(); }},    {"mixed", [&] { return a.texts("mixed").has_value(); }},
      {"missing", [&] { return a.value("missing").has_value(); }},
  };
  for (const auto& c : refused) EXPECT_FALSE(c.ok()) << c.name;
  auto e = a.integer("f");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("`f`"), std::string::npos) << e.error().message();
  EXPECT_NE(e.error().message().find("`term_resize`"), std::string::npos) << e.error().message();

  // An argument object that is not an object has no members at all.
  EXPECT_FALSE(Args("x", json::array()).text("s"));
}

TEST(CommandTable, DispatchesByExactNameInEachModeAndAnswersOnce) {
  std::atomic<int> resized{0};
  std::vector<Row> rows;
  // The counter goes up only after cols was read, so it shows whether the command got past its
  // arguments.
  rows.push_back({"term_resize", Mode::blocking,
                  [&](const Args& a) -> Result<std::string> {
                    auto cols = a.integer("cols");
                    if (!cols) return fail(cols.error());
                    ++resized;
                    return std::to_string(*cols);
                  },
                  {}, {}});
  // Three ways a pool row can end: it throws and dispatch answers failure_code, it returns an
  // error and that error's text is the answer, or it succeeds.
  rows.push_back({"quit_status", Mode::pool,
                  [](const Args& a) -> Result<std::string> {
                    if (a.object().contains("throw")) throw std::runtime_error("job failed");
                    if (a.object().contains("fail")) return fail(std::string("health_failed"));
                    return std::string("0");
                  },
                  {}, "capacity_failed"});
  // Answers three times in a row; the resolver must pass on the first and drop the others.
  rows.push_back({"export_video", Mode::async, {},
                  [](const Args&, Resolver r) {
                    r.ok("\"done\"");
                    r.ok("\"again\"");
                    r.error("late");
                  },
                  "export_failed"});
  Table table(std::move(rows));

  struct Case {
    const char* name;
    json args;
    bool ok;
    std::string answer;
  };
  const Case cases[] = {
      {"term_resize", {{"cols", 80}}, true, "80"},
      {"quit_status", json::object(), true, "0"},
      {"quit_status", {{"fail", true}}, false, "health_failed"},
      {"quit_status", {{"throw", true}}, false, "capacity_failed"},
      {"export_video", json::object(), true, "\"done\""},
  };
  for (const auto& c : cases) {
    Answers answers;
    ASSERT_TRUE(table.dispatch(c.name, c.args, answers.resolver())) << c.name;
    EXPECT_EQ(answers.first(), (std::pair<bool, std::string>{c.ok, c.answer})) << c.name << " " << c.args.dump();
    // Leaves a surplus answer 20 ms to arrive from the worker before the count is taken. The lock
    // is needed because a worker may still write to got.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(answers.mu);
    EXPECT_EQ(answers.got.size(), 1u) << c.name;
  }
  // Only the first case runs term_resize.
  ASSERT_EQ(resized.load(), 1);

  // A bad argument is refused before the command does anything.
  Answers bad;
  ASSERT_TRUE(table.dispatch("term_resize", {{"cols", "wide"}}, bad.resolver()));
  auto [ok, text] = bad.first();
  EXPECT_FALSE(ok);
  EXPECT_NE(text.find("`cols`"), std::string::npos) << text;
  EXPECT_EQ(resized.load(), 1);

  // Unknown names, and names that differ only in case, have no row.
  for (const char* name : {"nosuch", "Term_resize", "TERM_RESIZE", ""}) {
    Answers none;
    EXPECT_FALSE(table.dispatch(name, json::object(), none.resolver())) << name;
    // Read without the lock: with no row found, no worker was started and the resolver was not
    // used.
    EXPECT_TRUE(none.got.empty());
  }
}

// The rows of the program's table for the login item and the languages,
// called as the page calls them, in a home and configuration folder of
// their own.
class CommandRows : public ::testing::Test {
 protected:
  // An App whose exit does nothing, so a row that calls it leaves the test process running.
  struct NoApp : lifecycle::commands::App {
    void exit(int) override {}
  };
  // The fixture's members, table_ among them, are built before this runs, so the tests count on
  // the rows reading the environment when they are called. Saving comes before unsetting, and the
  // list includes the two variables set below, so TearDown has the old values of all seven.
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "MORVALIX_INSTANCE", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      saved_.save({name});
      ::unsetenv(name);
    }
    ::setenv("HOME", (dir_.path + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path + "/config").c_str(), 1);
  }
  void TearDown() override {
    saved_.restore();
  }
  std::pair<bool, std::string> call(const std::string& name, const json& args) {
    Answers answers;
    EXPECT_TRUE(table_.dispatch(name, args, answers.resolver())) << name;
    return answers.first();
  }

  // Declared before table_, whose initializer uses dir_.path. Members are built in this order and
  // destroyed in reverse, so the folder object outlasts the table.
  testing::TempDir dir_;
  morvalix::testing::SavedEnv saved_;
  // The test's session bus has no notification server.
  Table table_{build(std::make_shared<NoApp>(), lifecycle::Runtime(dir_.path),
                     std::make_shared<notify_open::Notifier>())};
};

TEST_F(CommandRows, LoginItemIsSetReadAndCleared) {
  // Read after SetUp has cleared MORVALIX_INSTANCE; the identifier becomes part of the entry's
  // file name.
  const auto instance = runtime::Instance::current();
  ASSERT_TRUE(instance);
  const auto entry = std::filesystem::path(dir_.path) / "config" / "autostart" / (instance->identifier + ".login.desktop");

  // Without enabled the call must fail while reading its arguments. The absent config folder
  // confirms that nothing was written.
  auto missing = call("set_login_item", json::object());
  EXPECT_EQ(missing, (std::pair<bool, std::string>{false, argument_error("set_login_item", "enabled", "a boolean")}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_.path) / "config"));

  EXPECT_EQ(call("login_item", json::object()), (std::pair<bool, std::string>{true, "false"}));
  // A setter with no result answers JSON null.
  EXPECT_EQ(call("set_login_item", {{"enabled", true}}), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(call("login_item", json::object()), (std::pair<bool, std::string>{true, "true"}));
  // The program that runs the page is the one started at login.
  std::error_code ec;
  // This link resolves to the test binary, which is the program running the table here.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  EXPECT_NE(testing::read_file(entry.string()).find("Exec=\"" + self.string() + "\" --background\n"), std::string::npos)
      << testing::read_file(entry.string());
  EXPECT_EQ(call("set_login_item", {{"enabled", false}}), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(call("login_item", json::object()), (std::pair<bool, std::string>{true, "false"}));

  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  // With neither variable set there is no folder to hold the entry, so reading answers an error
  // rather than false, and setting fails the same way.
  EXPECT_EQ(call("login_item", json::object()), (std::pair<bool, std::string>{false, "home_unavailable"}));
  EXPECT_EQ(call("set_login_item", {{"enabled", true}}), (std::pair<bool, std::string>{false, "home_unavailable"}));
}

TEST_F(CommandRows, SystemLanguagesComeFromTheLocaleVariables) {
  // No locale variable is set yet, and the answer is an empty list rather than a default language.
  EXPECT_EQ(call("system_languages", json::object()), (std::pair<bool, std::string>{true, "[]"}));
  ::setenv("LANGUAGE", "tr_TR:en", 1);
  ::setenv("LANG", "de_DE.UTF-8@euro", 1);
  // LANGUAGE is split at the colon and comes first: tr_TR becomes tr-TR and en stays. LANG then
  // loses .UTF-8 and @euro and gives de-DE.
  EXPECT_EQ(call("system_languages", json::object()), (std::pair<bool, std::string>{true, R"(["tr-TR","en","de-DE"])"}));
}

// The notice is read whole before anything is sent: the first member that
// is missing or of the wrong kind is named; a well-formed notice, as an
// object or as the array of its values, gets as far as the missing server.
TEST_F(CommandRows, NoticesAreReadWholeBeforeTheServerIsAsked) {
  // The first action is an object and the second an array of its values, so one notice covers both
  // forms.
  const json good = json::parse(R"({"id":"n1","title":"t","subtitle":"s","body":"b","group":"g","sound":true,
    "actions":[{"id":"open","title":"Open"},["later","Later"]]})");
  struct Case {
    const char* name;
    json notice;
    std::string answer;
  };
  // The first two entries are well formed and get past the reading; the next four start as copies
  // of good and are broken below. The short array is refused as a whole under the name id, even
  // though its first value is present.
  std::vector<Case> cases = {
      {"object", good, "unbundled"},
      {"array", json::array({"n1", "t", "s", "b", "g", false, json::array()}), "unbundled"},
      {"no group", good, argument_error("notify_open", "group", "a string")},
      {"sound text", good, argument_error("notify_open", "sound", "a boolean")},
      {"actions object", good, argument_error("notify_open", "actions", "an array")},
      {"action without title", good, argument_error("notify_open", "title", "a string")},
      {"short array", json::array({"n1", "t"}), argument_error("notify_open", "id", "a string")},
  };
  // The indexes follow the order of the list above, so a case inserted before these entries means
  // changing them too.
  cases[2].notice.erase("group");
  cases[3].notice["sound"] = "yes";
  cases[4].notice["actions"] = json::object();
  // One action, an object with an id but no title.
  cases[5].notice["actions"] = json::array({{{"id", "later"}}});
  for (const auto& c : cases) {
    EXPECT_EQ(call("notify_open", {{"notice", c.notice}}), (std::pair<bool, std::string>{false, c.answer})) << c.name;
  }
  EXPECT_EQ(call("notify_open", json::object()),
            (std::pair<bool, std::string>{false, argument_error("notify_open", "notice", "a value")}));
  EXPECT_EQ(call("notify_remove", json::object()),
            (std::pair<bool, std::string>{false, argument_error("notify_remove", "ids", "an array of strings")}));
  // A proper list passes the argument check and fails only at the missing server.
  EXPECT_EQ(call("notify_remove", {{"ids", {"n1"}}}), (std::pair<bool, std::string>{false, "unbundled"}));
}

}  // namespace
}  // namespace morvalix::desktop::commands
