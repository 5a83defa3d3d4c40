/*
 * Checks that an address in either form, keyword list or URI, is split into the expected settings,
 * that unreadable ones give nothing, and that the arrays handed to libpq line up.
 */
#include "server/internal/dbtool/conninfo.h"

#include <gtest/gtest.h>

#include <map>

namespace morvalix::dbtool {
namespace {

// Pairs the lists by index, so a value filed under the wrong keyword shows; the order of the
// settings does not count.
std::map<std::string, std::string> pairs(const ConnInfo& info) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < info.keys.size(); ++i) out[info.keys[i]] = info.vals[i];
  return out;
}

TEST(ConnInfo, ParsesKeepingOptionsApartAndDroppingTheTimeout) {
  using Pairs = std::map<std::string, std::string>;
  static constexpr std::string_view kDbname[] = {"dbname"};
  struct Case {
    std::string dsn;
    std::span<const std::string_view> drop;
    Pairs want;
    std::string options;
  };
  // The last case decodes the URI's escapes: "-c%20x%3Dy" becomes "-c x=y", while dbname is left
  // out through the drop list.
  const Case cases[] = {
      {"host=db port=5433 dbname=app user=u password='p w' connect_timeout=9 options='-c a=b'",
       {},
       {{"host", "db"}, {"port", "5433"}, {"dbname", "app"}, {"user", "u"}, {"password", "p w"}},
       "-c a=b"},
      {"postgresql://u:pw@db:5433/app?connect_timeout=3&sslmode=disable",
       {},
       {{"host", "db"}, {"port", "5433"}, {"dbname", "app"}, {"user", "u"}, {"password", "pw"}, {"sslmode", "disable"}},
       ""},
      {"postgresql://u@db/app?options=-c%20x%3Dy", kDbname, {{"host", "db"}, {"user", "u"}}, "-c x=y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto info = parse_conninfo(c.dsn, c.drop);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(pairs(*info), c.want);
    EXPECT_EQ(info->options, c.options);
  }
}

TEST(ConnInfo, UnreadableAddress) {
  for (const char* dsn : {"host='unterminated", "nonsense=1", "postgresql://db/app?nonsense=1"}) {
    SCOPED_TRACE(dsn);
    EXPECT_FALSE(parse_conninfo(dsn).has_value());
  }
}

TEST(ConnInfo, ArraysAreAlignedAndNullEnded) {
  auto info = parse_conninfo("host=db dbname=app");
  ASSERT_TRUE(info.has_value());
  info->add("connect_timeout", "5");
  const auto k = info->keywords(), v = info->values();
  // Fatal checks, since the loop below indexes both arrays. Here host, dbname and the added
  // connect_timeout make three entries and a null, so the added one is at size - 2.
  ASSERT_EQ(k.size(), info->keys.size() + 1);
  ASSERT_EQ(v.size(), info->vals.size() + 1);
  EXPECT_EQ(k.back(), nullptr);
  EXPECT_EQ(v.back(), nullptr);
  for (std::size_t i = 0; i < info->keys.size(); ++i) {
    EXPECT_STREQ(k[i], info->keys[i].c_str());
    EXPECT_STREQ(v[i], info->vals[i].c_str());
  }
  EXPECT_STREQ(k[k.size() - 2], "connect_timeout");
  EXPECT_STREQ(v[v.size() - 2], "5");
}

}  // namespace
}  // namespace morvalix::dbtool
