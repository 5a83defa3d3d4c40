// Finding and decoding the plan block, and the format rules.
#include <initializer_list>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/plans/planspec/planspec.h"

namespace morvalix::plans::planspec {

namespace {

// Both strings are matched byte for byte, so a marker in capitals or with a space before json is
// not found.
constexpr std::string_view kMarker = "```json";
constexpr std::string_view kFence = "```";

// Compiled once, on the first call, and reused after that. A port is judged by its digit count
// alone: port:0 and port:65535 pass, port:123456 has six digits and fails.
const RE2& resourceTag() {
  static const RE2 re("^(db|migrations|lockfile|port:[0-9]{1,5})$");
  return re;
}

// Needs a capital T and at least one digit; leading zeros are allowed, so T01 passes while t2 and
// a bare T do not.
const RE2& taskID() {
  static const RE2 re("^T[0-9]+$");
  return re;
}

bool blank(std::string_view s) { return text::trim_space(s).empty(); }

// The lead writes for a decoder that keeps the last of a repeated key.
jsonread::ParseOptions loose() { return {.duplicates = jsonread::Duplicates::last_wins}; }

// The body read again as a whole; null (every key missing) when it is not
// exactly one JSON value.
json::Ordered loose_object(std::string_view raw) {
  auto v = jsonread::parse(raw, loose());
  return v ? std::move(*v) : json::Ordered();
}

// Null for an absent key and also when obj is not an object, so callers may pass any value without
// checking its type first. A key that is present with a null value gives a pointer to that null,
// which callers test separately. The pointer leads into obj and is good only as long as obj lives
// unchanged.
const json::Ordered* member(const json::Ordered& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

}  // namespace

// Searches from the end and looks at the last marker only. When that one has no line feed, no
// blank rest of line or no closing fence, the result is none, even if an earlier block was well
// formed. The body comes back untrimmed, with the line feed before the fence: a block holding {}
// gives "{}\n".
std::optional<std::string> LastJSONBlock(std::string_view message) {
  const auto at = message.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto after = at + kMarker.size();
  const auto eol = message.find('\n', after);
  if (eol == std::string_view::npos) return std::nullopt;
  // Refuses a longer word such as json5, whose first letters also match the marker, while blanks
  // and a carriage return may follow.
  if (!blank(message.substr(after, eol - after))) return std::nullopt;
  const auto start = eol + 1;
  const auto end = message.find(kFence, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(message.substr(start, end - start));
}

// Gives the first key, in the order of keys, that is absent or null, and an empty string when none
// is. The order of the list therefore decides which key an error names. For an obj that is not an
// object, that is the first in the list.
std::string missingKey(const json::Ordered& obj, std::span<const std::string_view> keys) {
  for (auto k : keys) {
    const json::Ordered* m = member(obj, k);
    if (!m || m->is_null()) return std::string(k);
  }
  return {};
}

namespace {

// The steps over the body already read as a whole (null when it is not
// exactly one JSON value), so that Decode reads it once.
Result<void> required_keys(const json::Ordered& obj) {
  if (auto k = missingKey(obj, planKeys); !k.empty()) return fail(fmt::format("plan: {} is required", k));
  if (const json::Ordered* tasks = member(obj, "tasks"); tasks && tasks->is_array()) {
    for (std::size_t i = 0; i < tasks->size(); ++i) {
      const json::Ordered& t = (*tasks)[i];
      // A null task has no members, so it is reported here under the first of taskKeys, as in
      // "tasks[0]: id is required".
      if (auto k = missingKey(t, taskKeys); !k.empty()) return fail(fmt::format("tasks[{}]: {} is required", i, k));
      const json::Ordered* files = member(t, "files");
      if (!files || !files->is_array()) continue;
      for (std::size_t j = 0; j < files->size(); ++j) {
        static constexpr std::string_view kPath[] = {"path"};
        if (!missingKey((*files)[j], kPath).empty()) {
          return fail(fmt::format("tasks[{}].files[{}]: path is required", i, j));
        }
      }
    }
  }
  if (const json::Ordered* decisions = member(obj, "decisions_needed"); decisions && decisions->is_array()) {
    static constexpr std::string_view kDecisionKeys[] = {"id", "question"};
    for (std::size_t i = 0; i < decisions->size(); ++i) {
      if (auto k = missingKey((*decisions)[i], kDecisionKeys); !k.empty()) {
        return fail(fmt::format("decisions_needed[{}]: {} is required", i, k));
      }
    }
  }
  return {};
}

Result<void> resources_shape(const json::Ordered& v) {
  const json::Ordered* tasks = member(v, "tasks");
  // The test for an object has to stand by itself: member returns null for an array or a number
  // too, which would otherwise pass as a plan without tasks.
  if (!v.is_object() || (tasks && !tasks->is_null() && !tasks->is_array())) {
    return fail("tasks must be an array of objects");
  }
  if (!tasks || tasks->is_null()) return {};
  for (const auto& t : *tasks) {
    if (!t.is_object() && !t.is_null()) return fail("tasks must be an array of objects");
    const json::Ordered* r = member(t, "resources");
    // An absent resources key is fine, an explicit null is not. Null tasks are let through by the
    // line above, and member finds nothing in them.
    if (r && r->is_null()) return fail("resources must be an array");
  }
  return {};
}

// Either message may be absent; only an explicit null is refused here, the merge message being
// looked at first.
Result<void> commit_messages_shape(const json::Ordered& obj) {
  for (std::string_view key : {"merge_commit_message", "initial_commit_message"}) {
    const json::Ordered* m = member(obj, key);
    if (m && m->is_null()) return fail(fmt::format("{} must be a string", key));
  }
  return {};
}

}  // namespace

Result<void> requiredKeys(std::string_view raw) { return required_keys(loose_object(raw)); }

// Unlike its two neighbours it passes on the parse error. For a body that is not one JSON value,
// requiredKeys reports the first plan key and commitMessagesShape finds nothing to refuse.
Result<void> resourcesShape(std::string_view raw) {
  auto v = jsonread::parse(raw, loose());
  if (!v) return fail(v.error());
  return resources_shape(*v);
}

Result<void> commitMessagesShape(std::string_view raw) { return commit_messages_shape(loose_object(raw)); }

// Leaves a decision with exactly one recommended option, or with no options, as it is. With none
// or several recommended, the first option becomes the only one: for a, b, c with b and c marked,
// a ends up marked and the log shows a count of 2, taken before the change.
void normalizeRecommendations(std::vector<contract::PlanDecision>& decisions) {
  for (auto& d : decisions) {
    if (d.options.empty()) continue;
    std::size_t count = 0;
    for (const auto& o : d.options) count += o.recommended ? 1 : 0;
    if (count == 1) continue;
    for (std::size_t i = 0; i < d.options.size(); ++i) d.options[i].recommended = i == 0;
    log::warn("decision_recommendation_normalized", {{"decision", d.id}, {"recommended_count", count}});
  }
}

// Stops at the first broken rule, so the order of the checks is the order in which errors surface:
// a task with a bad resource and a bad id is reported for the resource. The message has no task
// index; planValues puts it in front.
Result<void> taskValues(const contract::Task& t) {
  for (const auto& r : t.resources) {
    if (!RE2::FullMatch(r, resourceTag())) return fail("invalid resource " + text::quote(r));
  }
  if (!RE2::FullMatch(t.id, taskID())) return fail("id " + text::quote(t.id) + " is not T<number>");
  if (blank(t.title) || blank(t.goal)) return fail("title and goal are required");
  if (!one_of(t.risk, {"low", "medium", "high"})) return fail("risk " + text::quote(t.risk) + " is not low|medium|high");
  if (blank(t.assignee)) return fail("assignee is empty");
  for (const auto& f : t.files) {
    if (f.path.empty()) return fail("a file path is empty");
  }
  return {};
}

Result<void> planValues(const contract::Plan& p) {
  if (blank(p.summary)) return fail("summary is empty");
  if (!one_of(p.kind, {"bug", "feature", "refactor", "chore"})) {
    return fail("kind " + text::quote(p.kind) + " is not bug|feature|refactor|chore");
  }
  if (!one_of(p.size, {"s", "m", "l"})) return fail("size " + text::quote(p.size) + " is not s|m|l");
  if (p.tasks.empty()) return fail("tasks is empty");
  for (std::size_t i = 0; i < p.tasks.size(); ++i) {
    if (auto r = taskValues(p.tasks[i]); !r) return fail(r.error().wrap(fmt::format("tasks[{}]", i)));
  }
  for (std::size_t i = 0; i < p.decisions_needed.size(); ++i) {
    if (blank(p.decisions_needed[i].question)) return fail(fmt::format("decisions_needed[{}]: question is empty", i));
  }
  return {};
}

// Fills dst before the format rules are checked, so after a refusal dst may already hold the
// refused values; use it only when the result is good.
Result<void> Decode(std::string_view raw, contract::Plan& dst) {
  // The strict read takes only the first value; text after it is caught by
  // the required-key step, which needs the body to be one value as a whole.
  auto whole = jsonread::parse(raw, loose());
  if (whole) {
    if (auto r = contract::read_plan_into(*whole, dst); !r) return r;
  } else {
    auto first = jsonread::parse_prefix(raw, loose());
    if (!first) return fail(first.error());
    if (auto r = contract::read_plan_into(first->value, dst); !r) return r;
    // Reached for a readable first value with something after it, such as a plan followed by
    // prose. An error in the value itself was returned above and takes precedence.
    return required_keys(json::Ordered());  // every key counts as missing
  }
  // These look at the JSON and not at dst, because the reader lets a null member such as resources
  // through. Presence comes first, then shapes, then values, so a missing key is named before a
  // bad value.
  if (auto r = required_keys(*whole); !r) return r;
  if (auto r = resources_shape(*whole); !r) return r;
  if (auto r = commit_messages_shape(*whole); !r) return r;
  // Runs ahead of planValues, so its warning can be logged for a plan that is then refused.
  normalizeRecommendations(dst.decisions_needed);
  return planValues(dst);
}

}  // namespace morvalix::plans::planspec
