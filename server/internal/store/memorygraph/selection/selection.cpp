/*
 * Chooses the records a bounded graph shows and gives every record its group number and degree.
 * Links become sorted neighbour lists, which breadth_first splits into connected groups, largest
 * first. Pinned records are taken first, then the groups fill the remaining places outward from
 * their hubs.
 */
#include "server/internal/store/memorygraph/selection/selection.h"

#include <algorithm>
#include <deque>
#include <set>

namespace morvalix::store::memorygraph::selection {

namespace {

// Marks a record when it is queued, not when it is visited, so a cycle cannot queue it twice. The
// marks stay in seen for the caller's next call.
std::vector<std::size_t> breadth_first(std::size_t start, const std::vector<std::vector<std::size_t>>& adj,
                                       std::vector<bool>& seen) {
  std::vector<std::size_t> order;
  std::deque<std::size_t> queue{start};
  seen[start] = true;
  while (!queue.empty()) {
    auto n = queue.front();
    queue.pop_front();
    order.push_back(n);
    for (auto m : adj[n]) {
      if (!seen[m]) {
        seen[m] = true;
        queue.push_back(m);
      }
    }
  }
  return order;
}

}  // namespace

Result Choose(const std::vector<Record>& records, const std::vector<Link>& links, std::int64_t limit) {
  std::map<std::string, std::size_t> number;
  for (std::size_t i = 0; i < records.size(); ++i) number.emplace(records[i].ID, i);
  std::vector<std::set<std::size_t>> sets(records.size());
  for (const auto& l : links) {
    auto a = number.find(l.From), b = number.find(l.To);
    // Skips self-links and links to unlisted records. The sets merge repeats, so a degree counts
    // distinct neighbours in either direction.
    if (a == number.end() || b == number.end() || a->second == b->second) continue;
    sets[a->second].insert(b->second);
    sets[b->second].insert(a->second);
  }
  std::vector<std::vector<std::size_t>> adj(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) adj[i].assign(sets[i].begin(), sets[i].end());

  std::vector<std::vector<std::size_t>> groups;
  std::vector<bool> grouped(records.size(), false);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!grouped[i]) groups.push_back(breadth_first(i, adj, grouped));
  }
  // Groups are found in record order, so each starts with its lowest number.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });

  Result out;
  out.Components = static_cast<std::int64_t>(groups.size());
  std::vector<bool> chosen(records.size(), false);
  // Pinned records ignore limit: three of them with a limit of 2 are all returned.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].Pinned) {
      chosen[i] = true;
      out.IDs.push_back(records[i].ID);
    }
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (auto n : groups[g]) out.Meta[records[n].ID] = {static_cast<std::int64_t>(g), static_cast<std::int64_t>(adj[n].size())};
    // Skips only the picking, as Meta must still cover the later groups.
    if (static_cast<std::int64_t>(out.IDs.size()) >= limit) continue;
    std::size_t hub = groups[g].front();
    for (auto n : groups[g]) {
      // Equal degrees go to the lower position: in a chain 0-1-2-3 the hub is 1 and the walk gives
      // 1, 0, 2, 3.
      if (adj[n].size() > adj[hub].size() || (adj[n].size() == adj[hub].size() && n < hub)) hub = n;
    }
    std::vector<bool> seen(records.size(), false);
    for (auto n : breadth_first(hub, adj, seen)) {
      if (static_cast<std::int64_t>(out.IDs.size()) >= limit) break;
      if (chosen[n]) continue;
      chosen[n] = true;
      out.IDs.push_back(records[n].ID);
    }
  }
  return out;
}

}  // namespace morvalix::store::memorygraph::selection
