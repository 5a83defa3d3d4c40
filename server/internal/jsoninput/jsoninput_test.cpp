#include "server/internal/jsoninput/jsoninput.h"

#include <gtest/gtest.h>

#include <string>

namespace morvalix::jsoninput {
namespace {

std::string nested_arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

TEST(Valid, StrictJSONInput) {
  struct Case {
    std::string raw;
    bool valid;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,"x",2.5e3]})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"k":1},"b":{"k":2}})", true},  // the same key in two objects
      {R"({"a":"x","\u0061":"y"})", false},     // keys compare after unescaping
      {"null", false},
      {R"({"a":null})", false},
      {"[1,null]", false},
      {"1 2", false},
      {"{\"a\":1} \n\t ", true},
      {"", false},
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"01", false},
      {"\"unterminated", false},
      {nested_arrays(17), true},
      {nested_arrays(18), false},
      // A value 16 levels below the top passes; one 17 levels below fails.
      {std::string(16, '[') + "1" + std::string(16, ']'), true},
      {std::string(17, '[') + "1" + std::string(17, ']'), false},
      {std::string(16, '[') + "{\"a\":1}" + std::string(16, ']'), false},
      {"[[]]]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.raw), c.valid) << c.raw;
}

}  // namespace
}  // namespace morvalix::jsoninput
