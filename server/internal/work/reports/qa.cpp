/*
 * Turns the closing message of a QA run into a verdict, writes verdicts back as JSON and supplies
 * the contract text that tells QA what to send. QA cuts out the fenced block, decodes it through
 * the readers, checks the verdict word and encodes the result again, so the raw text it returns is
 * a normalised form and not the sender's bytes. The verdict's methods work on the decoded value,
 * and ResolveScreenshots changes it in place. The later contract versions are made from the
 * earlier ones by replacing exact phrases.
 */
#include "server/internal/work/reports/qa.h"

#include <algorithm>
#include <set>

#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "server/internal/work/reports/reports.h"

namespace morvalix::work::reports {

namespace {

using jsonread::Null;
using jsonread::ObjectReader;
using jsonread::Unknown;

// The line end is part of the marker, so a block whose opening line has anything after "json",
// even a space, is not found. It also makes the position after the marker the first byte of the
// body.
constexpr std::string_view kMarker = "```json\n";
constexpr std::string_view kFence = "```";

// Every reader below is lenient: unknown members ignored, a null member or
// null list element read as empty, wrong JSON types still refused.
ObjectReader lenient(const json::Ordered& v) { return ObjectReader(v, "", Unknown::ignore); }

// A missing member and an empty string look the same to callers. A value of the wrong type is not
// reported here but by the reader's finish().
std::string text(ObjectReader& r, std::string_view key) { return r.opt<std::string>(key).value_or(""); }

// Positions are kept: ["a", null, "b"] becomes "a", "", "b". One element of a wrong type fails the
// whole list.
Result<std::vector<std::string>> read_strings(const json::Ordered& v) {
  if (!v.is_array()) return fail("expected array, got " + std::string(jsonread::type_name(v)));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    auto s = jsonread::convert<std::string>(e);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// A null element of a record list reads as an empty record, as a plain
// decoder would leave it.
template <class R>
Result<R> or_empty(const json::Ordered& v, Result<R> (*fn)(const json::Ordered&)) {
  // The list keeps its length: [null] under checks gives one check with empty strings and no exit
  // code, not an empty list.
  if (v.is_null()) return R{};
  return fn(v);
}

Result<QACheck> read_check(const json::Ordered& v) {
  auto r = lenient(v);
  QACheck c;
  // Kept optional so that a command that never ran is not read as exit code 0, which would look
  // like success.
  c.exit_code = r.opt<std::int64_t>("exit_code");
  c.command = text(r, "command");
  c.result = text(r, "result");
  c.note = text(r, "note");
  // Errors from the reads above come out here, so the record must not be used before finish() has
  // succeeded. The other readers end the same way.
  if (auto done = r.finish(); !done) return fail(done.error());
  return c;
}

Result<QAAcceptance> read_acceptance(const json::Ordered& v) {
  auto r = lenient(v);
  QAAcceptance a;
  a.screenshots = r.record("screenshots", read_strings).value_or(std::vector<std::string>{});
  a.item = text(r, "item");
  // Unset is a third state beside true and false, and the writer leaves the member out for it.
  a.met = r.opt<bool>("met");
  a.evidence = text(r, "evidence");
  if (auto done = r.finish(); !done) return fail(done.error());
  return a;
}

Result<QAPreExisting> read_pre_existing(const json::Ordered& v) {
  auto r = lenient(v);
  QAPreExisting p;
  p.command = text(r, "command");
  // Without an explicit true, the failure is not taken as one that already exists on the base.
  p.fails_on_base = r.opt<bool>("fails_on_base").value_or(false);
  p.note = text(r, "note");
  if (auto done = r.finish(); !done) return fail(done.error());
  return p;
}

Result<QAReview> read_review(const json::Ordered& v) {
  auto r = lenient(v);
  QAReview f;
  f.file = text(r, "file");
  // A finding without a line gets 0, and the writer then emits that 0 as the line.
  f.line = r.opt<std::int64_t>("line").value_or(0);
  f.severity = text(r, "severity");
  f.message = text(r, "message");
  if (auto done = r.finish(); !done) return fail(done.error());
  return f;
}

Result<QARoute> read_route(const json::Ordered& v) {
  auto r = lenient(v);
  QARoute q;
  // The target is taken as it comes; no reader here compares it with developer, lead or user.
  q.to = text(r, "to");
  q.worker_id = text(r, "worker_id");
  q.brief = text(r, "brief");
  if (auto done = r.finish(); !done) return fail(done.error());
  return q;
}

Result<contract::AttachmentRef> read_ref(const json::Ordered& v) {
  auto r = lenient(v);
  contract::AttachmentRef a;
  a.id = text(r, "id");
  a.name = text(r, "name");
  a.mime = text(r, "mime");
  a.size = r.opt<std::int64_t>("size").value_or(0);
  a.kind = text(r, "kind");
  if (auto done = r.finish(); !done) return fail(done.error());
  return a;
}

// Adapts a record reader to list elements that may be null. The function pointer is captured by
// value, so the returned callable does not depend on this call's frame.
template <class R>
auto listOf(Result<R> (*fn)(const json::Ordered&)) {
  return [fn](const json::Ordered& v) { return or_empty<R>(v, fn); };
}

// Keeps three states apart: an unset list is written as null, an empty one as [] and a filled one
// as its elements. The top-level reader maps null back to unset, so a list survives encoding and
// decoding unchanged.
template <class T, class F>
void write_list(json::Writer& w, std::string_view key, const std::optional<std::vector<T>>& list, F&& each) {
  w.key(key);
  if (!list) {
    w.null();
    return;
  }
  w.begin_array();
  for (const auto& e : *list) each(w, e);
  w.end_array();
}

// Used for values quoted in error messages. The JSON writer escapes quotes and control characters,
// so odd text from a report cannot break up the message.
std::string json_quoted(std::string_view s) {
  json::Writer w(false);
  w.string(s);
  return w.take();
}

// Replaces the first occurrence of from; the text stays as it is when from
// is missing, which the contract tests would show.
std::string replace_first(std::string s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// Checks shape and types only; a verdict of "maybe" passes here and is refused in QA. The four
// record lists stay optional, while absent screenshots and dropped_screenshots become empty lists,
// which the writer omits.
Result<QAVerdict> read_qa_verdict(const json::Ordered& v) {
  auto r = lenient(v);
  QAVerdict q;
  q.commit_message = text(r, "commit_message");
  q.merge_commit_message = text(r, "merge_commit_message");
  q.screenshots = r.records("screenshots", listOf(read_ref), Null::absent).value_or(std::vector<contract::AttachmentRef>{});
  q.dropped_screenshots = r.record("dropped_screenshots", read_strings).value_or(std::vector<std::string>{});
  q.verdict = text(r, "verdict");
  q.category = text(r, "category");
  q.checks = r.records("checks", listOf(read_check), Null::absent);
  q.acceptance = r.records("acceptance", listOf(read_acceptance), Null::absent);
  q.pre_existing = r.records("pre_existing", listOf(read_pre_existing), Null::absent);
  q.review = r.records("review", listOf(read_review), Null::absent);
  // A missing route stays unset, which BlockCategory and Untested test before they look at the
  // brief.
  q.route = r.record("route", read_route);
  q.summary = text(r, "summary");
  if (auto done = r.finish(); !done) return fail(done.error());
  return q;
}

Result<QAVerdict> decode_qa_verdict(std::string_view body) {
  // A repeated member does not fail the parse: {"verdict":"fail","verdict":"pass"} is read as
  // pass.
  auto v = jsonread::parse(body, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v) return fail(v.error());
  return read_qa_verdict(*v);
}

void write(json::Writer& w, const QACheck& c) {
  w.begin_object();
  // An unset exit code is left out and not written as null; both read back as unset.
  if (c.exit_code) w.member("exit_code", *c.exit_code);
  w.member("command", c.command).member("result", c.result).member("note", c.note);
  w.end_object();
}

// Members are written in a fixed order whatever order the report used. Empty optional texts and
// screenshot lists are dropped, but verdict and summary are written even when empty.
void write(json::Writer& w, const QAVerdict& v) {
  w.begin_object();
  if (!v.commit_message.empty()) w.member("commit_message", v.commit_message);
  if (!v.merge_commit_message.empty()) w.member("merge_commit_message", v.merge_commit_message);
  if (!v.screenshots.empty()) {
    w.key("screenshots").begin_array();
    for (const auto& s : v.screenshots) contract::write(w, s);
    w.end_array();
  }
  if (!v.dropped_screenshots.empty()) {
    w.key("dropped_screenshots").begin_array();
    for (const auto& s : v.dropped_screenshots) w.string(s);
    w.end_array();
  }
  w.member("verdict", v.verdict);
  if (!v.category.empty()) w.member("category", v.category);
  write_list(w, "checks", v.checks, [](json::Writer& w, const QACheck& c) { write(w, c); });
  write_list(w, "acceptance", v.acceptance, [](json::Writer& w, const QAAcceptance& a) {
    w.begin_object();
    if (!a.screenshots.empty()) {
      w.key("screenshots").begin_array();
      for (const auto& s : a.screenshots) w.string(s);
      w.end_array();
    }
    w.member("item", a.item);
    if (a.met) w.member("met", *a.met);
    w.member("evidence", a.evidence);
    w.end_object();
  });
  write_list(w, "pre_existing", v.pre_existing, [](json::Writer& w, const QAPreExisting& p) {
    w.begin_object().member("command", p.command).member("fails_on_base", p.fails_on_base);
    w.member("note", p.note).end_object();
  });
  write_list(w, "review", v.review, [](json::Writer& w, const QAReview& f) {
    w.begin_object().member("file", f.file).member("line", f.line).member("severity", f.severity);
    w.member("message", f.message).end_object();
  });
  // Unlike the lists above, an unset route leaves no key at all. An empty worker_id is omitted as
  // well, while to and brief are always present once there is a route.
  if (v.route) {
    w.key("route").begin_object().member("to", v.route->to);
    if (!v.route->worker_id.empty()) w.member("worker_id", v.route->worker_id);
    w.member("brief", v.route->brief).end_object();
  }
  w.member("summary", v.summary);
  w.end_object();
}

std::string encode(const QAVerdict& v) {
  json::Writer w;
  write(w, v);
  return w.take();
}

// Accepts prose around the block but refuses a message whose fence count is not two. For
// "Checked.\n```json\n{...}\n```\n" the marker is at 9 and is 8 characters long, so the body
// starts at 17 and runs up to the closing fence. The line end before that fence stays in the body,
// where JSON allows it.
Result<ParsedQA> QA(std::string_view message) {
  const std::size_t marker = message.find(kMarker);
  if (fences(message) != 2 || marker == std::string_view::npos) {
    return fail("expected exactly one fenced JSON block");
  }
  const std::size_t start = marker + kMarker.size();
  const std::size_t end = message.find(kFence, start);
  if (end == std::string_view::npos) return fail("expected exactly one fenced JSON block");
  auto v = decode_qa_verdict(message.substr(start, end - start));
  if (!v) return fail(v.error());
  // The comparison is exact, so "Pass" and a missing verdict are refused too. The error names the
  // value received, which for a missing verdict is shown as "".
  if (v->verdict != "pass" && v->verdict != "fail" && v->verdict != "blocked") {
    return fail("verdict " + json_quoted(v->verdict) + " not in pass|fail|blocked");
  }
  ParsedQA out;
  // Encoding has to come before the move on the next line, which leaves v's strings and lists
  // unspecified.
  out.raw = encode(*v);
  out.verdict = std::move(*v);
  return out;
}

// An explicit category wins, even one outside the contract's list. Otherwise a brief that contains
// "evidence_unavailable" selects that category, and everything else falls to product_decision. The
// verdict itself is not consulted, so a pass also yields product_decision; callers need to test
// for "blocked" first, as Untested does.
std::string QAVerdict::BlockCategory() const {
  if (!category.empty()) return category;
  if (route && route->brief.find("evidence_unavailable") != std::string::npos) return "evidence_unavailable";
  return "product_decision";
}

// Returns the checks marked not_run, or one made-up entry when an evidence block lists none. With
// verdict "blocked", no checks and the brief "evidence_unavailable: no display", the result is a
// single not_run check with an empty command and that brief as its note.
std::vector<QACheck> QAVerdict::Untested() const {
  std::vector<QACheck> out;
  // An unset list and an empty one are treated alike here.
  if (checks) {
    std::ranges::copy_if(*checks, std::back_inserter(out), [](const QACheck& c) { return c.result == "not_run"; });
  }
  // The entry is made only when nothing was found, so a gap the report already lists is not
  // counted twice.
  if (out.empty() && verdict == "blocked" && BlockCategory() == "evidence_unavailable") {
    QACheck made;
    made.result = "not_run";
    // A missing or empty brief falls back to the summary, which can itself be empty.
    made.note = route && !route->brief.empty() ? route->brief : summary;
    out.push_back(std::move(made));
  }
  return out;
}

// Replaces the screenshot ids claimed in acceptance with those that resolve, and rebuilds both
// top-level lists. Say the first item names s1, s1 and x, the second names s1, and x is unknown:
// each item keeps one s1, x is dropped, and one reference is returned. The raw text from QA was
// encoded before this step, so the verdict must be encoded again for the outcome to show there.
std::vector<contract::AttachmentRef> QAVerdict::ResolveScreenshots(const Resolve& resolve) {
  // Whatever the report itself put in this list is discarded, so it holds only ids that failed to
  // resolve in this call.
  dropped_screenshots.clear();
  std::vector<contract::AttachmentRef> refs;
  // Spans all items, whereas kept starts afresh for each one. The same picture may therefore
  // support several items but is returned once.
  std::set<std::string> collected;
  if (acceptance) {
    for (auto& item : *acceptance) {
      std::vector<std::string> kept;
      for (const auto& id : item.screenshots) {
        auto [ref, found] = resolve(id);
        if (!found) {
          // Dropped ids are not deduplicated; an unknown id named by two items appears twice.
          dropped_screenshots.push_back(id);
          continue;
        }
        if (std::ranges::find(kept, id) == kept.end()) kept.push_back(id);
        // Uniqueness goes by the resolved reference's id and not by the id asked for. The insert
        // is evaluated before the reference is moved, so its id is still intact when it is read.
        if (collected.insert(ref.id).second) refs.push_back(std::move(ref));
      }
      item.screenshots = std::move(kept);
    }
  }
  // Also runs when acceptance is unset, and then clears any screenshots the report supplied on its
  // own.
  screenshots = refs;
  return refs;
}

// The base text for the later versions, which search it for the version tag, the product_decision
// sentence and the "On failure" sentence. Rewording one of these here makes the matching
// replacement do nothing, without an error. The member names in the JSON sample must stay in step
// with the keys the readers look up, since unknown members are ignored.
std::string QAContractV3() {
  return "qa.contract.v3 (fixed, takes precedence over extra instructions):\n"
         "- Write all human-readable text in the language of the user's request and task. Keep code, identifiers, "
         "file paths, commands and JSON keys unchanged.\n"
         "- Commit messages follow the project's rules for language and format (the supplied project memory, and "
         "AGENTS.md / CLAUDE.md when present); for commit-message fields only, those rules override the report "
         "language. Write the complete message without app metadata. When the project has no commit-message rules, "
         "omit the optional fields so the app preserves its existing messages. Never run git commit. Optional string "
         "commit_message: the message for the complete task diff in the task phase, or for your own test changes in "
         "the integration or final phase. Optional string merge_commit_message: the message for the complete plan "
         "delivery in the final phase, including follow-ups and fixes.\n"
         "- Cover every acceptance criterion with a test. When none were given, derive them from the request and "
         "the repository; never send work back for missing paperwork.\n"
         "- On failure, return to the Developer with the exact repro.\n"
         "- Review the diff for correctness, blast radius and project conventions. Give concrete file:line "
         "findings, never style-only noise.\n"
         "- The system runs the configured setup before your run and setup_ok records whether it succeeded (an "
         "empty setup_command is skipped). Repeat setup only if needed, then run the actual checks in this "
         "worktree.\n"
         "- Never implement features or production code. Only write or fix tests within write_scope, and verify. "
         "Implementation work assigned to QA is answered with verdict=fail and route.to=lead (not blocked), "
         "explaining in the user's language that it must go to the Developer.\n"
         "- Check whether failing checks also fail on the base and record those under pre_existing. Never weaken "
         "or delete existing assertions.\n"
         "- When validation_error is present, your previous verdict was rejected for exactly that reason: correct "
         "only the verdict, and reuse your findings and existing screenshot ids.\n"
         "- For UI-affecting tasks, start the project's dev server on MORVALIX_PORT, bound only to loopback "
         "(127.0.0.1 or ::1). Capture evidence with the browser_open and browser_screenshot tools and reference the "
         "returned screenshot ids in acceptance[].screenshots; never invent ids. Check phone or tablet layouts with "
         "browser_viewport. Project tests connected through MORVALIX_BROWSER_CDP keep their client viewport.\n"
         "- With an empty task.test_profile and gate_command, inspect and check what can be checked without asking "
         "the user for a command. With no automated tests, record a not_run check that says so.\n"
         "- QA decides pass, fail or blocked; the server applies the decision. Actual shell commands and exit codes "
         "are shown for transparency.\n"
         "- Evidence that cannot be obtained in this environment: verdict=blocked with "
         "category=evidence_unavailable and route.to=user, listing the unavailable commands and reasons.\n"
         "- Use category=product_decision for a user product decision. The optional category is "
         "evidence_unavailable|product_decision|permission and is omitted for pass and fail. An "
         "evidence_unavailable block caused only by the environment completes automatically, with the untested "
         "checks noted. A missing .env, credentials or access requires category=permission and route.to=user.\n"
         "- Touch Docker resources only when they are named or labelled for COMPOSE_PROJECT_NAME=morvalix-<plan> "
         "(supplied in the environment). Never touch another project's resources or change project settings. A dev "
         "server you cannot stop is stopped by the app when the work is finished; never give the user a PID, port "
         "or kill command or ask them to stop it.\n"
         "- Never start sub-agents or run git commit, push, merge, reset or stash.\n"
         "End with exactly one fenced json block:\n"
         "{\"verdict\":\"pass|fail|blocked\",\"category\":\"evidence_unavailable|product_decision|permission\","
         "\"checks\":[{\"command\":\"...\",\"result\":\"passed|failed|not_run\",\"exit_code\":0,\"note\":\"...\"}],"
         "\"acceptance\":[{\"item\":\"...\",\"met\":true,\"evidence\":\"...\",\"screenshots\":[\"screenshot-id\"]}],"
         "\"pre_existing\":[{\"command\":\"...\",\"fails_on_base\":true,\"note\":\"...\"}],"
         "\"review\":[{\"file\":\"path\",\"line\":42,\"severity\":\"blocker|major|minor\",\"message\":\"...\"}],"
         "\"route\":{\"to\":\"developer|lead|user\",\"worker_id\":\"...\",\"brief\":\"...\"},\"summary\":\"...\"}\n"
         "Record the actual exit_code of each executed check and null when it was not executed; never infer it "
         "from output text. Use not_run for a command that could not be executed, with the reason in note; it "
         "cannot count as passed. route is required for fail and blocked and optional for pass; blocked must route "
         "to user.\n";
}

std::string QAContractV4() {
  // The tag is replaced first because V5 looks for "qa.contract.v4" in this result.
  std::string s = replace_first(QAContractV3(), "qa.contract.v3", "qa.contract.v4");
  return replace_first(std::move(s), "Use category=product_decision for a user product decision.",
                       "For unexpected product ambiguity, use verdict=fail with route.to=lead and omit category. "
                       "Lead decides; do not ask the user a product question.");
}

std::string QAContractV5() {
  std::string s = replace_first(QAContractV4(), "qa.contract.v4", "qa.contract.v5");
  // Only the sentence is matched, so the list dash before it and the line end after it stay in
  // place. It is still in V4's text because V4 changes just the tag and the product_decision
  // sentence.
  return replace_first(
      std::move(s), "On failure, return to the Developer with the exact repro.",
      "commands_run is the runner's record of the commands the developer really ran; unverified_claims are passes "
      "its report claims that the record does not show, so run those yourself. When later tasks use what this task "
      "produces, check it the way those tasks will (from their side, with the project's own check), not only "
      "through its own tests. On failure give the exact repro and set route.to=developer when the defect is in this "
      "task's own change and its developer can fix it there, route.to=lead when the cause is the task spec, another "
      "task's change or the environment.");
}

}  // namespace morvalix::work::reports
