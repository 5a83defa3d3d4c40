/*
 * Plays one shell script per case and checks how answer() ends and what reached the hooks on the
 * way. The hooks record into a Seen that outlives the coroutine, so the results are compared after
 * run_io has returned. One table drives it all: the script gives the order of the lines, and id
 * and strict choose the rule under test.
 */
#include "apps/runner/src/process/answer.h"

#include <gtest/gtest.h>

#include "apps/runner/src/testing/io.h"

namespace morvalix::runner::process {
namespace {

namespace asio = boost::asio;

ProcessSpec sh(std::string script) { return ProcessSpec{"sh", {"-c", std::move(script)}, "/tmp", {}, false}; }

struct Seen {
  std::vector<std::string> stderr_lines, requests, notifications;
};

// The hooks hold a reference to seen, so it must outlive the returned Meanwhile and any wait that
// uses it.
Meanwhile hooks(Seen& seen) {
  Meanwhile m;
  m.stderr_line = [&seen](const std::string& l) { seen.stderr_lines.push_back(l); };
  m.request = [&seen](framing::Request r) -> asio::awaitable<void> {
    // The id is stored as its JSON text, so request 9 for fs/read is recorded as "fs/read 9".
    seen.requests.push_back(r.method + " " + r.id.dump());
    co_return;
  };
  m.notification = [&seen](const framing::Notification& n) {
    seen.notifications.push_back(n.method);
    return n.method == "done";
  };
  return m;
}

// What the child says before and around the answer to request 2.
const std::string kChatter =
    "echo 'not json'; echo oops >&2; echo '{\"id\":1,\"result\":{\"old\":true}}'; "
    "echo '{\"id\":9,\"method\":\"fs/read\",\"params\":{}}'; echo '{\"method\":\"note\"}'; ";

TEST(ProcessAnswer, WaitsForItsIdAndHandsTheRestToTheHooks) {
  struct Case {
    std::string name;
    std::string script;
    std::uint64_t id;
    bool strict;
    std::optional<framing::Response> want;
    std::vector<std::string> notifications;
  };
  // In the null case the expected error is an optional that holds a JSON null, which differs from
  // the nullopt of the plain result. The notification case waits with id 0, so the response to 2
  // written after "done" is never what ends it.
  const Case cases[] = {
      {"result", kChatter + "echo '{\"id\":2,\"result\":{\"ok\":1}}'", 2, false,
       framing::Response{2, json::Value{{"ok", 1}}, std::nullopt}, {"note"}},
      {"error, null counts", kChatter + "echo '{\"id\":2,\"result\":1,\"error\":null}'", 2, false,
       framing::Response{2, json::Value(1), json::Value()}, {"note"}},
      {"output ends first", kChatter, 2, false, std::nullopt, {"note"}},
      {"a notification ends it", kChatter + "echo '{\"method\":\"done\"}'; echo '{\"id\":2,\"result\":{}}'", 0, false,
       std::nullopt, {"note", "done"}},
      {"strict: a line that is not JSON ends it", "echo 'not json'; echo '{\"id\":2,\"result\":{}}'", 2, true,
       std::nullopt, {}},
  };
  for (const Case& c : cases) {
    Seen seen;
    std::optional<framing::Response> got;
    testing::run_io([&]() -> asio::awaitable<void> {
      auto p = co_await start(sh(c.script), true);
      EXPECT_TRUE(p.has_value()) << c.name;
      if (!p) co_return;
      Meanwhile m = hooks(seen);
      m.strict = c.strict;
      got = co_await answer(*p, c.id, m);
    }());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(seen.notifications, c.notifications) << c.name;
    if (!c.strict) {
      // The strict case has no chatter in its script, so this record exists only for the others.
      EXPECT_EQ(seen.requests, std::vector<std::string>{"fs/read 9"}) << c.name;
    }
    // The two streams are read apart: only a wait that lasted to the exit
    // has surely seen the standard error.
    if (!c.want && c.id != 0 && !c.strict) {
      EXPECT_EQ(seen.stderr_lines, std::vector<std::string>{"oops"}) << c.name;
    }
  }
}

}  // namespace
}  // namespace morvalix::runner::process
