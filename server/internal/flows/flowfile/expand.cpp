/*
 * Puts values in place of ${NAME} references in a step's argument and label, and in a flow's name
 * and app. Step::Expand turns the argument into JSON, orders its keys, replaces the strings and
 * returns a new step whose value is always generic JSON. Flow::ExpandMetadata borrows that path by
 * packing name and app into a temporary step. The results are not checked against the schema here,
 * so a text that expands to nothing is left for Parser::ValidateStep to refuse.
 */
#include <utility>

#include "server/internal/flows/flowfile/flowfile.h"

namespace morvalix::flows::flowfile {

namespace {

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// Every string of v, at any depth, with its references replaced; keys stay.
bool replace_all(json::Ordered& v, const Env& env) {
  if (v.is_string()) {
    std::string out;
    if (!ReplaceReferences(v.get_ref<const std::string&>(), env, out)) return false;
    v = std::move(out);
    return true;
  }
  if (v.is_array() || v.is_object()) {
    for (auto& item : v) {
      if (!replace_all(item, env)) return false;
    }
  }
  return true;
}

// The members of an object in key order, at any depth: the form a typed
// argument takes as a generic value.
void order_keys(json::Ordered& v) {
  if (v.is_array()) {
    for (auto& item : v) order_keys(item);
    return;
  }
  if (!v.is_object()) return;
  auto& members = v.get_ref<json::Ordered::object_t&>();
  std::vector<std::pair<std::string, json::Ordered>> sorted;
  sorted.reserve(members.size());
  // Values are moved out and back, so the tree is not copied; the keys are copied first and moved
  // on the way back.
  for (auto& [k, m] : members) sorted.emplace_back(k, std::move(m));
  std::ranges::sort(sorted, [](const auto& a, const auto& b) { return a.first < b.first; });
  members.clear();
  for (auto& [k, m] : sorted) {
    order_keys(m);
    members.emplace_back(std::move(k), std::move(m));
  }
}

}  // namespace

// True with the full text in out, or false at the first name env lacks, with out holding just the
// part before it. out is cleared first, so s must not view it. With A=1, "a${A}b" finds the dollar
// at 1, the name from 3 to 4, goes on at 5 and gives "a1b".
bool ReplaceReferences(std::string_view s, const Env& env, std::string& out) {
  out.clear();
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t dollar = s.find("${", i);
    if (dollar == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, dollar - i));
    const std::size_t start = dollar + 2;
    std::size_t end = start;
    if (end < s.size() && name_start(s[end])) {
      ++end;
      while (end < s.size() && name_char(s[end])) ++end;
      if (end < s.size() && s[end] == '}') {
        auto it = env.find(s.substr(start, end - start));
        if (it == env.end()) return false;
        // The value goes straight to out and the scan continues in s, so references inside a value
        // stay as text.
        out += it->second;
        i = end + 1;
        continue;
      }
    }
    // Not a reference: the dollar sign stays, and the scan goes on after it.
    out += '$';
    // Moving on by one character lets a reference start inside a failed one: "${${A}}" keeps "${",
    // replaces the inner part and gives "${1}" for A=1.
    i = dollar + 1;
  }
  return true;
}

Result<Step> Step::Expand(const Env& env) const {
  auto arg = ArgumentJSON();
  if (!arg) return fail(arg.error());
  order_keys(*arg);
  // Keys are never replaced, so the order made above still holds.
  if (!replace_all(*arg, env)) return fail(position_error(ErrEnvMissing));
  std::string label_out;
  if (!ReplaceReferences(label, env, label_out)) return fail(position_error(ErrEnvMissing));
  Step out;
  out.command = command;
  out.value = std::move(*arg);
  out.platform = platform;
  out.timeout = timeout;
  out.optional = optional;
  out.label = std::move(label_out);
  out.file = file;
  out.line = line;
  out.column = column;
  return out;
}

Result<Flow> Flow::ExpandMetadata(std::string_view platform, const Env& vars) const {
  auto entry = app.find(std::string(platform));
  Step meta;
  // A platform without an app gives an empty text, which is refused below. A missing variable in
  // either text is reported before that.
  meta.value = json::Ordered{{"app", entry == app.end() ? std::string() : entry->second}, {"name", name}};
  meta.file = file;
  meta.line = 1;
  meta.column = 1;
  auto expanded = meta.Expand(vars);
  if (!expanded) return fail(expanded.error());
  const auto& v = std::get<json::Ordered>(expanded->value);
  std::string new_name = v.value("name", std::string());
  std::string new_app = v.value("app", std::string());
  if (new_name.empty() || new_app.empty()) return fail(make_error(ErrSchemaInvalid, file, 1, 1));
  // The copy carries the steps unexpanded, and the apps of other platforms keep their references.
  Flow out = *this;
  out.name = std::move(new_name);
  out.app.insert_or_assign(std::string(platform), std::move(new_app));
  return out;
}

}  // namespace morvalix::flows::flowfile
