/*
 * Checks the staff service through its results: schedule previews, output checks, and the
 * operations on agents, routines, runs, notices and files. The preview tests give the service
 * nothing but a test clock, while the StaffOperations tests add a migrated database, write mostly
 * through the service and read back through the store or plain SQL. Time there stands still until
 * a test advances the clock, so expected slots are fixed instants. Ids come from a counter, and a
 * routine's start offset is computed with OffsetFor from its id instead of being written down as a
 * number.
 */
#include "server/internal/staff/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/internal/staff/integration/app/app.h"
#include "server/internal/staff/rules.h"
#include "server/internal/store/staffstore/testfixture_test.h"
#include "tests/support/process.h"

namespace morvalix::staff {
namespace {

using namespace std::chrono_literals;

// A text that does not parse fails the test and yields a default time, so the caller never
// dereferences an empty result.
timefmt::Time at(std::string_view text) {
  auto t = timefmt::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : timefmt::Time{};
}

// 09:00 local time each day. The Berlin default makes the UTC instant depend on the season; tests
// pass "UTC" for even 24-hour steps and "" for a zone that must be refused.
schedule::Schedule daily(std::string tz = "Europe/Berlin") {
  schedule::Schedule s;
  s.Kind = "daily";
  s.At = "09:00";
  s.TZ = std::move(tz);
  return s;
}

// Enough for previews, which work from the clock and the given schedule without a store. The clock
// must stay declared before the service: members are initialised in declaration order and the
// service's options copy the pointer.
struct Fixture {
  Fixture() : clock(std::make_shared<TestClock>(at("2026-03-25T12:00:00Z"))), service(Options{.Clock = clock}) {}
  std::shared_ptr<TestClock> clock;
  Service service;
};

TEST(StaffService, OptionsGetTheirDefaults) {
  Service s(Options{});
  EXPECT_EQ(s.options().MaxActive, 2);
  ASSERT_TRUE(s.options().Clock);
  // The default clock follows real time, so it can only be compared within a tolerance.
  EXPECT_LT(std::chrono::abs(s.options().Clock->Now() - timefmt::now()), 5s);
  Service given(Options{.MaxActive = 5});
  EXPECT_EQ(given.options().MaxActive, 5);
}

TEST(StaffService, PreviewListsTheNextSlotsPlusTheOffset) {
  Fixture f;
  // Berlin's clock goes forward on 29 March: 09:00 is 08:00Z before, 07:00Z after.
  auto plain = f.service.PreviewSchedule("", 4, daily());
  ASSERT_TRUE(plain) << plain.error().message();
  std::vector<std::string> got;
  for (auto t : *plain) got.push_back(timefmt::rfc3339_nano(t));
  EXPECT_EQ(got, (std::vector<std::string>{"2026-03-26T08:00:00Z", "2026-03-27T08:00:00Z", "2026-03-28T08:00:00Z",
                                           "2026-03-29T07:00:00Z"}));

  // A routine id shifts its slots by that routine's fixed offset, whereas the empty id used above
  // gives the bare slots. Both lists come from the same standing clock, so they can be compared
  // entry by entry.
  auto offset = f.service.PreviewSchedule("r1", 4, daily());
  ASSERT_TRUE(offset);
  ASSERT_EQ(offset->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*offset)[i], (*plain)[i] + OffsetFor("r1"));
}

TEST(StaffService, PreviewCountsAreClamped) {
  Fixture f;
  struct Case {
    int count;
    std::size_t want;
  };
  // Counts are held between 1 and 10: 0 and -3 give one slot, 20 gives ten. UTC keeps neighbouring
  // slots exactly 24 hours apart; in Berlin the step from 28 to 29 March would be 23 hours.
  for (const auto& c : {Case{0, 1}, Case{-3, 1}, Case{1, 1}, Case{7, 7}, Case{10, 10}, Case{20, 10}}) {
    auto r = f.service.PreviewSchedule("", c.count, daily("UTC"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), c.want) << c.count;
    for (std::size_t i = 1; i < r->size(); ++i) EXPECT_EQ((*r)[i] - (*r)[i - 1], 24h) << c.count;
  }
}

TEST(StaffService, PreviewStopsWhenTheScheduleEnds) {
  Fixture f;
  schedule::Schedule manual;
  manual.Kind = "manual";
  schedule::Schedule once;
  once.Kind = "once";
  // One second before the fixture's 12:00:00Z, so the single slot has already passed. Having no
  // slot is an empty list, not an error.
  once.Once = at("2026-03-25T11:59:59Z");
  for (const auto& s : {manual, once}) {
    auto r = f.service.PreviewSchedule("r1", 4, s);
    ASSERT_TRUE(r) << s.Kind;
    EXPECT_TRUE(r->empty()) << s.Kind;
  }
  // One second ahead of the clock: four slots are asked for, but the schedule has just this one to
  // give.
  once.Once = at("2026-03-25T12:00:01Z");
  auto r = f.service.PreviewSchedule("", 4, once);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<timefmt::Time>{once.Once});

  // Slots strictly after now: at a slot's own instant the next one comes first.
  f.clock->Advance(24h - 4h);  // 2026-03-26T08:00:00Z
  auto next = f.service.PreviewSchedule("", 1, daily());
  ASSERT_TRUE(next);
  EXPECT_EQ(timefmt::rfc3339_nano(next->at(0)), "2026-03-27T08:00:00Z");
}

TEST(StaffService, PreviewRefusesAnInvalidSchedule) {
  Fixture f;
  auto r = f.service.PreviewSchedule("", 4, daily(""));
  ASSERT_FALSE(r);
  // The error matches both sentinels, the service's own and the schedule package's one it wraps,
  // so callers can test for either. The message shows the same nesting from the outside in.
  EXPECT_TRUE(r.error().is(ErrInvalid));
  EXPECT_TRUE(r.error().is(schedule::ErrInvalid));
  EXPECT_EQ(r.error().message(), "staff_invalid: schedule_invalid: unknown time zone");
}

// Timers are set out of order on purpose: they must fire by due time, not in the order they were
// added. Inside a callback the clock reads the timer's due time, not the end of the advance.
TEST(StaffService, TestClockFiresTimersAsItMoves) {
  TestClock clock(at("2026-01-01T00:00:00Z"));
  std::vector<std::string> fired;
  clock.AfterFunc(2min, [&] { fired.push_back("late " + timefmt::rfc3339_nano(clock.Now())); });
  clock.AfterFunc(1min, [&] { fired.push_back("early " + timefmt::rfc3339_nano(clock.Now())); });
  auto stopped = clock.AfterFunc(90s, [&] { fired.push_back("stopped"); });
  // Stop reports true because the timer was still waiting. It was due at 90 seconds, so the second
  // advance would run it if stopping had no effect.
  EXPECT_TRUE(stopped->Stop());
  clock.Advance(1min);
  EXPECT_EQ(fired, std::vector<std::string>{"early 2026-01-01T00:01:00Z"});
  // The early timer has fired and the stopped one no longer counts, which leaves the two-minute
  // timer.
  EXPECT_EQ(clock.Pending(), 1u);
  // Moves from 00:01 to 00:06 in one step; the late timer still sees 00:02, its own due time.
  clock.Advance(5min);
  EXPECT_EQ(fired, (std::vector<std::string>{"early 2026-01-01T00:01:00Z", "late 2026-01-01T00:02:00Z"}));
  EXPECT_EQ(timefmt::rfc3339_nano(clock.Now()), "2026-01-01T00:06:00Z");
}


// A dataset whose agent field "file" is required and whose validator
// refuses any "mode" but "append", with a code of its own.
constexpr Sentinel errMode{"sheet_mode_invalid"};
struct Sheet final : integration::Dataset, integration::Validator {
  integration::Spec Spec() const override {
    return {.ID = "sheet", .Kind = "dataset", .Agent = {{"file", "text", true, {}}, {"mode", "text", false, {}}}};
  }
  // Writes nothing, as the tests here are about settings and listings rather than rows.
  Result<std::string> Append(const Context&, const integration::Target&, const integration::Row&) override {
    return std::string();
  }
  // An absent mode passes. A missing file is not looked at here, so the "sheet needs file"
  // refusals below come from the service's check of the required fields in Spec.
  Result<void> Validate(const std::map<std::string, std::string>& settings) const override {
    auto it = settings.find("mode");
    if (it != settings.end() && it->second != "append") return fail(errMode);
    return {};
  }
};

// Accepts a notice and drops it, which gives the app channel a sink without a database.
struct NoNotices final : integration::app::Notices {
  Result<void> AddNotice(const Context&, const store::staffstore::Notice&) override { return {}; }
};

// The app channel comes before the sheet, and the integrations test relies on that order. Leaving
// the app out shows what happens to the default output when its channel is not registered.
std::shared_ptr<const integration::Registry> registry(bool with_app = true) {
  std::vector<std::shared_ptr<integration::Integration>> list;
  if (with_app) list.push_back(std::make_shared<integration::app::Channel>(std::make_shared<NoNotices>(), [] { return "n"; }));
  list.push_back(std::make_shared<Sheet>());
  return std::make_shared<const integration::Registry>(std::move(list));
}

TEST(StaffOutputs, CheckOutputsCompletesAndRefuses) {
  Service s(Options{.Integrations = registry()});
  using Outputs = std::vector<sst::Output>;
  // Absent outputs and an empty list mean different things: nullopt asks for the default App
  // output, while an empty list is a choice to have none and is kept.
  auto absent = s.checkOutputs(std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, (Outputs{{.Name = "App", .Integration = "app"}}));
  // With no app channel registered there is nothing to default to, so absent outputs become an
  // empty list.
  EXPECT_EQ(*Service(Options{.Integrations = registry(false)}).checkOutputs(std::nullopt), Outputs{});
  EXPECT_EQ(*s.checkOutputs(Outputs{}), Outputs{});

  // The longest name that passes; the case that adds one more character is refused.
  const std::string forty(40, 'n');
  // One list of outputs and how its refusal begins. Names are compared without regard to case,
  // also outside ASCII, so "Ürün" and "ÜRÜN" clash. A leading space is refused rather than
  // trimmed, and a required setting made of blanks counts as missing.
  struct Case {
    Outputs in;
    std::string error;  // "" passes
  } cases[] = {
      {{{.Name = "Shop", .Integration = "nosuch"}}, "staff_invalid: unknown integration nosuch"},
      {{{.Name = "Ürün 2", .Integration = "app"}}, ""},
      {{{.Name = "9 to 5_x-y", .Integration = "app"}}, ""},
      {{{.Name = forty, .Integration = "app"}}, ""},
      {{{.Name = forty + "n", .Integration = "app"}}, "staff_invalid: outputs have unique names"},
      {{{.Name = " lead", .Integration = "app"}}, "staff_invalid: outputs have unique names"},
      {{{.Name = "", .Integration = "app"}}, "staff_invalid: outputs have unique names"},
      {{{.Name = "a.b", .Integration = "app"}}, "staff_invalid: outputs have unique names"},
      {{{.Name = "Shop", .Integration = "app"}, {.Name = "shop", .Integration = "app"}},
       "staff_invalid: outputs have unique names"},
      {{{.Name = "Ürün", .Integration = "app"}, {.Name = "ÜRÜN", .Integration = "app"}},
       "staff_invalid: outputs have unique names"},
      {{{.Name = "Prices", .Integration = "sheet", .Settings = {{"file", "prices.xlsx"}}}}, ""},
      {{{.Name = "Prices", .Integration = "sheet"}}, "staff_invalid: sheet needs file"},
      {{{.Name = "Prices", .Integration = "sheet", .Settings = {{"file", " \t"}}}}, "staff_invalid: sheet needs file"},
      {{{.Name = "Prices", .Integration = "sheet", .Settings = {{"file", "p.xlsx"}, {"mode", "replace"}}}},
       "staff_invalid: sheet_mode_invalid"},
  };
  for (const auto& c : cases) {
    auto got = s.checkOutputs(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.in.front().Name << ": " << got.error().message();
      if (got) {
        // Accepted outputs come back unchanged, settings included.
        EXPECT_EQ(*got, c.in);
      }
      continue;
    }
    ASSERT_FALSE(got) << c.in.front().Name;
    EXPECT_TRUE(got.error().is(ErrInvalid)) << c.error;
    // Only the beginning is compared, so a message may go on after the expected text.
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
  }
  // The validator's own code still matches through the wrapping.
  auto mode = s.checkOutputs(Outputs{{.Name = "P", .Integration = "sheet", .Settings = {{"file", "f"}, {"mode", "x"}}}});
  ASSERT_FALSE(mode);
  EXPECT_TRUE(mode.error().is(ErrInvalid));
  EXPECT_TRUE(mode.error().is(errMode));
}

using store::staffstore::testing::kCtx;

// Runs the service on the database of the staff store fixture, with the app channel and the sheet
// registered. The service keeps a pointer to the base class's store, which outlives it because
// base classes are destroyed after members. The clock is declared before the service since the
// options copy it.
class StaffOperations : public store::staffstore::testing::StaffTest {
 protected:
  StaffOperations()
      : clock(std::make_shared<TestClock>(at("2026-03-25T12:00:00Z"))),
        service(Options{.Store = &store, .Clock = clock, .NewID = [this] { return "id" + std::to_string(++ids); },
                        .Integrations = registry()}) {}

  // A minimal valid agent. Routines, outputs, permission, limits and avatar stay unset so that
  // tests can see what the service fills in.
  static AgentInput input(std::string name) {
    AgentInput in;
    in.Name = std::move(name);
    in.Provider = "claude";
    in.Schedule = daily();
    in.Enabled = true;
    return in;
  }
  static RoutineInput routine(std::string name) {
    return RoutineInput{.Name = std::move(name), .Schedule = daily(), .Enabled = true};
  }
  // A refused agent fails the test and comes back with default fields, so later steps run against
  // an empty id instead of an empty result.
  sst::Agent create(AgentInput in, const std::string& project = "p1") {
    auto a = service.Create(kCtx, project, std::move(in));
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : sst::Agent{};
  }
  // The text is pasted behind FROM, so callers may add a condition, as in "staff_runs WHERE
  // seen_at IS NOT NULL".
  std::int64_t count(const std::string& table) { return db.count("SELECT count(*) FROM " + table); }

  // Shared by the services built in this class, so a second service on the same database does not
  // repeat an id.
  int ids = 0;
  std::shared_ptr<TestClock> clock;
  Service service;
};

TEST_F(StaffOperations, CreateFillsDefaultsStoresOneRoutineAndPicksTheFreeAvatar) {
  auto a = create(input("  Prices "));
  EXPECT_EQ(a.ProjectID, "p1");
  EXPECT_EQ(a.Name, "Prices");
  EXPECT_EQ(a.Missed, "catch_up");
  EXPECT_EQ(a.Permission, "edits");
  EXPECT_EQ(a.MaxRunsPerDay, 24);
  EXPECT_EQ(a.MaxMinutes, 20);
  EXPECT_EQ(a.Avatar, "owl");
  EXPECT_EQ(a.Outputs, (std::vector<sst::Output>{{.Name = "App", .Integration = "app"}}));
  auto routines = store.Routines(kCtx, a.ID);
  ASSERT_TRUE(routines);
  // The input named no routine, so the agent gets one at position 0 that takes over its trimmed
  // name and its schedule.
  ASSERT_EQ(routines->size(), 1u);
  EXPECT_EQ((*routines)[0].Name, "Prices");
  EXPECT_EQ((*routines)[0].Position, 0);
  EXPECT_EQ((*routines)[0].Schedule, daily());

  // The input's own project is not used; avatars are chosen per project.
  auto in = input("Second");
  in.ProjectID = "p2";
  in.Outputs = std::vector<sst::Output>{};
  auto second = create(in);
  EXPECT_EQ(second.ProjectID, "p1");
  // The owl is already used in p1, so the next avatar is taken. In p2 no agent has it yet, and the
  // choice starts with the owl again.
  EXPECT_EQ(second.Avatar, "parrot");
  EXPECT_TRUE(second.Outputs.empty());
  EXPECT_EQ(create(input("Third")).Avatar, "penguin");
  EXPECT_EQ(create(input("Elsewhere"), "p2").Avatar, "owl");
}

TEST_F(StaffOperations, CreateStoresNothingWhenARoutineFails) {
  // Lets position 0 through and aborts the insert of position 1, so the failure comes in the
  // middle of the list. Empty tables afterwards show that the agent and its routines are stored
  // together or not at all.
  db.exec("CREATE TRIGGER refuse_second BEFORE INSERT ON staff_routines WHEN NEW.position = 1 "
          "BEGIN SELECT RAISE(ABORT, 'second routine refused'); END");
  auto in = input("Two");
  in.Routines = {routine("One"), routine("Two")};
  auto a = service.Create(kCtx, "p1", in);
  ASSERT_FALSE(a);
  // A refusal by the database also comes back as ErrInvalid, with the trigger's text kept in the
  // message.
  EXPECT_TRUE(a.error().is(ErrInvalid));
  EXPECT_NE(a.error().message().find("second routine refused"), std::string::npos) << a.error().message();
  EXPECT_EQ(count("staff_agents"), 0);
  EXPECT_EQ(count("staff_routines"), 0);

  // A refused input stores nothing either and says why.
  auto bad = input("Bad");
  bad.Outputs = std::vector<sst::Output>{{.Name = "X", .Integration = "xlsx"}};
  auto refused = service.Create(kCtx, "p1", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "staff_invalid: unknown integration xlsx");
  EXPECT_EQ(count("staff_agents"), 0);
}

TEST_F(StaffOperations, UpdateKeepsProjectRoutinesAndTheAvatarWhenEmpty) {
  auto a = create(input("Prices"));
  auto in = input("Costs");
  // Another project and another routine go in with the update; neither may take effect, since
  // SetProject and the routine operations are the way to change them.
  in.ProjectID = "p2";
  in.Routines = {routine("Other")};
  in.MaxMinutes = 30;
  auto u = service.Update(kCtx, a.ID, in);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Name, "Costs");
  EXPECT_EQ(u->Avatar, "owl");
  EXPECT_EQ(u->ProjectID, "p1");
  EXPECT_EQ(u->MaxMinutes, 30);
  auto routines = store.Routines(kCtx, a.ID);
  ASSERT_TRUE(routines);
  ASSERT_EQ(routines->size(), 1u);
  EXPECT_EQ((*routines)[0].Name, "Prices");

  in.Avatar = "frog";
  EXPECT_EQ(service.Update(kCtx, a.ID, in)->Avatar, "frog");
  EXPECT_TRUE(service.Update(kCtx, "nobody", in).error().is(sst::ErrNotFound));
  // The same input was accepted with the former provider, so this change alone causes the refusal.
  in.Provider = "opencode";
  EXPECT_TRUE(service.Update(kCtx, a.ID, in).error().is(ErrInvalid));
}

TEST_F(StaffOperations, AgentsGiveNextRunsOnlyWhileAgentAndRoutineAreEnabled) {
  auto in = input("Prices");
  in.Routines = {routine("Morning"), routine("Manual")};
  // A manual schedule never has a next slot, so the agent's own next run must come from the
  // morning routine.
  in.Routines[1].Schedule = schedule::Schedule{.Kind = "manual"};
  auto a = create(in);
  auto views = service.Agents(kCtx, "p1");
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  const auto& v = views->front();
  ASSERT_EQ(v.Routines.size(), 2u);
  // Refers into the list fetched before the clock moves, so it keeps the ids but not the later
  // state; the checks below fetch the agents anew.
  const auto& morning = v.Routines[0];
  EXPECT_EQ(morning.Report, "reports/morning.md");
  // Next 09:00 Berlin after 12:00Z on 25 March is 08:00Z on the 26th.
  EXPECT_EQ(morning.NextAt, at("2026-03-26T08:00:00Z") + OffsetFor(morning.Routine.ID));
  EXPECT_EQ(v.Routines[1].NextAt, std::nullopt);
  EXPECT_EQ(v.NextAt, morning.NextAt);

  // Within the offset after a slot the slot's own run is still ahead.
  clock->Advance(std::chrono::hours(20) + std::chrono::seconds(0));
  const auto offset = OffsetFor(morning.Routine.ID);
  // An offset of zero would leave no time between the slot and its run, so there is nothing to
  // check in that case.
  if (offset > std::chrono::seconds(0)) {
    EXPECT_EQ(service.Agents(kCtx, "p1")->front().Routines[0].NextAt, at("2026-03-26T08:00:00Z") + offset);
  }

  ASSERT_TRUE(service.SetRoutineEnabled(kCtx, morning.Routine.ID, false));
  EXPECT_EQ(service.Agents(kCtx, "")->front().NextAt, std::nullopt);
  // The routine is switched on again first, so that the missing next run below is due to the
  // disabled agent alone.
  ASSERT_TRUE(service.SetRoutineEnabled(kCtx, morning.Routine.ID, true));
  ASSERT_TRUE(service.SetEnabled(kCtx, a.ID, false));
  auto off = service.Agents(kCtx, "");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->front().NextAt, std::nullopt);
  for (const auto& r : off->front().Routines) EXPECT_EQ(r.NextAt, std::nullopt);
  EXPECT_TRUE(service.Agents(kCtx, "p2")->empty());
  EXPECT_TRUE(service.SetEnabled(kCtx, "nobody", true).error().is(sst::ErrNotFound));
}

TEST_F(StaffOperations, RoutinesKeepTheirLimitsNamesAndOneAtLeast) {
  auto a = create(input("Prices"));
  auto first = store.Routines(kCtx, a.ID)->front();
  EXPECT_TRUE(service.DeleteRoutine(kCtx, first.ID).error().message() == "staff_invalid: an agent keeps at least one routine");
  std::vector<sst::Routine> made;
  // Eleven routines join the one made with the agent, filling positions 1 to 11 and reaching the
  // limit of 12. Entry i - 1 of made holds "Routine i".
  for (int i = 1; i < 12; ++i) {
    auto r = service.CreateRoutine(kCtx, a.ID, routine("Routine " + std::to_string(i)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Position, i);
    made.push_back(*r);
  }
  auto thirteenth = service.CreateRoutine(kCtx, a.ID, routine("Thirteen"));
  ASSERT_FALSE(thirteenth);
  EXPECT_EQ(thirteenth.error().message(), "staff_invalid: at most 12 routines per agent");

  // Entry 4 is "Routine 5". The new name is trimmed and the position stays, although the agent is
  // at its limit: an update adds nothing.
  auto kept = service.UpdateRoutine(kCtx, made[4].ID, routine("  routine-5! "));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->Name, "routine-5!");
  EXPECT_EQ(kept->Position, 5);
  // Differs from the existing "Routine 6" only in case, which is enough to clash.
  auto clash = service.UpdateRoutine(kCtx, made[4].ID, routine("ROUTINE 6"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "staff_invalid: routine names of one agent differ");
  EXPECT_TRUE(service.UpdateRoutine(kCtx, "nobody", routine("x")).error().is(sst::ErrNotFound));
  EXPECT_TRUE(service.CreateRoutine(kCtx, "nobody", routine("x")).error().is(sst::ErrNotFound));

  // The routine's own id goes along, so its present name does not clash with itself. The result is
  // the input as completed: trimmed, with the missed rule filled in.
  auto checked = service.CheckRoutine(kCtx, a.ID, made[0].ID, routine(" Routine 1 "));
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->Name, "Routine 1");
  EXPECT_EQ(checked->Missed, "catch_up");

  // The first routine could not be deleted while it was alone, but may go now that others exist.
  // That leaves eleven, so the name refused above for the limit fits.
  ASSERT_TRUE(service.DeleteRoutine(kCtx, first.ID));
  EXPECT_TRUE(service.DeleteRoutine(kCtx, first.ID).error().is(sst::ErrNotFound));
  EXPECT_TRUE(service.CreateRoutine(kCtx, a.ID, routine("Thirteen")));
}

TEST_F(StaffOperations, SetProjectMovesToLiveProjectsOrTheDrafts) {
  auto a = create(input("Prices"));
  // Gives the agent a chat thread, to see that threads move along with it.
  ASSERT_TRUE(store.CreateThread(kCtx, "t1", "Chat", "full", a));
  // The project's row stays and is only marked as removed; it must be refused just like an id that
  // does not exist.
  db.exec("UPDATE projects SET removed_at = now() WHERE id = 'p2'");
  auto removed = service.SetProject(kCtx, a.ID, "p2");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "staff_invalid: unknown project");
  EXPECT_TRUE(service.SetProject(kCtx, a.ID, "nosuch").error().is(ErrInvalid));
  EXPECT_EQ(store.Agent(kCtx, a.ID)->ProjectID, "p1");

  // An empty project id means the drafts, which are stored under the project id "drafts".
  ASSERT_TRUE(service.SetProject(kCtx, a.ID, ""));
  EXPECT_EQ(store.Agent(kCtx, a.ID)->ProjectID, "drafts");
  EXPECT_EQ(db.text("SELECT project_id FROM threads WHERE id = 't1'"), "drafts");
  EXPECT_TRUE(service.SetProject(kCtx, "nobody", "p1").error().is(sst::ErrNotFound));
}

TEST_F(StaffOperations, RunListsClampTheirLimit) {
  auto a = create(input("Prices"));
  const std::string routine_id = store.Routines(kCtx, a.ID)->front().ID;
  // 250 finished runs, one a minute, are more than the largest list of 200. They are inserted
  // directly because the service has no run registry here.
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
          "INSERT INTO staff_runs(id, agent_id, routine_id, slot, trigger, status, reason) "
          "SELECT 'r' || i, $1, $2, strftime('%Y-%m-%dT%H:%M:%SZ', '2026-01-01', '+' || i || ' minutes'), "
          "'schedule', 'done', '' FROM n",
          {a.ID, routine_id});
  // Zero and negative limits mean the default of 50, limits within range are kept, and larger ones
  // are cut to 200.
  struct Case {
    std::int64_t limit;
    std::size_t want;
  } cases[] = {{0, 50}, {-5, 50}, {7, 7}, {500, 200}};
  for (const auto& c : cases) {
    auto inbox = service.Inbox(kCtx, "", c.limit);
    ASSERT_TRUE(inbox) << inbox.error().message();
    EXPECT_EQ(inbox->size(), c.want) << c.limit;
    auto runs = service.AgentRuns(kCtx, a.ID, c.limit);
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->size(), c.want) << c.limit;
  }
  // Newest slot first: r250 lies 250 minutes after the start of the year, later than the others.
  EXPECT_EQ(service.AgentRuns(kCtx, a.ID, 1)->front().ID, "r250");
  ASSERT_TRUE(service.Seen(kCtx, {"r1", "r2"}));
  EXPECT_EQ(count("staff_runs WHERE seen_at IS NOT NULL"), 2);
}

TEST_F(StaffOperations, NoticesClampTheirLimitAndAreMarkedSeenOnce) {
  auto a = create(input("Prices"));
  auto b = create(input("Elsewhere"), "p2");
  // Ids are padded to three digits and creation times are a minute apart, so n250 is the newest of
  // this agent's notices.
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
          "INSERT INTO staff_notices(id, agent_id, title, body, created_at) "
          "SELECT printf('n%03d', i), $1, 'Title', 'Body', "
          "strftime('%Y-%m-%dT%H:%M:%S.000000Z', '2026-01-01', '+' || i || ' minutes') FROM n",
          {a.ID});
  ASSERT_TRUE(store.AddNotice(kCtx, sst::Notice{.ID = "other", .AgentID = b.ID, .Title = "T", .Body = "B"}));
  struct Case {
    std::int64_t limit;
    std::size_t want;
  } cases[] = {{0, 50}, {-5, 50}, {7, 7}, {1000, 200}};
  for (const auto& c : cases) {
    auto list = service.Notices(kCtx, "p1", c.limit);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->size(), c.want) << c.limit;
  }
  auto newest = service.Notices(kCtx, "p1", 1);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ(newest->front().ID, "n250");
  // The insert gave neither a name nor a project; the list takes both from the notice's agent.
  EXPECT_EQ(newest->front().AgentName, "Prices");
  EXPECT_EQ(newest->front().ProjectID, "p1");
  EXPECT_EQ(service.Notices(kCtx, "p2", 0)->size(), 1u);
  // An empty project covers both projects, 251 notices together, so the cap of 200 applies.
  EXPECT_EQ(service.Notices(kCtx, "", 1000)->size(), 200u);

  // The unknown id is passed over without an error, while the other two are marked across
  // projects.
  ASSERT_TRUE(service.SeeNotices(kCtx, {"n001", "other", "nosuch"}));
  EXPECT_EQ(count("staff_notices WHERE seen_at IS NOT NULL"), 2);
  // An old, recognisable time shows whether a second call overwrites the first sighting; it must
  // not.
  db.exec("UPDATE staff_notices SET seen_at = '2020-01-01T00:00:00.000000Z' WHERE id = 'n001'");
  ASSERT_TRUE(service.SeeNotices(kCtx, {"n001"}));
  EXPECT_EQ(db.text("SELECT seen_at FROM staff_notices WHERE id = 'n001'"), "2020-01-01T00:00:00.000000Z");
}

TEST_F(StaffOperations, FilesListTheAgentsOwnFolderWithoutMakingIt) {
  morvalix::testing::TempDir tmp;
  // The class's own service has no folder set, so this test builds one that has, on the same
  // store. Agents created through the first are therefore known to the second.
  Service with_dir(Options{.Store = &store, .Clock = clock, .NewID = [this] { return "id" + std::to_string(++ids); },
                           .Dir = tmp.path + "/staff"});
  auto a = create(input("Prices"));
  auto empty = with_dir.Files(kCtx, a.ID);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->Path, tmp.path + "/staff/" + a.ID);
  EXPECT_TRUE(empty->Files.empty());
  // Asking for the files must not create the folder; an agent without one simply has an empty
  // list.
  EXPECT_FALSE(std::filesystem::exists(empty->Path));

  std::filesystem::create_directories(empty->Path + "/reports");
  std::ofstream(empty->Path + "/reports/weekly.md") << "# Week";
  // A file whose name begins with a dot is left out of the list, so only the report is found. Its
  // name is given relative to the agent's folder, subfolder included.
  std::ofstream(empty->Path + "/.state") << "{}";
  auto listed = with_dir.Files(kCtx, a.ID);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->Files.size(), 1u);
  EXPECT_EQ(listed->Files[0].Name, "reports/weekly.md");
  EXPECT_EQ(listed->Files[0].Kind, "markdown");

  auto unknown = with_dir.Files(kCtx, "nosuch");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(sst::ErrNotFound));
}

TEST_F(StaffOperations, IntegrationsListEveryRegisteredSpec) {
  auto list = service.Integrations(kCtx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  json::Writer w;
  // Fixes the exact JSON of an entry: the app channel asks for no settings, and its empty lists
  // are written as [] instead of being dropped.
  write_json(w, (*list)[0]);
  EXPECT_EQ(w.str(), R"({"id":"app","kind":"channel","agent":[],"account":[]})");
  EXPECT_EQ((*list)[1].Spec.ID, "sheet");
  // The sheet offers no status, so the entry has none.
  EXPECT_FALSE((*list)[1].Status);
}

}  // namespace
}  // namespace morvalix::staff
