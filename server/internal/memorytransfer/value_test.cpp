#include "server/internal/memorytransfer/value.h"

#include <gtest/gtest.h>

namespace morvalix::memorytransfer {
namespace {

TEST(TransferValue, NumbersKeepTheirWrittenText) {
  // Each survives parse and encode unchanged; a detour through a double
  // would turn the first into 0.1 and the big ones into exponents.
  const char* cases[] = {
      R"({"w":0.1000000000000000055511})",
      R"({"n":123456789012345678901234567890})",
      R"({"e":1E-7,"f":2.50e+3})",
      R"({"i":-9223372036854775808,"u":18446744073709551615})",
      R"({"s":"caf\u00e9 \"q\"","b":true,"z":null,"a":[1,[2.50]]})",
  };
  for (const char* text : cases) {
    auto v = Parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().message();
    std::string want = text;
    // Strings come back escaped as the server writes them.
    if (want.find("caf") != std::string::npos) want = "{\"s\":\"caf\xC3\xA9 \\\"q\\\"\",\"b\":true,\"z\":null,\"a\":[1,[2.50]]}";
    EXPECT_EQ(Encode(*v), want);
  }
  auto v = Parse(R"({"w": 0.1000000000000000055511})");
  ASSERT_TRUE(v);
  ASSERT_NE(v->find("w"), nullptr);
  EXPECT_TRUE(v->find("w")->is_number());
  EXPECT_EQ(v->find("w")->text, "0.1000000000000000055511");
  EXPECT_EQ(v->find("x"), nullptr);
}

TEST(TransferValue, RefusesWhatIsNotOneCleanValue) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string cases[] = {
      R"({"a":1,"a":2})",          // a member twice
      R"({"a":{"b":1,"b":1}})",    // also below the top
      deep,                        // nesting beyond the limit
      "{\"a\":\"\xff\"}",          // invalid UTF-8
      R"({"a":"\ud800"})",         // a lone surrogate
      R"({"a":"x\u0000y"})",       // a NUL, written as an escape
      R"({"a\u0000":1})",          // in a member name too
      R"({"a":1} {"b":2})",        // two values
      "",
      "{",
  };
  for (const auto& text : cases) {
    auto v = Parse(text);
    EXPECT_FALSE(v) << text.substr(0, 40);
    if (!v) {
      EXPECT_TRUE(v.error().is(ErrJSON)) << v.error().message();
    }
  }
  EXPECT_TRUE(Parse(std::string(500, '[') + std::string(500, ']')));
}

}  // namespace
}  // namespace morvalix::memorytransfer
