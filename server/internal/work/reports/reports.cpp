/*
 * Turns the final messages of the developer, reviewer, specialist, analyst, lead and triage roles
 * into checked reports. The text goes through find_block, which takes the last marked block,
 * parses it and refuses nulls, then through the read overload for the report type, and last
 * through the role parser's own value rules. Failures travel in the result's error, and a failed
 * value rule leaves the decoded report in place. Optional fields tell a missing member from an
 * empty one, which works because nulls are refused before the readers run. No parser keeps state
 * about messages between calls.
 */
#include "server/internal/work/reports/reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "common/fs/fs.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "common/text/text.h"

namespace morvalix::work::reports {

namespace {

using jsonread::ObjectReader;
using Strings = std::vector<std::string>;

constexpr std::string_view kFence = "```";
// The newline belongs to the marker, so an opening fence with a space or carriage return after
// "json" does not count as one.
constexpr std::string_view kMarker = "```json\n";

bool blank(std::string_view s) { return text::trim_space(s).empty(); }

// ---- strict readers: every member optional (the parsers check presence),
// unknown members and wrong types refused; nulls never get this far.

Result<TestRun> read_test_run(const json::Ordered& v) {
  // The getters return no error of their own; a problem surfaces at finish(), which therefore has
  // to come after the last member is read and be checked before the record is used.
  ObjectReader r(v, "");
  TestRun t;
  t.command = r.opt<std::string>("command");
  t.exit_code = r.opt<std::int64_t>("exit_code");
  t.note = r.opt<std::string>("note");
  if (auto done = r.finish(); !done) return fail(done.error());
  return t;
}

Result<Finding> read_finding(const json::Ordered& v) {
  ObjectReader r(v, "");
  Finding f;
  // Severity and message may default to empty because valid_finding refuses the empty value
  // anyway. The optional members keep presence apart: a missing introduced_by_diff is refused
  // there, while false is accepted.
  f.severity = r.get_or<std::string>("severity", "");
  f.file = r.opt<std::string>("file");
  f.line = r.opt<std::int64_t>("line");
  f.message = r.get_or<std::string>("message", "");
  f.introduced_by_diff = r.opt<bool>("introduced_by_diff");
  if (auto done = r.finish(); !done) return fail(done.error());
  return f;
}

Result<Acceptance> read_acceptance(const json::Ordered& v) {
  ObjectReader r(v, "");
  Acceptance a;
  a.criterion = r.opt<std::string>("criterion");
  a.met = r.opt<bool>("met");
  a.evidence = r.opt<std::string>("evidence");
  if (auto done = r.finish(); !done) return fail(done.error());
  return a;
}

Result<Pattern> read_pattern(const json::Ordered& v) {
  ObjectReader r(v, "");
  Pattern p;
  // A missing path becomes "", which local_path refuses, so Analyst drops that one pattern instead
  // of failing the report.
  p.path = r.get_or<std::string>("path", "");
  p.note = r.get_or<std::string>("note", "");
  if (auto done = r.finish(); !done) return fail(done.error());
  return p;
}

Result<AnalystTask> read_analyst_task(const json::Ordered& v) {
  ObjectReader r(v, "");
  AnalystTask t;
  t.task_id = r.get_or<std::string>("task_id", "");
  t.acceptance = r.opt<Strings>("acceptance");
  t.edge_cases = r.opt<Strings>("edge_cases");
  t.patterns = r.records("patterns", read_pattern);
  t.notes = r.get_or<std::string>("notes", "");
  if (auto done = r.finish(); !done) return fail(done.error());
  return t;
}

// The read overloads are picked by the type of their second argument and fill it in place, so
// after a failure it may be partly filled.
Result<void> read(const json::Ordered& v, DevReport& d) {
  ObjectReader r(v, "");
  d.commit_message = r.opt<std::string>("commit_message");
  d.status = r.get_or<std::string>("status", "");
  d.summary = r.get_or<std::string>("summary", "");
  d.changed_files = r.opt<Strings>("changed_files");
  d.tests_run = r.records("tests_run", read_test_run);
  d.blocked_reason = r.opt<std::string>("blocked_reason");
  d.blocked_detail = r.opt<std::string>("blocked_detail");
  return r.finish();
}

Result<void> read(const json::Ordered& v, Review& d) {
  ObjectReader r(v, "");
  d.verdict = r.get_or<std::string>("verdict", "");
  d.findings = r.records("findings", read_finding);
  d.checked_acceptance = r.records("checked_acceptance", read_acceptance);
  return r.finish();
}

Result<void> read(const json::Ordered& v, SpecialistReview& d) {
  ObjectReader r(v, "");
  d.verdict = r.get_or<std::string>("verdict", "");
  d.findings = r.records("findings", read_finding);
  d.summary = r.get_or<std::string>("summary", "");
  return r.finish();
}

Result<void> read(const json::Ordered& v, AnalystReport& d) {
  ObjectReader r(v, "");
  // A missing list reads as empty here, unlike in the other reports; Analyst's count check then
  // refuses it whenever a task was asked for.
  d.tasks = r.records("tasks", read_analyst_task).value_or(std::vector<AnalystTask>{});
  return r.finish();
}

Result<void> read(const json::Ordered& v, LeadRoute& d) {
  ObjectReader r(v, "");
  d.route = r.get_or<std::string>("route", "");
  d.worker_id = r.opt<std::string>("worker_id");
  d.task_id = r.opt<std::string>("task_id");
  d.brief = r.get_or<std::string>("brief", "");
  d.diagnosis = r.get_or<std::string>("diagnosis", "");
  return r.finish();
}

Result<void> read(const json::Ordered& v, TriageRoute& d) {
  ObjectReader r(v, "");
  d.route = r.get_or<std::string>("route", "");
  d.worker_id = r.opt<std::string>("worker_id");
  d.note = r.opt<std::string>("note");
  d.reply = r.opt<std::string>("reply");
  return r.finish();
}

// Finds, reads loosely, refuses nulls, then decodes strictly into out.
template <class T>
Parsed<T> decode(std::string_view message) {
  Parsed<T> out;
  Block b = find_block(message);
  if (!b.error.empty()) {
    out.error = b.error;
    return out;
  }
  // The type of out.report selects the read overload, so a new report type needs one declared
  // above. On failure raw stays empty, which tells a decoding error from a failed value rule.
  if (auto r = read(b.value, out.report); !r) {
    out.error = r.error().message();
    return out;
  }
  out.raw = std::move(b.body);
  return out;
}

bool valid_finding(const Finding& f) {
  // The bare file and introduced_by_diff tests ask only for presence, so an empty file name or a
  // false flag passes. The line may be missing, but a given one must be positive: 0 is refused.
  return (f.severity == "blocker" || f.severity == "nit") && f.file && !f.message.empty() && f.introduced_by_diff &&
         (!f.line || *f.line > 0);
}

// A value rule failed: the decoded report and its raw block stay, since
// some callers keep the block as evidence even when it does not pass.
template <class T>
Parsed<T> failed(Parsed<T> p, std::string code) {
  p.error = std::move(code);
  return p;
}

// A path relative to the worktree that stays inside it.
bool local_path(std::string_view p) {
  // Purely lexical: it counts how deep the path is and refuses it once ".." climbs above the
  // start. "a/../b" goes 1, 0, 1 and passes; "a/../../b" goes 1, 0, -1 and fails, even though it
  // names something further on.
  if (p.empty() || p.front() == '/') return false;
  int depth = 0;
  // The bound includes p.size() so that a trailing slash yields one last empty element, which is
  // skipped; substr accepts that position. After the last element i becomes size + 1 and the loop
  // ends.
  for (std::size_t i = 0; i <= p.size();) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el == "..") {
      if (--depth < 0) return false;
    } else if (!el.empty() && el != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return true;
}

bool regular_beneath(int root, const std::string& path) {
  // O_PATH gives a handle without opening the file for reading, so no read permission on it is
  // needed. The type is then taken from that same handle, not from a second lookup of the path. A
  // failed open counts as not a regular file.
  auto fd = fs::open_beneath(root, path, O_PATH);
  if (!fd) return false;
  struct stat st{};
  return ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::size_t fences(std::string_view message) {
  std::size_t n = 0;
  // Resuming three characters on keeps matches from overlapping: four backticks in a row count
  // once, six count twice. One complete block gives 2, the number the stricter parsers compare
  // with.
  for (std::size_t at = message.find(kFence); at != std::string_view::npos; at = message.find(kFence, at + 3)) ++n;
  return n;
}

// Searches the whole tree, so {"a":[1,null]} is refused just like a null at the top. Iterating an
// object visits its values, and an empty container holds no null.
bool has_null(const json::Ordered& v) {
  if (v.is_null()) return true;
  if (v.is_object() || v.is_array()) {
    for (const auto& e : v) {
      if (has_null(e)) return true;
    }
  }
  return false;
}

Block find_block(std::string_view message) {
  Block b;
  // Searching from the end makes the last marked block count, so earlier blocks are ignored unless
  // the caller also checks fences().
  const std::size_t marker = message.rfind(kMarker);
  if (marker == std::string_view::npos) {
    b.error = "missing_json_block";
    return b;
  }
  const std::size_t start = marker + kMarker.size();
  // The body stops at the first fence after the marker, even if that fence stands inside a JSON
  // string.
  const std::size_t end = message.find(kFence, start);
  if (end == std::string_view::npos) {
    b.error = "missing_json_block";
    return b;
  }
  const std::string_view body = text::trim_space(message.substr(start, end - start));
  // With a repeated member the last one counts: {"route":"qa","route":"none"} reads as "none" and
  // has size 1. The body text kept below still shows both.
  auto v = jsonread::parse(body, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v || has_null(*v)) {
    b.error = "invalid_json_values";
    return b;
  }
  // The view points into the caller's message, so the text is copied for the block to outlive it.
  // It is the trimmed original, not a new encoding.
  b.body = std::string(body);
  b.value = std::move(*v);
  return b;
}

void write_json(json::Writer& w, const Finding& f) {
  w.begin_object();
  w.member("severity", f.severity);
  // Absent values are written as "" and false so that these members appear in every finding, while
  // an absent line is left out because no number would stand for it.
  w.member("file", f.file.value_or(""));
  if (f.line) w.member("line", *f.line);
  w.member("message", f.message);
  w.member("introduced_by_diff", f.introduced_by_diff.value_or(false));
  w.end_object();
}

std::string findings_json(const std::vector<Finding>& findings) {
  json::Writer w;
  w.begin_array();
  for (const auto& f : findings) write_json(w, f);
  w.end_array();
  return w.take();
}

std::vector<Finding> Review::Blockers() const {
  std::vector<Finding> out;
  if (!findings) return out;
  for (const auto& f : *findings) {
    // A blocker that the diff did not introduce is a valid finding but is not returned here; a
    // missing flag counts as false.
    if (f.severity == "blocker" && f.introduced_by_diff.value_or(false)) out.push_back(f);
  }
  return out;
}

Parsed<DevReport> Developer(std::string_view message) {
  auto p = decode<DevReport>(message);
  if (!p.ok()) return p;
  // This reference looks into p, so it must not be used once p has been moved into failed().
  const DevReport& d = p.report;
  // Both lists must be present but may be empty, and later code dereferences tests_run on the
  // strength of this check.
  if ((d.status != "done" && d.status != "blocked") || d.summary.empty() || !d.changed_files || !d.tests_run) {
    return failed(std::move(p), "invalid_dev_report");
  }
  // The strict reading already keeps presence apart, so the raw members need
  // no second pass: a present blocked_reason is d.blocked_reason.
  if (d.blocked_reason) {
    // The reason is checked whenever it is present, whatever the status says. The set is built
    // once, on the first call that gets here.
    static const std::set<std::string> reasons = {"product_decision", "environment", "permission", "out_of_scope",
                                                  "unclear"};
    if (!reasons.contains(*d.blocked_reason)) return failed(std::move(p), "invalid_blocked_reason");
  }
  for (const auto& t : *d.tests_run) {
    if (!t.command) return failed(std::move(p), "missing_command");
  }
  return p;
}

Parsed<Review> Reviewer(std::string_view message) {
  auto p = decode<Review>(message);
  if (!p.ok()) return p;
  const Review& r = p.report;
  // Presence has to be settled first, since the checks below dereference both lists. Empty lists
  // pass them.
  if ((r.verdict != "accept" && r.verdict != "changes_requested" && r.verdict != "unverified") || !r.findings ||
      !r.checked_acceptance) {
    return failed(std::move(p), "invalid_review");
  }
  if (!std::ranges::all_of(*r.findings, valid_finding)) return failed(std::move(p), "invalid_finding");
  for (const auto& a : *r.checked_acceptance) {
    // These test presence, not value: a criterion with met false is a valid answer, one without
    // met is not.
    if (!a.criterion || !a.met || !a.evidence) return failed(std::move(p), "invalid_acceptance");
  }
  return p;
}

Parsed<SpecialistReview> Specialist(std::string_view message) {
  auto p = decode<SpecialistReview>(message);
  if (!p.ok()) return p;
  const SpecialistReview& r = p.report;
  // Here the verdict words are "pass" and "blockers", not the reviewer's. Any checked_acceptance
  // member has already been refused as unknown by the strict reading.
  if ((r.verdict != "pass" && r.verdict != "blockers") || !r.findings) {
    return failed(std::move(p), "invalid_specialist_review");
  }
  if (!std::ranges::all_of(*r.findings, valid_finding)) return failed(std::move(p), "invalid_finding");
  return p;
}

Parsed<AnalystReport> Analyst(std::string_view message, const std::string& dir, const std::vector<std::string>& asked) {
  auto p = decode<AnalystReport>(message);
  if (!p.ok()) return p;
  // The patterns are filtered below, so the original text could list entries the report no longer
  // has. Clearing it first means that failed results carry no raw text either.
  p.raw.clear();
  if (fences(message) != 2 || p.report.tasks.size() != asked.size()) return failed(std::move(p), "invalid_analyst_tasks");
  // O_DIRECTORY makes the open fail if dir is something else. The handle is owned by root and must
  // live through the loop, which looks paths up relative to it.
  fs::Fd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return failed(std::move(p), "open " + dir + ": " + std::strerror(errno));
  std::set<std::string> seen;
  for (auto& t : p.report.tasks) {
    const bool known = std::ranges::find(asked, t.task_id) != asked.end();
    // With the equal counts checked above, known and unrepeated ids mean that each asked task is
    // answered exactly once. For asked t1, t2 and answers t1, t1, the second insert fails.
    if (!known || !seen.insert(t.task_id).second || !t.acceptance || !t.edge_cases || !t.patterns) {
      return failed(std::move(p), "invalid_analyst_task");
    }
    // An unusable pattern is removed rather than failing the report, so the list may end up empty.
    // The lexical test runs first, and only paths that pass it are opened.
    std::erase_if(*t.patterns, [&](const Pattern& pat) {
      return !local_path(pat.path) || !regular_beneath(root.get(), pat.path);
    });
  }
  return p;
}

Parsed<LeadRoute> Routing(std::string_view message) {
  auto p = decode<LeadRoute>(message);
  if (!p.ok()) return p;
  const LeadRoute& r = p.report;
  const bool known = std::ranges::find(kLeadRoutes, std::string_view(r.route)) != std::end(kLeadRoutes);
  // The limit counts characters, not bytes, and a brief of exactly kTextLimit passes. Two fences
  // mean that no other fenced block may stand in the message.
  if (fences(message) != 2 || !known || blank(r.brief) || blank(r.diagnosis) || text::rune_count(r.brief) > kTextLimit) {
    return failed(std::move(p), "invalid_lead_route");
  }
  return p;
}

Parsed<TriageRoute> Triage(std::string_view message, const std::vector<store::Worker>& workers) {
  Parsed<TriageRoute> p;
  // Tested before decoding, so a message without any block gives invalid_triage_block here, not
  // missing_json_block.
  if (fences(message) != 2) {
    p.error = "invalid_triage_block";
    return p;
  }
  p = decode<TriageRoute>(message);
  if (!p.ok()) return p;
  const TriageRoute& r = p.report;
  // The strict reading refused unknown members, so the object's size counts
  // exactly the members the route carries.
  const std::size_t members = find_block(message).value.size();
  // Only route and reply may be present. A "none" route in another shape falls through and is
  // refused by one of the later checks.
  if (r.route == "none" && members == 2 && r.reply) {
    if (text::rune_count(*r.reply) > kTextLimit) return failed(std::move(p), "invalid_triage_note");
    return p;
  }
  // Every other route needs a note and no reply. From here on, route and note account for two
  // members, and a worker_id would be the third.
  if (!r.note || blank(*r.note) || text::rune_count(*r.note) > kTextLimit || r.reply) {
    return failed(std::move(p), "invalid_triage_note");
  }
  auto has_role = [&](std::string_view role) {
    return std::ranges::any_of(workers, [&](const store::Worker& w) { return w.role == role; });
  };
  // Replanning and review need no matching worker, but qa and analyst need one with that role,
  // paused or not. Without it the route falls to the last line.
  if (r.route == "replan" || r.route == "reviewer" || ((r.route == "qa" || r.route == "analyst") && has_role(r.route))) {
    if (members != 2) return failed(std::move(p), "invalid_triage_route");
    return p;
  }
  if (r.route == "developer") {
    // Three members are route, note and worker_id. The worker must also exist, hold a fitting role
    // and not be paused, and a failure there has its own code.
    if (members != 3 || !r.worker_id) return failed(std::move(p), "invalid_triage_route");
    const bool ok = std::ranges::any_of(workers, [&](const store::Worker& w) {
      return w.id == *r.worker_id && (w.role == "developer" || w.role == "custom") && !w.paused;
    });
    if (!ok) return failed(std::move(p), "invalid_triage_worker");
    return p;
  }
  // Reached by unknown or missing routes, by "none" with a note instead of a reply, and by qa or
  // analyst when no worker has that role.
  return failed(std::move(p), "invalid_triage_route");
}

}  // namespace morvalix::work::reports
