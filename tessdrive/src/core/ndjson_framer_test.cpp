#include "tessdrive/src/core/ndjson_framer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvalix::tessdrive::core {
namespace {

TEST(NDJSONFramer, Lines) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::string> chunks;
    std::vector<std::string> want;  // lines of every call, in order
    std::optional<int> fails;       // the code of the failing (last) call
  };
  const Case cases[] = {
      {"two lines", 16, {"a\nb\n"}, {"a", "b"}, {}},
      {"empty lines are lines", 16, {"\n\n"}, {"", ""}, {}},
      {"crlf as lf", 16, {"a\r\n"}, {"a"}, {}},
      {"only one carriage return goes", 16, {"a\r\r\n"}, {"a\r"}, {}},
      {"a line across reads", 16, {"ab", "c", "\nd"}, {"abc"}, {}},
      {"a line of the limit", 4, {"abcd\n"}, {"abcd"}, {}},
      {"the carriage return counts", 4, {"abcd\r\n"}, {}, kInvalidRequest},
      {"one over the limit", 4, {"abcde\n"}, {}, kInvalidRequest},
      {"the limit without a line feed waits", 4, {"abcd"}, {}, {}},
      {"over the limit without a line feed", 4, {"abc", "de"}, {}, kInvalidRequest},
      {"earlier lines of the failing call are dropped", 4, {"ok\n", "a\nabcdefg\n"}, {"ok"}, kInvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NDJSONFramer framer(c.limit);
    std::vector<std::string> got;
    std::optional<int> failed;
    for (const auto& chunk : c.chunks) {
      auto lines = framer.append(chunk);
      if (!lines) {
        failed = lines.error().number;
        break;
      }
      got.insert(got.end(), lines->begin(), lines->end());
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(failed, c.fails);
  }
}

TEST(NDJSONFramer, FinishRefusesAnUnterminatedLine) {
  NDJSONFramer clean(16);
  ASSERT_TRUE(clean.append("a\n"));
  EXPECT_TRUE(clean.finish());

  NDJSONFramer rest(64);
  auto lines = rest.append("{\"jsonrpc\":\"2.0\"}");
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
  auto end = rest.finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().number, kParseError);
  EXPECT_EQ(end.error().message, "parse_error");
}

}  // namespace
}  // namespace morvalix::tessdrive::core
