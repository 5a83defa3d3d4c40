/*
 * Decides whether the values sent along with an approval fit the request they answer. Validate
 * picks a rule by the detail's kind, refuses keys the rule does not list, then hands the encoded
 * detail to the rule's check. For a terminal agent that check overlays the values on the target
 * read from the detail and passes the merged target to CheckAgent. The code CheckAgent returns
 * becomes the reason in the error message. The rule table is built once and only read afterwards.
 */
#include "server/internal/runs/approval/approval.h"

#include <algorithm>
#include <string_view>

#include "common/jsonread/parse.h"

namespace morvalix::runs::approval {

namespace {

Error invalid(std::string_view why) {
  return Error(ErrValuesInvalid).with_message(std::string(ErrValuesInvalid.text) + ": " + std::string(why));
}

// Folds ASCII letters only. The two ranges may differ in length, in which case std::equal returns
// false instead of reading past the shorter one.
bool equal_fold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The detail's text members as the terminal tools write them: names matched
// without regard to case, the later of two spellings winning, null leaving a
// member unset, any other non-text value making the detail unreadable.
Result<AgentTarget> read_target(const json::Ordered& v) {
  AgentTarget t;
  if (v.is_null()) return t;
  if (!v.is_object()) return fail(invalid("detail is not an object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Stays null for a name outside the three, so other members are skipped whatever their type:
    // {"cwd":5} is accepted, {"model":5} is not.
    std::string* field = nullptr;
    if (equal_fold(it.key(), "provider")) field = &t.provider;
    if (equal_fold(it.key(), "model")) field = &t.model;
    if (equal_fold(it.key(), "effort")) field = &t.effort;
    if (!field || it.value().is_null()) continue;
    if (!it.value().is_string()) return fail(invalid("detail member " + it.key() + " is not text"));
    *field = it.value().get<std::string>();
  }
  return t;
}

Result<void> terminal_agent(const std::string& detail_json, const Values& values,
                            const std::vector<contract::Provider>& providers) {
  auto parsed = jsonread::parse(detail_json, {.duplicates = jsonread::Duplicates::last_wins});
  if (!parsed) return fail(invalid("detail is not json"));
  auto target = read_target(*parsed);
  if (!target) return fail(target.error());
  for (const auto& [key, value] : values) {
    if (!value.is_string()) return fail(invalid("value " + key + " is not text"));
    const auto text = value.get<std::string>();
    // An empty text replaces the detail's member as well. That is how a user moves from opus with
    // effort high to a model without efforts: {"model":"haiku","effort":""}.
    if (key == "provider") target->provider = text;
    if (key == "model") target->model = text;
    if (key == "effort") target->effort = text;
  }
  // The merged target is checked even when no values were sent, so a detail naming an unusable
  // agent is refused too.
  if (auto code = CheckAgent(providers, *target); !code.empty()) return fail(invalid(code));
  return {};
}

using Check = Result<void> (*)(const std::string&, const Values&, const std::vector<contract::Provider>&);
struct Rule {
  std::vector<std::string_view> keys;
  Check check;
};

const std::map<std::string_view, Rule>& rules() {
  static const std::map<std::string_view, Rule> table = {
      {"terminal.agent", {{"provider", "model", "effort"}, terminal_agent}},
  };
  return table;
}

std::string kind_of(const json::Ordered& detail) {
  std::string kind;
  if (!detail.is_object()) return kind;
  for (auto it = detail.begin(); it != detail.end(); ++it) {
    // A kind that is not text is passed over here and leaves an earlier spelling's value in place.
    // The name ignores case, but the value is later looked up exactly.
    if (equal_fold(it.key(), "kind") && it.value().is_string()) kind = it.value().get<std::string>();
  }
  return kind;
}

}  // namespace

Result<void> Validate(const json::Ordered& detail, const Values& values,
                      const std::vector<contract::Provider>& providers) {
  // The rule reads the detail as the asking tool wrote it, so it goes through
  // the encoder once (invalid UTF-8 is replaced, never refused).
  const std::string detail_json = json::encode(detail);
  const auto& table = rules();
  auto rule = table.find(kind_of(detail));
  if (rule == table.end()) {
    if (!values.empty()) return fail(invalid("this request takes no values"));
    return {};
  }
  // Runs before the rule's own check, which ignores keys it does not know; without this loop a
  // misspelt key would pass unnoticed.
  for (const auto& [key, value] : values) {
    if (std::find(rule->second.keys.begin(), rule->second.keys.end(), key) == rule->second.keys.end()) {
      return fail(invalid("unknown value " + key));
    }
  }
  return rule->second.check(detail_json, values, providers);
}

std::string_view CheckAgent(const std::vector<contract::Provider>& providers, const AgentTarget& t) {
  auto p = std::find_if(providers.begin(), providers.end(), [&](const auto& x) { return x.id == t.provider; });
  if (t.provider.empty() || p == providers.end() || p->binary_path.empty() || !p->logged_in()) {
    return kProviderUnavailable;
  }
  // With neither a model nor an effort the model list is not consulted, so a provider that reports
  // no models still passes.
  if (t.model.empty() && t.effort.empty()) return {};
  const auto models = p->model_list();
  auto m = std::find_if(models.begin(), models.end(),
                        [&](const auto& x) { return t.model.empty() ? x.is_default : x.id == t.model; });
  // Also reached when only an effort is given and no model is marked as default.
  if (m == models.end()) return kModelInvalid;
  if (!t.effort.empty() && std::find(m->efforts.begin(), m->efforts.end(), t.effort) == m->efforts.end()) {
    return kEffortInvalid;
  }
  return {};
}

}  // namespace morvalix::runs::approval
