/*
 * Finds memory records that contradict each other and narrows record lists for a query. Analyze
 * pairs records that name each other or share a subject token, ranks each conflicting pair with
 * strength, and reports the conflicts and, where one side may win, the record that supersedes the
 * other. Select uses that result to drop the superseded records. InTime and ForTopic are separate
 * filters, by day and by identifier, and do not look at conflicts. All of them return new
 * containers and leave the input as it was.
 */
#include "server/internal/memory/conflicts/conflicts.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/text/text.h"
#include "server/internal/store/db/sqlfn/fts.h"
#include "server/internal/store/db/sqlfn/functions.h"

namespace morvalix::memory::conflicts {

namespace {

namespace sqlfn = store::db::sqlfn;

// Records with another status are never given a Resolution, so Select passes them through.
bool takes_part(const MemoryCandidate& c) { return c.Status == "auto" || c.Status == "verified"; }

bool trusted(const MemoryCandidate& c) {
  return c.Status == "verified" || c.Origin == "user" || (c.StatedBy && *c.StatedBy == "user");
}

// An automatic record taken from outside content (a web page, a terminal
// transcript) is not trusted to settle a conflict, whoever it says stated it.
bool trusted_for_conflicts(const MemoryCandidate& c) {
  return trusted(c) && !(c.Status == "auto" && (c.SourceKind == "external" || c.SourceKind == "terminal"));
}

timefmt::Time touched(const MemoryCandidate& c) { return std::max(c.CreatedAt, c.UpdatedAt); }

// +1 when a is stronger, -1 when b is, 0 when neither.
int strength(const MemoryCandidate& a, const MemoryCandidate& b) {
  // The first difference decides: trust, then scope, then last change, then creation. A trusted
  // global record therefore beats an untrusted project record, however new that one is.
  bool ta = trusted_for_conflicts(a), tb = trusted_for_conflicts(b);
  if (ta != tb) return ta ? 1 : -1;
  if (a.Scope != b.Scope) return a.Scope == "project" ? 1 : (b.Scope == "project" ? -1 : 0);
  if (touched(a) != touched(b)) return touched(a) > touched(b) ? 1 : -1;
  if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt ? 1 : -1;
  return 0;
}

bool lists(const MemoryCandidate& c, const std::string& id) {
  return std::ranges::find(c.Conflicts, id) != c.Conflicts.end();
}

// Records of two different projects are never compared; a global record can meet one of any named
// project.
bool comparable_scopes(const MemoryCandidate& a, const MemoryCandidate& b) {
  if (a.Scope == b.Scope && a.ProjectID == b.ProjectID) return true;
  auto global_and_project = [](const MemoryCandidate& g, const MemoryCandidate& p) {
    return g.Scope == "global" && p.Scope == "project" && !p.ProjectID.empty();
  };
  return global_and_project(a, b) || global_and_project(b, a);
}

std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v'))
      ++i;
    std::size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v'))
      ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// The list must already be sorted. A pair can be resolved once from each side, and the second
// insertion then changes nothing.
void add_sorted(std::vector<std::string>& list, const std::string& id) {
  auto at = std::ranges::lower_bound(list, id);
  if (at == list.end() || *at != id) list.insert(at, id);
}

std::string identifier_of(std::string_view token) {
  return sqlfn::Fold(text::join(sqlfn::Words(token), " "));
}

// The candidate's identifiers ("user id" for user_id), adjacent repeats removed.
std::vector<std::string> identifiers(const MemoryCandidate& c) {
  std::vector<std::string> out;
  for (const auto& token : split_blanks(c.Text)) {
    // Both tests are needed: an underscore alone does not make an identifier if the token holds
    // fewer than two words.
    if (token.find('_') == std::string::npos || sqlfn::Words(token).size() < 2) continue;
    std::string id = identifier_of(token);
    if (out.empty() || out.back() != id) out.push_back(std::move(id));
  }
  return out;
}

std::string family(const std::string& identifier) { return identifier.substr(0, identifier.find(' ')); }

}  // namespace

std::map<std::string, Resolution> Analyze(std::span<const MemoryCandidate> candidates) {
  std::unordered_map<std::string, std::size_t> by_id;
  for (std::size_t i = 0; i < candidates.size(); ++i) by_id.try_emplace(candidates[i].ID, i);

  // Topic token to the candidates whose subject carries it.
  std::unordered_map<std::string, std::vector<std::size_t>> topics;
  // A record without a subject keeps an empty list here but can still be paired through the ids in
  // Conflicts.
  std::vector<std::vector<std::string>> topics_of(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (!takes_part(c) || c.Subject.empty()) continue;
    topics_of[i] = split_blanks(sqlfn::FTSTokens(sqlfn::FTSStems(c.Subject)));
    for (const auto& t : topics_of[i]) topics[t].push_back(i);
  }

  std::map<std::string, Resolution> out;
  std::unordered_map<std::string, std::size_t> winner;  // superseded id -> index of its winner

  auto resolve = [&](std::size_t ia, std::size_t ib) {
    const auto& a = candidates[ia];
    const auto& b = candidates[ib];
    int s = strength(a, b);
    std::size_t iw = s < 0 ? ib : ia, il = s < 0 ? ia : ib;
    const auto& w = candidates[iw];
    const auto& l = candidates[il];
    add_sorted(out[w.ID].Conflicts, l.ID);
    add_sorted(out[l.ID].Conflicts, w.ID);
    // The conflict is already noted on both sides; from here on one side would lose. Facts, pairs
    // with a pinned record and ties stop here, so both records stay. Testing the kind of a is
    // enough because the caller pairs equal kinds only.
    if (a.Kind == "fact" || a.Pinned || b.Pinned || s == 0) return;
    // A record can lose to several others, and the strongest is kept as its winner. On a tie the
    // smaller id wins: if m2 holds the place and an equally strong m1 comes, m1 takes it. A winner
    // may itself be superseded by a third record; its loser stays superseded all the same.
    auto held = winner.find(l.ID);
    if (held != winner.end()) {
      const auto& cur = candidates[held->second];
      int vs = strength(w, cur);
      if (!(vs > 0 || (vs == 0 && w.ID < cur.ID))) return;
    }
    winner[l.ID] = iw;
    out[l.ID].SupersededBy = w.ID;
  };

  for (std::size_t ia = 0; ia < candidates.size(); ++ia) {
    const auto& a = candidates[ia];
    // A set, because two records may share several tokens and also list each other, yet need one
    // comparison per side.
    std::set<std::size_t> partners;
    for (const auto& id : a.Conflicts) {
      if (auto it = by_id.find(id); it != by_id.end()) partners.insert(it->second);
    }
    for (const auto& t : topics_of[ia]) partners.insert(topics[t].begin(), topics[t].end());

    for (std::size_t ib : partners) {
      const auto& b = candidates[ib];
      if (ib == ia) continue;
      if (!takes_part(a) || !takes_part(b) || a.Kind != b.Kind) continue;
      if (!comparable_scopes(a, b)) continue;
      // A listing on either side is enough and skips the comparison of the texts.
      bool conflict = lists(a, b.ID) || lists(b, a.ID) || sqlfn::MemoryConflict(a.Subject, a.Text, b.Subject, b.Text);
      if (!conflict) continue;
      resolve(ia, ib);
    }
  }
  return out;
}

std::vector<MemoryCandidate> Select(std::span<const MemoryCandidate> candidates) {
  auto res = Analyze(candidates);
  std::vector<MemoryCandidate> out;
  for (const auto& c : candidates) {
    auto it = res.find(c.ID);
    if (it != res.end() && !it->second.SupersededBy.empty()) continue;
    out.push_back(c);
  }
  return out;
}

std::vector<MemoryCandidate> InTime(std::span<const MemoryCandidate> candidates, std::string_view query,
                                    timefmt::Time now) {
  std::vector<MemoryCandidate> all(candidates.begin(), candidates.end());
  if (query.starts_with("id=")) return all;
  bool yesterday = false;
  for (const auto& word : split_blanks(query)) {
    std::string folded = sqlfn::Fold(word);
    std::string_view w = folded;
    constexpr std::string_view kTrim = ".,!?;:";
    while (!w.empty() && kTrim.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
    while (!w.empty() && kTrim.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
    if (w == "yesterday" || w == "dun" || w == "dunku") {
      yesterday = true;
      break;
    }
  }
  if (!yesterday) return all;

  // Flooring gives midnight of the clock's own day, with no time zone applied. With now at
  // Wednesday 10:00 the window runs from Tuesday 00:00 up to, but not including, Wednesday 00:00.
  const timefmt::Time today = std::chrono::floor<std::chrono::days>(now);
  const timefmt::Time start = today - std::chrono::days(1);
  std::vector<MemoryCandidate> out;
  for (auto& c : all) {
    timefmt::Time t = touched(c);
    // A record made yesterday but updated today falls outside, since touched takes the later time.
    if (c.Pinned || c.Kind == "rule" || c.Kind == "preference" || (t >= start && t < today)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<MemoryCandidate> ForTopic(std::span<const MemoryCandidate> candidates, std::string_view query) {
  // The blanks at both ends make the search match whole words: " user id " is found for user_id
  // but not in "user idea".
  std::string words = " " + sqlfn::Fold(text::join(sqlfn::Words(query), " ")) + " ";
  std::vector<std::vector<std::string>> ids(candidates.size());
  std::unordered_set<std::string> wanted, families;
  // All identifiers named by the query must be collected before any record is judged, as a later
  // record can add a family.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    ids[i] = identifiers(candidates[i]);
    for (const auto& id : ids[i]) {
      if (words.find(" " + id + " ") != std::string::npos && wanted.insert(id).second) families.insert(family(id));
    }
  }
  std::vector<MemoryCandidate> out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    bool sibling = false, named = false;
    for (const auto& id : ids[i]) {
      if (wanted.contains(id)) named = true;
      else if (families.contains(family(id))) sibling = true;
    }
    // If the query names user_id, a record that mentions only user_name is dropped. One that
    // mentions both stays, as does one with only order_id. When the query names no known
    // identifier, families is empty and every record stays.
    if (c.Pinned || named || !sibling) out.push_back(c);
  }
  return out;
}

}  // namespace morvalix::memory::conflicts
