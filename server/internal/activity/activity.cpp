/*
 * Keeps a feed of work that belongs to threads. Stored records link a thread to a piece of work,
 * and one resolver per kind supplies the current state whenever the feed is read or cleared. Watch
 * runs a thread that hands bus events to Observe, which finds the threads linked to the changed
 * work and publishes a notice for them. A notice carries only the project and thread ids, so the
 * state itself has to be read through List. Stop joins the watcher, and both Watch and the
 * destructor go through it.
 */
#include "server/internal/activity/activity.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/json/json.h"
#include "common/log/log.h"

namespace morvalix::activity {

namespace {

// The members of a change event's payload the feed reads; absent or null
// members stay empty.
struct Change {
  std::string plan_id;
  std::string run_id;
  std::string id;
  std::string job_id;
  std::string initiator_kind;
  std::string initiator_thread;
};

// A member of the wrong type is an error, unlike an absent or null one, which reads as an empty
// string.
Result<std::string> text_member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(std::string("member ") + name + " is not a string");
  return it->get<std::string>();
}

// An object member: absent or null gives an empty object.
Result<nlohmann::json> object_member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nlohmann::json::object();
  if (!it->is_object()) return fail(std::string("member ") + name + " is not an object");
  return *it;
}

Result<Change> decode_change(std::string_view payload) {
  // With exceptions turned off, malformed input comes back as a discarded value.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("decode change: payload is not a json object");
  Change c;
  auto set = [&](std::string& dest, const nlohmann::json& obj, const char* name) -> Result<void> {
    auto v = text_member(obj, name);
    if (!v) return fail(v.error());
    dest = std::move(*v);
    return {};
  };
  auto job = object_member(j, "job");
  if (!job) return fail(job.error().wrap("decode change"));
  auto initiator = object_member(j, "initiator");
  if (!initiator) return fail(initiator.error().wrap("decode change"));
  // All six members are read before the loop starts; the first failure in this order is returned
  // and the partly filled change is dropped.
  for (auto r : {set(c.plan_id, j, "plan_id"), set(c.run_id, j, "run_id"), set(c.id, j, "id"),
                 set(c.job_id, *job, "id"), set(c.initiator_kind, *initiator, "kind"),
                 set(c.initiator_thread, *initiator, "thread_id")}) {
    if (!r) return fail(r.error().wrap("decode change"));
  }
  return c;
}

// The key a change event names, or nothing for types the feed ignores.
std::optional<Key> key_of(std::string_view type, const Change& c) {
  // For example, "flows.run_changed" with run_id "r1" gives the key "test", "r1". A payload
  // without the id still gives a key, with an empty Ref that Observe skips.
  if (type == "plan.updated") return Key{"team", c.plan_id};
  if (type == "staff.run_changed") return Key{"staff", c.run_id};
  if (type == "flows.run_changed") return Key{"test", c.run_id};
  if (type == "design.changed") return Key{"design", c.id};
  if (type == "job.updated") return Key{"job", c.job_id};
  return std::nullopt;
}

// The type alone decides whether there is a key, so an empty change is enough, and the list of
// types is kept in one place.
bool watched_type(std::string_view type) { return key_of(type, Change{}).has_value(); }

}  // namespace

std::unique_ptr<Service> Service::New(Options opts) { return std::make_unique<Service>(std::move(opts)); }

Service::Service(Options opts)
    : opts_([&] {
        // The table is copied here, so the caller's later changes to its own
        // map have no effect on the feed.
        Options o = std::move(opts);
        if (!o.Now) o.Now = timefmt::now;
        return o;
      }()) {}

// The watcher thread uses this object, so it must be joined before the members go away.
Service::~Service() { Stop(); }

// Does nothing without a running watcher, so it can be called repeatedly. It must not be called
// from the watcher thread, which would then join itself. The notification cuts short a back-off
// wait in pause().
void Service::Stop() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    wait_cv_.notify_all();
    watcher_.join();
  }
}

// Without a publisher there is nobody to tell, and that counts as success.
Result<void> Service::changed(const std::string& project_id, const std::string& thread_id) {
  if (!opts_.Publisher) return {};
  contract::Envelope env;
  env.schema_version = 1;
  env.event_id = "activity:" + ids::newID();
  env.thread_id = thread_id;
  env.project_id = project_id;
  env.occurred_at = contract::server_time(opts_.Now());
  env.type = std::string(kChangedType);
  json::Writer w;
  w.begin_object().member("project_id", project_id).member("thread_id", thread_id).end_object();
  env.payload = w.take();
  auto r = opts_.Publisher->Append(env);
  if (!r) return fail(r.error());
  return {};
}

Result<void> Service::Record(const Context& ctx, const activity::Record& rec) {
  // An unknown kind is refused before anything is stored.
  if (!opts_.Resolvers.contains(rec.Kind)) return fail(ErrKind);
  auto r = opts_.Store->Record(ctx, rec);
  if (!r) return fail(r.error().wrap("activity record"));
  // Published after the write, so a reader who reacts to the notice finds the record. If
  // publishing fails, the error is returned although the record is already stored.
  return changed(rec.ProjectID, rec.ThreadID);
}

Result<void> Service::Observe(const Context& ctx, const contract::Envelope& env) {
  // Decoding is skipped for ignored types, so their payloads may have any shape. It also
  // guarantees that key_of below returns a key.
  if (!watched_type(env.type)) return {};
  auto change = decode_change(env.payload);
  if (!change) return fail(change.error());
  auto key = key_of(env.type, *change);
  if (key->Ref.empty()) return {};

  // A test run started by a thread names that thread in its event. The link is stored before the
  // lookup below, so that the lookup can find it.
  if (key->Kind == "test" && change->initiator_kind == "thread" && !change->initiator_thread.empty()) {
    activity::Record origin{change->initiator_thread, env.project_id, "test", key->Ref, {}};
    auto r = opts_.Store->Record(ctx, origin);
    if (!r) return fail(r.error());
  }

  auto origins = opts_.Store->Origins(ctx, *key);
  if (!origins) return fail(origins.error());
  if (origins->empty()) {
    // Only a plan has a second source for its origin. A plan that is missing there is normal and
    // causes no notice.
    if (key->Kind != "team") return {};
    auto plan = opts_.Store->PlanOrigin(ctx, key->Ref);
    if (!plan) {
      if (opts_.Store->IsMissing(plan.error())) return {};
      return fail(plan.error());
    }
    return changed(plan->ProjectID, plan->ThreadID);
  }
  // One notice for each linked thread; the first failure ends the loop.
  for (const auto& o : *origins) {
    auto r = changed(o.ProjectID, o.ThreadID);
    if (!r) return r;
  }
  return {};
}

// Looks up the thread's project first and returns the records of that whole project, stored ones
// followed by native ones. Callers filter by thread themselves.
Result<std::vector<activity::Record>> Service::records(const Context& ctx, const std::string& thread_id,
                                                       std::string* project) {
  auto p = opts_.Store->Project(ctx, thread_id);
  if (!p) return fail(p.error());
  auto stored = opts_.Store->List(ctx, *p);
  if (!stored) return fail(stored.error());
  auto native = opts_.Store->Native(ctx, *p);
  if (!native) return fail(native.error());
  stored->insert(stored->end(), std::make_move_iterator(native->begin()), std::make_move_iterator(native->end()));
  if (project) *project = *p;
  return std::move(*stored);
}

Result<std::vector<Item>> Service::resolve(const Context& ctx, const std::vector<activity::Record>& recs) {
  std::vector<Item> items;
  // Taken once, so all records are judged against the same moment.
  const auto cutoff = opts_.Now() - kFinishedVisible;
  for (const auto& rec : recs) {
    auto it = opts_.Resolvers.find(rec.Kind);
    if (it == opts_.Resolvers.end()) continue;
    auto st = it->second(ctx, rec);
    if (!st) {
      // Work that no longer exists is left out, while any other resolver error fails the whole
      // call.
      if (st.error().is(ErrGone)) continue;
      return fail(st.error().wrap("activity resolve " + rec.Kind));
    }
    // A default time means the resolver gave none, so the record's creation time stands in.
    auto updated = st->UpdatedAt == timefmt::Time{} ? rec.CreatedAt : st->UpdatedAt;
    // Only finished work ages out, and the boundary counts as old. With a window of ten minutes at
    // 12:00, work finished at 11:50 is hidden and work finished at 11:51 is shown.
    if (st->Status == "done" && updated <= cutoff) continue;
    Item item;
    item.Kind = rec.Kind;
    item.Ref = rec.Ref;
    item.Title = st->Title;
    item.Status = st->Status;
    if (st->Detail && st->Detail->is_object()) item.Detail = *st->Detail;
    item.Progress = st->Progress;
    item.ThreadID = rec.ThreadID;
    item.StartedAt = rec.CreatedAt;
    item.UpdatedAt = updated;
    items.push_back(std::move(item));
  }
  return items;
}

Result<activity::List> Service::List(const Context& ctx, const std::string& thread_id, const std::string& scope) {
  if (scope != "thread" && scope != "project") return fail(ErrScope);
  auto recs = records(ctx, thread_id, nullptr);
  if (!recs) return fail(recs.error());
  auto items = resolve(ctx, *recs);
  if (!items) return fail(items.error());
  activity::List out;
  // Counted before the thread filter: with five visible items in the project, two of them from
  // this thread, scope "thread" returns two items and a count of five.
  out.ProjectCount = static_cast<std::int64_t>(items->size());
  for (auto& it : *items) {
    if (scope == "project" || it.ThreadID == thread_id) out.Items.push_back(std::move(it));
  }
  // Newest first; items with the same start keep their order, stored before native.
  std::stable_sort(out.Items.begin(), out.Items.end(),
                   [](const Item& a, const Item& b) { return a.StartedAt > b.StartedAt; });
  return out;
}

// Resolves the records itself because resolve() leaves out finished work past its window, and
// Clear has to remove that too. A resolver error other than ErrGone stops it before anything is
// cleared.
Result<void> Service::Clear(const Context& ctx, const std::string& thread_id) {
  auto recs = records(ctx, thread_id, nullptr);
  if (!recs) return fail(recs.error());
  std::vector<activity::Record> done;
  for (const auto& rec : *recs) {
    if (rec.ThreadID != thread_id) continue;
    auto it = opts_.Resolvers.find(rec.Kind);
    if (it == opts_.Resolvers.end()) continue;
    auto st = it->second(ctx, rec);
    if (!st) {
      if (st.error().is(ErrGone)) continue;
      return fail(st.error());
    }
    if (st->Status == "done") done.push_back(rec);
  }
  if (auto w = opts_.Store->Clear(ctx, thread_id, done); !w) return w;
  auto project = opts_.Store->Project(ctx, thread_id);
  if (!project) return fail(project.error());
  return changed(*project, thread_id);
}

// Subscribes before stopping the old watcher, so a failed subscription leaves that one running.
// The new thread owns its copies of the context, source and subscription, and starts from the
// stored cursor.
Result<void> Service::Watch(const Context& ctx, std::shared_ptr<EventSource> source) {
  auto cursor = opts_.Store->Cursor(ctx);
  if (!cursor) return fail(cursor.error());
  auto sub = source->Subscribe(ctx, *cursor);
  if (!sub) return fail(sub.error());
  Stop();
  watcher_ = std::jthread([this, ctx, source = std::move(source), sub = std::move(*sub),
                           after = *cursor](std::stop_token stop) mutable {
    watch(stop, ctx, std::move(source), std::move(sub), after);
  });
  return {};
}

// Failures are logged and not passed on, so one bad event does not end the watch. Once the context
// has ended they are not logged either.
void Service::observe(const Context& ctx, const contract::Envelope& env) {
  auto r = Observe(ctx, env);
  if (!r && !ctx.done()) {
    log::error("activity_notification_failed", {{"type", env.type}, {"err", r.error()}});
  }
}

// Waits up to d and returns true only if neither the stop request nor the context ended it.
bool Service::pause(std::stop_token stop, const Context& ctx, std::chrono::milliseconds d) {
  std::unique_lock lock(wait_mu_);
  const auto until = std::chrono::steady_clock::now() + d;
  // Wake in steps so an ended context is seen as promptly as by the queue wait.
  while (!stop.stop_requested() && !ctx.done() && std::chrono::steady_clock::now() < until) {
    auto step = std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(), kWatchPoll);
    // The predicate stays false, so a step ends only by timeout or stop request. A wait of 250 ms
    // with a poll of 100 ms takes steps of 100, 100 and 50.
    wait_cv_.wait_for(lock, stop, step, [] { return false; });
  }
  return !stop.stop_requested() && !ctx.done();
}

void Service::watch(std::stop_token stop, Context ctx, std::shared_ptr<EventSource> source, Subscription sub,
                    std::int64_t cursor) {
  auto take_backlog = [&](Subscription& s) {
    for (const auto& env : s.Backlog) {
      observe(ctx, env);
      // The maximum keeps the cursor from moving back. It advances even when observing failed, so
      // that event is not fetched again by a later subscription.
      cursor = std::max(cursor, env.server_cursor);
    }
    s.Backlog.clear();
  };
  auto close = [](Subscription& s) {
    if (s.Close) s.Close();
    // Cleared so that closing the same subscription again does nothing.
    s.Close = nullptr;
  };

  // The backlog comes before live events, which keeps the stored order.
  take_backlog(sub);
  contract::Envelope env;
  while (true) {
    if (stop.stop_requested() || ctx.done()) break;
    // The deadline brings the loop back at least once per poll interval to check the context.
    auto status = sub.Receive(env, stop, std::chrono::steady_clock::now() + kWatchPoll);
    if (status == Subscription::Status::event) {
      observe(ctx, env);
      cursor = std::max(cursor, env.server_cursor);
      continue;
    }
    if (status == Subscription::Status::timeout) continue;
    if (status == Subscription::Status::stopped) break;

    // The bus dropped us: pick up after the last cursor seen, so nothing
    // stored meanwhile is missed. A failing bus is retried with back-off
    // rather than given up, since the feed would otherwise fall silent
    // until a restart.
    close(sub);
    // Starts afresh after each drop.
    auto delay = opts_.ResubscribeFirst;
    while (true) {
      auto next = source->Subscribe(ctx, cursor);
      if (next) {
        sub = std::move(*next);
        break;
      }
      log::error("activity_subscription_failed", {{"err", next.error()}, {"after", cursor}});
      // The dropped subscription is already closed, so returning here skips nothing.
      if (!pause(stop, ctx, delay)) {
        return;
      }
      // Doubles up to the cap: a first delay of 1 s with a cap of 5 s gives 1, 2, 4, 5, 5.
      delay = std::min(delay * 2, opts_.ResubscribeMax);
    }
    take_backlog(sub);
  }
  close(sub);
}

}  // namespace morvalix::activity
