/*
 * Checks Choose on small hand-built graphs whose expected order follows from group size, degree
 * and record position.
 */
#include "server/internal/store/memorygraph/selection/selection.h"

#include <gtest/gtest.h>

namespace morvalix::store::memorygraph::selection {
namespace {

std::string m(int i) { return "memory:" + std::to_string(i); }

TEST(Choose, AChainStartsFromItsHubAndPinnedAlwaysCome) {
  std::vector<Record> records;
  std::vector<Link> chain;
  for (int i = 0; i < 10; ++i) records.push_back({m(i), false});
  for (int i = 0; i + 1 < 10; ++i) chain.push_back({m(i), m(i + 1)});
  auto r = Choose(records, chain, 2);
  // m(1) to m(8) all have degree 2, so the newest, m(1), starts; of its neighbours m(0) and m(2),
  // the limit leaves room for one.
  EXPECT_EQ(r.IDs, (std::vector<std::string>{m(1), m(0)}));
  EXPECT_EQ(r.Components, 1);
  EXPECT_EQ(r.Meta[m(5)].Degree, 2);
  EXPECT_EQ(r.Meta[m(9)].Degree, 1);

  // Three pinned records exceed the limit of 1 and still all come; the unpinned m(3) gets no
  // place.
  std::vector<Record> pinned = {{m(0), true}, {m(1), true}, {m(2), true}, {m(3), false}};
  EXPECT_EQ(Choose(pinned, {}, 1).IDs, (std::vector<std::string>{m(0), m(1), m(2)}));
}

TEST(Choose, LargerGroupsFirstAndTiesToTheNewest) {
  // Records newest first: 0 and 1 form one group, 2 and 3 another, 4 to 6 a third.
  std::vector<Record> records;
  for (int i = 0; i < 7; ++i) records.push_back({m(i), false});
  // The link of 2 and 3 precedes that of 0 and 1, so breaking the size tie by link order would
  // fail below.
  std::vector<Link> links = {{m(2), m(3)}, {m(0), m(1)}, {m(4), m(5)}, {m(5), m(6)}, {m(0), m(0)}};
  auto r = Choose(records, links, 100);
  EXPECT_EQ(r.Components, 3);
  EXPECT_EQ(r.Meta[m(5)].Cluster, 0);
  EXPECT_EQ(r.Meta[m(0)].Cluster, 1);
  EXPECT_EQ(r.Meta[m(3)].Cluster, 2);
  EXPECT_EQ(r.Meta[m(0)].Degree, 1);  // a self link is no neighbour
  EXPECT_EQ(r.IDs.front(), m(5));
  EXPECT_EQ(r.IDs.size(), 7u);
}

}  // namespace
}  // namespace morvalix::store::memorygraph::selection
