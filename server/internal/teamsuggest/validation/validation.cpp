#include "server/internal/teamsuggest/validation/validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "common/contract/provider.h"
#include "common/jsonread/parse.h"
#include "common/jsonschema/jsonschema.h"
#include "common/text/text.h"
#include "server/internal/memory/capturepolicy/capturepolicy.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/teamcheck/teamcheck.h"
#include "server/internal/teamsuggest/evidence/evidence.h"

namespace morvalix::teamsuggest::validation {
namespace {

using teamprofile::Citation;
using teamprofile::Line;
using teamprofile::Sections;

constexpr std::string_view kInstructionFiles[] = {"CLAUDE.md", "AGENTS.md"};
constexpr std::string_view kBoundaries[] = {"always", "ask", "never"};
// Lines of a quote: the cited line and up to this many after it.
constexpr std::size_t kQuoteFollowingLines = 4;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    const auto end = text.find('\n', i);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(i));
      return out;
    }
    out.push_back(text.substr(i, end - i));
    i = end + 1;
  }
}

std::string_view base_name(std::string_view path) {
  const auto at = path.rfind('/');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::optional<timefmt::Time> time_of(const json::Ordered& v) {
  if (!v.is_string()) return std::nullopt;
  auto t = timefmt::parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) return std::nullopt;
  return *t;
}

// The input's quotas as the store wrote them; a malformed entry is left out,
// which makes its provider unavailable rather than the whole check fail.
std::vector<store::ProviderQuota> quotas_of(const json::Ordered& v) {
  std::vector<store::ProviderQuota> out;
  if (!v.is_array()) return out;
  for (const auto& q : v) {
    if (!q.is_object() || !q.contains("provider") || !q["provider"].is_string()) continue;
    store::ProviderQuota pq;
    pq.provider = q["provider"].get<std::string>();
    if (q.contains("observed_at")) pq.observed_at = time_of(q["observed_at"]);
    if (q.contains("windows") && q["windows"].is_array()) {
      for (const auto& w : q["windows"]) {
        if (!w.is_object() || !w.contains("used_ratio") || !w["used_ratio"].is_number()) continue;
        store::QuotaWindow win;
        if (w.contains("id") && w["id"].is_string()) win.id = w["id"].get<std::string>();
        win.used_ratio = w["used_ratio"].get<double>();
        pq.windows.push_back(std::move(win));
      }
    }
    out.push_back(std::move(pq));
  }
  return out;
}

// What the checks read of the analysis input, decoded once.
struct Facts {
  evidence::Package evidence;
  std::vector<std::string> memories;
  store::Team current;
  std::vector<contract::Provider> providers;
  std::vector<store::ProviderQuota> quotas;
  timefmt::Time now{};

  const contract::Provider* signed_in(std::string_view id) const {
    for (const auto& p : providers) {
      if (p.id == id && p.logged_in()) return &p;
    }
    return nullptr;
  }
};

Result<Facts> facts_of(const spec::Input& input, timefmt::Time now) {
  Facts f;
  f.now = now;
  if (!input.evidence.is_null()) {
    auto pkg = evidence::DecodePackage(input.evidence);
    if (!pkg) return fail(pkg.error().wrap("analysis input"));
    f.evidence = std::move(*pkg);
  }
  if (input.memories.is_array()) {
    for (const auto& m : input.memories) {
      if (m.is_object() && m.contains("text") && m["text"].is_string()) f.memories.push_back(m["text"].get<std::string>());
    }
  }
  if (input.current.is_object()) {
    auto team = spec::DecodeProjectTeam(input.current);
    if (!team) return fail(team.error().wrap("analysis input: current team"));
    f.current = std::move(team->team);
  }
  if (input.providers.is_array()) {
    auto providers = contract::read_providers(json::encode(input.providers));
    if (!providers) return fail(providers.error().wrap("analysis input: providers"));
    f.providers = std::move(*providers);
  }
  f.quotas = quotas_of(input.quotas);
  return f;
}

bool tools_selected(const std::vector<std::string>& chosen, const std::vector<std::string>& offered) {
  return std::ranges::all_of(chosen, [&](const std::string& n) { return std::ranges::find(offered, n) != offered.end(); });
}

// Cross-provider review: with both providers signed in, the first developer
// and the last QA must work on different ones.
bool cross_provider(const Facts& f, const std::vector<store::Worker>& workers) {
  if (f.signed_in("claude") == nullptr || f.signed_in("codex") == nullptr) return true;
  const store::Worker* developer = nullptr;
  const store::Worker* qa = nullptr;
  for (const auto& w : workers) {
    if (w.role == "developer" && developer == nullptr) developer = &w;
    if (w.role == "qa") qa = &w;
  }
  return developer != nullptr && qa != nullptr && developer->provider != qa->provider;
}

bool catalog_model(const contract::Provider& p, const store::Worker& w) {
  if (w.effort == "ultra") return false;
  for (const auto& m : p.model_list()) {
    if (m.id != w.model) continue;
    return std::ranges::find(m.efforts, w.effort) != m.efforts.end();
  }
  return false;
}

bool valid_worker(const Facts& f, const store::Worker& w) {
  if (!Available(w.provider, f.quotas, f.now)) return false;
  const contract::Provider* p = f.signed_in(w.provider);
  if (p == nullptr || !catalog_model(*p, w)) return false;
  if (!w.tools || w.tools->mcp.all || w.tools->skills.all) return false;
  return tools_selected(w.tools->mcp.names, p->mcp_names()) && tools_selected(w.tools->skills.names, p->skill_names());
}

std::size_t profile_lines(const Sections& s) {
  return s.commands.size() + s.boundaries.size() + s.rules.size() + s.focus.size();
}

class Checker {
 public:
  Checker(std::string root, const Facts& facts) : root_(std::move(root)), facts_(facts) {
    policy_.rules = facts.memories;
    std::vector<std::string> paths(std::begin(kInstructionFiles), std::end(kInstructionFiles));
    for (const auto& file : facts.evidence.files) {
      const auto base = base_name(file);
      if (base == "CLAUDE.md" || base == "AGENTS.md") paths.push_back(file);
    }
    for (const auto& path : paths) {
      const std::string* t = text(path);
      if (t == nullptr) continue;
      for (auto l : lines_of(*t)) policy_.rules.emplace_back(l);
    }
  }

  // The file's text, read once; null when it cannot be read.
  const std::string* text(const std::string& path) {
    auto it = cache_.find(path);
    if (it == cache_.end()) {
      auto got = evidence::Read(root_, path);
      it = cache_.emplace(path, got ? std::optional<std::string>(std::move(*got)) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  bool citations(const std::vector<Citation>& list) {
    if (list.empty()) return false;
    for (const auto& c : list) {
      const std::string* t = text(c.path);
      if (t == nullptr) return false;
      const auto count = static_cast<std::int64_t>(lines_of(*t).size());
      if (c.line < 1 || c.line > count) return false;
      if (text::trim_space(c.quote).empty() || !memory::safety::Scan(c.quote)) return false;
      if (!quote_at_line(*t, c.line, c.quote)) return false;
    }
    return true;
  }

  bool scopes(const store::Worker& w) {
    if (!w.write_scope) return true;
    for (const auto& scope : *w.write_scope) {
      std::string_view head = std::string_view(scope).substr(0, scope.find('*'));
      while (head.ends_with('/')) head.remove_suffix(1);
      if (head.empty()) continue;
      if (!evidence::SafePath(head)) return false;
      const bool tracked = std::ranges::any_of(facts_.evidence.files, [&](const std::string& f) {
        return f == head || (f.size() > head.size() && f.starts_with(head) && f[head.size()] == '/');
      });
      if (!tracked) return false;
    }
    return true;
  }

  struct Filtered {
    Sections sections;
    int missing = 0;
    int rejected = 0;
  };

  Filtered profile(const Sections& s) {
    Filtered out;
    out.sections.commands = lines("commands", s.commands, out);
    out.sections.boundaries = lines("boundaries", s.boundaries, out);
    out.sections.rules = lines("rules", s.rules, out);
    out.sections.focus = lines("focus", s.focus, out);
    return out;
  }

 private:
  bool missing_path(const Line& l) {
    return std::ranges::any_of(l.evidence, [&](const Citation& c) { return text(c.path) == nullptr; });
  }

  bool section_line(std::string_view section, const Line& l) const {
    if (section == "commands") {
      const bool known = std::ranges::any_of(facts_.evidence.commands, [&](const evidence::Command& c) {
        return c.run == l.command && c.cwd == l.cwd && std::ranges::find(l.evidence, c.evidence) != l.evidence.end();
      });
      if (!known) return false;
    } else if (!l.command.empty() || !l.cwd.empty()) {
      return false;
    }
    if (section == "boundaries") return std::ranges::find(kBoundaries, std::string_view(l.boundary)) != std::end(kBoundaries);
    return l.boundary.empty();
  }

  std::vector<Line> lines(std::string_view section, const std::vector<Line>& in, Filtered& counts) {
    std::vector<Line> kept;
    for (const auto& l : in) {
      if (missing_path(l)) {
        ++counts.missing;
        continue;
      }
      const bool ok = citations(l.evidence) && !policy_.Duplicate(l.text) && memory::safety::Scan(l.text) &&
                      l.text.find_first_of("\r\n") == std::string::npos && section_line(section, l);
      if (!ok) {
        ++counts.rejected;
        continue;
      }
      kept.push_back(l);
    }
    return kept;
  }

  std::string root_;
  const Facts& facts_;
  memory::capturepolicy::Policy policy_;
  std::map<std::string, std::optional<std::string>> cache_;
};

bool team_holds(const store::Team& team, bool optional_roles) {
  if (team.workers.size() > kMaxMembers) return false;
  store::Team checked = team;
  checked.settings.experiment_optional_roles = optional_roles;
  return store::teamcheck::ValidateV2(checked, {}, false).empty();
}

// The option check: the first failure rejects the whole option. Kept
// members' profiles are replaced by their filtered form.
bool option(Checker& c, const Facts& f, spec::Option& o) {
  if (o.members.size() > kMaxMembers) return false;
  const store::Team team = OptionTeam(o, f.current.settings);
  if (!team_holds(team, false)) return false;
  if (!c.citations(o.evidence)) return false;
  if (!cross_provider(f, team.workers)) return false;
  int developers = 0;
  for (auto& m : o.members) {
    if (m.worker.role == "developer") ++developers;
    const std::size_t n = profile_lines(m.profile);
    if (n < kMinProfileLines || n > kMaxProfileLines) return false;
    if (!valid_worker(f, m.worker) || !c.citations(m.evidence) || !c.scopes(m.worker)) return false;
    auto filtered = c.profile(m.profile);
    m.profile = std::move(filtered.sections);
    if (filtered.missing > 0) m.unknowns.push_back(fmt::format("profile_paths_rejected:{}", filtered.missing));
    if (filtered.rejected > 0) m.unknowns.push_back(fmt::format("profile_lines_rejected:{}", filtered.rejected));
  }
  return developers == 1;
}

bool team_for(const Facts& f, const store::Team& team) {
  if (!team_holds(team, team.settings.experiment_optional_roles)) return false;
  int developers = 0;
  for (const auto& w : team.workers) {
    if (!valid_worker(f, w)) return false;
    if (w.role == "developer") ++developers;
  }
  return developers <= static_cast<int>(kMaxDevelopers) && cross_provider(f, team.workers);
}

}  // namespace

store::Team OptionTeam(const spec::Option& option, const store::TeamSettings& settings) {
  store::Team t;
  for (const auto& m : option.members) t.workers.push_back(m.worker);
  t.settings = settings;
  return t;
}

bool quote_at_line(std::string_view text, std::int64_t line, std::string_view quote) {
  const auto lines = lines_of(text);
  if (line < 1 || line > static_cast<std::int64_t>(lines.size())) return false;
  const auto at = static_cast<std::size_t>(line - 1);
  const std::string_view first = quote.substr(0, quote.find('\n'));
  const auto from = lines[at].find(first);
  if (from == std::string_view::npos) return false;
  // The excerpt runs in the text itself from the cited line to the end of
  // the fourth line after it.
  const std::size_t begin = static_cast<std::size_t>(lines[at].data() - text.data());
  const std::size_t last = std::min(lines.size() - 1, at + kQuoteFollowingLines);
  const std::size_t end = static_cast<std::size_t>(lines[last].data() - text.data()) + lines[last].size();
  return text.substr(begin, end - begin).substr(from).starts_with(quote);
}

Result<spec::Result> Shape(std::string_view raw) {
  auto answer = jsonread::parse(raw);
  if (!answer) return fail(answer.error());
  auto doc = jsonread::parse(Schema());
  if (!doc) return fail(doc.error().wrap("team suggestion schema"));
  auto schema = jsonschema::Schema::Compile(kSchemaResource, *doc);
  if (!schema) return fail(schema.error());
  if (auto r = schema->Validate(*answer); !r) return fail(Error(ErrSchemaInvalid).with_message(
                                                    std::string(ErrSchemaInvalid.text) + ": " + r.error().message()));
  return spec::DecodeResult(*answer);
}

Result<spec::Result> Validate(const std::string& root, std::string_view raw, const spec::Input& input, timefmt::Time now) {
  auto shaped = Shape(raw);
  if (!shaped) return fail(Error(ErrSchemaInvalid).with_message(std::string(ErrSchemaInvalid.text) + ": " + shaped.error().message()));
  auto facts = facts_of(input, now);
  if (!facts) return fail(facts.error());
  Checker checker(root, *facts);
  spec::Result out;
  out.unknowns = shaped->unknowns;
  out.unknowns.insert(out.unknowns.end(), facts->evidence.unknowns.begin(), facts->evidence.unknowns.end());
  std::set<std::string> sizes;
  for (auto& o : shaped->options) {
    if (!sizes.insert(o.size).second) return fail(ErrSchemaInvalid);
    if (option(checker, *facts, o)) {
      out.options.push_back(std::move(o));
    } else {
      out.unknowns.push_back("option_rejected:" + o.size);
    }
  }
  if (out.options.empty()) return fail(ErrNoValidOptions);
  return out;
}

Result<void> Recheck(const std::string& root, const spec::Input& input, const spec::Option& option, timefmt::Time now) {
  auto facts = facts_of(input, now);
  if (!facts) return fail(facts.error());
  Checker checker(root, *facts);
  if (!checker.citations(option.evidence)) return fail(ErrStale);
  if (!team_for(*facts, OptionTeam(option, facts->current.settings))) return fail(ErrStale);
  for (const auto& m : option.members) {
    if (!checker.citations(m.evidence) || !checker.scopes(m.worker)) return fail(ErrStale);
    auto filtered = checker.profile(m.profile);
    if (filtered.missing > 0 || filtered.rejected > 0) return fail(ErrStale);
  }
  return {};
}

bool Team(const store::Team& team, const spec::Input& input, timefmt::Time now) {
  auto facts = facts_of(input, now);
  return facts && team_for(*facts, team);
}

Result<spec::Engine> Engine(const spec::Input& input, timefmt::Time now) {
  auto facts = facts_of(input, now);
  if (!facts) return fail(facts.error());
  std::string lead;
  for (const auto& w : facts->current.workers) {
    if (w.role == "lead") {
      lead = w.provider;
      break;
    }
  }
  if (lead.empty()) return fail(ErrModelUnavailable);
  for (const auto& p : facts->providers) {
    if (p.id != lead || !p.logged_in()) continue;
    if (!Available(p.id, facts->quotas, now)) return fail(ErrQuotaUnavailable);
    auto strong = memory::capturepolicy::Strongest(p.id, facts->providers);
    if (!strong.model.empty()) return spec::Engine{p.id, strong.model, strong.effort};
  }
  return fail(ErrModelUnavailable);
}

bool Available(std::string_view provider, const std::vector<store::ProviderQuota>& quotas, timefmt::Time now) {
  for (const auto& q : quotas) {
    if (q.provider != provider || !q.observed_at || q.windows.empty()) continue;
    if (now - *q.observed_at > kQuotaAge) return false;
    return std::ranges::none_of(q.windows, [](const store::QuotaWindow& w) { return w.used_ratio < 0 || w.used_ratio >= 1; });
  }
  return false;
}

}  // namespace morvalix::teamsuggest::validation
