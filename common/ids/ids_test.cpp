#include "common/ids/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace morvalix::ids {
namespace {

TEST(NewID, Base32AlphabetAndUnique) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 2000; ++i) {
    std::string id = newID();
    ASSERT_EQ(id.size(), 26u);
    ASSERT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << id;
    chars.insert(id.begin(), id.end());
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(chars.size(), 32u);  // every symbol of the alphabet turns up
}

TEST(RandomHex, Length) {
  auto h = random_hex(32);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 64u);
  EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace morvalix::ids
