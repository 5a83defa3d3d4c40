/*
 * Assembles the memory block for a turn of a session. Builder::Context gathers attached runs, the
 * budget, the previous request and the matching knowledge, and looks for one earlier operation
 * when no run is attached. sessionContext then drops what the session has already seen, has
 * pickLabels choose and label the rest, and notes the version of each record shown. Store errors
 * end the build at once and are passed on. Building a block records nothing as sent; that takes a
 * separate call to Sent.
 */
#include "server/internal/memory/builder.h"

#include <algorithm>
#include <array>
#include <set>

#include "server/internal/memory/conflicts/conflicts.h"
#include "server/internal/memory/internal.h"
#include "server/internal/memory/recordfmt/recordfmt.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/db/sqlfn/fts.h"
#include "server/internal/store/memorystore/searchterms/searchterms.h"

namespace morvalix::memory {

namespace {

using store::memorystore::searchterms::ContentTerms;

// The primary query and its secondary context are split at this character.
constexpr std::string_view kRecordSeparator = "\n\x1e\n";
// A full block again every tenth run of a session.
constexpr std::int64_t kFullEvery = 10;
// The limit on hits to examine; at most one of them is shown.
constexpr std::int64_t kOperationHits = 3;
constexpr std::size_t kRetractionChars = 300;

// Compared with folded words, so an entry must be written in its folded form to match.
constexpr std::array<std::string_view, 10> kFillers = {"please", "okay", "ok",    "yes",  "sure",
                                                       "tamam",  "evet", "kanka", "hadi", "lutfen"};
// Compared with the whole request after its words are joined by single blanks, so a phrase must be
// spelled with single blanks and no punctuation.
constexpr std::array<std::string_view, 10> kContinuations = {"devam",    "go on",    "proceed",   "continue",
                                                             "carry on", "go ahead", "devam et",  "go for it",
                                                             "keep going", "devam edelim"};
// Looked up in text that is normalized but not folded, hence the spellings with and without
// Turkish letters. Order matters: "what did we find" must come before "did we", which would
// otherwise be cut out first and leave "what" and "find" behind as search words.
constexpr std::array<std::string_view, 19> kRecallCues = {
    "what did we find", "what did we try", "what was the result", "did we",    "have we",
    "last time",        "earlier",         "previous",            "remember",  "hatırla",
    "hatirla",          "çözdük",          "cozduk",              "çözmüştük", "denedik",
    "bulduk",           "bulmuştuk",       "sonuç neydi",         "sonuc neydi"};

// Reports the length of the break in bytes because "…" takes three of them; a caller stepping by
// one would land inside the character. len is set only when the result is true, and i must not lie
// beyond the end of s.
bool word_break(std::string_view s, std::size_t i, std::size_t& len) {
  static constexpr std::array<std::string_view, 10> kBreaks = {" ", ",", ".", "!", "?", "…", ":", ";", "\t", "\n"};
  for (auto b : kBreaks) {
    if (s.substr(i, b.size()) == b) {
      len = b.size();
      return true;
    }
  }
  return false;
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// The list must be sorted, or the binary search can miss a term that is there. Callers pass the
// result of ContentTerms as it comes and so rely on its order.
bool has_term(const std::vector<std::string>& sorted, const std::string& term) {
  return std::binary_search(sorted.begin(), sorted.end(), term);
}

bool reviewer_like(std::string_view role) { return role == "qa" || role == "reviewer"; }

// The earlier operation as a history text.
store::RunText history_text(const store::OperationHistory& h) {
  store::RunText t;
  t.run_id = h.id;
  t.thread_id = h.thread_id;
  t.user = h.user;
  t.created_at = h.created_at;
  // Kind, source and outcome are put into the text itself, so the output reads as a report of that
  // operation.
  t.assistant = "Source: " + h.kind + " " + h.source_id + "; outcome: " + h.outcome + "; reported output: " + h.assistant;
  return t;
}

}  // namespace

// Cuts the folded text into words, strips fillers from both ends and looks up what is left. "ok,
// devam et please!" becomes "devam et" and is true. Fillers in the middle stay and prevent a
// match.
bool continuationOnly(std::string_view text) {
  const std::string norm = store::db::sqlfn::Fold(safety::Normalize(text));
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < norm.size();) {
    std::size_t len = 0;
    if (word_break(norm, i, len)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A string that was moved from has an unspecified value, so it is cleared before the next
      // word.
      word.clear();
      i += len;
    } else {
      word.push_back(norm[i]);
      ++i;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::size_t from = 0, to = words.size();
  while (from < to && among(kFillers, words[from])) ++from;
  while (to > from && among(kFillers, words[to - 1])) --to;
  // Nothing but fillers, or no words at all: "ok" alone does not ask to continue.
  if (from == to) return false;
  std::string joined;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) joined += ' ';
    joined += words[i];
  }
  return among(kContinuations, joined);
}

// Decides whether a request is worth a history search. Two or more content terms outside the
// recall cues are enough by themselves. With fewer, a cue must be present; the prior context then
// widens the search, and the one term left, if there is one, becomes required in every hit.
std::optional<historySearch> historySearchText(const historyQuery& q) {
  std::string cleaned = safety::Normalize(q.current);
  bool cue = false;
  for (auto c : kRecallCues) {
    for (auto at = cleaned.find(c); at != std::string::npos; at = cleaned.find(c, at + 1)) {
      // The blank keeps the words on both sides apart. The search goes on behind it, so repeated
      // cues are removed too.
      cleaned.replace(at, c.size(), " ");
      cue = true;
    }
  }
  auto terms = ContentTerms(cleaned);
  if (terms.size() > 1) return historySearch{cleaned, {}};
  if (!cue) return std::nullopt;
  return historySearch{cleaned + "\n" + q.prior, std::move(terms)};
}

// True as soon as one candidate or note counts as relevant. A candidate must be eligible, have no
// file state and match by rank or path; a note must match the context. For reviewing roles, notes
// of the plan under review do not count, nor do candidates that fail ReviewEligible.
bool historyHasKnowledge(const store::MemorySearchScope& scope, const contextInput& in) {
  const bool review = reviewer_like(scope.role);
  for (const auto& c : in.candidates) {
    if (!internal::recallEligible(c) || !c.FileState.empty()) continue;
    if (!(c.Rank > 0 || !c.MatchedPaths.empty())) continue;
    if (review && !safety::ReviewEligible(scope.plan_id, store::safety_view(c))) continue;
    return true;
  }
  for (const auto& n : in.notes) {
    if (!n.context_matched) continue;
    if (review && n.plan_id == scope.plan_id) continue;
    return true;
  }
  return false;
}

// Names are matched exactly; any other role, an empty one included, gets OtherRoleBudget.
std::int64_t roleBudget(std::string_view role) {
  if (role == "lead") return LeadBudget;
  if (role == "developer") return DeveloperBudget;
  if (role == "reviewer") return ReviewerBudget;
  if (role == "consult") return ConsultBudget;
  return OtherRoleBudget;
}

// The one earlier operation worth showing, when memory holds nothing
// relevant; none otherwise.
Result<std::optional<store::RunText>> operationHistory(ContextStore& store, const morvalix::Context& ctx,
                                                       const store::MemorySearchScope& scope, const historyQuery& q,
                                                       const contextInput& in) {
  if (historyHasKnowledge(scope, in)) return std::nullopt;
  auto search = historySearchText(q);
  if (!search) return std::nullopt;
  // Taken again from the search text, which may now contain the prior context. With fewer than two
  // terms no hit could pass the test for two shared ones below, so the store is not asked.
  const auto terms = ContentTerms(search->text);
  if (terms.size() <= 1) return std::nullopt;
  auto hits = store.SearchOperationHistory(ctx, scope, search->text, kOperationHits);
  if (!hits) return fail(hits.error());
  for (const auto& h : *hits) {
    // Reported output that reads as an instruction is left out, as are withdrawn operations.
    if (h.withdrawn || safety::BehavioralInstruction(h.assistant)) continue;
    const auto hit_terms = ContentTerms(h.user + "\n" + h.assistant);
    bool required = true;
    for (const auto& r : search->required) required = required && has_term(hit_terms, r);
    if (!required) continue;
    std::size_t shared = 0;
    for (const auto& t : terms) shared += has_term(hit_terms, t) ? 1 : 0;
    // One common term is too weak a link. The first hit that passes wins, so the store's order
    // decides between several.
    if (shared < 2) continue;
    return history_text(h);
  }
  return std::nullopt;
}

Builder::Builder(ContextStore& store, std::function<timefmt::Time()> now) : store_(store), now_(std::move(now)) {
  // Calling an empty std::function throws, so a missing clock is replaced by the real one.
  if (!now_) now_ = [] { return timefmt::now(); };
}

Builder NewBuilder(ContextStore& store) { return Builder(store); }

Result<void> Builder::Sent(const morvalix::Context& ctx, const MemorySessionKey& key, const MemorySent& sent) {
  return store_.RecordMemorySent(ctx, key, sent);
}

namespace {

// The block of a session turn: what the session has not seen at its current
// version (or everything on a full turn), under the labels it knows.
Result<memory::Context> sessionContext(ContextStore& store, const morvalix::Context& ctx, const Query& q,
                                       contextInput in, timefmt::Time now) {
  auto session = store.MemorySession(ctx, q.Session);
  if (!session) return fail(session.error());
  auto candidates = conflicts::Select(in.candidates);
  // A delta needs a named session with earlier runs. Runs counts those before this one: 0 gives a
  // full block, 1 to 8 give deltas, and 9 makes this the tenth run and gives a full block again.
  const bool delta = !q.Session.SessionID.empty() && session->Runs > 0 && (session->Runs + 1) % kFullEvery != 0;
  std::int64_t budget = in.budget;
  if (delta) {
    std::erase_if(candidates, [&](const store::MemoryCandidate& c) {
      auto seen = session->Records.find(c.ID);
      // Any difference in version brings the record back, not only a newer time.
      if (seen == session->Records.end() || seen->second != internal::versionTime(c)) return false;
      // A shortened record may show another excerpt this time.
      const bool shortened = c.Rank > 0 && !c.Pinned && c.Kind != "rule" && c.Kind != "preference" &&
                             recordfmt::Line(c).find("(more: search_memory id=" + c.ID + ")") != std::string::npos;
      return !shortened;
    });
    // Makes room for the heading put in front at the end. The size is in bytes, which is never
    // less than its number of characters.
    budget -= static_cast<std::int64_t>(kDeltaHeading.size());
  }

  auto items = order(candidates, in.history, now);
  for (auto& n : noteItems(in.notes)) items.push_back(std::move(n));
  for (const auto& r : session->Retired) {
    item it;
    it.retired = true;
    it.pinned = true;
    it.section = secRetractions;
    it.header = "Memory retractions";
    it.id = r.ID;
    // White space is joined first, so the retraction stays on one line and the limit is spent on
    // visible text.
    it.text = "- No longer valid: " + head(oneLine(r.Text), kRetractionChars) + "\n";
    items.push_back(std::move(it));
  }

  memory::Context out = pickLabels(std::move(items), budget, &session->Labels);
  // Labels not used in this block are carried along, so earlier citations still resolve.
  // try_emplace leaves a label alone that the block has set itself.
  for (const auto& [label, ref] : session->Labels) out.manifest.Labels.try_emplace(label, ref);

  std::map<std::string, timefmt::Time> records;
  const auto& retracted = out.manifest.Retractions;
  for (const auto& r : session->Retired) {
    // A retraction that did not fit gets no entry, so the result never claims it was shown.
    if (std::find(retracted.begin(), retracted.end(), r.ID) != retracted.end()) records[r.ID] = r.UpdatedAt;
  }
  const std::set<std::string> shown(out.manifest.Records.begin(), out.manifest.Records.end());
  for (const auto& c : candidates) {
    // Uses the same versionTime as the filter above; with another time the comparison on a later
    // turn would not hold.
    if (shown.contains(c.ID)) records[c.ID] = internal::versionTime(c);
  }
  out.Records = std::move(records);

  // A delta with nothing new stays empty instead of showing a bare heading. Chars is counted again
  // because pickLabels did not know the heading.
  if (delta && !out.Text.empty()) {
    out.Text = std::string(kDeltaHeading) + out.Text;
    out.manifest.Chars = static_cast<std::int64_t>(recordfmt::Chars(out.Text));
  }
  return out;
}

}  // namespace

Result<memory::Context> Builder::Context(const morvalix::Context& ctx, const Query& q) {
  contextInput in;
  if (!q.HistoryRefs.empty()) {
    std::vector<std::string> ids = q.HistoryRefs;
    std::sort(ids.begin(), ids.end());
    // Duplicates must go before the sizes are compared: r2, r1, r2 would ask for three texts and
    // find two.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto texts = store_.RunTexts(ctx, q.ProjectID, ids);
    if (!texts) return fail(texts.error());
    // A run of another project, an unknown run or a role run without
    // captured text reads as fewer texts than references.
    if (texts->size() != ids.size()) return fail(ErrHistoryInvalid);
    in.history = std::move(*texts);
  }

  auto settings = store_.MemorySettings(ctx);
  if (!settings) return fail(settings.error());
  in.budget = settings->budget_chars;

  auto asked = store_.MemoryQueryContext(ctx, q.Session.ThreadID, q.ProjectID);
  if (!asked) return fail(asked.error());
  auto [previous, title] = std::move(*asked);

  const std::string hints = internal::pathHints(q.Paths);
  // A bare "continue" has no search value, so only the path hints stand for it. The previous
  // request is treated alike below.
  const std::string primary = continuationOnly(q.Text) ? hints : q.Text + "\n" + hints;
  if (continuationOnly(previous)) previous.clear();
  const std::string prior = previous + "\n" + title;
  // The part with content leads. If the request and hints yield no terms, the prior context moves
  // to the front, without the separator that would mark it as secondary.
  const std::string search = !ContentTerms(primary).empty() ? primary + std::string(kRecordSeparator) + prior
                                                            : prior + "\n" + primary;

  auto knowledge = store_.MemoryKnowledge(ctx, q.ProjectID, "", search);
  if (!knowledge) return fail(knowledge.error());
  in.candidates = std::move(knowledge->first);
  in.notes = std::move(knowledge->second);

  // Attached runs take the place of the automatic lookup. It must follow MemoryKnowledge: with no
  // candidates and notes loaded, historyHasKnowledge would be false every time.
  if (in.history.empty()) {
    store::MemorySearchScope scope;
    scope.project_id = q.ProjectID;
    scope.thread_id = q.Session.ThreadID;
    auto h = operationHistory(store_, ctx, scope, {q.Text + "\n" + hints, prior}, in);
    if (!h) return fail(h.error());
    if (*h) in.history.push_back(std::move(**h));
  }
  // The clock is read once, so all records are scored against the same time.
  return sessionContext(store_, ctx, q, std::move(in), now_());
}

}  // namespace morvalix::memory
