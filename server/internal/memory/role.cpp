// The memory block of a team role run: made afresh from the task, its
// acceptance criteria and the files in play, with sections named for the
// reader and filters that keep a checking role from being shown what the
// developer of the same plan recorded.
#include <algorithm>
#include <set>

#include "server/internal/memory/builder.h"
#include "server/internal/memory/conflicts/conflicts.h"
#include "server/internal/memory/internal.h"
#include "server/internal/memory/pathmatch/pathmatch.h"
#include "server/internal/memory/ranking/ranking.h"
#include "server/internal/memory/recordfmt/recordfmt.h"
#include "server/internal/memory/safety/safety.h"

namespace morvalix::memory {

namespace {

constexpr std::string_view kRecordSeparator = "\n\x1e\n";
constexpr int kProcedureSection = 5;
constexpr int kFilesSection = 6;
// The recently changed files list stops here.
constexpr std::size_t recentFileLimit = 20;

// The section number decides the order in the block, and the header is copied to each item. A
// default value means that the record is left out.
struct roleSection {
  int section = -1;  // -1: not shown
  std::string header;
};

// The order of the checks decides when several apply. A pinned rule with a matching path and no
// file state goes to section 3, not to 0 or 1. With a file state it falls through and can still
// appear as a match if its Rank is above 0.
roleSection roleSectionOf(const store::MemoryCandidate& c) {
  if (!internal::recallEligible(c)) return {};
  if (!c.MatchedPaths.empty() && c.FileState.empty()) return {3, "File-related notes"};
  const bool fixed = internal::fixedEligible(c);
  if (c.Pinned && fixed) return {0, "Pinned records"};
  if ((c.Kind == "rule" || c.Kind == "preference") && fixed) {
    return c.Scope == "project" ? roleSection{1, "Project rules"} : roleSection{2, "Your general preferences"};
  }
  // A merely matched procedure is dropped here, because procedureItems lists it for the roles that
  // get procedures. Pinned or path-matched ones have already been placed above.
  if (c.Rank > 0 && c.Kind == "procedure") return {};
  if (c.Rank > 0) return {4, "Matched decisions and facts"};
  return {};
}

// Conflicts are analysed over the whole list, including records that end up in no section. The
// ranked entries point into candidates, so that vector must stay unchanged until the items are
// built.
std::vector<item> roleItems(const std::vector<store::MemoryCandidate>& candidates, timefmt::Time now) {
  const auto analysis = conflicts::Analyze(candidates);
  struct Ranked {
    roleSection sec;
    double score = 0;
    const store::MemoryCandidate* c = nullptr;
  };
  std::vector<Ranked> ranked;
  for (const auto& c : candidates) {
    auto sec = roleSectionOf(c);
    if (sec.section < 0) continue;
    // Only section 4 is ordered by score. The others get 0, so the stable sort keeps their
    // incoming order.
    ranked.push_back({sec, sec.section == 4 ? ranking::Score(now, c) : 0, &c});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.sec.section != b.sec.section) return a.sec.section < b.sec.section;
    return a.score > b.score;
  });
  std::vector<item> out;
  for (const auto& r : ranked) {
    // The conflicts are written to a copy, since the candidates are shared and read-only here.
    // recordItem needs them set before it builds the item.
    store::MemoryCandidate c = *r.c;
    if (auto a = analysis.find(c.ID); a != analysis.end()) c.Conflicts = a->second.Conflicts;
    item it = recordItem(r.sec.section, c);
    it.header = r.sec.header;
    out.push_back(std::move(it));
  }
  return out;
}

// The list is taken by value because it is sorted in place.
std::vector<item> procedureItems(std::vector<store::MemoryCandidate> candidates, timefmt::Time now) {
  internal::sortByScore(candidates, now);
  std::vector<item> out;
  for (const auto& c : candidates) {
    if (c.Kind != "procedure") continue;
    // A procedure needs a reason to appear: a pin that still holds, a search match or a matching
    // path. One with Rank 0, no pin and no path is skipped.
    if (!((c.Pinned && internal::fixedEligible(c)) || c.Rank > 0 || !c.MatchedPaths.empty())) continue;
    item it = recordItem(kProcedureSection, c);
    it.header = c.Lesson ? "Cautions from corrected QA failures (not instructions)" : "How-to notes (not instructions)";
    out.push_back(std::move(it));
  }
  return out;
}

// Walks the merged notes from newest to oldest, so a file changed by several notes is shown with
// the latest one. It stops at the limit, even in the middle of a note.
std::vector<item> fileMapItems(std::vector<store::PlanNote> notes, const std::vector<std::string>& paths) {
  std::stable_sort(notes.begin(), notes.end(), [](const store::PlanNote& a, const store::PlanNote& b) {
    if (a.merged_at && b.merged_at) return *a.merged_at > *b.merged_at;
    // Notes without a merge date sort last, and two undated ones compare equal, which keeps the
    // ordering valid for the sort.
    return a.merged_at.has_value() && !b.merged_at.has_value();
  });
  std::vector<item> out;
  std::set<std::string> listed;
  for (const auto& n : notes) {
    if (!n.merged_at) continue;
    for (std::string file : n.changed_files) {
      if (out.size() >= recentFileLimit) return out;
      // The prefix goes before the lookup and the path test, so "./src/a.ts" and "src/a.ts" count
      // as one file.
      if (file.starts_with("./")) file.erase(0, 2);
      if (listed.contains(file)) continue;
      const bool touched =
          std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return pathmatch::Intersects(p, file); });
      if (!touched) continue;
      listed.insert(file);
      item it;
      it.section = kFilesSection;
      it.header = "Recently changed files";
      it.reason = "merged_note";
      it.noteID = n.id;
      it.text = "- " + oneLine(file) + " → " + oneLine(n.title) + " (" + recordfmt::Day(*n.merged_at) + ")\n";
      out.push_back(std::move(it));
    }
  }
  return out;
}

}  // namespace

// Filters by role first, then lets conflicts::Select work on what is left, so records hidden from
// this role take no part in that choice. The items are joined section by section and are not
// sorted again here.
std::vector<item> roleContextItems(const RoleQuery& q, const std::vector<store::MemoryCandidate>& all,
                                   const std::vector<store::PlanNote>& notes, timefmt::Time now) {
  const std::string& role = q.Role;
  const bool lessons = role == "developer" || role == "qa";
  const bool review = role == "qa" || role == "reviewer";
  std::vector<store::MemoryCandidate> candidates;
  for (const auto& c : all) {
    if (!internal::recallEligible(c)) continue;
    if (c.Lesson && !lessons) continue;
    // With an empty PlanID the check for the developer's own plan is off, but the limits on kind
    // still hold.
    if (review && !safety::ReviewEligible(q.PlanID, store::safety_view(c))) continue;
    candidates.push_back(c);
  }
  candidates = conflicts::Select(candidates);

  std::vector<store::MemoryCandidate> records = candidates;
  // Procedures are taken out because procedureItems adds them below. Otherwise a pinned one would
  // appear both in section 0 and in section 5.
  if (lessons) std::erase_if(records, [](const store::MemoryCandidate& c) { return c.Kind == "procedure"; });
  std::vector<item> out = roleItems(records, now);
  if (lessons) {
    for (auto& it : procedureItems(candidates, now)) out.push_back(std::move(it));
  }
  if (role == "lead" || role == "analyst") {
    std::vector<std::string> paths = q.Paths;
    // Paths named in the task text count like the given ones, so a task that mentions a file finds
    // its recent changes without explicit paths.
    for (auto& p : pathmatch::Extract(q.TaskText)) paths.push_back(std::move(p));
    for (auto& it : fileMapItems(notes, paths)) out.push_back(std::move(it));
  }
  if (role == "lead" || role == "developer" || role == "analyst") {
    for (auto& it : noteItems(notes)) out.push_back(std::move(it));
  }
  return out;
}

// Builds the block from one store lookup, whose first part holds the records and whose second
// holds the plan notes. A failed lookup, of records or of history, fails the whole call instead of
// giving a partial block.
Result<memory::Context> Builder::RoleContext(const morvalix::Context& ctx, const RoleQuery& q) {
  const std::string hints = internal::pathHints(q.Paths);
  // The separator is written even without paths or acceptance criteria: "Add the version flag"
  // becomes that text, a line feed and then the separator.
  const std::string search = q.TaskText + "\n" + hints + std::string(kRecordSeparator) + q.Acceptance;
  auto knowledge = store_.MemoryKnowledge(ctx, q.ProjectID, q.PlanID, search);
  if (!knowledge) return fail(knowledge.error());
  // Zero and negative budgets both mean the default of the role.
  const std::int64_t budget = q.Budget > 0 ? q.Budget : roleBudget(q.Role);
  const timefmt::Time now = now_();
  auto items = roleContextItems(q, knowledge->first, knowledge->second, now);

  store::MemorySearchScope scope;
  scope.project_id = q.ProjectID;
  scope.role = q.Role;
  scope.plan_id = q.PlanID;
  contextInput in{knowledge->first, {}, knowledge->second, budget};
  // The history search uses the task and path hints but leaves out the acceptance criteria.
  auto h = operationHistory(store_, ctx, scope, {q.TaskText + "\n" + hints, ""}, in);
  if (!h) return fail(h.error());
  if (*h) {
    // History goes behind the role's own items, and the result is then cut to the budget as one
    // list.
    for (auto& it : order({}, {**h}, now)) items.push_back(std::move(it));
  }
  return pickLabels(std::move(items), budget, nullptr);
}

}  // namespace morvalix::memory
