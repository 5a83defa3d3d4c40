/*
 * Pins the wire form of the payload records and the behaviour of the code that consumes them.
 * Records are written through enc and compared byte for byte, then read back and compared as
 * values, so member order and presence rules are both held. Tables of texts run through reads or
 * tree, which turn a reader into a function from text to either the rewritten record or the error
 * message, making error wording part of the contract. The last tests feed records to Transcript
 * and UsageCounter, where the order of calls decides the result.
 */
#include "common/contract/payloads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <span>
#include <limits>

#include "common/contract/transcript.h"
#include "common/jsonread/parse.h"

namespace morvalix::contract {
namespace {

// A manifest with every member: two labels (one without kind, date and
// source), an attachment delivery, a note and matched terms and paths.
MemoryManifest full_manifest() {
  MemoryManifest m;
  // M3 leaves kind, date and source empty so that the written form shows them dropped, while M1
  // shows them present. The labels sit in a std::map, so M1 is written before M3 whatever the
  // order here.
  m.labels = {{"M1", {"m1", 2, "rule", "2024-05-17", "user"}}, {"M3", {"m3", 1, "", "", ""}}};
  m.attachments = {{"a1", "x.png", "image/png", 10, "image", "listed_as_path", "/f/x.png"}};
  m.records = {"m1", "m3"};
  m.history = {"run:r1"};
  m.chars = 120;
  m.revisions = {{"m1", 2}, {"m3", 1}};
  m.notes = {7};
  // Keys mix record ids with a "note:7" form that matches the entry in notes. Sorted as strings
  // they come out as m1, m3, note:7, which the expected bytes rely on.
  m.reasons = {{"m1", "rule"}, {"m3", "matched"}, {"note:7", "merged_note"}};
  m.matched_terms = {{"m3", {"deploy", "cache"}}};
  m.matched_paths = {{"m1", {"src/a.ts"}}};
  return m;
}


// Writes a record whose write overload takes no side. The false turns off HTML escaping, so "a<b"
// in the message.delta case keeps its "<" as it is.
template <class T>
std::string enc(const T& v) {
  json::Writer w(false);
  write(w, v);
  return w.take();
}

// For the two records with a sided writer, RunAccepted and WorkClosing. The side is used twice: it
// sets the escaping of the Writer and picks the member order and set in write. Passing only one of
// them would give a mixed form that neither side produces.
template <class T>
std::string enc(const T& v, Side side) {
  json::Writer w(escapes_html(side));
  write(w, v, side);
  return w.take();
}

// Compares exact text, not parsed values, because a parsed comparison would miss a changed member
// order or an absent member turning into null. Most records are filled by position, so moving a
// struct member shifts these values, often without a compile error where neighbours are all
// strings.
TEST(Payloads, GoldenBytes) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Kept as a variable because it is expected twice: alone under permission.required and nested as
  // the request of permission.resolved. Its missing detail must be left out in both places.
  PermissionRequired req{"q1", "run ls", true, "tc1", "bash", std::nullopt};
  const Case cases[] = {
      {"run.started minimal", enc(RunStarted{"claude", {}, {}, {}, {}}), R"({"provider":"claude"})"},
      {"run.started full",
       enc(RunStarted{"claude", UserSetup{{}, std::vector<std::string>{}, std::vector<std::string>{"p"}}, "s1", "t1",
                      "opus"}),
       R"({"provider":"claude","setup":{"skills":[],"plugins":["p"]},"provider_session_id":"s1","provider_turn_id":"t1","model":"opus"})"},
      {"user setup empty", enc(UserSetup{}), "{}"},
      {"message.started", enc(MessageStarted{"m1", Role::system, "lead", {}, "m0"}),
       R"({"message_id":"m1","role":"system","actor_role":"lead","parent_message_id":"m0"})"},
      {"message.delta", enc(MessageDelta{"m1", "p1", "a<b"}), R"({"message_id":"m1","part_id":"p1","text":"a<b"})"},
      {"message.snapshot", enc(MessageSnapshot{"m1", "p1", "all", 3, 7}),
       R"({"message_id":"m1","part_id":"p1","text":"all","content_revision":3,"covers_seq":7})"},
      {"message.completed", enc(MessageRef{"m1"}), R"({"message_id":"m1"})"},
      {"tool.started", enc(ToolStarted{"tc", "m1", "Bash", {}}), R"({"tool_call_id":"tc","message_id":"m1","name":"Bash"})"},
      {"tool.updated", enc(ToolUpdated{"tc", "{\"a", json::Ordered::parse(R"({"b":1.5,"a":[]})"), "out"}),
       R"({"tool_call_id":"tc","args_text_delta":"{\"a","args":{"b":1.5,"a":[]},"output_delta":"out"})"},
      {"tool.completed not truncated", enc(ToolCompleted{"tc", ToolStatus::ok, {}, "done", false}),
       R"({"tool_call_id":"tc","status":"ok","output":"done"})"},
      {"tool.completed truncated unknown exit",
       enc(ToolCompleted{"tc", ToolStatus::error, ShellEvidence{"ls", {}, {}}, {}, true}),
       R"({"tool_call_id":"tc","status":"error","shell":{"command":"ls","exit_code":null},"truncated":true})"},
      {"shell evidence", enc(ShellEvidence{"false", -1, "wait"}),
       R"({"command":"false","exit_code":-1,"exit_code_source":"wait"})"},
      {"permission.required", enc(req),
       R"({"request_id":"q1","summary":"run ls","supported":true,"tool_call_id":"tc1","tool":"bash"})"},
      {"permission.resolved", enc(PermissionResolved{"q1", Decision::allow, ResolvedBy::auto_, req}),
       R"({"request_id":"q1","decision":"allow","by":"auto","request":{"request_id":"q1","summary":"run ls","supported":true,"tool_call_id":"tc1","tool":"bash"}})"},
      {"permission.resolved bare", enc(PermissionResolved{"q1", Decision::deny, ResolvedBy::cancel, {}}),
       R"({"request_id":"q1","decision":"deny","by":"cancel"})"},
      {"input.required", enc(InputRequired{"i1", "name?"}), R"({"request_id":"i1","prompt":"name?"})"},
      {"reasoning unknown", enc(Reasoning{true, {}}), R"({"active":true,"estimated_tokens":null})"},
      {"reasoning known", enc(Reasoning{false, 12}), R"({"active":false,"estimated_tokens":12})"},
      {"usage empty", enc(Usage{}),
       R"({"cumulative":false,"input_tokens":null,"output_tokens":null,"cached_input_tokens":null})"},
      {"usage full", enc(Usage{0.25, true, 100, 20, 0}),
       R"({"cost_usd":0.25,"cumulative":true,"input_tokens":100,"output_tokens":20,"cached_input_tokens":0})"},
      {"usage nan cost", enc(Usage{std::nan(""), false, {}, {}, {}}),
       R"({"cost_usd":null,"cumulative":false,"input_tokens":null,"output_tokens":null,"cached_input_tokens":null})"},
      {"quota", enc(Quota{"claude", "ok", {}, {QuotaWindow{"five_hour", 0.5, "2024-05-01T10:00:00Z", 300}, QuotaWindow{"x", 1, {}, {}}}}),
       R"({"provider":"claude","status":"ok","windows":[{"id":"five_hour","used_ratio":0.5,"resets_at":"2024-05-01T10:00:00Z","window_minutes":300},{"id":"x","used_ratio":1}]})"},
      {"quota bare", enc(Quota{"codex", {}, {}, {}}), R"({"provider":"codex","windows":[]})"},
      {"failure", enc(Failure{"cli_exit", {}}), R"({"code":"cli_exit"})"},
      {"diagnostic", enc(Diagnostic{Level::warn, "slow", "late"}), R"({"level":"warn","code":"slow","message":"late"})"},
      {"run.accepted runner",
       enc(RunAccepted{.project_profile_version = 3, .text = "hi", .provider = "claude", .model = "opus",
                       .handover = Handover{{"codex"}, 4, HandoverReason::moved_to_project},
                       .attachments = std::vector<AttachmentRef>{{"a1", "x.png", "image/png", 10, "image"}},
                       .memory = MemoryManifest{.records = {"m1"}, .chars = 12},
                       .actor_role = "lead"},
           Side::runner),
       R"({"text":"hi","provider":"claude","project_profile_version":3,"model":"opus","handover":{"from":["codex"],"messages":4,"reason":"moved_to_project"},"attachments":[{"id":"a1","name":"x.png","mime":"image/png","size":10,"kind":"image"}],"memory":{"records":["m1"],"history":[],"chars":12}})"},
      {"run.accepted server",
       enc(RunAccepted{.project_profile_version = 3, .capture_summary = true, .user_messages = {"u"},
                       .user_mcp_disabled = {"gh"}, .text = "a&b", .provider = "claude",
                       .actor_role = "lead", .plan_id = "pl"},
           Side::server),
       R"({"project_profile_version":3,"capture_summary":true,"user_messages":["u"],"user_mcp_disabled":["gh"],"text":"a\u0026b","provider":"claude","actor_role":"lead","plan_id":"pl"})"},
      {"work.closing runner", enc(WorkClosing{"c1", "pl", 2, "running", "lead", "w1", "open", "r1", {}, "none"}, Side::runner),
       R"({"id":"c1","plan_id":"pl","revision":2,"plan_status":"running","actor_role":"lead","worker_id":"w1","status":"open","run_id":"r1","fallback_code":"none"})"},
      {"work.closing server", enc(WorkClosing{"c1", "pl", 2, "running", "lead", "w1", "open", "r1", {}, "none"}, Side::server),
       R"({"id":"c1","plan_id":"pl","revision":2,"plan_status":"running","actor_role":"lead","worker_id":"w1","run_id":"r1","status":"open","fallback_code":"none"})"},
      {"plan.updated", enc(PlanUpdated{"pl", "ready", 4, {PlanReason{"", "gap", "t1", ""}}, ""}),
       R"({"plan_id":"pl","status":"ready","revision":4,"reasons":[{"code":"gap","task_id":"t1"}]})"},
      {"capacity.updated empty", enc(CapacityUpdated{}),
       R"({"developers":{"used":0,"limit":0},"total":{"used":0,"limit":0},"active":[],"queued":[]})"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows all differing records, each
  // under its case name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// CapacityWait and CapacityRole treat empty strings unevenly: some members vanish when empty and
// others are written as "". The test sets few members so that both kinds show up in one text.
TEST(Payloads, CapacityMemberOrder) {
  CapacityWait w;
  w.by_plan_title = "B";
  w.resets_at = "2024-05-01T10:00:00Z";
  w.plan_id = "pl";
  w.worker_glyph = 2;
  w.by_plan_ids = {"x"};
  // by_project_id, worker_avatar, by_plan_id and by_thread_id are empty and missing from the text,
  // whereas task_id, reason and worker_color are empty and still written. The value is split over
  // adjacent raw literals that join into one string, so the commas at their ends belong to the
  // JSON.
  EXPECT_EQ(enc(w),
            R"({"by_plan_title":"B","resets_at":"2024-05-01T10:00:00Z","plan_id":"pl","task_id":"","reason":"",)"
            R"("project_id":"","thread_id":"","plan_title":"","task_title":"","worker_name":"","worker_glyph":2,)"
            R"("worker_color":"","since":"","detail":"","by_plan_ids":["x"]})");
  CapacityRole r;
  r.worker_avatar = "av";
  const std::string role = enc(r);
  // Only the neighbourhood of worker_avatar is checked: once set, it must appear between
  // worker_color and provider. The whole text is streamed on failure because a failed find shows
  // nothing useful by itself.
  EXPECT_NE(role.find(R"("worker_color":"","worker_avatar":"av","provider":"")"), std::string::npos) << role;
  // The two counters close the object and are written even at zero.
  EXPECT_TRUE(role.ends_with(R"("plan_integrated":0,"plan_tasks":0})"));
  // Puts both partly filled records into one update. Members dropped for being empty must come
  // back as empty strings, which is why the result can equal u although the text lacks them.
  CapacityUpdated u{"2024-05-01T10:00:00Z", {1, 2}, {3, 4}, {r}, {w}};
  auto back = read_capacity_updated(enc(u));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, u);
}

// Writing and then reading must give an equal record, using the defaulted operator== of each
// struct. That comparison takes in the optionals, so an unset member coming back as an empty
// string would fail here even though it looks alike in a log.
TEST(Payloads, RoundTrips) {
  // Leaves tool_call_id unset between set members, so a reader that mixed up neighbouring optional
  // strings would be caught. The same record is nested in the resolved one below to cover the
  // inner path.
  PermissionRequired req{"q1", "run ls", true, {}, "bash", "long"};
  EXPECT_EQ(*read_permission_required(enc(req)), req);
  PermissionResolved res{"q1", Decision::allow, ResolvedBy::user, req};
  EXPECT_EQ(*read_permission_resolved(enc(res)), res);
  ToolCompleted tc{"tc", ToolStatus::error, ShellEvidence{"ls", 137, "signal"}, "out", true};
  EXPECT_EQ(*read_tool_completed(enc(tc)), tc);
  ToolUpdated tu{"tc", {}, json::Ordered::parse(R"({"z":1})"), "o"};
  EXPECT_EQ(*read_tool_updated(enc(tu)), tu);
  // The unset output count is written as null, not left out, and must return as nullopt next to
  // the two known counts.
  Usage u{1.5, true, 10, {}, 2};
  EXPECT_EQ(*read_usage(enc(u)), u);
  // The half second in resets_at shows that a fraction passes the RFC 3339 check and that the time
  // returns as the text it was, not in a normalised form.
  Quota q{"claude", {}, "max", {QuotaWindow{"seven_day", 0.25, "2024-05-01T10:00:00.5Z", 10080}}};
  EXPECT_EQ(*read_quota(enc(q)), q);
  MessageStarted ms{"m", Role::assistant, {}, "item", {}};
  EXPECT_EQ(*read_message_started(enc(ms)), ms);
  MessageSnapshot snap{"m", "p", "t", 2, 9};
  EXPECT_EQ(*read_message_snapshot(enc(snap)), snap);
  Diagnostic d{Level::error, "c", {}};
  EXPECT_EQ(*read_diagnostic(enc(d)), d);
  // Sets only one of the three setup lists. The other two must come back unset and not as empty
  // lists, since the two states are written differently.
  RunStarted rs{"codex", UserSetup{std::vector<std::string>{"a"}, {}, {}}, "s", {}, "m"};
  EXPECT_EQ(*read_run_started(enc(rs)), rs);
  RunAccepted ra{.project_profile_version = 2, .user_messages = {"x"}, .text = "t", .provider = "p",
                 .effort = "high", .memory = MemoryManifest{.records = {"a"}, .history = {"h"}, .chars = 5}, .worker_id = "w"};
  // Needs the server form: user_messages and worker_id are not written for the runner, so a round
  // trip in the runner's form would lose them and the records would differ.
  EXPECT_EQ(*read_run_accepted(enc(ra, Side::server)), ra);
  // Repeats the trip with labels, maps and notes filled; the first manifest had only records,
  // history and chars, leaving the map readers untouched.
  ra.memory = full_manifest();
  EXPECT_EQ(*read_run_accepted(enc(ra, Side::server)), ra);
  WorkClosing wc{"c", "p", 1, "s", "a", "w", "st", "r", "txt", {}};
  // Both forms must give the same record, because the sides differ in where run_id stands and the
  // reader finds members by key, not by position.
  EXPECT_EQ(*read_work_closing(enc(wc, Side::runner)), wc);
  EXPECT_EQ(*read_work_closing(enc(wc, Side::server)), wc);
  // The empty task_id is dropped inside the nested reason and has to come back empty, while error
  // is set here because the golden case leaves it out.
  PlanUpdated pu{"p", "failed", 3, {PlanReason{"w", "c", "", "d"}}, "boom"};
  EXPECT_EQ(*read_plan_updated(enc(pu)), pu);
  Failure f{"quota_exceeded", "later"};
  EXPECT_EQ(*read_failure(enc(f)), f);
}

// Covers the manifest by itself in three steps: the full form, the smallest form, and values of
// the wrong type that the reader must refuse.
TEST(Payloads, MemoryManifestMembers) {
  json::Writer w;
  write(w, full_manifest());
  EXPECT_EQ(w.take(),
            R"({"labels":{"M1":{"id":"m1","revision":2,"kind":"rule","date":"2024-05-17","source":"user"},"M3":{"id":"m3","revision":1}},)"
            R"("attachments":[{"id":"a1","name":"x.png","mime":"image/png","size":10,"kind":"image","delivery":"listed_as_path","path":"/f/x.png"}],)"
            R"("records":["m1","m3"],"history":["run:r1"],"chars":120,"revisions":{"m1":2,"m3":1},"notes":[7],)"
            R"("reasons":{"m1":"rule","m3":"matched","note:7":"merged_note"},"matched_terms":{"m3":["deploy","cache"]},)"
            R"("matched_paths":{"m1":["src/a.ts"]}})");
  json::Writer empty;
  // Even an empty manifest writes records, history and chars, so a consumer can count on these
  // three. The maps, notes and attachments leave no trace when empty.
  write(empty, MemoryManifest{});
  EXPECT_EQ(empty.take(), R"({"records":[],"history":[],"chars":0})");

  // One wrong type per kind of container: the label map, a member inside a label, a map of
  // integers, a list of integers and a map of string lists. Only refusal is checked here; the
  // exact messages are held by the run.accepted table further down.
  struct Case {
    std::string name, text;
  } bad[] = {
      {"labels not an object", R"({"labels":[1]})"},
      {"label revision text", R"({"labels":{"M1":{"id":"m","revision":"1"}}})"},
      {"revision not a number", R"({"revisions":{"m":"x"}})"},
      {"note not a number", R"({"notes":["x"]})"},
      {"matched terms not texts", R"({"matched_terms":{"m":[1]}})"},
  };
  for (const auto& c : bad) {
    auto v = jsonread::parse(c.text);
    // The text must parse first. Otherwise a typing slip in a case would be a syntax error and the
    // refusal below would say nothing about the manifest reader.
    ASSERT_TRUE(v) << c.name;
    EXPECT_FALSE(read_memory_manifest(*v)) << c.name;
  }
}

TEST(Payloads, ConsumerReading) {
  // Missing members read as absent, unknown ones are ignored, null is absent.
  auto u = read_usage(R"({"cumulative":true,"input_tokens":null,"extra":{"deep":[1]},"output_tokens":-5})");
  ASSERT_TRUE(u) << u.error().message();
  // A true value from the text, so the usage was really read past the null, the unknown nested
  // member and the negative count, and is not just a default record.
  EXPECT_TRUE(u->cumulative);
  EXPECT_FALSE(u->input_tokens);
  EXPECT_FALSE(u->output_tokens);  // a negative count counts as unknown
  // One bad window refuses the whole quota: "soon" is a string, as the member wants, but not an
  // RFC 3339 time.
  EXPECT_FALSE(read_quota(R"({"provider":"c","windows":[{"id":"w","used_ratio":0.1,"resets_at":"soon"}]})"));
  // Enumeration names are matched with their case, so "Allow" is not "allow". Refusing it matters
  // because falling back to a default would silently turn an unreadable decision into a deny.
  EXPECT_FALSE(read_permission_resolved(R"({"request_id":"q","decision":"Allow","by":"user"})"));
  EXPECT_FALSE(read_message_delta(R"({"text":5})"));
  EXPECT_FALSE(read_failure("not json"));
  EXPECT_TRUE(parse_decision("allow"));
  EXPECT_FALSE(parse_decision("Allow"));
  // "audio" is not among image, text and pdf. This strictness belongs to the parser alone;
  // AttachmentRef holds its kind as free text and is read without this check.
  EXPECT_FALSE(parse_attachment_kind("audio"));
}

// JSON has no infinity or NaN, so printing one would make the whole payload unreadable. The finite
// 0.1 stands beside them to show that ordinary values keep their short form.
TEST(Payloads, NonFiniteNumbersAreNull) {
  json::Writer w;
  w.begin_array();
  write_number(w, std::numeric_limits<double>::infinity());
  write_number(w, -std::numeric_limits<double>::infinity());
  write_number(w, 0.1);
  w.end_array();
  EXPECT_EQ(w.str(), "[null,null,0.1]");
  // A NaN ratio stays in the object as null because used_ratio is a required member, while the two
  // unset optionals after it are left out.
  EXPECT_EQ(enc(QuotaWindow{"w", std::nan(""), {}, {}}), R"({"id":"w","used_ratio":null})");
}

// Each reader as a function of the payload text, for the tables below.
using ReadFn = std::function<std::string(std::string_view)>;

// A text, and what reading it gives: the record written again, or the error.
struct ReadCase {
  // Holds the reader as a std::function so that readers of different record types can share one
  // table; the result type is always text.
  ReadFn read;
  std::string text;
  std::string want;
};

void expect_reads(std::span<const ReadCase> cases) {
  // The input is streamed as the label of a failure and cut to 80 characters, because one case
  // nests 600 brackets and would otherwise flood the output.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.text.substr(0, 80);
}

// The record read back, written again (server form where the record has
// sides), or the reader's error text.
template <class R>
ReadFn reads(Result<R> (*fn)(std::string_view)) {
  // Captures the function pointer by value, so the returned ReadFn stays usable after reads has
  // returned. Writing the record again, instead of comparing structs, lets a table state the
  // expected result as plain text, with defaults such as "tool_call_id":"" visible.
  return [fn](std::string_view text) -> std::string {
    auto r = fn(text);
    // The "error: " prefix is added here and is not part of the reader's message; it keeps a
    // refused text from being mistaken for a written record.
    if (!r) return "error: " + r.error().message();
    // The choice has to be made at compile time: RunAccepted and WorkClosing have only a write
    // that takes a side, the other records only one without, so an ordinary if would not compile.
    if constexpr (std::is_same_v<R, RunAccepted> || std::is_same_v<R, WorkClosing>) {
      return enc(*r, Side::server);
    } else {
      return enc(*r);
    }
  };
}

// Fixes both which texts are accepted and the exact words of each refusal. A message is built from
// the outside in: "read" and the event name, the member, the name of a nested record, the inner
// member, and the fault. That is why "setup: setup:" and "shell: shell:" appear twice: first the
// member, then the record it holds.
TEST(Payloads, ReadersKeepTheirRulesAndTexts) {
  // Its cases show that a syntax error outranks a wrong type found earlier: {"provider":1} x
  // reports the stray x at offset 15, not the integer.
  const auto run_started = reads(read_run_started);
  // With "system" followed by a null role, the later null wins and counts as absent, so the role
  // falls back to the default assistant instead of keeping the earlier value.
  const auto message_started = reads(read_message_started);
  // The args member is kept as JSON and written again, so a repeated key shows how it is merged:
  // "a":1 then "a":3 leaves one "a" with 3 in the first position. The number 2.50 comes back as
  // 2.5.
  const auto tool_updated = reads(read_tool_updated);
  // A second shell replaces the first as a whole, errors included: a bad exit_code in the first is
  // forgotten, a bad one in the second is reported.
  const auto tool_completed = reads(read_tool_completed);
  const auto permission_required = reads(read_permission_required);
  // Accepts the wire name "auto" and refuses the C++ spelling "auto_". A missing decision comes
  // back as deny, the default of the record.
  const auto permission_resolved = reads(read_permission_resolved);
  // Takes the largest unsigned 64-bit value, 18446744073709551615, without loss, but refuses -1,
  // where the usage reader would treat a negative count as unknown.
  const auto reasoning = reads(read_reasoning);
  // A null windows list reads as empty, yet a null inside the list is refused, since an element
  // must be an object. With two bad windows the first is reported, unless a later one breaks the
  // syntax. For 1e999 the offset 31 points just past the number, which starts at 26.
  const auto quota = reads(read_quota);
  const auto diagnostic = reads(read_diagnostic);
  // 9223372036854775808 is one more than a signed 64-bit integer holds, so revision reports it as
  // out of range instead of wrapping to a negative number. A run_id given and then repeated as
  // null ends up absent.
  const auto work_closing = reads(read_work_closing);
  // When two members are wrong, the record's own order decides, not the order in the text:
  // {"revision":"x","plan_id":1} reports plan_id.
  const auto plan_updated = reads(read_plan_updated);
  // A repeated total is not merged with the earlier one. {"used":1,"limit":5} followed by
  // {"used":2} gives limit 0, because the second object starts from a fresh record.
  const auto capacity = reads(read_capacity_updated);
  // Nested deeper than the parser allows. Five characters come before the brackets, so the
  // reported offset 516 is the 512th bracket; counting the object around them, it opens level 513.
  // The member x is unknown, which shows that skipped values are held to the depth limit too.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const ReadCase cases[] = {
      // Null reads as absent, the last of two keys wins, unknown members are skipped.
      {run_started, R"({"provider":"c","setup":null,"model":null,"x":[{"y":1}]})",
       "{\"provider\":\"c\"}"},
      {run_started, R"({"provider":1,"provider":"c","setup":{"skills":[],"skills":["s"]}})",
       "{\"provider\":\"c\",\"setup\":{\"skills\":[\"s\"]}}"},
      {run_started, R"({"provider":"c","provider":1})",
       "error: read run.started: provider: want string, got integer"},
      {run_started, R"({"setup":[]})",
       "error: read run.started: setup: setup: want object, got array"},
      {run_started, R"({"setup":{"skills":"x"}})",
       "error: read run.started: setup: setup: skills: want array of strings, got string"},
      {run_started, R"({"setup":{"skills":["a",1]}})",
       "error: read run.started: setup: setup: skills: [1]: want string, got integer"},
      {run_started, R"({"provider":"c"} x)",
       "error: read run.started: invalid character after top-level value at offset 17"},
      {run_started, R"({"provider":1} x)",
       "error: read run.started: invalid character after top-level value at offset 15"},
      {run_started, R"({"provider":1,"model":)",
       "error: read run.started: unexpected end of JSON input"},
      {run_started, R"({"provider":"a)",
       "error: read run.started: unexpected end of JSON input in string"},
      {run_started, R"({"x":)" + deep + "}",
       "error: read run.started: exceeded max depth at offset 516"},
      {run_started, "[]",
       "error: read run.started: want object, got array"},
      {run_started, "",
       "error: read run.started: unexpected end of JSON input"},
      {message_started, R"({"message_id":"m","role":"system","role":null})",
       "{\"message_id\":\"m\",\"role\":\"assistant\"}"},
      {message_started, R"({"role":"user"})",
       "error: read message.started: role: unknown value \"user\""},
      {message_started, R"({"role":1})",
       "error: read message.started: role: want string, got integer"},
      {message_started, R"({"message_id":1,"role":"x"})",
       "error: read message.started: message_id: want string, got integer"},
      {tool_updated, R"({"tool_call_id":"t","args":{"a":1,"b":[2.50,true],"a":3},"output_delta":"o"})",
       "{\"tool_call_id\":\"t\",\"args\":{\"a\":3,\"b\":[2.5,true]},\"output_delta\":\"o\"}"},
      {tool_updated, R"({"args":"text"})",
       "{\"tool_call_id\":\"\",\"args\":\"text\"}"},
      {tool_updated, R"({"tool_call_id":2})",
       "error: read tool.updated: tool_call_id: want string, got integer"},
      {tool_completed, R"({"status":"error","shell":{"command":"ls","exit_code":null},"truncated":false})",
       "{\"tool_call_id\":\"\",\"status\":\"error\",\"shell\":{\"command\":\"ls\",\"exit_code\":null}}"},
      {tool_completed, R"({"status":"bad"})",
       "error: read tool.completed: status: unknown value \"bad\""},
      {tool_completed, R"({"shell":{"exit_code":"1"}})",
       "error: read tool.completed: shell: shell: exit_code: want integer, got string"},
      {tool_completed, R"({"shell":{"exit_code":1.5}})",
       "error: read tool.completed: shell: shell: exit_code: want integer, got number"},
      {tool_completed, R"({"shell":3})",
       "error: read tool.completed: shell: shell: want object, got integer"},
      {tool_completed, R"({"truncated":"yes"})",
       "error: read tool.completed: truncated: want boolean, got string"},
      {permission_required, R"({"supported":"yes"})",
       "error: permission.required: supported: want boolean, got string"},
      {permission_required, R"({"summary":"s")",
       "error: read permission.required: unexpected end of JSON input"},
      {permission_resolved, R"({"decision":"Allow"})",
       "error: read permission.resolved: decision: unknown value \"Allow\""},
      {permission_resolved, R"({"by":"auto_"})",
       "error: read permission.resolved: by: unknown value \"auto_\""},
      {permission_resolved, R"({"request":{"summary":1}})",
       "error: read permission.resolved: request: permission.required: summary: want string, got integer"},
      {permission_resolved, R"({"request":null,"decision":"allow","by":"auto"})",
       "{\"request_id\":\"\",\"decision\":\"allow\",\"by\":\"auto\"}"},
      {reasoning, R"({"estimated_tokens":-1})",
       "error: read reasoning.updated: estimated_tokens: integer -1 is negative"},
      {reasoning, R"({"estimated_tokens":18446744073709551615,"active":true})",
       "{\"active\":true,\"estimated_tokens\":18446744073709551615}"},
      {reasoning, R"({"active":1})",
       "error: read reasoning.updated: active: want boolean, got integer"},
      {quota, R"({"provider":"c","windows":null})",
       "{\"provider\":\"c\",\"windows\":[]}"},
      {quota, R"({"windows":{}})",
       "error: read quota.updated: windows: want array, got object"},
      {quota, R"({"windows":[1]})",
       "error: read quota.updated: windows[0]: window: want object, got integer"},
      {quota, R"({"windows":[null]})",
       "error: read quota.updated: windows[0]: window: want object, got null"},
      {quota, R"({"windows":[{"id":"w","resets_at":"soon"}]})",
       "error: read quota.updated: windows[0]: window: resets_at: parse time soon: not RFC 3339"},
      {quota, R"({"windows":[{"used_ratio":"x"}]})",
       "error: read quota.updated: windows[0]: window: used_ratio: want number, got string"},
      {quota, R"({"windows":[{},{"window_minutes":1.5}]})",
       "error: read quota.updated: windows[1]: window: window_minutes: want integer, got number"},
      {quota, R"({"windows":[{"used_ratio":1e999}]})",
       "error: read quota.updated: number out of range at offset 31"},
      {diagnostic, R"({"level":"debug"})",
       "error: read diagnostic: level: unknown value \"debug\""},
      {diagnostic, R"({"level":"error","code":"c","message":null})",
       "{\"level\":\"error\",\"code\":\"c\"}"},
      {work_closing, R"({"revision":"1"})",
       "error: read work.closing: revision: want integer, got string"},
      {work_closing, R"({"run_id":5})",
       "error: read work.closing: run_id: want string, got integer"},
      {work_closing, R"({"status":1,"run_id":2})",
       "error: read work.closing: status: want string, got integer"},
      {work_closing, R"({"revision":9223372036854775808})",
       "error: read work.closing: revision: integer 9223372036854775808 out of range"},
      {plan_updated, R"({"reasons":[{"code":1}]})",
       "error: read plan.updated: reasons[0]: reason: code: want string, got integer"},
      {plan_updated, R"({"reasons":"x"})",
       "error: read plan.updated: reasons: want array, got string"},
      {plan_updated, R"({"plan_id":"p","reasons":null,"error":null})",
       "{\"plan_id\":\"p\",\"status\":\"\",\"revision\":0}"},
      {capacity, R"({"developers":{"used":"1"}})",
       "error: read capacity.updated: developers: count: used: want integer, got string"},
      {capacity, R"({"developers":[]})",
       "error: read capacity.updated: developers: count: want object, got array"},
      {capacity, R"({"developers":null,"total":{"used":1,"used":2}})",
       "{\"developers\":{\"used\":0,\"limit\":0},\"total\":{\"used\":2,\"limit\":0},\"active\":[],\"queued\":[]}"},
      {capacity, R"({"active":[{"worker_glyph":"g"}]})",
       "error: read capacity.updated: active[0]: active: worker_glyph: want integer, got string"},
      {capacity, R"({"queued":[{"resets_at":3}]})",
       "error: read capacity.updated: queued[0]: queued: resets_at: want string, got integer"},
      {capacity, R"({"queued":[{"by_plan_ids":[1]}]})",
       "error: read capacity.updated: queued[0]: queued: by_plan_ids: [0]: want string, got integer"},
      // A nested record or list given twice is read afresh; the kept one decides.
      {tool_completed, R"({"shell":{"exit_code":"x"},"shell":{"command":"ls"}})",
       "{\"tool_call_id\":\"\",\"status\":\"ok\",\"shell\":{\"command\":\"ls\",\"exit_code\":null}}"},
      {tool_completed, R"({"shell":{"command":"ls"},"shell":{"exit_code":"x"}})",
       "error: read tool.completed: shell: shell: exit_code: want integer, got string"},
      {quota, R"({"windows":[{"used_ratio":"x"}],"windows":[]})",
       "{\"provider\":\"\",\"windows\":[]}"},
      {quota, R"({"windows":[{"used_ratio":"x"},{"a":}]})",
       "error: read quota.updated: invalid character \"}\" at offset 36"},
      {quota, R"({"windows":[{"used_ratio":"x"},{"used_ratio":true}]})",
       "error: read quota.updated: windows[0]: window: used_ratio: want number, got string"},
      {quota, R"({"windows":[{"id":"a"},]})",
       "error: read quota.updated: invalid character \"]\" at offset 23"},
      {capacity, R"({"total":{"used":1,"limit":5},"total":{"used":2}})",
       "{\"developers\":{\"used\":0,\"limit\":0},\"total\":{\"used\":2,\"limit\":0},\"active\":[],\"queued\":[]}"},
      {capacity, R"({"active":[{"worker_glyph":"g"}],"queued":[{"a":1} 2]})",
       "error: read capacity.updated: invalid character \"2\" at offset 51"},
      {plan_updated, R"({"revision":"x","plan_id":1})",
       "error: read plan.updated: plan_id: want string, got integer"},
      {work_closing, R"({"id":"c","run_id":"r","status":"s","run_id":null})",
       "{\"id\":\"c\",\"plan_id\":\"\",\"revision\":0,\"plan_status\":\"\",\"actor_role\":\"\",\"worker_id\":\"\",\"status\":\"s\"}"},
      {permission_resolved, R"({"request":{"summary":"a","summary":"b","supported":true},"by":"user"})",
       "{\"request_id\":\"\",\"decision\":\"deny\",\"by\":\"user\",\"request\":{\"request_id\":\"\",\"summary\":\"b\",\"supported\":true}}"},
      // Text that is not JSON is told by its offset, not under a member.
      {reads(read_message_delta), R"({"text":"a)",
       "error: read message.delta: unexpected end of JSON input in string"},
      {reads(read_message_delta), R"({"text":1,"part_id":)",
       "error: read message.delta: unexpected end of JSON input"},
  };
  expect_reads(cases);
}

// Covers the deepest nesting, a manifest inside run.accepted, and the readers that start from a
// parsed value or a stored list. Map entries are named by key, as in "revisions.m", and records in
// a list by index, as in "attachments[0]".
TEST(Payloads, RunAcceptedAndMemoryReadersKeepTheirRulesAndTexts) {
  // Results are compared in the server's form, so project_profile_version comes before text in the
  // expected strings and worker_id survives.
  const auto accepted = reads(read_run_accepted);
  // The readers of records nested in stored rows take a parsed value.
  auto tree = [](auto fn) -> ReadFn {
    return [fn](std::string_view text) -> std::string {
      // Asks for the last of two equal keys to win. Without the option the parser refuses repeats,
      // as the refs case with two "id" keys shows: decode_attachment_refs parses with the defaults
      // and reports the second key at offset 11.
      auto v = jsonread::parse(text, {.duplicates = jsonread::Duplicates::last_wins});
      // A prefix of its own, so a text that fails before reaching the reader cannot pass for one
      // of the reader's errors.
      if (!v) return "parse: " + v.error().message();
      auto r = fn(*v);
      if (!r) return "error: " + r.error().message();
      return enc(*r);
    };
  };
  // Errors begin with "memory:" and have no "read", since no payload text is involved. The value
  // 1.0 for chars is refused as a number because it keeps its fraction when the parsed value is
  // turned back into text.
  const auto manifest = tree(read_memory_manifest);
  // Shows the same strictness for size: "1" and 2.0 are both refused, and 18446744073709551615
  // parses as an unsigned number but is out of range for the signed member.
  const auto attachment = tree(read_attachment_ref);
  // Goes through decoding and encoding in turn, so a stored null comes back as "[]" and missing
  // members of a reference are filled in as empty strings and 0.
  const ReadFn refs = [](std::string_view text) -> std::string {
    auto r = decode_attachment_refs(text);
    if (!r) return "error: " + r.error().message();
    return encode_attachment_refs(*r);
  };
  // Repeated keys in a map are settled before errors are told: {"a":"x","b":"y","a":1} reports b,
  // because the bad first a was replaced, while {"a":1,"b":"y","a":"x"} reports a. Null and empty
  // differ for attachments: null leaves the member out, [] is written back. An empty revisions
  // map, by contrast, disappears on writing.
  const ReadCase cases[] = {
      {accepted,
       R"({"text":"t","provider":"p","project_profile_version":2,"handover":{"from":["a"],"messages":3,"reason":"provider_changed"},)"
       R"("attachments":[{"id":"a","size":1}],"memory":{"records":[],"history":[],"chars":0},"worker_id":"w","x":{}})",
       "{\"project_profile_version\":2,\"text\":\"t\",\"provider\":\"p\",\"handover\":{\"from\":[\"a\"],\"messages\":3,\"reason\":\"provider_changed\"},\"attachments\":[{\"id\":\"a\",\"name\":\"\",\"mime\":\"\",\"size\":1,\"kind\":\"\"}],\"memory\":{\"records\":[],\"history\":[],\"chars\":0},\"worker_id\":\"w\"}"},
      {accepted, R"({"handover":null,"attachments":null,"memory":null,"model":null,"capture_summary":null})",
       "{\"text\":\"\",\"provider\":\"\"}"},
      {accepted, R"({"attachments":[]})",
       "{\"text\":\"\",\"provider\":\"\",\"attachments\":[]}"},
      {accepted, R"({"handover":{"reason":"other"}})",
       "error: read run.accepted: handover: handover: reason: unknown value \"other\""},
      {accepted, R"({"handover":{"reason":null,"messages":2}})",
       "{\"text\":\"\",\"provider\":\"\",\"handover\":{\"from\":[],\"messages\":2}}"},
      {accepted, R"({"handover":{"messages":-1}})",
       "error: read run.accepted: handover: handover: messages: integer -1 is negative"},
      {accepted, R"({"handover":{"from":"a"}})",
       "error: read run.accepted: handover: handover: from: want array of strings, got string"},
      {accepted, R"({"attachments":{}})",
       "error: read run.accepted: attachments: want array, got object"},
      {accepted, R"({"attachments":[{"size":"1"}]})",
       "error: read run.accepted: attachments[0]: attachment: size: want integer, got string"},
      {accepted, R"({"memory":[]})",
       "error: read run.accepted: memory: memory: want object, got array"},
      {accepted, R"({"memory":{"labels":[1]}})",
       "error: read run.accepted: memory: memory: labels: expected an object, got array"},
      {accepted, R"({"memory":{"labels":{"M1":{"id":"m","revision":"1"}}}})",
       "error: read run.accepted: memory: memory: labels.M1: label: revision: want integer, got string"},
      {accepted, R"({"memory":{"labels":{"M1":null}}})",
       "error: read run.accepted: memory: memory: labels.M1: label: want object, got null"},
      {accepted, R"({"memory":{"labels":{"M1":{"id":"x"},"M1":{"id":"y"}}}})",
       "{\"text\":\"\",\"provider\":\"\",\"memory\":{\"labels\":{\"M1\":{\"id\":\"y\",\"revision\":0}},\"records\":[],\"history\":[],\"chars\":0}}"},
      {accepted, R"({"memory":{"revisions":{"m":"x"}}})",
       "error: read run.accepted: memory: memory: revisions.m: want integer, got string"},
      {accepted, R"({"memory":{"revisions":{"a":"x","b":"y","a":1}}})",
       "error: read run.accepted: memory: memory: revisions.b: want integer, got string"},
      {accepted, R"({"memory":{"revisions":{"a":1,"b":"y","a":"x"}}})",
       "error: read run.accepted: memory: memory: revisions.a: want integer, got string"},
      {accepted, R"({"memory":{"revisions":{"a":"x","a":1},"notes":[3,4]}})",
       "{\"text\":\"\",\"provider\":\"\",\"memory\":{\"records\":[],\"history\":[],\"chars\":0,\"revisions\":{\"a\":1},\"notes\":[3,4]}}"},
      {accepted, R"({"memory":{"notes":["x"]}})",
       "error: read run.accepted: memory: memory: notes: want integer, got string"},
      {accepted, R"({"memory":{"notes":{}}})",
       "error: read run.accepted: memory: memory: notes: expected an array"},
      {accepted, R"({"memory":{"notes":[1,null]}})",
       "error: read run.accepted: memory: memory: notes: want integer, got null"},
      {accepted, R"({"memory":{"notes":null,"labels":null,"revisions":{}}})",
       "{\"text\":\"\",\"provider\":\"\",\"memory\":{\"records\":[],\"history\":[],\"chars\":0}}"},
      {accepted, R"({"memory":{"matched_terms":{"m":[1]}}})",
       "error: read run.accepted: memory: memory: matched_terms.m: [0]: want string, got integer"},
      {accepted, R"({"memory":{"matched_paths":{"m":"p"}}})",
       "error: read run.accepted: memory: memory: matched_paths.m: want array of strings, got string"},
      {accepted, R"({"memory":{"reasons":{"a":1}}})",
       "error: read run.accepted: memory: memory: reasons.a: want string, got integer"},
      {accepted, R"({"memory":{"attachments":[{"delivery":2}]}})",
       "error: read run.accepted: memory: memory: attachments[0]: attachment: delivery: want string, got integer"},
      {accepted, R"({"memory":{"chars":-1}})",
       "error: read run.accepted: memory: memory: chars: integer -1 is negative"},
      {accepted, R"({"user_messages":[1]})",
       "error: read run.accepted: user_messages: [0]: want string, got integer"},
      {accepted, R"({"capture_summary":"y"})",
       "error: read run.accepted: capture_summary: want boolean, got string"},
      {accepted, R"({"project_profile_version":"1","text":1})",
       "error: read run.accepted: project_profile_version: want integer, got string"},
      {accepted, R"({"memory":{"notes":[1,}})",
       "error: read run.accepted: invalid character \"}\" at offset 22"},
      {manifest, R"({"chars":1.0})",
       "error: memory: chars: want non-negative integer, got number"},
      {manifest, R"({"labels":{"M1":{"id":"m","revision":1}},"x":1,"reasons":{"m":"rule"}})",
       "{\"labels\":{\"M1\":{\"id\":\"m\",\"revision\":1}},\"records\":[],\"history\":[],\"chars\":0,\"reasons\":{\"m\":\"rule\"}}"},
      {manifest, R"([])",
       "error: memory: want object, got array"},
      {manifest, R"({"labels":{"M1":{"id":"<m>","revision":1,"kind":"\u2028"}}})",
       "{\"labels\":{\"M1\":{\"id\":\"<m>\",\"revision\":1,\"kind\":\"\\u2028\"}},\"records\":[],\"history\":[],\"chars\":0}"},
      {attachment, R"({"id":"a","size":"1"})",
       "error: attachment: size: want integer, got string"},
      {attachment, R"({"id":"a","size":2.0})",
       "error: attachment: size: want integer, got number"},
      {attachment, R"("x")",
       "error: attachment: want object, got string"},
      {attachment, R"({"id":"a","size":18446744073709551615})",
       "error: attachment: size: integer 18446744073709551615 out of range"},
      {refs, "null",
       "[]"},
      {refs, "{}",
       "error: attachments are not a list"},
      {refs, R"([{"id":"a","kind":"image"}])",
       "[{\"id\":\"a\",\"name\":\"\",\"mime\":\"\",\"size\":0,\"kind\":\"image\"}]"},
      {refs, R"([{"id":"a","id":"b"}])",
       "error: duplicate key \"id\" at offset 11"},
      {refs, R"([1])",
       "error: attachment: want object, got integer"},
  };
  expect_reads(cases);
}

TEST(Transcript, AssemblesPartsSnapshotsAndDeltas) {
  Transcript t;
  t.started({"m1", Role::assistant, {}, {}, {}});
  // Parts are kept apart by id and joined in the order they first appear, so the later "lo"
  // extends part a to "Hello" and does not land behind "[b]".
  t.delta(1, {"m1", "a", "Hel"});
  t.delta(2, {"m1", "b", "[b]"});
  t.delta(3, {"m1", "a", "lo"});
  // Replaces the text of part a and marks deltas up to sequence 3 as included. The stale snapshot
  // that follows claims to cover 9; had it been applied, the delta numbered 4 would also have been
  // dropped.
  t.snapshot({"m1", "a", "Hello", 3, 3});
  t.snapshot({"m1", "a", "STALE", 2, 9});  // older revision: ignored
  t.delta(3, {"m1", "a", "dup"});          // covered by the snapshot
  // Sequence 4 lies beyond the 3 covered by the snapshot, so it is appended and part a becomes
  // "Hello world".
  t.delta(4, {"m1", "a", " world"});
  t.snapshot({"m1", "b", "zero", 0, 99});  // revision 0 is never applied
  t.started({"sys", Role::system, {}, {}, {}});
  t.delta(5, {"sys", "a", "internal"});
  // No started event came for m2. The delta creates the message anyway, and its text counts
  // towards the answer like an assistant's.
  t.delta(6, {"m2", "a", "next"});
  t.completed({"m1"});
  auto msgs = t.messages();
  // m1, sys and m2 are all kept as messages; it is answer_text that leaves out the system one, so
  // "internal" is missing from the joined text below.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].text, "Hello world[b]");
  EXPECT_TRUE(msgs[0].completed);
  EXPECT_EQ(t.answer_text("\n"), "Hello world[b]\nnext");
}

// Takes the path of a real run: a record becomes an Event, the Emitter wraps it in an envelope,
// and the Transcript picks the reader by type. The sequence numbers come from the Emitter here,
// where the test above passes them by hand.
TEST(Transcript, AppliesEnvelopes) {
  Emitter em({"r", "t", "p"});
  Transcript t;
  ASSERT_TRUE(t.apply(em.envelope(make_event(MessageStarted{"m", Role::assistant, {}, {}, {}}))));
  ASSERT_TRUE(t.apply(em.envelope(make_event(MessageDelta{"m", "p", "a"}))));
  // An event without message text must be accepted and change nothing; the answer is still "ab"
  // with the usage event between the two deltas.
  ASSERT_TRUE(t.apply(em.envelope(make_event(Usage{}))));
  ASSERT_TRUE(t.apply(em.envelope(make_event(MessageDelta{"m", "p", "b"}))));
  EXPECT_EQ(t.answer_text(""), "ab");
  // Built by hand because a MessageDelta cannot hold a number as its text. It shows that a
  // reader's refusal comes back out of apply instead of being swallowed.
  Envelope bad;
  bad.type = "message.delta";
  bad.payload = R"({"text":1})";
  EXPECT_FALSE(t.apply(bad));
}

// Mixes the two kinds of report. An increment is added to the total, while a cumulative one states
// the total so far and adds only what exceeds the value already held.
TEST(UsageCounter, IncrementsAndCumulativeTotals) {
  UsageCounter c;
  c.add(Usage{{}, false, 40, 5, {}});
  // Input goes from 40 to a stated 100, so 60 is added. Output is stated as 3 with 5 already
  // counted, so nothing is added and the total stays at 5.
  auto added = c.add(Usage{{}, true, 100, 3, {}});
  EXPECT_EQ(added.input_tokens, 60u);
  EXPECT_EQ(added.output_tokens, 0u);
  // A cumulative count that falls from 100 to 30 adds 0 and does not pull the total down; the
  // final check still finds 100.
  added = c.add(Usage{{}, true, 30, {}, {}});
  EXPECT_EQ(added.input_tokens, 0u);
  c.add(Usage{0.5, false, {}, {}, 7});
  // Cost follows the same rule: 0.75 is a total that includes the earlier 0.5, so the sum is 0.75
  // and not 1.25. The cached count of 7 is unknown in this report and stays as it was.
  c.add(Usage{0.75, true, {}, {}, {}});
  EXPECT_EQ(c.totals(), (UsageTotals{100, 5, 7, 0.75}));
}

}  // namespace
}  // namespace morvalix::contract
