/*
 * Turns JSON text into a Brief along two paths and renders a Brief as plain text. SourcedBrief
 * reads loosely and repairs: it trims, drops unknown sources, then drops list items left blank or
 * unsourced. EditedBrief reads strictly and drops nothing, so one blank text or missing key
 * refuses the edit. Either may return a partly filled brief with ok false, so ok has to be tested
 * first.
 */
#include <fmt/format.h>

#include "common/jsonread/parse.h"
#include "common/text/text.h"
#include "server/internal/plans/leadtext/leadtext.h"

namespace morvalix::plans::leadtext {

namespace {

using contract::Brief;
using contract::BriefItem;

constexpr std::string_view kBriefKeys[] = {"goal", "decisions", "out_of_scope", "open_questions"};

// Trims the text and keeps the known sources; true when the item still says
// something and rests on at least one message.
bool clean_sourced(BriefItem& item, const std::set<std::string>& known) {
  item.text = std::string(text::trim_space(item.text));
  std::erase_if(item.sources, [&](const std::string& s) { return !known.contains(s); });
  return !item.text.empty() && !item.sources.empty();
}

void clean_list(std::vector<BriefItem>& items, const std::set<std::string>& known) {
  std::erase_if(items, [&](BriefItem& i) { return !clean_sourced(i, known); });
}

// The name is the JSON key, so the second decision prints as "decisions[1]", the form a task's
// sources cite. An empty list prints no heading.
void render_list(std::string& out, std::string_view heading, std::string_view name,
                 const std::vector<BriefItem>& items) {
  if (items.empty()) return;
  fmt::format_to(std::back_inserter(out), "{}:\n", heading);
  for (std::size_t i = 0; i < items.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "- {}[{}]: {}\n", name, i, items[i].text);
  }
}

}  // namespace

BriefCheck SourcedBrief(std::string_view raw, const std::set<std::string>& known) {
  BriefCheck out;
  // The runner's peers decode into maps, so a repeated key keeps its last value.
  auto v = jsonread::parse(raw, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v) return out;
  // The brief is filled in place, so a failure midway returns what was read, uncleaned.
  if (!contract::read_brief_loose(*v, out.brief)) return out;
  // A refused goal does not stop the lists from being cleaned.
  out.ok = clean_sourced(out.brief.goal, known);
  clean_list(out.brief.decisions, known);
  clean_list(out.brief.out_of_scope, known);
  clean_list(out.brief.open_questions, known);
  return out;
}

BriefCheck EditedBrief(std::string_view raw) {
  BriefCheck out;
  auto v = jsonread::parse(raw);
  if (!v) return out;
  auto b = contract::read_brief_strict(*v);
  if (!b) return out;
  out.brief = std::move(*b);
  // Checked on the raw text because the parsed brief cannot tell an absent list from an empty one.
  bool ok = missingKey(raw, kBriefKeys).empty();
  auto trim = [&](BriefItem& i) {
    i.text = std::string(text::trim_space(i.text));
    // Trimming comes before the test, so later items are still trimmed after a blank one.
    ok = ok && !i.text.empty();
  };
  trim(out.brief.goal);
  for (auto* list : {&out.brief.decisions, &out.brief.out_of_scope, &out.brief.open_questions}) {
    for (auto& i : *list) trim(i);
  }
  out.ok = ok;
  return out;
}

std::string Render(const Brief& brief) {
  std::string out = "Brief (from the user's conversation):\n";
  out += "goal: " + brief.goal.text + "\n";
  render_list(out, "Decisions", "decisions", brief.decisions);
  render_list(out, "Out of scope", "out_of_scope", brief.out_of_scope);
  render_list(out, "Open questions", "open_questions", brief.open_questions);
  return out;
}

// Returns the first missing key in the order given, or "" when none is. Unreadable text counts as
// missing the first key.
std::string missingKey(std::string_view raw, std::span<const std::string_view> keys) {
  if (keys.empty()) return "";
  auto members = jsonread::object_members(raw);
  if (!members) return std::string(keys.front());
  for (std::string_view key : keys) {
    // A key written twice counts with its last value, as a map decoder sees it.
    const jsonread::RawMember* last = nullptr;
    for (const auto& m : *members) {
      if (m.key == key) last = &m;
    }
    // Values are compared as raw JSON, so the string "null", quotes included, counts as present.
    if (!last || last->value == "null") return std::string(key);
  }
  return "";
}

}  // namespace morvalix::plans::leadtext
