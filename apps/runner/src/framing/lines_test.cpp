/*
 * Feeds byte pieces to the framer and compares short text forms of the frames, so one table covers
 * splitting, limits, blank lines and malformed input. Separate tests look at the error wording and
 * at a line twice the default limit.
 */
#include "apps/runner/src/framing/lines.h"

#include <gtest/gtest.h>

namespace morvalix::runner::framing {
namespace {

std::string describe(const Frame& f) {
  if (auto* j = std::get_if<Json>(&f)) return "json " + j->value.dump();
  // Six characters keep just the "utf8: " or "json: " prefix, so the table does not depend on the
  // parser's wording.
  if (auto* i = std::get_if<Invalid>(&f)) return "invalid " + i->message.substr(0, 6);
  return "too_large " + std::to_string(std::get<TooLarge>(f).bytes);
}

std::vector<std::string> run(LineFramer& fr, const std::vector<std::string>& pushes, bool finish) {
  std::vector<std::string> out;
  for (const auto& p : pushes) {
    for (const auto& f : fr.push(p)) out.push_back(describe(f));
  }
  if (finish) {
    // Plays the end of the stream; without it an unterminated line yields no frame.
    if (auto f = fr.take_line()) out.push_back(describe(*f));
  }
  return out;
}

TEST(LineFramer, Table) {
  struct Case {
    const char* name;
    std::uint64_t max;
    std::vector<std::string> pushes;
    bool finish;
    std::vector<std::string> want;
  };
  // The limit counts bytes across pushes: 5 + 5 fills a limit of 10 without passing it, and the
  // next 2 give too_large 12.
  const Case cases[] = {
      {"crlf", 100, {"{\"a\":1}\r\n"}, false, {R"(json {"a":1})"}},
      {"blank lines", 100, {"\r\n   \n\n\t\n"}, false, {}},
      {"split pushes", 100, {"{\"a\":", "[1,2]}\n"}, false, {R"(json {"a":[1,2]})"}},
      {"first frame only on newline", 100, {"{\"a\":1}"}, false, {}},
      {"two values on one line", 100, {"{} {}\n"}, false, {"invalid json: "}},
      {"bad utf8", 100, {"\xff\xfe\n"}, false, {"invalid utf8: "}},
      {"too large then normal", 10, {"12345678901\n{}\n"}, false, {"too_large 11", "json {}"}},
      {"exactly max", 10, {"1234567890\n"}, false, {"json 1234567890"}},
      {"too large across pushes", 10, {"12345", "67890", "12\n", "7\n"}, false, {"too_large 12", "json 7"}},
      {"last line without newline", 100, {"{\"end\":true}"}, true, {R"(json {"end":true})"}},
      {"over-long unterminated tail", 4, {"123456"}, true, {"too_large 6"}},
      {"many in one push", 100, {"1\n2\n3\n"}, false, {"json 1", "json 2", "json 3"}},
  };
  for (const auto& c : cases) {
    LineFramer fr(c.max);
    EXPECT_EQ(run(fr, c.pushes, c.finish), c.want) << c.name;
  }
}

TEST(LineFramer, InvalidMessagesCarryPrefixes) {
  LineFramer fr(100);
  auto frames = fr.push("{\"a\" 1}\n");
  ASSERT_EQ(frames.size(), 1u);
  auto* inv = std::get_if<Invalid>(&frames[0]);
  ASSERT_NE(inv, nullptr);
  EXPECT_TRUE(inv->message.starts_with("json: ")) << inv->message;
  EXPECT_NE(inv->message.find("line 1"), std::string::npos) << inv->message;
}

TEST(LineFramer, OverLongLineIsNotStored) {
  // 64 MiB pushed through a 32 MiB framer never holds more than the limit.
  LineFramer fr;
  std::string chunk(1 << 20, 'x');
  // Nothing comes out before a newline, even once the limit is passed. The first 32 chunks fill it
  // exactly and the 33rd goes over.
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(fr.push(chunk).empty());
  // One push both ends the long line and brings a good one, showing that the framer recovers.
  auto frames = fr.push("\n{}\n");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::get<TooLarge>(frames[0]).bytes, 64u << 20);
  EXPECT_TRUE(std::holds_alternative<Json>(frames[1]));
}

}  // namespace
}  // namespace morvalix::runner::framing
