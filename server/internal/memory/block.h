// The memory block an agent reads: the items it is made of (memory records,
// plan notes, past conversations, retraction notices), their ordering into
// sections, the selection under a character budget with citation labels, the
// rendered Markdown, and the manifest of what the block showed. Pure values
// and functions, safe on any thread; the builder (builder.h) feeds them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/payloads.h"
#include "common/time/time.h"
#include "server/internal/memory/citation/citation.h"
#include "server/internal/store/memory_types.h"
#include "server/internal/store/plan_note_types.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::memory {

// Block sections; lower numbers come first.
inline constexpr int secRetractions = -1;
inline constexpr int secGlobal = 0;
inline constexpr int secRules = 1;
inline constexpr int secPaths = 2;
inline constexpr int secDecisions = 3;
inline constexpr int secRelated = 4;
inline constexpr int secHistory = 1000000;
// Plan-note sections: merged notes from 10 up (unmatched from 10010 up),
// notes not merged yet in one section.
inline constexpr int secMergedNotes = 10;
inline constexpr int secUnmatchedNotes = 10000;
inline constexpr int secBranchNotes = 999999;

// One entry of a memory block.
struct item {
  citation::Ref ref;
  std::string label;
  bool fixed = false;      // pinned records and trusted rules and preferences
  bool untrusted = false;  // not trusted as fixed memory
  bool retired = false;    // a record withdrawn since it was last sent
  int section = 0;
  std::string id;  // empty for notes
  std::string text;
  bool pinned = false;
  bool history = false;  // a past conversation or earlier operation
  std::string header;
  std::int64_t revision = 0;
  std::string reason;
  std::int64_t noteID = 0;
  std::vector<std::string> matchedTerms;
  std::vector<std::string> matchedPaths;
  std::vector<std::string> conflicts;
  timefmt::Time updatedAt{};
};

// What a block showed, under which labels and why.
struct Manifest {
  citation::Labels Labels;
  std::vector<std::string> Retractions;  // never written out
  std::vector<std::string> Records;
  std::vector<std::string> History;
  std::int64_t Chars = 0;
  std::map<std::string, std::int64_t> Revisions;
  std::vector<std::int64_t> Notes;
  std::map<std::string, std::string> Reasons;
  std::map<std::string, std::vector<std::string>> MatchedTerms;
  std::map<std::string, std::vector<std::string>> MatchedPaths;

  // Files one shown item.
  void add(const item& it);
};

// The manifest in its wire form (the "memory" member of "run.accepted").
contract::MemoryManifest Wire(const Manifest& m);

// A memory block with its manifest. Records holds the version shown of each
// record and retraction (absent for role blocks).
struct Context {
  std::optional<std::map<std::string, timefmt::Time>> Records;
  std::string Text;
  Manifest manifest;
};

// The text without surrounding white space, cut to `count` characters with
// a final "…".
std::string head(std::string_view text, std::size_t count);
// The words of the text joined by single blanks.
std::string oneLine(std::string_view text);

// One memory record as an item of the section.
item recordItem(int section, const store::MemoryCandidate& c);
// The plan notes as items, in the notes' order.
std::vector<item> noteItems(const std::vector<store::PlanNote>& notes);
// The item with a remark for each conflicting record already selected.
item withConflictNotes(const std::map<std::string, item>& selected, item it);

// The candidates and history texts as sectioned items: fixed and
// file-related records in candidate order, related notes by score (one
// reference time `now`), then the history.
std::vector<item> order(const std::vector<store::MemoryCandidate>& candidates, const std::vector<store::RunText>& history,
                        timefmt::Time now);
// Selects items under the budget and its caps, labels the records (reusing
// `labels` where id and revision match) and renders the block. Records is
// left absent.
Context pickLabels(std::vector<item> items, std::int64_t budget, const citation::Labels* labels);
// The sections' Markdown and the manifest of their items.
Context render(const std::map<int, std::vector<item>>& chosen);

}  // namespace morvalix::memory
