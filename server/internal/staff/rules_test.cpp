/*
 * Runs the staff input rules over tables of good and bad inputs and compares exact error texts, so
 * a reworded reason or a reordered rule shows up here. Agent cases start from a small valid input
 * that one change breaks or stretches. The later tests look at what normalize leaves behind in its
 * argument, on success and on failure, since callers see that changed input. The helpers for
 * stems, offsets, avatars and fixed forms are called directly with boundary values and need no
 * store.
 */
#include "server/internal/staff/rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace morvalix::staff {
namespace {

// Repeats the bytes of s, so a multi-byte letter stays whole: 80 times "é" is 160 bytes but 80
// code points. The length cases rely on this to tell counting characters from counting bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A schedule that passes its own validation. Cases break it by changing one field, for example
// "9:00" for the time or an empty time zone.
schedule::Schedule daily() {
  schedule::Schedule s;
  s.Kind = "daily";
  s.At = "09:00";
  s.TZ = "Europe/Berlin";
  return s;
}

// Sets just what has no default: name, provider and schedule. Everything else stays unset so that
// the defaults and the routine made from the agent can be observed.
AgentInput minimal() {
  AgentInput in;
  in.Name = "Scout";
  in.Provider = "claude";
  in.Schedule = daily();
  return in;
}

// Leaves Missed and Instructions empty; the routine still has to pass, with the missed-run default
// filled in by normalize.
RoutineInput routine(std::string name) {
  RoutineInput r;
  r.Name = std::move(name);
  r.Schedule = daily();
  r.Enabled = true;
  return r;
}

// The default description and body are valid, so a case that passes just a name tests the name
// rule and nothing else.
OwnSkill skill(std::string name, std::string description = "when prices change", std::string body = "look it up") {
  return OwnSkill{std::move(name), std::move(description), std::move(body)};
}

// ASSERT_FALSE leaves this helper alone, not the calling test, so a wrongly accepted case is
// reported and the table goes on. It also keeps r.error() from being read on a success. For a
// schedule fault the reason carries its own prefix, which gives "staff_invalid: schedule_invalid:
// at must be HH:MM" in full.
void expect_invalid(const Result<void>& r, const std::string& reason, const std::string& name) {
  ASSERT_FALSE(r) << name;
  EXPECT_TRUE(r.error().is(ErrInvalid)) << name;
  EXPECT_EQ(r.error().message(), "staff_invalid: " + reason) << name;
}

// The table pins both sides of a limit where it can: 80 and 81 letters, 96 and 97 runs, 12 and 13
// routines. "Daily report" and "daily-report!" are refused together because both give the stem
// daily-report, and the stem names the report file.
TEST(StaffRules, AgentInputRulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(AgentInput&)> change;
    std::string reason;  // "" when accepted
  };
  const Case cases[] = {
      {"minimal", [](AgentInput&) {}, ""},
      {"80 accented letters", [](AgentInput& in) { in.Name = repeat("é", 80); }, ""},
      {"81 accented letters", [](AgentInput& in) { in.Name = repeat("é", 81); }, "name is 1–80 characters"},
      {"blank name", [](AgentInput& in) { in.Name = " \t\u3000 "; }, "name is 1–80 characters"},
      {"name checked before provider",
       [](AgentInput& in) {
         // Name and provider are both wrong here, so the reason that comes back shows which rule
         // is asked first.
         in.Name = "";
         in.Provider = "opencode";
       },
       "name is 1–80 characters"},
      {"known avatar", [](AgentInput& in) { in.Avatar = "gorilla"; }, ""},
      {"unknown avatar", [](AgentInput& in) { in.Avatar = "dragon"; }, "unknown avatar"},
      {"20000 characters of instructions", [](AgentInput& in) { in.Instructions = repeat("ü", 20000); }, ""},
      {"20001 characters of instructions", [](AgentInput& in) { in.Instructions = repeat("a", 20001); },
       "instructions are at most 20000 characters"},
      {"codex", [](AgentInput& in) { in.Provider = "codex"; }, ""},
      {"opencode", [](AgentInput& in) { in.Provider = "opencode"; }, "provider is claude or codex"},
      {"no provider", [](AgentInput& in) { in.Provider = ""; }, "provider is claude or codex"},
      {"full permission", [](AgentInput& in) { in.Permission = "full"; }, ""},
      {"unknown permission", [](AgentInput& in) { in.Permission = "root"; }, "unknown permission"},
      {"notify", [](AgentInput& in) { in.Missed = "notify"; }, ""},
      {"unknown missed-run rule", [](AgentInput& in) { in.Missed = "later"; }, "unknown missed-run rule"},
      {"upper limits", [](AgentInput& in) {
         // Both maxima are inclusive; the rows below go one past each of them and one below zero.
         in.MaxRunsPerDay = 96;
         in.MaxMinutes = 120;
       },
       ""},
      {"97 runs a day", [](AgentInput& in) { in.MaxRunsPerDay = 97; }, "limits out of range"},
      {"-1 runs a day", [](AgentInput& in) { in.MaxRunsPerDay = -1; }, "limits out of range"},
      {"121 minutes", [](AgentInput& in) { in.MaxMinutes = 121; }, "limits out of range"},
      {"-1 minutes", [](AgentInput& in) { in.MaxMinutes = -1; }, "limits out of range"},
      {"schedule", [](AgentInput& in) { in.Schedule.At = "9:00"; }, "schedule_invalid: at must be HH:MM"},
      {"no schedule", [](AgentInput& in) { in.Schedule = noSchedule(); }, "schedule_invalid: unknown kind"},
      {"12 routines",
       [](AgentInput& in) {
         // The names give the stems routine-0 to routine-11, all different, so the rule on equal
         // stems cannot interfere with the count.
         for (int i = 0; i < 12; ++i) in.Routines.push_back(routine("Routine " + std::to_string(i)));
       },
       ""},
      // The first routine is broken too: the count is refused before any routine is read.
      {"13 routines",
       [](AgentInput& in) {
         in.Routines.push_back(routine(""));
         // Starts at 1 because the blank routine already counts: 1 + 12 = 13.
         for (int i = 1; i < 13; ++i) in.Routines.push_back(routine("Routine " + std::to_string(i)));
       },
       "at most 12 routines per agent"},
      {"routine names with one stem",
       [](AgentInput& in) { in.Routines = {routine("Daily report"), routine("daily-report!")}; },
       "routine names of one agent differ"},
      {"blank routine name", [](AgentInput& in) { in.Routines = {routine("ok"), routine("  ")}; },
       "routine name is 1–80 characters"},
      {"81 characters of routine name", [](AgentInput& in) { in.Routines = {routine(repeat("ş", 81))}; },
       "routine name is 1–80 characters"},
      {"routine instructions",
       [](AgentInput& in) {
         in.Routines = {routine("Report")};
         // A routine has the same length limit as the agent, but its reason starts with "routine",
         // which tells the user which text is too long.
         in.Routines[0].Instructions = repeat("x", 20001);
       },
       "routine instructions are at most 20000 characters"},
      {"routine missed-run rule",
       [](AgentInput& in) {
         in.Routines = {routine("Report")};
         in.Routines[0].Missed = "retry";
       },
       "unknown missed-run rule"},
      {"routine schedule",
       [](AgentInput& in) {
         in.Routines = {routine("Report")};
         in.Routines[0].Schedule.TZ = "";
       },
       "schedule_invalid: unknown time zone"},
      {"own skills", [](AgentInput& in) { in.OwnSkills = {skill("pricing"), skill("x-2")}; }, ""},
      {"upper-case skill name", [](AgentInput& in) { in.OwnSkills = {skill("Pricing")}; },
       "skill names are unique lowercase slugs"},
      {"skill name starting with a hyphen", [](AgentInput& in) { in.OwnSkills = {skill("-x")}; },
       "skill names are unique lowercase slugs"},
      {"skill name of 65 characters", [](AgentInput& in) { in.OwnSkills = {skill(repeat("a", 65))}; },
       "skill names are unique lowercase slugs"},
      {"repeated skill name", [](AgentInput& in) { in.OwnSkills = {skill("pricing"), skill("pricing")}; },
       "skill names are unique lowercase slugs"},
      {"empty skill description", [](AgentInput& in) { in.OwnSkills = {skill("pricing", "")}; },
       "a skill says when to use it in 1–300 characters"},
      {"301 characters of description", [](AgentInput& in) { in.OwnSkills = {skill("pricing", repeat("d", 301))}; },
       "a skill says when to use it in 1–300 characters"},
      {"20001 characters of skill body",
       [](AgentInput& in) { in.OwnSkills = {skill("pricing", "when", repeat("b", 20001))}; },
       "a skill is at most 20000 characters"},
      {"11 skills",
       [](AgentInput& in) {
         // s0 to s10 are eleven valid and distinct names, so the count is the one rule broken.
         for (int i = 0; i < 11; ++i) in.OwnSkills.push_back(skill("s" + std::to_string(i)));
       },
       "at most 10 own skills"},
      {"40001 characters of skill bodies",
       [](AgentInput& in) {
         // 20000 + 20000 + 1 = 40001. No body exceeds its own limit of 20000, so the refusal must
         // come from the sum.
         in.OwnSkills = {skill("a", "when", repeat("b", 20000)), skill("b", "when", repeat("b", 20000)),
                         skill("c", "when", "b")};
       },
       "own skills are at most 40000 characters together"},
  };
  for (const auto& c : cases) {
    // Built anew for each case because normalize writes into its argument; a shared input would
    // carry defaults and routines into the next row.
    AgentInput in = minimal();
    c.change(in);
    auto r = normalize(in);
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      expect_invalid(r, c.reason, c.name);
    }
  }
}

// The staff error wraps the schedule error instead of replacing it, so a caller may test for
// either sentinel and still show the inner reason. daily() sets no days, hence changing the kind
// to weekly is enough to break it.
TEST(StaffRules, ScheduleErrorsKeepBothSentinels) {
  AgentInput in = minimal();
  in.Schedule.Kind = "weekly";
  auto r = normalize(in);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInvalid));
  EXPECT_TRUE(r.error().is(schedule::ErrInvalid));
  EXPECT_EQ(r.error().message(), "staff_invalid: schedule_invalid: weekly needs days 0–6");
}

TEST(StaffRules, MinimalAgentGetsItsDefaults) {
  AgentInput in = minimal();
  // The padding shows that trimming comes before the routine is made: the routine below is called
  // "Scout" too, without the spaces.
  in.Name = "  Scout ";
  ASSERT_TRUE(normalize(in));
  EXPECT_EQ(in.Name, "Scout");
  EXPECT_EQ(in.Missed, "catch_up");
  EXPECT_EQ(in.Permission, "edits");
  EXPECT_EQ(in.MaxRunsPerDay, 24);
  EXPECT_EQ(in.MaxMinutes, 20);
  // An assertion, since the next lines dereference the optional.
  ASSERT_TRUE(in.Tools);
  EXPECT_EQ(in.Tools->builtin, (std::vector<std::string>{"repo_read", "edit", "browser"}));
  EXPECT_EQ(in.Tools->mcp, store::Selection{});
  EXPECT_EQ(in.Tools->skills, store::Selection{});
  EXPECT_EQ(in.Avatar, "");  // chosen when the agent is created
  // No routine was given, so one is made from the agent, with its name and schedule, and enabled.
  ASSERT_EQ(in.Routines.size(), 1u);
  const RoutineInput& r = in.Routines[0];
  EXPECT_EQ(r.Name, "Scout");
  EXPECT_EQ(r.Instructions, "");
  EXPECT_EQ(r.Schedule, daily());
  EXPECT_EQ(r.Missed, "catch_up");
  EXPECT_TRUE(r.Enabled);
}

// The counterpart of the defaults test: a value that is set must survive. The chosen values all
// differ from the defaults, such as 3 runs against 24, so an overwrite would be visible.
TEST(StaffRules, GivenValuesAreKept) {
  AgentInput in = minimal();
  in.Missed = "skip";
  in.Permission = "read_only";
  in.MaxRunsPerDay = 3;
  in.MaxMinutes = 5;
  in.Tools = store::Tools{{"repo_read"}, {false, {"github"}}, {}};
  in.Routines = {routine("Prices")};
  // Differs from the agent's own "skip", so the check below also catches an agent value being
  // copied over the routine's.
  in.Routines[0].Missed = "notify";
  in.Routines[0].Enabled = false;
  ASSERT_TRUE(normalize(in));
  EXPECT_EQ(in.Missed, "skip");
  EXPECT_EQ(in.Permission, "read_only");
  EXPECT_EQ(in.MaxRunsPerDay, 3);
  EXPECT_EQ(in.MaxMinutes, 5);
  EXPECT_EQ(in.Tools->builtin, std::vector<std::string>{"repo_read"});
  EXPECT_EQ(in.Tools->mcp.names, std::vector<std::string>{"github"});
  // A given routine suppresses the one made from the agent; otherwise there would be two here.
  ASSERT_EQ(in.Routines.size(), 1u);
  EXPECT_EQ(in.Routines[0].Missed, "notify");
  EXPECT_FALSE(in.Routines[0].Enabled);
}

// Callers must not reuse a refused input as if it were untouched. The two halves show how far each
// overload gets before it stops.
TEST(StaffRules, FailedInputStaysPartlyNormalised) {
  AgentInput in = minimal();
  in.Name = "  Scout  ";
  in.Provider = "opencode";
  ASSERT_FALSE(normalize(in));
  EXPECT_EQ(in.Name, "Scout");
  EXPECT_EQ(in.Permission, "edits");
  EXPECT_TRUE(in.Tools);
  // The provider is refused before the agent's own routine is made, so the list is still empty
  // although the defaults above are in place.
  EXPECT_TRUE(in.Routines.empty());

  RoutineInput r = routine("  Prices  ");
  r.Instructions = "  check them  ";
  // Breaks the schedule, which is refused after the texts are trimmed and the missed-run default
  // is set.
  r.Schedule.At = "9";
  auto got = normalize(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "staff_invalid: schedule_invalid: at must be HH:MM");
  EXPECT_EQ(r.Name, "Prices");
  EXPECT_EQ(r.Instructions, "check them");
  EXPECT_EQ(r.Missed, "catch_up");
}

// Turkish letters fold to plain ones, while other accented letters act as separators: "Café au
// lait" loses its é, and é plus space give a single hyphen. Hyphens at either end are dropped, so
// "ÀB" becomes "b". Cutting happens before that last trim: 59 letters plus " b" are cut at 60 to a
// trailing hyphen, which then goes, leaving 59. A name with nothing usable falls back to
// "routine", so a file name is never empty.
TEST(StaffRules, RoutineFileStems) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"Günlük Rapor!", "gunluk-rapor"},
      {"Çiçek İşleri", "cicek-isleri"},
      {"ĞÖÜŞ ığöüşç", "gous-igousc"},
      {"***", "routine"},
      {"", "routine"},
      {"  Daily   report -- v2 ", "daily-report-v2"},
      {"Café au lait", "caf-au-lait"},
      {"ÀB", "b"},
      {"Straße", "stra-e"},
      {"Kelvin \u212A", "kelvin-k"},  // the Kelvin sign lower-cases to k
      {"bad \xFF byte", "bad-byte"},
      {repeat("a", 70) + " and more", repeat("a", 60)},
      {repeat("a", 59) + " b", repeat("a", 59)},
      {repeat("a", 60), repeat("a", 60)},
  };
  for (const auto& c : cases) EXPECT_EQ(routineFile(c.name), c.want) << c.name;
}

TEST(StaffRules, OffsetsAreFixedWholeSecondsUnderFiveMinutes) {
  EXPECT_EQ(OffsetFor(""), std::chrono::seconds(61));  // 2166136261 mod 300
  // The offset depends on the id alone, so a routine keeps the same delay each time it is asked
  // for.
  EXPECT_EQ(OffsetFor("r1"), OffsetFor("r1"));
  // Collects the distinct offsets. Ideally random ids would hit about 289 of the 300 seconds in a
  // thousand draws, so the floor of 250 tolerates some unevenness but not clustering. The ids are
  // fixed, so the result does not vary between runs.
  std::set<std::int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto offset = OffsetFor("routine-" + std::to_string(i)).count();
    EXPECT_GE(offset, 0);
    EXPECT_LT(offset, 300);
    seen.insert(offset);
  }
  // A thousand routines spread over most of the window.
  EXPECT_GT(seen.size(), 250u);
}

TEST(StaffRules, FreeAvatar) {
  // Builds agents that carry an avatar and nothing else, the one field this rule needs.
  auto agents = [](std::vector<std::string> avatars) {
    std::vector<store::staffstore::Agent> out;
    for (auto& a : avatars) {
      out.emplace_back();
      out.back().Avatar = std::move(a);
    }
    return out;
  };
  EXPECT_EQ(freeAvatar({}), "owl");
  // The gap in the middle is taken: the search follows the order of kAvatars, not the last avatar
  // used.
  EXPECT_EQ(freeAvatar(agents({"owl", "penguin"})), "parrot");
  EXPECT_EQ(freeAvatar(agents({"owl", "parrot"})), "penguin");
  std::vector<std::string> all(kAvatars.begin(), kAvatars.end());
  EXPECT_EQ(freeAvatar(agents(all)), "owl");  // ten agents: position 0
  // The repeated owl adds no new avatar, but the fallback counts agents: 11 mod 10 = 1.
  all.push_back("owl");
  EXPECT_EQ(freeAvatar(agents(all)), "parrot");  // eleven agents: position 1
}

// Skill names stop at 64 characters, card identifiers at 200 and output names at 40. The output
// limit counts code points, as 40 times "ö" is 80 bytes and passes. "a\n" is listed because a
// pattern's end anchor accepts a final newline in some regex engines. An underscore is fine inside
// an output name but not at its start.
TEST(StaffRules, FixedForms) {
  struct Case {
    std::function<bool(std::string_view)> check;
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {validSkillName, "pricing", true},
      {validSkillName, "9-lives", true},
      {validSkillName, repeat("a", 64), true},
      {validSkillName, repeat("a", 65), false},
      {validSkillName, "Pricing", false},
      {validSkillName, "-x", false},
      {validSkillName, "a_b", false},
      {validSkillName, "a\n", false},
      {validSkillName, "", false},
      {validCardID, "card:1.a_b-c", true},
      {validCardID, repeat("x", 200), true},
      {validCardID, repeat("x", 201), false},
      {validCardID, "a b", false},
      {validCardID, "", false},
      {validOutputName, "Slack", true},
      {validOutputName, "Rapor 2 günlük_x-y", true},
      {validOutputName, "日報", true},
      {validOutputName, repeat("ö", 40), true},
      {validOutputName, repeat("ö", 41), false},
      {validOutputName, " leading", false},
      {validOutputName, "_x", false},
      {validOutputName, "a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace morvalix::staff
