/*
 * Turns event bus envelopes into push notices and delivers them to phones. Run subscribes from the
 * current cursor, classifies each envelope and hands the result to Notify, which drops remembered
 * keys and queues the rest. A second thread takes notices off that queue and sends them, so a slow
 * request does not hold up the bus. The key carries the repeat rule: an empty one means no notice,
 * and equal keys count as one notice while remembered. Expo::Send picks the phones that have a
 * text for the kind and posts to them in batches, matching answers to phones by position.
 */
#include "server/internal/mobile/push/push.h"

#include <map>
#include <set>
#include <thread>

#include "common/json/members.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/time.h"

namespace morvalix::mobile::push {

namespace {

// Joins the parts with colons, as in "perm:r1:q1". The separator depends on what is already
// written, so an empty first part leaves no colon, while an empty last part leaves a trailing one
// ("done:").
std::string join_key(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += ':';
    out += p;
  }
  return out;
}

// Parses without throwing. Bad JSON and valid JSON that is not an object give the same default
// value, so callers need only one is_object check.
json::Value parse_object(std::string_view text) {
  auto v = json::Value::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return json::Value();
  return v;
}

struct PlanPayload {
  std::string plan_id;
  std::string status;
  std::int64_t revision = 0;
};

// Refuses the whole payload when a field has the wrong type. A missing or null revision stays 0,
// while one such as 2.5 or "2" gives no result.
std::optional<PlanPayload> decode_plan(const std::string& payload) {
  auto v = parse_object(payload);
  if (!v.is_object()) return std::nullopt;
  PlanPayload p;
  if (!json::optional_text(v, "plan_id", p.plan_id) || !json::optional_text(v, "status", p.status)) return std::nullopt;
  if (auto it = v.find("revision"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    p.revision = it->get<std::int64_t>();
  }
  return p;
}

struct PermissionPayload {
  std::string plan_id;
  std::string actor_role;
  std::string request_id;
  bool supported = false;
  std::string tool;
};

// Reads the fields that PendingPermission needs from several envelope types at once: plan_id and
// actor_role matter for run.accepted, the others for permission envelopes. A missing or null
// "supported" counts as false.
std::optional<PermissionPayload> decode_permission(const std::string& payload) {
  auto v = parse_object(payload);
  if (!v.is_object()) return std::nullopt;
  PermissionPayload p;
  if (!json::optional_text(v, "plan_id", p.plan_id) || !json::optional_text(v, "actor_role", p.actor_role) ||
      !json::optional_text(v, "request_id", p.request_id) || !json::optional_text(v, "tool", p.tool)) {
    return std::nullopt;
  }
  if (auto it = v.find("supported"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    p.supported = it->get<bool>();
  }
  return p;
}

// The request id of a permission or input request; empty when the payload
// does not decode or names none.
std::string request_id_of(const std::string& payload) {
  auto v = parse_object(payload);
  std::string id;
  if (!v.is_object() || !json::optional_text(v, "request_id", id)) return "";
  return id;
}

// Guards against an envelope that the plan has moved past: a payload with revision 3 does not
// match a stored plan at revision 4, nor does an equal revision with another status.
bool plan_matches(const store::Plan& plan, const PlanPayload& p) {
  return plan.id == p.plan_id && plan.status == p.status && plan.revision == p.revision;
}

}  // namespace

// Writes one complete object, so a caller can place it as an array element or right after a key,
// as batch does with "data".
void write_json(json::Writer& w, const Data& d) {
  w.begin_object().member("kind", d.Kind);
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) w.member(k, v);
  };
  opt("project_id", d.ProjectID);
  opt("thread_id", d.ThreadID);
  opt("run_id", d.RunID);
  opt("request_id", d.RequestID);
  opt("plan_id", d.PlanID);
  opt("terminal_id", d.TerminalID);
  opt("post_id", d.PostID);
  w.end_object();
}

Notice Terminal(const termattention::Item& item) {
  Notice n;
  // The start of the wait is part of the key, so a later wait of the same terminal is a new
  // notice, while repeated reports of one wait collapse into one.
  n.Key = join_key({"term", item.ID, timefmt::rfc3339_nano(item.Since)});
  // Only the id is known here; Expo::Send replaces it with the project's name when it can read
  // one.
  n.Title = item.ProjectID;
  // Every state other than "approval" becomes "turn".
  n.Data.Kind = item.State == "approval" ? "approval" : "turn";
  n.Data.ProjectID = item.ProjectID;
  n.Data.TerminalID = item.ID;
  return n;
}

Notice Post(const std::string& project_id, const std::string& post_id) {
  Notice n;
  // The key holds nothing but the post id, so a post notifies once for as long as its key is
  // remembered.
  n.Key = join_key({"post", post_id});
  n.Title = project_id;
  n.Data.Kind = "post";
  n.Data.ProjectID = project_id;
  n.Data.PostID = post_id;
  return n;
}

// Replays the envelopes in order and keeps the open request ids of each run that belongs to the
// plan. It relies on a run's run.accepted coming before its requests, since that envelope decides
// whether the run counts.
bool PendingPermission(const std::string& plan_id, const std::string& detail,
                       const std::vector<contract::Envelope>& events) {
  std::string wanted;
  // A detail that is not a JSON object leaves `wanted` empty, and then every request of the plan's
  // runs counts.
  if (auto d = parse_object(detail); d.is_object()) json::optional_text(d, "request_id", wanted);
  std::map<std::string, bool> own;
  std::map<std::string, std::set<std::string>> open;
  for (const auto& e : events) {
    auto p = decode_permission(e.payload);
    if (!p) continue;
    if (e.type == "run.accepted") {
      // A run counts only when it names this plan and has a role. Other runs are stored as false
      // and skipped below, like runs that were never accepted.
      own[e.run_id] = p->plan_id == plan_id && !p->actor_role.empty();
      continue;
    }
    auto it = own.find(e.run_id);
    if (it == own.end() || !it->second) continue;
    const bool terminal = contract::is_terminal_type(e.type);
    // Envelopes about other requests are passed over, but the end of a run is let through: it need
    // not name a request, and it closes them all.
    if (!wanted.empty() && p->request_id != wanted && !terminal) continue;
    if (terminal) {
      open.erase(e.run_id);
    } else if (e.type == "permission.resolved") {
      // Takes out one id and may leave an empty set behind, which is why the final loop looks for
      // a non-empty set. With q1 and q2 asked and q1 resolved, {q2} remains and the answer is
      // true.
      if (auto o = open.find(e.run_id); o != open.end()) o->second.erase(p->request_id);
    } else if (e.type == "permission.required" && (p->supported || p->tool == "browser")) {
      open[e.run_id].insert(p->request_id);
    }
  }
  for (const auto& [run, requests] : open) {
    if (!requests.empty()) return true;
  }
  return false;
}

// Works in two steps: first it looks up what the envelope's type needs, then it builds the notice
// from those facts. A lookup of the plan or the unfinished runs that fails is returned as an
// error, unlike the thread lookup.
Result<Notice> Reader::Classify(const Context& ctx, const contract::Envelope& e) {
  const bool permission = e.type == "permission.required";
  const bool input = e.type == "input.required";
  const bool plan = e.type == "plan.updated";
  const bool done = e.type == "run.completed";
  // Leaves before the lookups, so the many envelopes that never notify cost no store reads.
  if (!permission && !input && !plan && !done) return Notice{};

  Facts facts;
  // On failure ThreadKind stays empty as well, so a finished run of an unknown thread gives no
  // notice, because only "chat" passes below.
  if (auto t = threads_.Target(ctx, e.thread_id)) {
    facts.ThreadKind = t->thread_kind;
    facts.ProjectTitle = t->project_title;
  }
  std::optional<PlanPayload> pp;
  if (plan) {
    pp = decode_plan(e.payload);
    // Other statuses leave facts.Plan unset, which the plan branch below turns into an empty
    // notice.
    if (pp && !pp->plan_id.empty() && (pp->status == "needs_decision" || pp->status == "blocked")) {
      auto stored = plans_.Plan(ctx, pp->plan_id);
      if (!stored) return fail(stored.error().wrap("read plan"));
      facts.Plan = std::move(*stored);
      const auto& work = facts.Plan->work;
      // The unfinished runs are read only for a permission decision, the one case in which
      // PendingPermission is asked.
      if (work && work->decision && work->decision->category == "permission") {
        auto events = events_.UnfinishedEvents(ctx);
        if (!events) return fail(events.error().wrap("read unfinished events"));
        facts.Events = std::move(*events);
      }
    }
  }

  Notice n;
  n.Data.ProjectID = e.project_id;
  n.Data.ThreadID = e.thread_id;
  n.Data.RunID = e.run_id;
  if (permission || input) {
    const auto request = request_id_of(e.payload);
    // Both ids are needed for the key; without them, unrelated requests would share one key and be
    // dropped as repeats.
    if (request.empty() || e.run_id.empty()) return Notice{};
    n.Key = join_key({permission ? "perm" : "input", e.run_id, request});
    n.Data.Kind = permission ? "approval" : "input";
    n.Data.RequestID = request;
  } else if (plan) {
    // facts.Plan is set only after the payload decoded, so `pp` holds a value whenever the second
    // test runs.
    if (!facts.Plan || !plan_matches(*facts.Plan, *pp)) return Notice{};
    const auto& p = *facts.Plan;
    // Kept in a named string because the key parts below are views into it.
    const auto revision = std::to_string(p.revision);
    if (pp->status == "needs_decision") {
      // While the plan is talking, the run id replaces the revision, so several revisions within
      // one run notify once: "question:pl:r9" instead of "question:pl:4".
      n.Key = join_key({"question", p.id, p.talking ? std::string_view(e.run_id) : std::string_view(revision)});
      n.Data.Kind = "question";
    } else {
      if (!p.work || !p.work->decision) return Notice{};
      const auto& d = *p.work->decision;
      // The open request has its own "approval" notice, so a decision notice would announce the
      // same wait twice.
      if (d.category == "permission" && PendingPermission(p.id, d.detail, facts.Events)) return Notice{};
      n.Key = join_key({"decision", p.id, revision});
      n.Data.Kind = "decision";
    }
    n.Data.PlanID = p.id;
  } else {
    if (facts.ThreadKind != "chat" || e.run_id.empty()) return Notice{};
    n.Key = join_key({"done", e.run_id});
    n.Data.Kind = "done";
  }
  // A title of blanks only counts as missing.
  n.Title = text::trim_space(facts.ProjectTitle).empty() ? e.project_id : facts.ProjectTitle;
  return n;
}

// ---- notifier ----

bool Notifier::add(const std::string& key) {
  // The caller holds `mu_`. A repeat returns here without moving its key to a newer slot, so keys
  // are forgotten in the order in which they were first seen.
  if (keys_.contains(key)) return false;
  auto& slot = order_[next_];
  // An empty slot has never been used, since Notify turns empty keys away. With 2048 slots, the
  // 2049th new key overwrites slot 0 and forgets the first one.
  if (!slot.empty()) keys_.erase(slot);
  slot = key;
  next_ = (next_ + 1) % kRememberedKeys;
  keys_.insert(key);
  return true;
}

void Notifier::Notify(const Notice& n) {
  if (n.Key.empty()) return;
  {
    std::lock_guard lock(mu_);
    // The key is recorded before the queue is checked, and `mu_` is released before the queue's
    // lock is taken, so the two locks are never held together.
    if (!add(n.Key)) return;
  }
  {
    std::lock_guard lock(queue_mu_);
    // With 64 notices waiting, the 65th is counted and dropped rather than making the caller wait.
    if (queue_.size() >= kQueueSize) {
      dropped_.fetch_add(1);
      return;
    }
    queue_.push_back(n);
  }
  queue_cv_.notify_one();
}

// A failed classification loses only its own envelope: it is logged, and consume still moves the
// cursor past it.
void Notifier::enqueue(const Context& ctx, const contract::Envelope& e) {
  auto n = opts_.Classify(ctx, e);
  if (!n) {
    log::warn("mobile push classify", {{"err", n.error().message()}});
    return;
  }
  Notify(*n);
}

// Handles the backlog first, then live envelopes, and returns when the context ends or the
// subscription closes. `cursor` belongs to Run, which uses it to resubscribe after the last
// envelope taken.
void Notifier::consume(const Context& ctx, Subscription& sub, std::int64_t& cursor) {
  auto take = [&](const contract::Envelope& e) {
    enqueue(ctx, e);
    // The maximum keeps an envelope with a lower cursor from moving the resume point back.
    cursor = std::max(cursor, e.server_cursor);
  };
  for (const auto& e : sub.Backlog) {
    if (ctx.done()) return;
    take(e);
  }
  contract::Envelope e;
  // The queue is read in short waits so that the end of the context is seen.
  constexpr auto kWait = std::chrono::milliseconds(200);
  while (!ctx.done()) {
    switch (sub.Receive(e, std::chrono::steady_clock::now() + kWait)) {
      case Subscription::Status::event:
        take(e);
        break;
      case Subscription::Status::timeout:
        break;
      case Subscription::Status::closed:
        return;
    }
  }
}

void Notifier::send(const Context& ctx) {
  constexpr auto kWait = std::chrono::milliseconds(100);
  while (!ctx.done()) {
    Notice n;
    {
      std::unique_lock lock(queue_mu_);
      // The short wait lets the loop see the end of the context even without a wake-up. The
      // predicate also catches a notice queued before the wait began.
      if (!queue_cv_.wait_for(lock, kWait, [&] { return !queue_.empty(); })) continue;
      n = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the queue's lock, so Notify is not held up by a request. A failed notice is
    // logged and not queued again; an error after the context ended is not even logged.
    if (auto r = opts_.Sender->Send(ctx, n); !r && !ctx.done()) {
      log::warn("mobile push send", {{"err", r.error().message()}});
    }
  }
}

Result<void> Notifier::Run(const Context& ctx) {
  auto start = opts_.Cursors->CurrentCursor(ctx);
  if (!start) return fail(start.error());
  std::int64_t cursor = *start;
  // The sending thread gets its own cancellable context, so Run can end it before joining.
  auto [sctx, stop] = ctx.with_cancel();
  std::thread sender([this, c = sctx] { send(c); });
  while (!ctx.done()) {
    auto sub = opts_.Events->Subscribe(ctx, cursor);
    if (!sub) {
      if (ctx.done()) break;
      log::warn("mobile push subscribe", {{"err", sub.error().message()}});
      // Only a failed subscription pauses. One that closed after working is renewed at once.
      SleepFor(ctx, {}, kResubscribeAfter);
      continue;
    }
    consume(ctx, *sub, cursor);
    // Close is optional; a source may leave it unset.
    if (sub->Close) sub->Close();
  }
  stop();
  queue_cv_.notify_all();
  // The thread uses this object's queue and options, and a std::thread must be joined before it is
  // destroyed, so Run does not return until it has ended.
  sender.join();
  return {};
}

// ---- Expo ----

Expo::Expo(PushStore& devices, std::string_view base) : devices_(devices) {
  // Trailing slashes are removed below because kSendPath begins with one.
  std::string b(base.empty() ? kDefaultExpoBase : base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  url_ = b + std::string(kSendPath);
}

Result<void> Expo::Send(const Context& ctx, const Notice& notice) {
  const bool terminal = !notice.Data.TerminalID.empty();
  // A terminal notice that may not go out now is dropped as a success, before the devices are
  // read.
  if (terminal && !terminal_allowed()) return {};
  auto targets = devices_.PushTargets(ctx);
  if (!targets) return fail(targets.error().wrap("push targets"));
  // Points into `targets`, which must therefore stay alive and unchanged until the last batch is
  // done.
  std::vector<const devices::PushTarget*> kept;
  auto text = [](const devices::PushTarget& t, const std::string& kind) {
    auto it = t.Texts.find(kind);
    return it == t.Texts.end() ? std::string_view() : std::string_view(it->second);
  };
  for (const auto& t : *targets) {
    if (text(t, notice.Data.Kind).empty()) continue;
    // A terminal notice also needs a "turn" text: a phone with only an "approval" text gets
    // approvals of runs but none of terminals.
    if (terminal && text(t, "turn").empty()) continue;
    kept.push_back(&t);
  }
  if (kept.empty()) return {};

  Notice n = notice;
  // Terminal and post notices arrive with the project id as title. The name is looked up only once
  // a phone is known to want the notice, and a blank name or unknown project keeps the id.
  if ((terminal || !notice.Data.PostID.empty()) && Projects != nullptr) {
    auto projects = Projects->Projects(ctx);
    if (!projects) return fail(projects.error().wrap("projects"));
    n.Title = n.Data.ProjectID;
    for (const auto& p : *projects) {
      if (p.id == n.Data.ProjectID && !text::trim_space(p.name).empty()) n.Title = p.name;
    }
  }

  std::optional<Error> failed;
  // 250 phones make batches of 100, 100 and 50. A failed batch does not stop the next; its error
  // is joined to the others.
  for (std::size_t i = 0; i < kept.size(); i += kBatchSize) {
    // Asked again before each batch, since the answer may have changed during the previous
    // request.
    if (terminal && !terminal_allowed()) break;
    const auto end = std::min(kept.size(), i + kBatchSize);
    std::vector<const devices::PushTarget*> part(kept.begin() + static_cast<std::ptrdiff_t>(i),
                                                 kept.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto r = batch(ctx, n, part); !r) failed = failed ? Error::join(*failed, r.error()) : r.error();
  }
  if (failed) return fail(*failed);
  return {};
}

// Sends one message per phone in a single request. The answer's tickets are tied to phones only by
// their place in the list, so the order of `targets` must not change in between.
Result<void> Expo::batch(const Context& ctx, const Notice& n, const std::vector<const devices::PushTarget*>& targets) {
  json::Writer w;
  w.begin_array();
  for (const auto* t : targets) {
    // at() relies on Send having kept only phones with a text for this kind; a missing one would
    // throw.
    w.begin_object().member("to", t->Token).member("title", n.Title).member("body", t->Texts.at(n.Data.Kind)).key("data");
    write_json(w, n.Data);
    w.member("sound", "default").member("priority", "high").end_object();
  }
  w.end_array();
  const std::string body = w.take();

  // libcurl does not copy a header list, so it has to outlive the transfer. Declared before the
  // handle, it is also destroyed after it.
  curlutil::HeaderList headers;
  if (!headers.add("Content-Type: application/json") || !headers.add("Accept: application/json")) {
    return fail(Error("expo request: no memory for headers"));
  }
  curlutil::Capture answer{.cap = kMaxAnswer, .body = {}, .over = false};
  curlutil::PooledHandle handle(pool_);
  if (!handle) return fail(Error("expo request: cannot create a transfer"));
  CURL* h = handle.get();
  curlutil::SetExchange(h, url_, ctx, std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout), answer);
  curlutil::SetMethod(h, "POST", body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  std::string error;
  const CURLcode rc = curlutil::Perform(h, error);
  // An answer past the cap is read as far as the cap; it then fails to decode.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && answer.over)) return fail(Error("expo request: " + error));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return fail(Error("expo_status_" + std::to_string(status)));

  auto doc = json::Value::parse(answer.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(Error("expo answer: invalid JSON"));
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_array()) return fail(Error("expo answer: data is not a list"));
  // With a different count, a ticket could be read as the answer for the wrong phone.
  if (data->size() != targets.size()) return fail(ErrTicketCount);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& ticket = (*data)[i];
    if (!ticket.is_object()) return fail(Error("expo answer: ticket is not an object"));
    std::string st;
    if (!json::optional_text(ticket, "status", st)) return fail(Error("expo answer: ticket status is not a text"));
    if (st != "error") continue;
    std::string code;
    if (auto d = ticket.find("details"); d != ticket.end() && d->is_object()) json::optional_text(*d, "error", code);
    // The service's code for a token that no longer reaches an app. The token is cleared so later
    // notices skip it; this does not count as a failed send.
    if (code == "DeviceNotRegistered") {
      if (auto r = devices_.ClearPush(ctx, targets[i]->ID, targets[i]->Token); !r) {
        return fail(r.error().wrap("clear push token"));
      }
      continue;
    }
    // Any other ticket error is logged, and the batch still succeeds.
    log::warn("mobile push ticket", {{"code", code}});
  }
  return {};
}

}  // namespace morvalix::mobile::push
