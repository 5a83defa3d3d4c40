/*
 * Holds the rules that an agent, its routines and its own skills must meet before they are
 * accepted. normalize on an agent trims and fills defaults, checks the plain fields, then goes on
 * to the schedule, normalizeRoutines and validSkills, stopping at the first broken rule. The input
 * is changed in place, so after a failure it may be partly normalized. The remaining functions
 * derive names, avatars and start offsets from their arguments alone.
 */
#include "server/internal/staff/rules.h"

#include <algorithm>
#include <set>

#include <re2/re2.h>
#include <unicode/uchar.h>

#include "common/text/text.h"
#include "server/internal/runs/roles/roles.h"

namespace morvalix::staff {

namespace {

constexpr std::string_view kMissedRules[] = {"catch_up", "skip", "notify"};
constexpr std::string_view kProviders[] = {"claude", "codex"};
constexpr std::int64_t kPatternMemory = 64 << 20;

template <class List>
bool one_of(const List& list, std::string_view v) {
  return std::ranges::find(list, v) != std::ranges::end(list);
}

std::size_t chars(std::string_view s) { return text::rune_count(s); }

void trim(std::string& s) { s = std::string(text::trim_space(s)); }

Result<void> validSchedule(const schedule::Schedule& s) {
  if (auto r = schedule::Validate(s); !r) return fail(invalid(r.error()));
  return {};
}

// The Turkish letters whose plain Latin form the stem keeps.
char32_t plain_letter(char32_t c) {
  // Without this step ş or ı would fall outside a to z and become a dash in routineFile. Other
  // accented letters are not mapped, so "Café" gives caf.
  switch (c) {
    case U'ı':
    case U'İ':
      return U'i';
    case U'ş':
    case U'Ş':
      return U's';
    case U'ğ':
    case U'Ğ':
      return U'g';
    case U'ü':
    case U'Ü':
      return U'u';
    case U'ö':
    case U'Ö':
      return U'o';
    case U'ç':
    case U'Ç':
      return U'c';
    default:
      return c;
  }
}

// Leaked on purpose: callers on other threads may outlive static destruction.
const RE2& compiled(const char* pattern) {
  RE2::Options o;
  // A bounded repeat of a Unicode class unrolls into a large program; its
  // DFA needs more than the default budget to stay off the slow fallback.
  o.set_max_mem(kPatternMemory);
  // Each call allocates a pattern that is never freed, so call this only to initialise a
  // function-local static, which runs once even with several threads.
  auto* re = new RE2(pattern, o);
  return *re;
}

}  // namespace

bool validSkillName(std::string_view name) {
  // The anchors make PartialMatch test the whole name. A name has 1 to 64 characters and cannot
  // start with a hyphen.
  static const RE2& re = compiled("^[a-z0-9][a-z0-9-]{0,63}$");
  return RE2::PartialMatch(name, re);
}

bool validCardID(std::string_view id) {
  static const RE2& re = compiled("^[A-Za-z0-9_.:-]{1,200}$");
  return RE2::PartialMatch(id, re);
}

bool validOutputName(std::string_view name) {
  // Letters and digits of any script are allowed, up to 40 characters in all, but a space,
  // underscore or hyphen cannot come first.
  static const RE2& re = compiled(R"(^[\p{L}\p{N}][\p{L}\p{N} _-]{0,39}$)");
  return RE2::PartialMatch(name, re);
}

Result<void> normalize(AgentInput& in) {
  trim(in.Name);
  // Empty strings and zeros mean "not given" and are filled in before the checks, so the range
  // test below never sees a zero limit.
  if (in.Missed.empty()) in.Missed = "catch_up";
  if (in.Permission.empty()) in.Permission = "edits";
  if (in.MaxRunsPerDay == 0) in.MaxRunsPerDay = kDefaultRunsPerDay;
  if (in.MaxMinutes == 0) in.MaxMinutes = kDefaultMaxMinutes;
  if (!in.Tools) in.Tools = store::Tools{{"repo_read", "edit", "browser"}, {}, {}};

  const std::size_t name = chars(in.Name);
  if (name < 1 || name > kMaxNameChars) return fail(invalid("name is 1–80 characters"));
  if (!in.Avatar.empty() && !one_of(kAvatars, in.Avatar)) return fail(invalid("unknown avatar"));
  if (chars(in.Instructions) > kMaxInstructionsChars) {
    return fail(invalid("instructions are at most 20000 characters"));
  }
  if (!one_of(kProviders, in.Provider)) return fail(invalid("provider is claude or codex"));
  if (!one_of(runs::roles::kLevels, in.Permission)) return fail(invalid("unknown permission"));
  if (!one_of(kMissedRules, in.Missed)) return fail(invalid("unknown missed-run rule"));
  if (in.MaxRunsPerDay < 1 || in.MaxRunsPerDay > kMaxRunsPerDay || in.MaxMinutes < 1 || in.MaxMinutes > kMaxMinutes) {
    return fail(invalid("limits out of range"));
  }
  if (auto r = validSchedule(in.Schedule); !r) return r;
  // Has to follow the trimming and defaults above, since an agent without routines gets one built
  // from its name, schedule and missed-run rule.
  if (auto r = normalizeRoutines(in); !r) return r;
  return validSkills(in.OwnSkills);
}

Result<void> normalize(RoutineInput& in) {
  trim(in.Name);
  trim(in.Instructions);
  if (in.Missed.empty()) in.Missed = "catch_up";
  const std::size_t name = chars(in.Name);
  if (name < 1 || name > kMaxNameChars) return fail(invalid("routine name is 1–80 characters"));
  if (chars(in.Instructions) > kMaxInstructionsChars) {
    return fail(invalid("routine instructions are at most 20000 characters"));
  }
  if (!one_of(kMissedRules, in.Missed)) return fail(invalid("unknown missed-run rule"));
  return validSchedule(in.Schedule);
}

Result<void> normalizeRoutines(AgentInput& in) {
  if (in.Routines.empty()) {
    in.Routines.push_back(RoutineInput{in.Name, "", in.Schedule, in.Missed, true});
  }
  if (in.Routines.size() > kMaxRoutines) return fail(invalid("at most 12 routines per agent"));
  for (auto& r : in.Routines) {
    if (auto ok = normalize(r); !ok) return ok;
  }
  std::set<std::string> stems;
  for (const auto& r : in.Routines) {
    // Stems are compared, not names: "Daily report" and "daily-report" both give daily-report and
    // clash. So do two names without any usable letter, since both become "routine".
    if (!stems.insert(routineFile(r.Name)).second) return fail(invalid("routine names of one agent differ"));
  }
  return {};
}

Result<void> validSkills(const std::vector<OwnSkill>& skills) {
  if (skills.size() > kMaxOwnSkills) return fail(invalid("at most 10 own skills"));
  std::size_t bodies = 0;
  // The sum is checked apart from the size of each body: three skills of 15000 characters are fine
  // one by one but make 45000 together and are refused.
  for (const auto& s : skills) bodies += chars(s.Body);
  if (bodies > kMaxSkillBodiesChars) return fail(invalid("own skills are at most 40000 characters together"));
  // Views into the names in skills, which stay valid because the list is not changed here.
  std::set<std::string_view> seen;
  for (const auto& s : skills) {
    if (!validSkillName(s.Name) || !seen.insert(s.Name).second) {
      return fail(invalid("skill names are unique lowercase slugs"));
    }
    const std::size_t description = chars(s.Description);
    if (description < 1 || description > kMaxSkillDescriptionChars) {
      return fail(invalid("a skill says when to use it in 1–300 characters"));
    }
    if (chars(s.Body) > kMaxSkillBodyChars) return fail(invalid("a skill is at most 20000 characters"));
  }
  return {};
}

std::string routineFile(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const text::Rune r = text::decode_rune(name, i);
    i += static_cast<std::size_t>(r.len);
    const auto c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(plain_letter(r.cp))));
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
      // A run of other characters becomes one dash, and none is written at the start: "Işık
      // Raporu!" ends up as isik-raporu once the last dash is dropped.
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  if (!out.empty() && out.back() == '-') out.pop_back();
  // The stem is ASCII: characters are bytes.
  if (out.size() > kMaxStemChars) out.resize(out[kMaxStemChars - 1] == '-' ? kMaxStemChars - 1 : kMaxStemChars);
  if (out.empty()) return "routine";
  return out;
}

std::string freeAvatar(const std::vector<store::staffstore::Agent>& agents) {
  for (std::string_view avatar : kAvatars) {
    const bool taken = std::ranges::any_of(agents, [avatar](const auto& a) { return a.Avatar == avatar; });
    if (!taken) return std::string(avatar);
  }
  // With every avatar taken the choice goes round by the number of agents: as many agents as
  // avatars gives the first, one more gives the second.
  return std::string(kAvatars[agents.size() % kAvatars.size()]);
}

std::chrono::seconds OffsetFor(std::string_view routine_id) {
  // 32-bit FNV-1a: cheap, stable across releases and spread well enough to
  // keep routines of the same slot from all starting at once.
  std::uint32_t h = 2166136261u;
  // Bytes are read as unsigned so that those above 127 are not sign-extended, which would change
  // the hash between platforms.
  for (unsigned char c : routine_id) {
    h ^= c;
    h *= 16777619u;
  }
  // The offset runs from zero to one second below kOffsetSpread, and the same id gives the same
  // offset on each call.
  return std::chrono::seconds(h % kOffsetSpread);
}

}  // namespace morvalix::staff
