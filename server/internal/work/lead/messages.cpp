// The user's notes to a plan: accepted and checked here, then held for their
// worker's next run, triaged by the lead, or handed to the planning lead's
// revision. Notes of workers with nothing left to do go on to the lead, and
// every role run of a lane takes the notes waiting for it. Message takes mu_;
// everything else runs under it.
#include <algorithm>
#include <utility>

#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/plans/service.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lead/lead.h"

namespace morvalix::work {

namespace {

// Longest note, in code points.
constexpr std::size_t kNoteLimit = 8000;

// "auto" and "lead" are treated alike throughout this code.
bool toLead(std::string_view to) { return to == "auto" || to == "lead"; }

Error invalidNote(std::string_view why) { return Error(plans::ErrInvalid).wrap("message: " + std::string(why)); }
Error stateRefused(std::string_view why) { return Error(plans::ErrPlanState).wrap("message: " + std::string(why)); }

// The source note a child note was made from, or 0 for an original (and for
// a route that does not read).
std::optional<std::int64_t> sourceOf(const store::PlanMessage& m) {
  // The result has four cases: 0 for a note with no source, a source's id, -1 for a source that is
  // not an integer, and nullopt for a route that fails to parse or is neither null nor an object.
  // Callers must test for nullopt before comparing the number.
  if (!m.route || m.route->text.empty()) return 0;
  auto v = jsonread::parse(m.route->text);
  if (!v) return std::nullopt;
  if (v->is_null()) return 0;
  if (!v->is_object()) return std::nullopt;
  auto it = v->find("source_message_id");
  if (it == v->end()) return 0;
  return it->is_number_integer() ? it->get<std::int64_t>() : std::int64_t{-1};
}

// The working copy's note with the same id is replaced, or the note added.
void keepNote(Execution& x, const store::PlanMessage& note) {
  // Replacing in place keeps the note's position, while adding may reallocate the list, so
  // references into x.p.messages do not survive this call.
  if (!x.p.messages) x.p.messages.emplace();
  auto& notes = *x.p.messages;
  auto it = std::ranges::find_if(notes, [&](const store::PlanMessage& m) { return m.id == note.id; });
  if (it == notes.end()) {
    notes.push_back(note);
  } else {
    *it = note;
  }
}

}  // namespace

// Gives the text only for a note without a source. A child note or one with an unreadable route
// gives an empty list, so text of uncertain origin is not passed on as the user's own words.
std::vector<std::string> originalMessage(const store::PlanMessage& m) {
  auto source = sourceOf(m);
  if (!source || *source != 0) return {};
  return {m.text};
}

// Follows the source ids back to the original note and returns that note's text. If note 7 names
// 5, and 5 names 3, which has no source, the result is the text of 3. A missing source or an
// unreadable route anywhere in the chain gives an empty list.
std::vector<std::string> routedUserMessages(const Execution& x, const store::PlanMessage& note) {
  const auto& notes = x.p.messages.value_or(std::vector<store::PlanMessage>{});
  const store::PlanMessage* current = &note;
  // Bounds the walk, so sources that point at each other in a circle end in an empty result. The
  // extra pass allows for a starting note that is not in the list itself.
  for (std::size_t i = 0; i <= notes.size(); ++i) {
    auto source = sourceOf(*current);
    if (!source || *source < 0) return {};
    if (*source == 0) return {current->text};
    auto next = std::ranges::find_if(notes, [&](const store::PlanMessage& m) { return m.id == *source; });
    if (next == notes.end()) return {};
    current = &*next;
  }
  return {};
}

void Lead::messageEvent(const Execution& x, const store::PlanMessage& note) {
  json::Writer w;
  w.begin_object().member("plan_id", x.p.id).key("message");
  store::write_json(w, note);
  w.end_object();
  s_.event(x, "plan.message", w.take());
}

Result<store::PlanMessage> Lead::Message(const Context& ctx, const std::string& plan_id,
                                         const MessageRequest& req) {
  Locked held = s_.hold();
  if (s_.closed_) return fail(stateRefused("service closed"));
  auto loaded = s_.load(ctx, plan_id);
  if (!loaded) return fail(loaded.error());
  Tx x(held, **loaded);
  // Trimmed first, so a note of nothing but spaces counts as empty and surrounding space does not
  // use up the length limit.
  const std::string text(text::trim_space(req.text));
  if (auto r = validateMessage(x, req.to, text); !r) return fail(r.error());
  std::vector<contract::AttachmentRef> attachments;
  if (!req.attachments.empty()) {
    if (s_.opts_.Plans == nullptr) return fail(invalidNote("attachments need the plan service"));
    // Resolved before the note is stored, so a failed attachment lookup leaves no note behind.
    auto refs = s_.opts_.Plans->AttachmentRefs(ctx, x.p.thread_id, req.attachments);
    if (!refs) return fail(refs.error());
    attachments = std::move(*refs);
  }
  const bool lead = toLead(req.to);
  const bool working = x.p.status == "working" || x.p.status == "blocked" || x.p.status == "queued";
  store::PlanMessage note;
  note.plan_id = x.p.id;
  note.to = req.to;
  note.text = text;
  note.attachments = std::move(attachments);
  // Only a lead note on a running plan waits for triage. "auto" on a blocked plan becomes
  // triaging; "lead" on a ready plan is queued until the planning branch below delivers it.
  note.status = std::string(lead && working ? store::kMessageTriaging : store::kMessageQueued);
  // From here on the note exists in the store, so a later failure returns an error without
  // removing it.
  auto stored = s_.opts_.Store->CreatePlanMessage(ctx, note);
  if (!stored) return fail(stored.error());
  messageEvent(x, *stored);
  keepNote(x, *stored);
  const std::int64_t id = stored->id;
  // Looks the note up again by id, since starting the triage may have changed its entry in the
  // working copy. The stored version is the fallback when the entry is gone.
  auto current = [&]() -> store::PlanMessage {
    for (const auto& m : *x.p.messages) {
      if (m.id == id) return m;
    }
    return *stored;
  };

  if (lead && working) {
    // A triage dropped because the plan moved on during the lead's memory
    // query is started by a later pass; the note is stored all the same.
    if (auto r = startTriage(ctx, x); !r && !x.stale) return fail(r.error());
    return current();
  }
  if (lead) {
    // Still being planned: the note goes to the lead's revision.
    if (s_.opts_.Plans == nullptr) return fail(stateRefused("no plan service"));
    plans::RevisionOptions o;
    o.Attachments = stored->attachments;
    // Fills the options before the revision starts, because ReviseAutomatic is handed them as they
    // are then.
    if (auto r = s_.leadStartMemory(ctx, x, o); !r) return fail(r.error());
    auto revised = s_.opts_.Plans->ReviseAutomatic(ctx, x.p.id, stored->text, o);
    if (!revised) return fail(revised.error());
    return deliverMessage(ctx, x, revised->lead_run_id.value_or(""), *stored);
  }
  // The note stays queued; roleNotes hands it to the worker's next run.
  if (workerPending(x, req.to)) return *stored;
  return routeWorkerNote(ctx, x, *stored);
}

Result<void> Lead::validateMessage(const Execution& x, const std::string& to, const std::string& text) const {
  const std::string& status = x.p.status;
  // A verified plan has an error of its own, apart from the other ended states, because new work
  // on it needs a follow-up.
  if (status == store::kPlanVerified) return fail(Error(ErrFollowupRequired));
  if (status == store::kPlanCancelled || status == store::kPlanFailed) return fail(stateRefused("plan has ended"));
  // The limit counts code points, not bytes, so 8000 accented letters still pass although they
  // take more than 8000 bytes in UTF-8.
  if (text.empty() || text::rune_count(text) > kNoteLimit) return fail(invalidNote("text empty or too long"));
  if (toLead(to)) {
    static constexpr std::string_view kOpen[] = {"brief_ready",    "ready",   "invalid", "needs_decision",
                                                 "working",        "blocked", "queued"};
    if (std::ranges::find(kOpen, status) == std::end(kOpen)) return fail(stateRefused("plan is not open to notes"));
    return {};
  }
  if (to == "reviewer") {
    if (x.p.pipeline == 2) return fail(invalidNote("no reviewer in this pipeline"));
    return {};
  }
  const store::Worker* w = workerIDOrRole(x.team(), to);
  // A paused developer or custom worker falls through to the refusal at the end.
  if (w != nullptr && (w->role == "developer" || w->role == "custom") && !w->paused) return {};
  if (w != nullptr && x.p.pipeline == 2 && (w->role == "qa" || w->role == "analyst")) return {};
  return fail(invalidNote("unknown recipient"));
}

Result<store::PlanMessage> Lead::deliverMessage(const Context& ctx, Tx& x, const std::string& run_id,
                                                store::PlanMessage note) {
  note.status = std::string(store::kMessageDelivered);
  note.delivered_run_id = run_id;
  note.delivered_at = s_.now();
  // Saved before the working copy and the event, so a failed save leaves the copy's note still
  // queued and announces nothing.
  if (auto r = s_.opts_.Store->SavePlanMessage(ctx, note); !r) return fail(r.error());
  // Kept in the working copy too, so a second role start in the same
  // operation does not hand the note out again.
  keepNote(x, note);
  messageEvent(x, note);
  return note;
}

// Only collects the notes and leaves their status alone. The caller passes the returned list to
// deliverNotes once the run has started, so a start that fails leaves them queued for the next
// one.
Result<std::vector<store::PlanMessage>> Lead::roleNotes(const Context&, Tx& x, runs::RoleStart& start) {
  std::vector<contract::AttachmentRef> attachments = x.p.request_attachments;
  // The reviewer is addressed by role; other runs are matched by worker id. Pipeline 2 also
  // accepts the role name, so a note to "qa" reaches whichever worker runs in that role.
  const std::string target = start.Role == "reviewer" ? std::string("reviewer") : start.WorkerID;
  std::vector<store::PlanMessage> taken;
  json::Value texts = json::Value::array();
  for (const auto& m : x.p.messages.value_or(std::vector<store::PlanMessage>{})) {
    if (m.status != store::kMessageQueued) continue;
    const bool mine = m.to == target || (x.p.pipeline == 2 && (m.to == start.WorkerID || m.to == start.Role));
    if (!mine) continue;
    taken.push_back(m);
    texts.push_back(m.text);
    // A note's own text goes into the packet, while UserMessages takes the text of the original it
    // was made from. The two can differ for a child note.
    for (auto& original : routedUserMessages(x, m)) start.UserMessages.push_back(std::move(original));
    attachments.insert(attachments.end(), m.attachments.begin(), m.attachments.end());
  }
  start.Attachments = std::move(attachments);
  // An empty packet counts as an empty object. Other JSON kinds are refused, because "user_notes"
  // needs an object to be added to.
  auto packet = jsonread::parse(start.Text.empty() ? "{}" : start.Text);
  if (!packet || !packet->is_object()) return fail(Error("role notes: the role packet is not an object"));
  json::Value out = json::Value::object();
  for (auto& [k, v] : packet->items()) out[k] = v;
  // Set even when no note was taken, as an empty array, and it replaces a "user_notes" the packet
  // already carried.
  out["user_notes"] = std::move(texts);
  start.Text = json::encode(out);
  return taken;
}

Result<void> Lead::deliverNotes(const Context& ctx, Tx& x, const std::vector<store::PlanMessage>& notes,
                                const std::string& run_id) {
  for (const auto& note : notes) {
    if (auto r = deliverMessage(ctx, x, run_id, note); !r) return fail(r.error());
  }
  return {};
}

bool Lead::workerPending(const Execution& x, const std::string& to) const {
  // Without tasks nobody can be said to be finished, so the note waits.
  if (x.plan.tasks.empty()) return true;
  const store::Worker* w = workerIDOrRole(x.team(), to);
  // Checking roles look at every task, other workers only at those assigned to them. With one task
  // of dev_a done and one of dev_b still open, a note to dev_a is finished business, but one to
  // "qa" is still pending.
  const bool checker = to == "reviewer" || to == "qa" || to == "analyst" ||
                       (w != nullptr && (w->role == "qa" || w->role == "analyst"));
  for (const auto& t : x.plan.tasks) {
    if (!checker && t.assignee != to) continue;
    // The lookup is not const, hence the cast; the record is only read here.
    const store::AgentTask* record = const_cast<Execution&>(x).task(t.id);
    // A planned task without a record has not ended, so it counts as work to do.
    if (record == nullptr) return true;
    const std::string& s = record->status;
    if (s != "done" && s != "failed" && s != "cancelled") return true;
  }
  return false;
}

Result<void> Lead::routeFinishedNotes(const Context& ctx, Tx& x) {
  // A copy, because routeWorkerNote adds child notes to x.p.messages while this loop runs.
  const auto notes = x.p.messages.value_or(std::vector<store::PlanMessage>{});
  for (const auto& m : notes) {
    if (m.status != store::kMessageQueued || toLead(m.to) || workerPending(x, m.to)) continue;
    if (auto r = routeWorkerNote(ctx, x, m); !r) return fail(r.error());
  }
  return {};
}

// Passes a finished worker's note to the lead as a child note with the same text and attachments,
// and returns the original as routed. Once work exists the child goes to triage; before that it
// goes to the planning lead's revision.
Result<store::PlanMessage> Lead::routeWorkerNote(const Context& ctx, Tx& x, store::PlanMessage note) {
  note.route = store::RawJSON{R"({"reason":"worker_done","route":"lead"})"};
  store::PlanMessage child;
  child.plan_id = x.p.id;
  child.to = "lead";
  child.text = note.text;
  child.attachments = note.attachments;
  child.status = std::string(x.p.work ? store::kMessageTriaging : store::kMessageQueued);
  // The note and its child go to the store in one call, before the lead is started on them.
  if (auto r = routeMessage(ctx, x, child, note); !r) return fail(r.error());
  auto routed = std::ranges::find_if(*x.p.messages, [&](const store::PlanMessage& m) { return m.id == note.id; });
  // Copied out, since starting the triage may change the list the iterator points into.
  const store::PlanMessage out = *routed;
  if (x.p.work) {
    if (auto r = startTriage(ctx, x); !r) return fail(r.error());
    return out;
  }
  if (s_.opts_.Plans == nullptr) return fail(stateRefused("no plan service"));
  plans::RevisionOptions o;
  o.UserMessages = originalMessage(note);
  o.Attachments = note.attachments;
  if (auto r = s_.leadStartMemory(ctx, x, o); !r) return fail(r.error());
  auto revised = s_.opts_.Plans->ReviseAutomatic(ctx, x.p.id, note.text, o);
  if (!revised) return fail(revised.error());
  auto delivered = deliverMessage(ctx, x, revised->lead_run_id.value_or(""), x.p.messages->back());
  if (!delivered) return fail(delivered.error());
  return out;
}

Result<std::optional<store::PlanMessage>> Lead::followupMessage(const Context& ctx, Tx& x,
                                                                const std::string& to,
                                                                const std::vector<std::string>& attachment_ids,
                                                                const std::string& text) {
  // Without attachments the follow-up's text becomes a task of its own.
  if (attachment_ids.empty()) return std::nullopt;
  const std::string target = to.empty() ? std::string("auto") : to;
  const std::string trimmed(text::trim_space(text));
  // Checked as the plan will be: working again.
  const std::string status = std::exchange(x.p.status, "working");
  auto valid = validateMessage(x, target, trimmed);
  x.p.status = status;
  if (!valid) return fail(valid.error());
  if (s_.opts_.Plans == nullptr) return fail(invalidNote("attachments need the plan service"));
  auto refs = s_.opts_.Plans->AttachmentRefs(ctx, x.p.thread_id, attachment_ids);
  if (!refs) return fail(refs.error());
  store::PlanMessage note;
  note.plan_id = x.p.id;
  note.to = target;
  note.text = trimmed;
  note.attachments = std::move(*refs);
  // The same choice Message makes for a running plan: triage for the lead, queued for anyone else.
  note.status = std::string(toLead(target) ? store::kMessageTriaging : store::kMessageQueued);
  return note;
}

// Does not start a triage or a run. It stores the note, adds it to the working copy and announces
// it; an empty note is accepted and does nothing.
Result<void> Lead::queueFollowupMessage(const Context& ctx, Tx& x,
                                        const std::optional<store::PlanMessage>& note) {
  if (!note) return {};
  auto stored = s_.opts_.Store->CreatePlanMessage(ctx, *note);
  if (!stored) return fail(stored.error());
  keepNote(x, *stored);
  messageEvent(x, *stored);
  return {};
}

// Stores the routed note together with its child, if there is one, then brings the slot, the
// checkpoint, the working copy and the events into line with it.
Result<void> Lead::routeMessage(const Context& ctx, Tx& x, const std::optional<store::PlanMessage>& child,
                                const store::PlanMessage& note) {
  auto routed = s_.opts_.Store->RoutePlanMessage(ctx, child, note);
  if (!routed) return fail(routed.error());
  // The slot's triage of this note is over.
  if (x.pc.triage.message_id == note.id && !x.pc.triage.block) x.pc.triage = TriageState{};
  // Saved before the events go out, so a failed save announces nothing. A plan without work has no
  // checkpoint to save here.
  if (x.p.work) {
    if (auto r = s_.save(ctx, x); !r) return r;
  }
  for (const auto& m : *routed) {
    // The versions returned by the store are kept, so a new child enters the working copy as
    // stored.
    keepNote(x, m);
    messageEvent(x, m);
  }
  return {};
}

}  // namespace morvalix::work
