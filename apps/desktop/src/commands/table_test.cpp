#include "apps/desktop/src/commands/table.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace morvalix::desktop::commands {
namespace {

using nlohmann::json;

// Collects the answers a call gets, from whatever thread gives them.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<bool, std::string>> got;

  Resolver resolver() {
    return Resolver([this](bool ok, std::string encoded) {
      std::lock_guard lock(mu);
      got.emplace_back(ok, std::move(encoded));
      cv.notify_all();
    });
  }
  std::pair<bool, std::string> first() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); });
    return got.empty() ? std::pair<bool, std::string>{false, "no answer"} : got.front();
  }
};

TEST(CommandArgs, EachKindIsReadOrRefusedNamingTheMember) {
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
  rows.push_back({"term_resize", Mode::blocking,
                  [&](const Args& a) -> Result<std::string> {
                    auto cols = a.integer("cols");
                    if (!cols) return fail(cols.error());
                    ++resized;
                    return std::to_string(*cols);
                  },
                  {}, {}});
  rows.push_back({"quit_status", Mode::pool,
                  [](const Args& a) -> Result<std::string> {
                    if (a.object().contains("throw")) throw std::runtime_error("job failed");
                    if (a.object().contains("fail")) return fail(std::string("health_failed"));
                    return std::string("0");
                  },
                  {}, "capacity_failed"});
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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(answers.mu);
    EXPECT_EQ(answers.got.size(), 1u) << c.name;
  }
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
    EXPECT_TRUE(none.got.empty());
  }
}

}  // namespace
}  // namespace morvalix::desktop::commands
