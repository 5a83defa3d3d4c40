// What lets a run outlive the server process: the runtime record saved with
// each run, the restore of open runs at start-up, the match against the
// resuming runner's list (runs it no longer has end as "server_restarted"),
// the saved run texts and the memory notice.
#include <algorithm>
#include <map>
#include <set>

#include "common/contract/envelope.h"
#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "common/log/log.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/runs/role_start_json.h"
#include "server/internal/runs/service.h"
#include "server/internal/runs/transcript/transcript.h"

namespace morvalix::runs {

namespace {

using jsonread::Null;
using jsonread::ObjectReader;
using jsonread::Unknown;

// The time the runtime record gives a chat run, which has no start time of its own.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Pairs with parse_time: a default Time is written as kZeroTime and turned back into the default
// there, without going through the RFC 3339 parser. Both must use the same constant.
std::string time_text(timefmt::Time t) {
  return t == timefmt::Time{} ? std::string(kZeroTime) : contract::server_time(t);
}

Result<timefmt::Time> parse_time(std::string_view s) {
  if (s == kZeroTime) return timefmt::Time{};
  return timefmt::parse_rfc3339(s);
}

// ---- writing the runtime record ----

void write_strings(json::Writer& w, const std::vector<std::string>& list) {
  // An empty list is written as null, not []. take() reads null as absent and leaves the field at
  // its empty default, so the round trip gives the same value.
  if (list.empty()) {
    w.null();
    return;
  }
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void write_memory(json::Writer& w, const MemoryContext& m) {
  w.begin_object().key("Records");
  if (m.records.empty()) {
    w.null();
  } else {
    // An object keyed by record id, in key order; a record shown twice keeps its later time.
    std::map<std::string, timefmt::Time> shown;
    // The last entry in the list wins, whichever time is greater. Since the map is written by id,
    // the list's own order is not kept in the record.
    for (const auto& r : m.records) shown[r.id] = r.shown_at;
    w.begin_object();
    for (const auto& [id, at] : shown) w.member(id, time_text(at));
    w.end_object();
  }
  w.member("Text", m.text).key("Manifest");
  contract::write(w, m.manifest);
  w.end_object();
}

// An environment value as the runtime record keeps it: the redaction of
// "NAME=value", so a credential or a value under a secret-looking name never
// reaches the database in clear. The live run keeps its values; a request
// restored after a restart carries "[REDACTED]" in their place.
std::string stored_env_value(const std::string& name, const std::string& value) {
  // The name goes through the redaction together with the value, because a secret-looking name
  // alone can be the reason to hide a harmless-looking value.
  const std::string line = name + "=" + value;
  std::string redacted = memory::safety::Redact(line);
  if (redacted == line) return value;
  // Cuts the name and "=" off again, leaving the redacted value. If the redaction changed that
  // prefix too, the value can no longer be separated from it and is replaced whole.
  if (redacted.starts_with(name + "=")) return redacted.substr(name.size() + 1);
  return "[REDACTED]";
}

// Shared by the runtime record and EncodeRoleStart. The member names must match those in
// read_request: unknown members are ignored there, so a name changed on one side restores as an
// empty field without an error.
void write_request(json::Writer& w, const RoleStart& r) {
  w.begin_object();
  w.member("LocalFilesOnly", r.LocalFilesOnly).key("ProjectProfile");
  if (r.ProjectProfile) {
    w.begin_object().key("version").unsigned_integer(r.ProjectProfile->version);
    w.member("text", r.ProjectProfile->text).end_object();
  } else {
    w.null();
  }
  w.member("UserInstructions", r.UserInstructions).member("CaptureSummary", r.CaptureSummary).key("UserMessages");
  write_strings(w, r.UserMessages);
  w.key("Env");
  if (r.Env.empty()) {
    w.null();
  } else {
    w.begin_object();
    for (const auto& [k, v] : r.Env) w.member(k, stored_env_value(k, v));
    w.end_object();
  }
  w.key("Worker");
  if (r.Worker) {
    store::EncodeWorker(w, *r.Worker);
  } else {
    w.null();
  }
  w.key("WriteScope");
  write_strings(w, r.WriteScope);
  w.member("ThreadID", r.ThreadID).member("PlanID", r.PlanID).member("WorkerID", r.WorkerID);
  w.member("Role", r.Role).member("Instructions", r.Instructions).member("Provider", r.Provider);
  w.member("Model", r.Model).member("Effort", r.Effort).member("Cwd", r.Cwd).member("Access", r.Access);
  w.member("TaskID", r.TaskID).key("Limits");
  // Null keeps "no limits" apart from Limits{0, 0}, which is written as an object and restores as
  // a set value.
  if (r.Limits) {
    w.begin_object().member("Developers", r.Limits->Developers).member("Total", r.Limits->Total).end_object();
  } else {
    w.null();
  }
  w.key("Plugins");
  roles::WriteSelection(w, r.Plugins);
  w.member("Fresh", r.Fresh).member("Text", r.Text).key("Attachments");
  if (r.Attachments.empty()) {
    w.null();
  } else {
    w.begin_array();
    for (const auto& a : r.Attachments) contract::write(w, a);
    w.end_array();
  }
  w.key("AttachmentIDs");
  write_strings(w, r.AttachmentIDs);
  w.key("HistoryRefs");
  write_strings(w, r.HistoryRefs);
  w.member("Context", r.Context).key("Memory");
  write_memory(w, r.Memory);
  w.end_object();
}

// Reads many fields of a live run, so saveRuntime holds mu_ around the call. A null Request marks
// a run without a role request, for which restoreRun skips setRole.
std::string encode_runtime(const Run& r) {
  json::Writer w;
  w.begin_object().member("Marketing", r.marketing).key("Request");
  if (r.request) {
    write_request(w, *r.request);
  } else {
    w.null();
  }
  // "Token" holds the digest, not the token itself; Recover uses it as the key into tokens_.
  w.member("Token", r.tokenDigest).member("Scope", r.scope).member("Access", r.access).member("Cwd", r.cwd);
  w.member("Model", r.model).member("RepoRead", r.repoRead).member("BrowserDisabled", r.browserDisabled);
  w.member("StartedAt", time_text(r.startedAt)).key("Memory");
  write_memory(w, r.memory);
  w.end_object();
  return w.take();
}

// ---- reading it back ----

// The record is this server's own: members it does not know are skipped and
// null reads as absent, so older and newer records both restore.
template <class T>
void take(ObjectReader& rd, std::string_view key, T& dst) {
  // When the reader gives no value, dst keeps what it held, which for the freshly made records
  // here is the member's default.
  if (auto v = rd.opt<T>(key, Null::absent)) dst = std::move(*v);
}

// Takes a JSON value so that it can serve both as the reader for StartedAt and for the times
// inside Records.
Result<timefmt::Time> read_time(const json::Ordered& v) {
  auto s = jsonread::convert<std::string>(v);
  if (!s) return fail(s.error());
  return parse_time(*s);
}

// Undoes write_memory: a null Records gives an empty list, and each id and time becomes one
// ShownRecord. Problems are noted in the reader and come out through finish(), not at the point
// where they are found.
Result<MemoryContext> read_memory(const json::Ordered& v) {
  ObjectReader rd(v, "Memory", Unknown::ignore);
  MemoryContext m;
  if (const auto* recs = rd.find("Records"); recs && !recs->is_null()) {
    if (!recs->is_object()) {
      rd.fail("Records", Error("expected an object"));
    } else {
      for (const auto& [id, at] : recs->items()) {
        auto t = read_time(at);
        if (!t) {
          rd.fail("Records", t.error());
          // The first bad time ends the loop; the records read so far are of no use once the error
          // is noted.
          break;
        }
        m.records.push_back({id, *t});
      }
    }
  }
  take(rd, "Text", m.text);
  if (auto man = rd.record("Manifest", contract::read_memory_manifest)) m.manifest = std::move(*man);
  if (auto d = rd.finish(); !d) return fail(d.error());
  return m;
}

Result<contract::ProfilePrompt> read_profile(const json::Ordered& v) {
  ObjectReader rd(v, "ProjectProfile", Unknown::ignore);
  contract::ProfilePrompt p;
  take(rd, "version", p.version);
  take(rd, "text", p.text);
  if (auto d = rd.finish(); !d) return fail(d.error());
  return p;
}

Result<Limits> read_limits(const json::Ordered& v) {
  ObjectReader rd(v, "Limits", Unknown::ignore);
  Limits l;
  take(rd, "Developers", l.Developers);
  take(rd, "Total", l.Total);
  if (auto d = rd.finish(); !d) return fail(d.error());
  return l;
}

// The first value that is not a string fails the whole map, with the variable's name added to the
// error. Redacted values are ordinary strings here and are restored as they stand.
Result<std::map<std::string, std::string>> read_env(const json::Ordered& v) {
  if (!v.is_object()) return fail(Error("expected an object"));
  std::map<std::string, std::string> env;
  for (const auto& [k, val] : v.items()) {
    auto s = jsonread::convert<std::string>(val);
    if (!s) return fail(s.error().wrap(k));
    env[k] = std::move(*s);
  }
  return env;
}

// The mirror of write_request. A new RoleStart field has to be added to both functions to survive
// a restart.
Result<RoleStart> read_request(const json::Ordered& v) {
  ObjectReader rd(v, "Request", Unknown::ignore);
  RoleStart r;
  take(rd, "LocalFilesOnly", r.LocalFilesOnly);
  r.ProjectProfile = rd.record("ProjectProfile", read_profile);
  take(rd, "UserInstructions", r.UserInstructions);
  take(rd, "CaptureSummary", r.CaptureSummary);
  take(rd, "UserMessages", r.UserMessages);
  if (auto env = rd.record("Env", read_env)) r.Env = std::move(*env);
  r.Worker = rd.record("Worker", [](const json::Ordered& w) { return store::DecodeWorker(w); });
  take(rd, "WriteScope", r.WriteScope);
  take(rd, "ThreadID", r.ThreadID);
  take(rd, "PlanID", r.PlanID);
  take(rd, "WorkerID", r.WorkerID);
  take(rd, "Role", r.Role);
  take(rd, "Instructions", r.Instructions);
  take(rd, "Provider", r.Provider);
  take(rd, "Model", r.Model);
  take(rd, "Effort", r.Effort);
  take(rd, "Cwd", r.Cwd);
  take(rd, "Access", r.Access);
  take(rd, "TaskID", r.TaskID);
  r.Limits = rd.record("Limits", read_limits);
  // ReadSelection takes JSON text, so the parsed value is encoded again before it is handed over.
  if (auto p = rd.record("Plugins", [](const json::Ordered& s) { return roles::ReadSelection(json::encode(s)); })) {
    r.Plugins = std::move(*p);
  }
  take(rd, "Fresh", r.Fresh);
  take(rd, "Text", r.Text);
  if (auto a = rd.records("Attachments", contract::read_attachment_ref, Null::absent)) r.Attachments = std::move(*a);
  take(rd, "AttachmentIDs", r.AttachmentIDs);
  take(rd, "HistoryRefs", r.HistoryRefs);
  take(rd, "Context", r.Context);
  if (auto m = rd.record("Memory", read_memory)) r.Memory = std::move(*m);
  if (auto d = rd.finish(); !d) return fail(d.error());
  return r;
}

// The runtime record in decoded form, which restoreRun copies into a Run once the whole record has
// been read. The defaults stand for members that an older record lacks.
struct Runtime {
  bool marketing = false;
  std::optional<RoleStart> request;
  std::string token;
  std::string scope;
  std::string access;
  std::string cwd;
  std::string model;
  bool repoRead = false;
  bool browserDisabled = false;
  timefmt::Time startedAt{};
  MemoryContext memory;
};

// An error in any nested part, such as the request or the memory, fails the whole record. Recover
// then falls back to a run built from the database columns alone.
Result<Runtime> decode_runtime(std::string_view text) {
  auto v = jsonread::parse(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail(Error("runtime record is not an object"));
  ObjectReader rd(*v, "runtime", Unknown::ignore);
  Runtime rt;
  take(rd, "Marketing", rt.marketing);
  rt.request = rd.record("Request", read_request);
  take(rd, "Token", rt.token);
  take(rd, "Scope", rt.scope);
  take(rd, "Access", rt.access);
  take(rd, "Cwd", rt.cwd);
  take(rd, "Model", rt.model);
  take(rd, "RepoRead", rt.repoRead);
  take(rd, "BrowserDisabled", rt.browserDisabled);
  if (auto at = rd.record("StartedAt", read_time)) rt.startedAt = *at;
  if (auto m = rd.record("Memory", read_memory)) rt.memory = std::move(*m);
  if (auto d = rd.finish(); !d) return fail(d.error());
  return rt;
}

// Builds the closing event of a run that did not survive the restart. It takes the next number in
// the run's sequence: after last_seq 41 it gets seq 42. The event id depends only on the run id,
// so repeated attempts produce the same one.
contract::Envelope recovery_interrupt(const Run& r, std::uint64_t last_seq, timefmt::Time now) {
  contract::Envelope e;
  e.schema_version = 1;
  e.event_id = contract::server_recovery_event_id(r.id);
  e.seq = last_seq + 1;
  e.stream_epoch = 0;
  e.run_id = r.id;
  e.thread_id = r.threadID;
  e.project_id = r.projectID;
  e.occurred_at = contract::server_time(now);
  e.type = "run.interrupted";
  // Written out by hand in the shape EncodeFailure gives; the code must stay equal to
  // kServerRestarted.
  e.payload = R"({"code":"server_restarted"})";
  return e;
}

}  // namespace

// Uses the same form as the runtime record, so environment values are redacted here too and a
// decoded request may carry "[REDACTED]".
std::string EncodeRoleStart(const RoleStart& r) {
  json::Writer w;
  write_request(w, r);
  return w.take();
}

Result<RoleStart> DecodeRoleStart(std::string_view text) {
  auto v = jsonread::parse(text);
  if (!v) return fail(v.error().wrap("decode role start"));
  auto r = read_request(*v);
  if (!r) return fail(r.error().wrap("decode role start"));
  return r;
}

// ---- the runtime record ----

Result<void> Service::saveRuntime(const Context& ctx, const std::shared_ptr<Run>& r) {
  std::string text;
  {
    // The lock covers only the encoding, which needs a consistent view of the run. The store write
    // happens after it is released, so a slow database does not hold up other users of mu_.
    std::lock_guard lock(mu_);
    text = encode_runtime(*r);
  }
  return opts_.Store->SaveRunRuntime(ctx, r->id, store::RawJSON{std::move(text)});
}

// ---- restore and resume ----

Result<void> Service::Recover(const Context& ctx) {
  // Rebuilds the registry from the store's open runs and leaves each of them in recovering_ until
  // Resume has settled it. The store is read before mu_ is taken.
  auto open = opts_.Store->OpenRuns(ctx);
  if (!open) return fail(open.error().wrap("open runs"));
  // Held for the whole restore: no event may meet a half-restored registry.
  std::lock_guard lock(mu_);
  recovering_.clear();
  for (const auto& o : *open) {
    auto r = restoreRun(o);
    if (!r) {
      // One bad row must not keep the server from starting or hold up the
      // other runs: this run is restored bare and ended by the resume.
      log::error("restore run", {{"run", o.id}, {"err", r.error()}});
      // Works on a copy without the record, so the second restoreRun returns at its early exit
      // with just the column values. runtimeLost then makes Resume end the run even if the runner
      // still lists it.
      store::OpenRun bare = o;
      bare.runtime.reset();
      r = restoreRun(bare);
      if (!r) return fail(r.error());
      (*r)->runtimeLost = true;
    }
    const auto& run = *r;
    // The maps share one Run object, so a change made through one of them is seen through the
    // others.
    active_[run->id] = run;
    recovering_[run->id] = run;
    // A run restored bare has no digest; without this check it would be filed under the empty key.
    if (!run->tokenDigest.empty()) tokens_[run->tokenDigest] = run;
    // Only a chat run marks its thread as busy; role runs have a role and are left out.
    if (run->role.empty()) busy_[run->threadID] = run->id;
  }
  return {};
}

// Fills the run from the database columns first and then from the runtime record. A record that
// cannot be decoded is an error here, while an absent or empty one is not. Recover calls this with
// mu_ held.
Result<std::shared_ptr<Run>> Service::restoreRun(const store::OpenRun& o) {
  auto r = std::make_shared<Run>();
  r->done = std::make_shared<DoneSignal>();
  r->started = o.started;
  r->id = o.id;
  r->threadID = o.thread_id;
  r->projectID = o.project_id;
  r->provider = o.provider;
  // Clamped before the cast: a last_seq of -1 would otherwise become 18446744073709551615, and the
  // closing event's last_seq + 1 would wrap round to 0.
  r->lastSeq = static_cast<std::uint64_t>(std::max<std::int64_t>(o.last_seq, 0));
  r->role = o.role;
  r->planID = o.plan_id;
  r->taskID = o.task_id;
  if (!o.runtime || o.runtime->text.empty()) return r;

  auto rt = decode_runtime(o.runtime->text);
  if (!rt) return fail(rt.error().wrap("runtime record of run " + o.id));
  r->tokenDigest = rt->token;
  r->scope = rt->scope;
  r->access = rt->access;
  r->cwd = rt->cwd;
  r->model = rt->model;
  r->marketing = rt->marketing;
  r->startedAt = rt->startedAt;
  r->repoRead = rt->repoRead;
  r->browserDisabled = rt->browserDisabled;
  r->memory = std::move(rt->memory);
  // Counts from the restore, so the time the server was down does not look like silence from the
  // run.
  r->lastEventAt = opts_.Now();
  if (rt->request) {
    // The same rules as a role start: the record's directory stands in for
    // the thread's path when the request names none.
    store::ThreadTarget target;
    target.path = rt->cwd;
    r->setRole(*rt->request, target);
  }
  // Comes after the record has been applied, so a stored scope wins. A drafts run without one gets
  // "drafts", unless its task id starts with "staff:", in which case the scope stays empty.
  if (r->scope.empty() && r->projectID == "drafts" && !r->taskID.starts_with("staff:")) r->scope = "drafts";
  return r;
}

bool Service::AwaitingResume() const {
  // True from a Recover that found open runs until a Resume has dealt with all of them; a Resume
  // that fails part way leaves it true.
  std::lock_guard lock(mu_);
  return !recovering_.empty();
}

// Compares the restored runs with the runner's list, ends those that cannot go on and returns the
// ids of the rest. Without a resume message nothing counts as listed, so each restored run is
// ended.
Result<std::vector<std::string>> Service::Resume(const Context& ctx, const std::optional<contract::Resume>& resume) {
  std::set<std::string> listed;
  if (resume) {
    for (const auto& a : resume->active_runs) listed.insert(a.run_id);
  }
  std::map<std::string, std::shared_ptr<Run>> restored;
  {
    std::lock_guard lock(mu_);
    // Works on a copy because interruptRecovery takes mu_ itself and writes to the store, neither
    // of which should happen under this lock.
    restored = recovering_;
  }
  std::vector<std::string> kept;
  for (const auto& [id, r] : restored) {
    bool interrupted = false;
    {
      std::lock_guard lock(mu_);
      // Being listed is not enough. A run whose closing event was stored by an earlier, failed
      // attempt must still be ended, and a run without its runtime record lacks what it needs to
      // go on.
      interrupted = r->recoveryInterrupted || r->runtimeLost;
    }
    if (!listed.contains(id) || interrupted) {
      // On an error `recovering` stays, so the next call tries again.
      if (auto i = interruptRecovery(ctx, r); !i) return fail(i.error());
      // With a, b and c restored, b and c listed and c's record lost, a and c are ended and b is
      // returned. Only c is noted here, since the runner still holds it and has to learn that it
      // is over.
      if (listed.contains(id)) {
        std::lock_guard lock(mu_);
        endedAtResume_.push_back(id);
      }
      continue;
    }
    kept.push_back(id);
  }
  {
    std::lock_guard lock(mu_);
    // Reached only when each run was kept or ended; from here on AwaitingResume returns false.
    recovering_.clear();
  }
  return kept;
}

std::vector<std::string> Service::TakeEndedAtResume() {
  std::lock_guard lock(mu_);
  // Empties the list while returning it, so a second call does not report the same ids again.
  return std::exchange(endedAtResume_, {});
}

// Ends one restored run in a fixed order: store the event, mark it, close the run in the store,
// then drop it from the registry. If closing fails, the run stays registered and a retry skips the
// event and starts again at EndRun.
Result<void> Service::interruptRecovery(const Context& ctx, const std::shared_ptr<Run>& r) {
  bool interrupted = false;
  std::uint64_t last_seq = 0;
  {
    std::lock_guard lock(mu_);
    interrupted = r->recoveryInterrupted;
    last_seq = r->lastSeq;
  }
  if (!interrupted) {
    auto e = recovery_interrupt(*r, last_seq, opts_.Now());
    if (auto a = opts_.Publisher->Append(e); !a) return fail(a.error());
    // Marked only once stored, so a retry never stores the event twice.
    std::lock_guard lock(mu_);
    r->recoveryInterrupted = true;
  }
  if (auto e = opts_.Store->EndRun(ctx, r->id, "run.interrupted"); !e) return fail(e.error());
  {
    std::lock_guard lock(mu_);
    leave(r);
  }
  // Called after mu_ is released, so the callback can call back into the service without meeting
  // its own lock.
  if (opts_.RunReleased) opts_.RunReleased();
  return {};
}

// ---- run texts ----

Result<void> Service::saveText(const Context& ctx, const std::string& run_id, std::string& full) {
  // Cleared first, so the caller sees an empty text if the conversation cannot be read. Once the
  // text has been joined, full is set even when the save after it fails.
  full.clear();
  auto conv = opts_.Texts->RunConversation(ctx, run_id);
  if (!conv) return fail(conv.error());
  std::string joined;
  for (const auto& m : transcript::RunMessages(*conv)) {
    // Only what was not said by the user goes into the full text, with a blank line between
    // messages: "A" and "B" give "A\n\nB".
    if (m.Speaker == "User") continue;
    if (!joined.empty()) joined += "\n\n";
    joined += m.Text;
  }
  full = std::move(joined);
  auto [user, assistant] = transcript::Capture(*conv);
  // A store that also implements CapturedRunSaver gets the user, assistant and full texts. Any
  // other gets only the user and full texts through SaveRunText.
  if (auto* captured = dynamic_cast<CapturedRunSaver*>(opts_.Texts)) {
    return captured->SaveCapturedRun(ctx, run_id, store::CapturedRun{user, assistant, full});
  }
  return opts_.Texts->SaveRunText(ctx, run_id, user, full);
}

// Saves texts for the runs the store reports as having none. Only failing to get that list is an
// error; without a text store there is nothing to do and the call succeeds.
Result<void> Service::BackfillTexts(const Context& ctx) {
  if (!opts_.Texts) return {};
  auto ids = opts_.Texts->RunsWithoutText(ctx);
  if (!ids) return fail(ids.error().wrap("runs without text"));
  for (const auto& id : *ids) {
    // saveText needs somewhere to put the joined text; the backfill itself does not use it.
    std::string full;
    // A run whose texts cannot be saved now is tried again by the next
    // backfill; it must not hold up the runs after it.
    if (auto s = saveText(ctx, id, full); !s) log::error("backfill run text", {{"run", id}, {"err", s.error()}});
  }
  return {};
}

// ---- memory notice ----

void Service::checkMemorySave(const std::shared_ptr<Run>& r) {
  // The cast gives null both for a store without this check and for no store at all, so either
  // case ends here quietly. Role runs are skipped as well.
  auto* check = dynamic_cast<MemorySaveCheck*>(opts_.Texts);
  if (!check || !r->role.empty()) return;
  auto missing = check->MissingMemorySave(Context::Background(), r->id);
  if (!missing) {
    // A failed check is only logged: it does not show that the memory was not saved, so no notice
    // is sent.
    log::warn("memory save check", {{"run", r->id}, {"error", missing.error()}});
    return;
  }
  if (*missing) MemoryNotice(r->id, "memory_not_saved");
}

void Service::MemoryNotice(const std::string& run_id, const std::string& code) {
  if (run_id.empty() || !opts_.Texts) return;
  auto conv = opts_.Texts->RunConversation(Context::Background(), run_id);
  // The thread and project ids of the notice are taken from the run's first event, so without
  // events there is nowhere to address it.
  if (!conv || conv->events.empty()) return;
  const auto& first = conv->events.front();
  json::Writer w;
  w.begin_object().member("code", code).member("level", "warn").end_object();
  contract::Envelope e;
  e.schema_version = 1;
  // One notice per run and code: the event store keeps the id unique.
  e.event_id = "srv:" + run_id + ":" + code;
  // Unlike the event from recovery_interrupt, the notice does not take the run's next sequence
  // number.
  e.seq = 0;
  e.stream_epoch = 0;
  e.run_id = run_id;
  e.thread_id = first.thread_id;
  e.project_id = first.project_id;
  e.occurred_at = contract::server_time(opts_.Now());
  e.type = "diagnostic";
  e.payload = w.take();
  // The function returns nothing, so a notice that cannot be stored leaves a log line and does not
  // disturb the caller.
  if (auto a = opts_.Publisher->Append(e); !a) log::warn("memory notice", {{"run", run_id}, {"error", a.error()}});
}

}  // namespace morvalix::runs
