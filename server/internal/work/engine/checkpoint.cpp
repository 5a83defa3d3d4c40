/*
 * Converts plan checkpoints to JSON text and back. On the way out, encode hands a json::Writer to
 * the write overloads, which descend from the plan checkpoint into its lanes and smaller records;
 * most members at their default value are left out. On the way in, decodeCheckpoint parses the
 * text, picks the current or the flat form, and the read_ functions rebuild each record through an
 * ObjectReader, filling in the same defaults for what was left out. Errors gather in that reader
 * until finish(), so one bad member rejects the whole document. Each writer and its reader must
 * therefore agree on member names, defaults and null.
 */
#include "server/internal/work/engine/checkpoint.h"

#include <algorithm>

#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "common/time/time.h"

namespace morvalix::work {

Checkpoint::Checkpoint() = default;
Checkpoint::Checkpoint(const Checkpoint&) = default;
Checkpoint::Checkpoint(Checkpoint&&) noexcept = default;
Checkpoint& Checkpoint::operator=(const Checkpoint&) = default;
Checkpoint& Checkpoint::operator=(Checkpoint&&) noexcept = default;
Checkpoint::~Checkpoint() = default;

PlanCheckpoint::PlanCheckpoint() = default;
PlanCheckpoint::PlanCheckpoint(const PlanCheckpoint&) = default;
PlanCheckpoint::PlanCheckpoint(PlanCheckpoint&&) noexcept = default;
PlanCheckpoint& PlanCheckpoint::operator=(const PlanCheckpoint&) = default;
PlanCheckpoint& PlanCheckpoint::operator=(PlanCheckpoint&&) noexcept = default;
PlanCheckpoint::~PlanCheckpoint() = default;

namespace {

using jsonread::Null;
using jsonread::ObjectReader;
using jsonread::Unknown;

// ---- writing ----

void strings(json::Writer& w, const std::vector<std::string>& list) {
  // An empty list comes out as [] here; callers that want it omitted or null test for that first,
  // as opt_strings and tests_changed do.
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// Leaving out an empty string loses nothing, because text() gives "" for a missing member. Use
// this only where empty and unset mean the same.
void opt_string(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.member(key, v);
}
// The counterpart of integer(), which gives 0 for a missing member: a port of 0 writes nothing, an
// attempts of 3 writes "attempts":3.
void opt_int(json::Writer& w, std::string_view key, std::int64_t v) {
  if (v != 0) w.member(key, v);
}
void opt_bool(json::Writer& w, std::string_view key, bool v) {
  if (v) w.member(key, true);
}
// The text goes into the output as it stands, so it must already be one complete JSON value; a
// broken one would spoil the whole document. raw_member yields such text on reading.
void opt_raw(json::Writer& w, std::string_view key, const std::string& raw) {
  if (!raw.empty()) w.key(key).raw(raw);
}
void opt_strings(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) strings(w.key(key), v);
}
// Stall times are always written, unset ones as the zero time.
void stall_time(json::Writer& w, std::string_view key, const std::string& v) {
  // time_text turns the zero time back into an empty string, so an unset time survives a round
  // trip. The explicit std::string gives both arms of the conditional one type.
  w.member(key, v.empty() ? std::string(kZeroTime) : v);
}
void verify_or_null(json::Writer& w, std::string_view key, const std::optional<VerifyResult>& v) {
  // The key is written before the test, so the member is present in either case and holds null
  // when there is no result.
  w.key(key);
  if (v) {
    contract::write(w, *v);
  } else {
    w.null();
  }
}

void write(json::Writer& w, const ConsultNote& n) {
  w.begin_object().member("to", n.to).member("question", n.question).member("answer", n.answer).end_object();
}

void write(json::Writer& w, const ExternalClaim& c) {
  w.begin_object().member("id", c.id).member("kind", c.kind);
  opt_string(w, "source", c.source);
  opt_raw(w, "tree", c.tree);
  w.end_object();
}

void write(json::Writer& w, const SetupCheck& c) {
  // A command without an exit code still gets "exit_code":null, unlike in QACheck below, where the
  // member is left out.
  w.begin_object().member("command", c.command).key("exit_code");
  if (c.exit_code) {
    w.integer(*c.exit_code);
  } else {
    w.null();
  }
  opt_string(w, "result", c.result);
  w.end_object();
}

void write(json::Writer& w, const QACheck& c) {
  w.begin_object();
  // The test is on the optional, not on the number, so an exit code of 0 is written and stays
  // distinct from none.
  if (c.exit_code) w.member("exit_code", *c.exit_code);
  w.member("command", c.command).member("result", c.result).member("note", c.note).end_object();
}

void write(json::Writer& w, const StallState& s) {
  w.begin_object();
  // The three times go through stall_time and are written even when unset, while an attempts of 0
  // is dropped.
  stall_time(w, "since", s.since);
  stall_time(w, "next", s.next);
  opt_int(w, "attempts", s.attempts);
  stall_time(w, "visible", s.visible);
  w.end_object();
}

void write(json::Writer& w, const StartupRetry& r) {
  // An empty request must become the word null, since a key without a value would be invalid JSON.
  // raw_member maps that null back to the empty string.
  w.begin_object().key("request").raw(r.request.empty() ? std::string_view("null") : std::string_view(r.request));
  w.member("run_id", r.run_id).member("task_id", r.task_id).member("attempts", r.attempts);
  opt_string(w, "at", r.at);
  w.member("detail", r.detail);
  opt_string(w, "category", r.category);
  opt_bool(w, "blocked", r.blocked);
  w.end_object();
}

void write(json::Writer& w, const AnalysisState& a) {
  w.begin_object();
  if (!a.tasks.empty()) {
    w.key("tasks").begin_object();
    // std::map iterates in key order, which keeps the output independent of the order in which
    // tasks were added. Each value is already JSON text and is copied in unquoted.
    for (const auto& [id, raw] : a.tasks) w.key(id).raw(raw);
    w.end_object();
  }
  if (!a.fingerprints.empty()) {
    w.key("fingerprints").begin_object();
    for (const auto& [id, f] : a.fingerprints) w.member(id, f);
    w.end_object();
  }
  opt_strings(w, "pending", a.pending);
  opt_string(w, "run_id", a.run_id);
  opt_string(w, "at", a.at);
  w.end_object();
}

void write(json::Writer& w, const TriageState& t) {
  w.begin_object();
  opt_bool(w, "interrupted", t.interrupted);
  opt_bool(w, "started", t.started);
  if (t.block) store::write_json(w.key("block"), *t.block);
  // message_id and attempts are plain members, as are usage and seq below, so they appear even at
  // 0. Switching them to opt_int would change the bytes of existing states.
  w.member("message_id", t.message_id).member("attempts", t.attempts);
  opt_string(w, "error", t.error);
  opt_string(w, "run_id", t.run_id);
  w.member("usage", t.usage).member("seq", t.seq).end_object();
}

void write(json::Writer& w, const ClosingState& c) {
  w.begin_object().key("message").raw(c.message.empty() ? std::string_view("null") : std::string_view(c.message));
  opt_int(w, "usage", c.usage);
  opt_int(w, "seq", c.seq);
  w.end_object();
}

void write(json::Writer& w, const CapacityWaitState& s) {
  w.begin_object().member("reason", s.reason).member("since", s.since).end_object();
}

// ---- reading ----

// The compact text of a member kept as it is; empty when absent or null.
std::string raw_member(ObjectReader& r, std::string_view key) {
  // Absent and null both become the empty string. Other values are encoded again, so spacing in
  // the stored text is not kept, but the result is compact and fit to be passed to raw().
  const json::Ordered* m = r.find(key);
  if (m == nullptr || m->is_null()) return {};
  return json::encode(*m);
}

std::string text(ObjectReader& r, std::string_view key) { return r.get_or<std::string>(key, "", Null::absent); }

// An RFC 3339 time kept as its text; the zero time reads as unset.
std::string time_text(ObjectReader& r, std::string_view key) {
  // The zero time is tested before the format check because it is itself a valid RFC 3339 time and
  // would otherwise be kept as a real one. "0001-01-01T00:00:00Z" gives "", while "yesterday"
  // records a failure under the key. The bad text is still returned then, and the caller's
  // finish() is what rejects the record.
  std::string t = text(r, key);
  if (t.empty() || t == kZeroTime) return {};
  if (!timefmt::is_rfc3339(t)) r.fail(key, Error("not an RFC 3339 time: " + t));
  return t;
}

std::int64_t integer(ObjectReader& r, std::string_view key) { return r.get_or<std::int64_t>(key, 0, Null::absent); }
bool flag(ObjectReader& r, std::string_view key) { return r.get_or<bool>(key, false, Null::absent); }
std::vector<std::string> string_list(ObjectReader& r, std::string_view key) {
  return r.get_or<jsonread::Strings>(key, {}, Null::absent);
}

// Reads an object whose member names are data, such as task ids, converting each value with fn,
// which returns a Result<T>. The first value that fails is reported under a joined path, for
// example "lanes.t1", and ends the loop. The map returned then is only partly filled, so a caller
// must check finish() before using it.
template <class T, class F>
std::map<std::string, T> record_map(ObjectReader& r, std::string_view key, F&& fn) {
  std::map<std::string, T> out;
  const json::Ordered* m = r.find(key);
  // An absent or null member is an empty map, not an error. Once the reader has failed the record
  // is lost anyway, so no further entries are converted.
  if (m == nullptr || m->is_null() || !r.ok()) return out;
  if (!m->is_object()) {
    r.fail(key, Error("not an object"));
    return out;
  }
  for (const auto& [k, v] : m->items()) {
    auto item = fn(v);
    if (!item) {
      r.fail(std::string(key) + "." + k, item.error());
      return out;
    }
    out.emplace(k, std::move(*item));
  }
  return out;
}

Result<ConsultNote> read_consult(const json::Ordered& v) {
  ObjectReader r(v, "consult", Unknown::ignore);
  // The fields are filled by position, and all three are strings, so reordering ConsultNote's
  // members would swap values without a compile error. read_claim and read_wait depend on member
  // order in the same way.
  ConsultNote n{text(r, "to"), text(r, "question"), text(r, "answer")};
  // The members above are read without checking each one; a failure is held by the reader and
  // comes out here. Returning without this call would pass off defaults as stored values.
  if (auto f = r.finish(); !f) return fail(f.error());
  return n;
}

Result<ExternalClaim> read_claim(const json::Ordered& v) {
  ObjectReader r(v, "claim", Unknown::ignore);
  ExternalClaim c{text(r, "id"), text(r, "kind"), text(r, "source"), raw_member(r, "tree")};
  if (auto f = r.finish(); !f) return fail(f.error());
  return c;
}

Result<SetupCheck> read_setup_check(const json::Ordered& v) {
  ObjectReader r(v, "check", Unknown::ignore);
  SetupCheck c;
  c.command = text(r, "command");
  // opt keeps a missing exit code as an empty optional; integer() would turn it into 0, which
  // reads as success.
  c.exit_code = r.opt<std::int64_t>("exit_code");
  c.result = text(r, "result");
  if (auto f = r.finish(); !f) return fail(f.error());
  return c;
}

Result<QACheck> read_qa_check(const json::Ordered& v) {
  ObjectReader r(v, "qa check", Unknown::ignore);
  QACheck c;
  c.exit_code = r.opt<std::int64_t>("exit_code");
  c.command = text(r, "command");
  c.result = text(r, "result");
  c.note = text(r, "note");
  if (auto f = r.finish(); !f) return fail(f.error());
  return c;
}

Result<StallState> read_stall(const json::Ordered& v) {
  ObjectReader r(v, "stall", Unknown::ignore);
  StallState s;
  s.since = time_text(r, "since");
  s.next = time_text(r, "next");
  s.attempts = integer(r, "attempts");
  s.visible = time_text(r, "visible");
  if (auto f = r.finish(); !f) return fail(f.error());
  return s;
}

Result<StartupRetry> read_startup(const json::Ordered& v) {
  ObjectReader r(v, "startup retry", Unknown::ignore);
  StartupRetry s;
  s.request = raw_member(r, "request");
  s.run_id = text(r, "run_id");
  s.task_id = text(r, "task_id");
  s.attempts = integer(r, "attempts");
  s.at = time_text(r, "at");
  s.detail = text(r, "detail");
  s.category = text(r, "category");
  s.blocked = flag(r, "blocked");
  if (auto f = r.finish(); !f) return fail(f.error());
  return s;
}

Result<AnalysisState> read_analysis(const json::Ordered& v) {
  ObjectReader r(v, "analysis", Unknown::ignore);
  AnalysisState a;
  // Tasks are kept as compact text without looking at their members, but each must be an object: a
  // null or a string as a task fails the whole analysis.
  a.tasks = record_map<std::string>(r, "tasks", [](const json::Ordered& t) -> Result<std::string> {
    if (!t.is_object()) return fail("not an object");
    return json::encode(t);
  });
  a.fingerprints = record_map<std::string>(r, "fingerprints", jsonread::convert<std::string>);
  a.pending = string_list(r, "pending");
  a.run_id = text(r, "run_id");
  a.at = time_text(r, "at");
  if (auto f = r.finish(); !f) return fail(f.error());
  return a;
}

Result<TriageState> read_triage(const json::Ordered& v) {
  ObjectReader r(v, "triage", Unknown::ignore);
  TriageState t;
  t.interrupted = flag(r, "interrupted");
  t.started = flag(r, "started");
  // A decision that is not there leaves block empty, matching the writer, which omits the key in
  // that case.
  t.block = r.record("block", store::read_work_decision);
  t.message_id = integer(r, "message_id");
  t.attempts = integer(r, "attempts");
  t.error = text(r, "error");
  t.run_id = text(r, "run_id");
  t.usage = integer(r, "usage");
  t.seq = integer(r, "seq");
  if (auto f = r.finish(); !f) return fail(f.error());
  return t;
}

Result<ClosingState> read_closing(const json::Ordered& v) {
  ObjectReader r(v, "closing", Unknown::ignore);
  ClosingState c;
  c.message = raw_member(r, "message");
  c.usage = integer(r, "usage");
  c.seq = integer(r, "seq");
  if (auto f = r.finish(); !f) return fail(f.error());
  return c;
}

Result<CapacityWaitState> read_wait(const json::Ordered& v) {
  ObjectReader r(v, "wait", Unknown::ignore);
  CapacityWaitState s{text(r, "reason"), time_text(r, "since")};
  if (auto f = r.finish(); !f) return fail(f.error());
  return s;
}

// Tests only that the member exists; one holding null counts as present too.
bool has_key(const json::Ordered& v, std::string_view key) { return v.find(std::string(key)) != v.end(); }

}  // namespace

// ---- checkpoint ----

void write(json::Writer& w, const Checkpoint& c) {
  // The order of these statements is the order of the members in the text. Moving one changes the
  // bytes of a checkpoint whose content is the same, so it would no longer compare equal to text
  // encoded before.
  w.begin_object();
  if (!c.consults.empty()) {
    w.key("consults").begin_array();
    for (const auto& n : c.consults) write(w, n);
    w.end_array();
  }
  opt_raw(w, "specialist_review", c.specialist_review);
  if (c.claim) write(w.key("claim"), *c.claim);
  opt_bool(w, "repair_setup", c.repair_setup);
  opt_string(w, "repair_category", c.repair_category);
  opt_bool(w, "started", c.started);
  opt_bool(w, "qa_routed", c.qa_routed);
  opt_bool(w, "analyst_routed", c.analyst_routed);
  opt_int(w, "port", c.port);
  opt_int(w, "attempts", c.attempts);
  opt_raw(w, "qa", c.qa);
  opt_string(w, "qa_response", c.qa_response);
  opt_string(w, "qa_phase", c.qa_phase);
  opt_strings(w, "after", c.after);
  opt_int(w, "qa_fails", c.qa_fails);
  if (c.verify_retry) contract::write(w.key("verify_retry"), *c.verify_retry);
  if (!c.attachments.empty()) {
    w.key("attachments").begin_array();
    for (const auto& a : c.attachments) contract::write(w, a);
    w.end_array();
  }
  opt_string(w, "quota_retry_at", c.quota_retry_at);
  opt_string(w, "quota_retry_used", c.quota_retry_used);
  opt_string(w, "worktree", c.worktree);
  opt_string(w, "git_dir", c.git_dir);
  opt_string(w, "branch", c.branch);
  opt_string(w, "waiting", c.waiting);
  opt_string(w, "queued_at", c.queued_at);
  if (c.blocked) store::write_json(w.key("blocked"), *c.blocked);
  opt_bool(w, "lead_queued", c.lead_queued);
  opt_string(w, "integration", c.integration);
  opt_string(w, "integration_head", c.integration_head);
  if (!c.lane_commits.empty()) {
    w.key("lane_commits").begin_array();
    for (const auto& m : c.lane_commits) store::write_json(w, m);
    w.end_array();
  }
  // Written whenever it is set, even to "", because opt_string would merge "no setup command" with
  // "not decided yet".
  if (c.setup_command) w.member("setup_command", *c.setup_command);
  opt_bool(w, "setup_ok", c.setup_ok);
  opt_string(w, "setup_next", c.setup_next);
  w.member("gate_command", c.gate_command);
  opt_string(w, "baseline_mode", c.baseline_mode);
  verify_or_null(w, "gate", c.gate);
  w.member("step", c.step).member("task_id", c.task_id).member("base", c.base);
  w.member("run_id", c.run_id).member("verify_id", c.verify_id);
  opt_string(w, "verify_started_at", c.verify_started_at);
  w.member("profile", c.profile).member("feedback", c.feedback);
  // An empty list is written as null here, not omitted and not []; string_list reads that null as
  // an empty list. final below follows the same rule through record_map.
  w.key("tests_changed");
  if (c.tests_changed.empty()) {
    w.null();
  } else {
    strings(w, c.tests_changed);
  }
  verify_or_null(w, "verification", c.verification);
  w.key("final");
  if (c.final.empty()) {
    w.null();
  } else {
    w.begin_object();
    for (const auto& [profile, result] : c.final) contract::write(w.key(profile), result);
    w.end_object();
  }
  w.member("usage", c.usage).member("seq", c.seq);
  w.end_object();
}

void write(json::Writer& w, const PlanCheckpoint& pc) {
  w.begin_object();
  // stall is written even when nothing has stalled, as an object holding the zero times.
  write(w.key("stall"), pc.stall);
  if (!pc.setup_commands.empty()) {
    w.key("setup_commands").begin_array();
    for (const auto& c : pc.setup_commands) write(w, c);
    w.end_array();
  }
  if (pc.closing) write(w.key("closing"), *pc.closing);
  opt_int(w, "extra_runs", pc.extra_runs);
  opt_int(w, "extra_tokens", pc.extra_tokens);
  opt_bool(w, "project_prepared", pc.project_prepared);
  if (!pc.infrastructure_retries.empty()) {
    w.key("infrastructure_retries").begin_object();
    // Entries with the value false are written as well, since the presence of the key is itself
    // kept; opt_bool would lose them.
    for (const auto& [k, v] : pc.infrastructure_retries) w.member(k, v);
    w.end_object();
  }
  if (!pc.untested.empty()) {
    w.key("untested").begin_array();
    for (const auto& c : pc.untested) write(w, c);
    w.end_array();
  }
  if (pc.merge) store::write_json(w.key("merge"), *pc.merge);
  opt_string(w, "merge_base", pc.merge_base);
  if (!pc.startup_retries.empty()) {
    w.key("startup_retries").begin_object();
    for (const auto& [k, v] : pc.startup_retries) write(w.key(k), v);
    w.end_object();
  }
  write(w.key("analysis"), pc.analysis);
  w.member("handoff_count", pc.handoff_count);
  opt_int(w, "loop_handoffs", pc.loop_handoffs);
  opt_int(w, "extra_handoffs", pc.extra_handoffs);
  opt_bool(w, "automatic_replan", pc.automatic_replan);
  write(w.key("triage"), pc.triage);
  if (pc.activity) store::write_json(w.key("activity"), *pc.activity);
  if (!pc.waits.empty()) {
    w.key("waits").begin_object();
    for (const auto& [k, v] : pc.waits) write(w.key(k), v);
    w.end_object();
  }
  // This key must be written unconditionally: decodeCheckpoint tells the current form from the
  // flat one by the presence of "plan".
  write(w.key("plan"), pc.plan);
  // With no lanes this still writes an empty object. Otherwise the lanes come out in task id
  // order, not in the queue order that checkpoints() gives.
  w.key("lanes").begin_object();
  for (const auto& [id, lane] : pc.lanes) write(w.key(id), lane);
  w.end_object();
  opt_string(w, "queued_since", pc.queued_since);
  w.member("replans", pc.replans);
  opt_string(w, "cleaned_at", pc.cleaned_at);
  w.end_object();
}

std::string encode(const Checkpoint& c) {
  json::Writer w;
  write(w, c);
  return w.take();
}

std::string encode(const PlanCheckpoint& pc) {
  json::Writer w;
  write(w, pc);
  return w.take();
}

Result<Checkpoint> read_checkpoint(const json::Ordered& v) {
  // Checked before the reader is built, so that a lane or plan of the wrong type fails with a
  // plain message.
  if (!v.is_object()) return fail(Error("checkpoint: not an object"));
  ObjectReader r(v, "checkpoint", Unknown::ignore);
  Checkpoint c;
  // records yields an optional list; when it yields none, the vector keeps its empty default, and
  // any type error waits for finish().
  if (auto l = r.records("consults", read_consult, Null::absent)) c.consults = std::move(*l);
  c.specialist_review = raw_member(r, "specialist_review");
  c.claim = r.record("claim", read_claim);
  c.repair_setup = flag(r, "repair_setup");
  c.repair_category = text(r, "repair_category");
  c.started = flag(r, "started");
  c.qa_routed = flag(r, "qa_routed");
  c.analyst_routed = flag(r, "analyst_routed");
  c.port = integer(r, "port");
  c.attempts = integer(r, "attempts");
  c.qa = raw_member(r, "qa");
  c.qa_response = text(r, "qa_response");
  c.qa_phase = text(r, "qa_phase");
  c.after = string_list(r, "after");
  c.qa_fails = integer(r, "qa_fails");
  c.verify_retry = r.record("verify_retry", contract::read_server_verify_result);
  if (auto l = r.records("attachments", contract::read_attachment_ref, Null::absent)) c.attachments = std::move(*l);
  c.quota_retry_at = time_text(r, "quota_retry_at");
  c.quota_retry_used = time_text(r, "quota_retry_used");
  c.worktree = text(r, "worktree");
  c.git_dir = text(r, "git_dir");
  c.branch = text(r, "branch");
  c.waiting = text(r, "waiting");
  c.queued_at = time_text(r, "queued_at");
  c.blocked = r.record("blocked", store::read_work_decision);
  c.lead_queued = flag(r, "lead_queued");
  c.integration = text(r, "integration");
  c.integration_head = text(r, "integration_head");
  // The store's reader takes a whole array of commits, so each element is wrapped in an array of
  // one, read, and unwrapped again. Should that reader return an empty list, a default WorkCommit
  // takes the place, which keeps front() from being called on an empty list.
  if (auto l = r.records("lane_commits", [](const json::Ordered& m) -> Result<store::WorkCommit> {
        auto list = store::read_work_commits(json::Ordered::array({m}));
        if (!list) return fail(list.error());
        return list->empty() ? store::WorkCommit{} : list->front();
      }, Null::absent)) {
    c.lane_commits = std::move(*l);
  }
  // opt is needed to keep a missing command apart from an empty one; text() would return "" for
  // both.
  c.setup_command = r.opt<std::string>("setup_command");
  c.setup_ok = flag(r, "setup_ok");
  c.setup_next = text(r, "setup_next");
  c.gate_command = text(r, "gate_command");
  c.baseline_mode = text(r, "baseline_mode");
  c.gate = r.record("gate", contract::read_server_verify_result);
  c.step = text(r, "step");
  c.task_id = text(r, "task_id");
  c.base = text(r, "base");
  c.run_id = text(r, "run_id");
  c.verify_id = text(r, "verify_id");
  c.verify_started_at = time_text(r, "verify_started_at");
  c.profile = text(r, "profile");
  c.feedback = text(r, "feedback");
  c.tests_changed = string_list(r, "tests_changed");
  c.verification = r.record("verification", contract::read_server_verify_result);
  c.final = record_map<VerifyResult>(r, "final", contract::read_server_verify_result);
  c.usage = integer(r, "usage");
  c.seq = integer(r, "seq");
  // One bad member anywhere above fails the whole checkpoint, and through record_map a bad lane
  // fails the whole plan.
  if (auto f = r.finish(); !f) return fail(f.error());
  return c;
}

namespace {

// Relies on its caller for the check that v is an object; decodeCheckpoint makes it before
// choosing this path.
Result<PlanCheckpoint> read_plan_checkpoint(const json::Ordered& v) {
  ObjectReader r(v, "plan checkpoint", Unknown::ignore);
  PlanCheckpoint pc;
  // The record is moved in only when present, so a document without "stall" keeps the default
  // StallState. analysis, triage and plan are handled alike.
  if (auto s = r.record("stall", read_stall)) pc.stall = std::move(*s);
  if (auto l = r.records("setup_commands", read_setup_check, Null::absent)) pc.setup_commands = std::move(*l);
  pc.closing = r.record("closing", read_closing);
  pc.extra_runs = integer(r, "extra_runs");
  pc.extra_tokens = integer(r, "extra_tokens");
  pc.project_prepared = flag(r, "project_prepared");
  pc.infrastructure_retries = record_map<bool>(r, "infrastructure_retries", jsonread::convert<bool>);
  if (auto l = r.records("untested", read_qa_check, Null::absent)) pc.untested = std::move(*l);
  pc.merge = r.record("merge", store::read_merge_state);
  pc.merge_base = text(r, "merge_base");
  pc.startup_retries = record_map<StartupRetry>(r, "startup_retries", read_startup);
  if (auto a = r.record("analysis", read_analysis)) pc.analysis = std::move(*a);
  pc.handoff_count = integer(r, "handoff_count");
  pc.loop_handoffs = integer(r, "loop_handoffs");
  pc.extra_handoffs = integer(r, "extra_handoffs");
  pc.automatic_replan = flag(r, "automatic_replan");
  if (auto t = r.record("triage", read_triage)) pc.triage = std::move(*t);
  pc.activity = r.record("activity", store::read_work_activity);
  pc.waits = record_map<CapacityWaitState>(r, "waits", read_wait);
  if (auto p = r.record("plan", read_checkpoint)) pc.plan = std::move(*p);
  // Each lane goes through the same reader as the plan, so a member added to read_checkpoint
  // applies to both.
  pc.lanes = record_map<Checkpoint>(r, "lanes", read_checkpoint);
  pc.queued_since = time_text(r, "queued_since");
  pc.replans = integer(r, "replans");
  pc.cleaned_at = time_text(r, "cleaned_at");
  if (auto f = r.finish(); !f) return fail(f.error());
  return pc;
}

}  // namespace

// Decides where a flat checkpoint ends up in decodeCheckpoint. The match is exact, so an empty
// step and "tasks", the step a plan gets when its lane is split off, are both false. A step
// missing here would make a task's flat checkpoint load as the plan and lose its task id.
bool taskStep(std::string_view step) {
  return step == "developer" || step == "checks" || step == "verify" || step == "gate" || step == "commit" ||
         step == "reviewer";
}

Result<PlanCheckpoint> decodeCheckpoint(std::string_view text, const std::optional<store::WorkDecision>& decision) {
  auto parsed = jsonread::parse(text);
  if (!parsed) return fail(parsed.error().wrap("decode checkpoint"));
  // Rejected here because both paths below assume an object; valid JSON such as [] or 3 stops at
  // this point.
  if (!parsed->is_object()) return fail(Error("decode checkpoint: not a JSON object"));
  // In this form the blocks are part of the document itself, so decision is not used.
  if (has_key(*parsed, "plan")) {
    auto pc = read_plan_checkpoint(*parsed);
    if (!pc) return fail(pc.error().wrap("decode checkpoint"));
    return pc;
  }
  // The older form: one flat checkpoint at top level.
  auto flat = read_checkpoint(*parsed);
  if (!flat) return fail(flat.error().wrap("decode checkpoint"));
  PlanCheckpoint pc;
  if (taskStep(flat->step)) {
    // Example: a flat {"step":"verify","task_id":"t4","gate_command":"make test"} becomes a plan
    // with step "tasks" and gate_command "make test", plus a lane "t4" that still has step
    // "verify" and its own copy of the command.
    Checkpoint lane = *flat;
    // This replaces any block read from the text, also with nothing when decision is empty. The
    // task id is then stamped on the lane's copy, leaving the caller's decision untouched.
    lane.blocked = decision;
    if (lane.blocked) lane.blocked->task_id = lane.task_id;
    pc.plan.step = "tasks";
    // Both commands are copied to the plan while lane still holds them; after the move into the
    // map below they could no longer be read from it.
    pc.plan.gate_command = lane.gate_command;
    pc.plan.setup_command = lane.setup_command;
    // A separate copy, so the map key does not depend on a string inside the object being moved
    // from.
    const std::string id = lane.task_id;
    pc.lanes.emplace(id, std::move(lane));
  } else {
    // The rest of the flat checkpoint, including a block of its own, carries over unchanged. Only
    // the task id is cleared, and decision is not applied here.
    pc.plan = std::move(*flat);
    pc.plan.task_id.clear();
  }
  return pc;
}

// The pointers lead into pc itself, so changes made through them change the checkpoint. They must
// not outlive pc, and a lane's pointer ends when that lane is erased from the map.
std::vector<Checkpoint*> checkpoints(PlanCheckpoint& pc) {
  std::vector<Checkpoint*> out;
  out.reserve(pc.lanes.size() + 1);
  for (auto& [id, lane] : pc.lanes) out.push_back(&lane);
  // Example: lanes a queued at 2024-05-01T10:05:00Z, b with no time and c at 2024-05-01T10:01:00Z
  // give b, c, a. Equal times fall back to the task id, and stable_sort leaves lanes equal in both
  // in map order.
  std::stable_sort(out.begin(), out.end(), [](const Checkpoint* a, const Checkpoint* b) {
    if (a->queued_at != b->queued_at) return a->queued_at < b->queued_at;
    return a->task_id < b->task_id;
  });
  // Inserted after the sort so that the plan's own queued_at cannot move it from the front. The
  // extra slot reserved above leaves room for it without a reallocation.
  out.insert(out.begin(), &pc.plan);
  return out;
}

}  // namespace morvalix::work
