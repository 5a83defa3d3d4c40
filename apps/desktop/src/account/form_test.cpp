#include "apps/desktop/src/account/form.h"

#include <gtest/gtest.h>

namespace morvalix::desktop::account::form {
namespace {

TEST(AccountForm, ComponentsKeepOnlyTheUnreservedFourAndAlphanumerics) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"*-._", "*-._"},
      {"a b", "a+b"},
      // curl and RFC 3986 keep "~"; the form serializer does not.
      {"~!'()", "%7E%21%27%28%29"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"},
      {"http://127.0.0.1:4000/account/callback", "http%3A%2F%2F127.0.0.1%3A4000%2Faccount%2Fcallback"},
      {"\xC3\xA7\xE2\x80\x99", "%C3%A7%E2%80%99"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_component(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(AccountForm, PairsKeepTheirOrderJoinedByAmpersands) {
  EXPECT_EQ(serialize({{"b", "2"}, {"a", "x y"}, {"a", ""}, {"k=", "&"}}), "b=2&a=x+y&a=&k%3D=%26");
  EXPECT_EQ(serialize({}), "");
}

}  // namespace
}  // namespace morvalix::desktop::account::form
