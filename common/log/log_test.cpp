/*
 * Checks the record body through format_record alone, and the whole line, time stamp included, by
 * catching it in a sink.
 */
#include "common/log/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace morvalix::log {
namespace {

using namespace std::chrono_literals;

TEST(Log, RecordFormat) {
  EXPECT_EQ(format_record(Level::Info, "listening", {{"addr", "127.0.0.1:7317"}, {"connection_file", "/a b/c.json"}}),
            "INFO listening addr=127.0.0.1:7317 connection_file=\"/a b/c.json\"");
  EXPECT_EQ(format_record(Level::Warn, "slow runner frame", {{"kind", "event"}, {"ms", 120}, {"type", ""}}),
            "WARN slow runner frame kind=event ms=120 type=\"\"");
  EXPECT_EQ(format_record(Level::Error, "server stopped", {{"err", Error("invalid MORVALIX_INSTANCE: \"Dev\"")}}),
            "ERROR server stopped err=\"invalid MORVALIX_INSTANCE: \\\"Dev\\\"\"");
  // The bool must print as true, not 1, and 1500ms converts to nanoseconds before it is written as
  // 1.5s.
  EXPECT_EQ(format_record(Level::Info, "x", {{"ok", true}, {"wait", 1500ms}, {"eq", "a=b"}}),
            "INFO x ok=true wait=1.5s eq=\"a=b\"");
}

TEST(Log, LineStartsWithLocalTimeToTheSecond) {
  std::string got;
  // The sink holds a reference to the local got, so it has to be taken out again before the test
  // returns.
  set_sink([&](std::string_view line) { got = line; });
  info("hello", {{"n", 3}});
  // Were this record let through, it would overwrite got and the match on "hello" below would
  // fail.
  debug("hidden");
  set_sink(nullptr);
  // The std::regex ban covers product code; a test may check a shape with it.
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO hello n=3\n)"))) << got;
}

}  // namespace
}  // namespace morvalix::log
