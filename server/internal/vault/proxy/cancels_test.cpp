#include "server/internal/vault/proxy/cancels.h"

#include <gtest/gtest.h>

namespace morvalix::vault::proxy {
namespace {

TEST(ProxyCancelKey, HexOfPidThenSecret) {
  EXPECT_EQ(CancelKey(0x0102a0ff, std::string("\x00\x10\xfe\x7f", 4)), "0102a0ff0010fe7f");
}

TEST(ProxyCancels, ForwardsOnlyRegisteredPairs) {
  Cancels table;
  int first = 0, second = 0;
  auto a = table.add([&] { ++first; });
  auto b = table.add([&] { ++second; });
  ASSERT_TRUE(a && b);
  const CancelPair pa = a->first;
  const CancelPair pb = b->first;
  EXPECT_EQ(pa.secret.size(), 4u);
  EXPECT_NE(CancelKey(pa.pid, pa.secret), CancelKey(pb.pid, pb.secret));

  table.forward(pa.pid, pa.secret);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  // The right process id with another secret, or the reverse, is ignored.
  std::string wrong = pa.secret;
  wrong[0] = static_cast<char>(wrong[0] ^ 1);
  table.forward(pa.pid, wrong);
  table.forward(pa.pid ^ 1u, pa.secret);
  EXPECT_EQ(first, 1);

  // After its session ends a pair cancels nothing.
  a->second();
  table.forward(pa.pid, pa.secret);
  EXPECT_EQ(first, 1);
  table.forward(pb.pid, pb.secret);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace morvalix::vault::proxy
