/*
 * Creates capture tasks, sends them to the runner and keeps them in a table until they are
 * dropped. A thread capture waits for run texts and picks its runs in start, then meets window
 * captures in launch, which builds the command through frame, enters the task with put and
 * dispatches it. Key backfill builds its own command but shares the same table and timers. Timer
 * and worker callbacks hold the service weakly and look a task up again by id, because either may
 * be gone when they run. A task enters the table before its command goes out, and a failed first
 * dispatch takes it out again.
 */
#include "server/internal/memory/suggest/suggester.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "server/internal/memory/backfill/backfill.h"
#include "server/internal/memory/saveintent/saveintent.h"
#include "server/internal/memory/suggest/internal.h"
#include "server/internal/memory/suggesttext/suggesttext.h"
#include "server/internal/store/staff_context.h"

namespace morvalix::memory::suggest {

namespace {

bool blank(std::string_view s) { return text::trim_space(s).empty(); }

// Keeps the cause in the message while callers can still test the result for ErrRunnerUnavailable.
Error unavailable(const Error& cause) { return cause.wrap(ErrRunnerUnavailable.text).also(ErrRunnerUnavailable); }

}  // namespace

void write_json(json::Writer& w, const Task& t) {
  w.begin_object().member("state", t.state);
  w.key("count").integer(t.count);
  w.key("dropped").integer(t.dropped);
  if (!t.error.empty()) w.member("error", t.error);
  w.end_object();
}

bool Workers::go(std::function<void()> fn) {
  // Under the lock, so no work is queued once close has begun.
  std::lock_guard lock(mu_);
  if (closed_) return false;
  pool_.post(std::move(fn));
  return true;
}

// The flag is set under the lock but the wait happens outside it, so a go call made meanwhile gets
// false at once instead of blocking until the queue is empty.
void Workers::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  pool_.wait_queued();
}

Suggester::Impl::Impl(Options o) : opts(std::move(o)) {
  if (!opts.clock) opts.clock = relay::delivery::WallClock();
}

// Impl must be owned by a shared_ptr: its callbacks are built from weak_from_this, which yields an
// empty pointer otherwise, and they would then do nothing.
Suggester::Suggester(Options o) : impl_(std::make_shared<Impl>(std::move(o))) {}

Suggester::~Suggester() { Close(); }

void Suggester::Close() {
  {
    std::lock_guard lock(impl_->mu);
    // The destructor calls Close too, so after an explicit Close the second call stops here.
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& [id, t] : impl_->tasks) {
      if (t->timer) t->timer->Stop();
      if (t->retry_timer) t->retry_timer->Stop();
      // Cancelling the contexts comes before the wait below, so a retry dispatch under way sees
      // its task ended.
      if (t->cancel) t->cancel();
    }
    impl_->tasks.clear();
  }
  // Called with the table mutex released: queued jobs lock it to check closed, and waiting for
  // them while holding it would deadlock.
  impl_->workers.close();
}

void Suggester::SetWarn(WarnFn warn) {
  std::lock_guard lock(impl_->warn_mu);
  impl_->warn = std::move(warn);
}

void Suggester::SetSettle(SettleFn settle) {
  std::lock_guard lock(impl_->warn_mu);
  impl_->settle_fn = std::move(settle);
}

void Suggester::AfterRun(const std::string& thread_id) { impl_->after_run(thread_id); }

Result<std::string> Suggester::Suggest(const Context& ctx, const std::string& thread_id) {
  impl_->settle(ctx, thread_id);
  return impl_->start(ctx, thread_id, "proposed");
}

std::optional<Task> Suggester::GetTask(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tasks.find(id);
  if (it == impl_->tasks.end()) return std::nullopt;
  // Returned as a copy, since the entry can change or be evicted once the lock is released.
  return it->second->pub;
}

std::vector<contract::Provider> Suggester::Providers() const { return impl_->opts.runner->Providers(); }

Result<void> Suggester::ApplySuggestions(const contract::ServerMemorySuggestions& f) { return impl_->apply(f); }

// Builds the command from the caller's engine and the keyless records. Having nothing to do counts
// as success, so the caller sees an error only when a store read or the dispatch fails.
Result<void> Suggester::BackfillKeys(const Context& ctx, const std::string& project_id, contract::MemorySuggest cmd) {
  auto& o = impl_->opts;
  const auto providers = o.runner->Providers();
  if (std::none_of(providers.begin(), providers.end(), [&](const contract::Provider& p) { return p.id == cmd.provider; })) {
    return {};
  }
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, t] : impl_->tasks) {
      // Any pending task of the project blocks a backfill, chat and window captures included. A
      // task whose context has ended no longer counts, even while it is still in the table.
      if (t->project_id == project_id && t->pub.state == "pending" && !t->ctx.done()) return {};
    }
  }
  auto t = std::make_shared<Entry>();
  t->pub.state = "pending";
  t->project_id = project_id;
  // Marks the entry as a backfill, which makes retry check quotas before it moves to the fallback
  // engine.
  t->backfill_project = project_id;
  t->status = "auto";
  auto records = o.store->MemoryBackfillRecords(ctx, project_id);
  if (!records) {
    if (records.error().is(ErrNotOffered)) return {};
    return fail(records.error());
  }
  if (records->empty()) return {};
  // With 120 records waiting, the first 50 go out and the other 70 are left for a later backfill.
  if (records->size() > kBackfillRecords) records->resize(kBackfillRecords);
  // The command gets its copy before the entry takes the vector by move; in the other order the
  // command would carry no records.
  cmd.key_records = *records;
  t->key_records = std::move(*records);
  const std::string id = o.new_id();
  cmd.task_id = id;
  // A command that already names a fallback provider keeps its engine choice; otherwise the
  // settings and the runner's providers decide.
  if (cmd.fallback_provider.empty()) {
    auto settings = o.store->MemorySettings(ctx);
    if (!settings) return fail(settings.error());
    cmd = capturepolicy::Select(*settings, providers, std::move(cmd));
  }
  cmd.transcript.clear();
  t->fallback = cmd.fallback_model;
  t->fallback_provider = cmd.fallback_provider;
  t->frame = cmd;
  impl_->put(id, t);
  if (auto r = o.runner->Dispatch(ctx, cmd); !r) {
    impl_->drop(id);
    return fail(r.error());
  }
  return {};
}

Result<void> Suggester::SuggestWindow(const Context& ctx, Window w) {
  // Checked before the turns are moved into the entry, so an empty window creates no task.
  if (suggesttext::Messages(w.turns).empty()) return fail(ErrEmptyWindow);
  auto t = std::make_shared<Entry>();
  t->pub.state = "pending";
  t->project_id = w.project_id;
  t->status = "auto";
  t->sources = std::move(w.turns);
  t->source_kind = w.source_kind;
  t->done = std::move(w.done);
  t->policy = capturepolicy::Load(w.project_path, w.project_name);
  // Only the project and provider are filled in. The entry has no run id either, so frame skips
  // the run engine lookup and starts from the window's provider.
  store::SuggestSource src;
  src.project_id = w.project_id;
  src.provider = w.provider;
  auto id = impl_->launch(ctx, t, src);
  if (!id) return fail(id.error());
  return {};
}

// Queues the whole start on a worker, so the caller waits for neither saves nor store reads. The
// job holds a weak pointer and does not keep the service alive while it queues.
void Suggester::Impl::after_run(const std::string& thread_id) {
  std::weak_ptr<Impl> weak = weak_from_this();
  workers.go([weak, thread_id] {
    auto self = weak.lock();
    if (!self) return;
    {
      // A closed service starts nothing: what is still queued at the close
      // must not hold it up waiting for saves.
      std::lock_guard lock(self->mu);
      if (self->closed) return;
    }
    // One 30-second limit covers the settle wait, the store reads and the dispatch; settling can
    // use up to 10 seconds of it.
    const Context ctx = Context::Background().with_timeout(kStartTimeout);
    self->settle(ctx, thread_id);
    // Taken after the settle wait, so a slow save in one thread does not hold up others. It must
    // span the pending check and the start: two runs of a thread ending together could otherwise
    // both find no pending task and start one each.
    std::lock_guard start(self->start_mu);
    auto settings = self->opts.store->MemorySettings(ctx);
    if (!settings) return;
    if (self->pending(thread_id)) return;
    // With automatic capture switched off, a run in which the user asked for a save that is still
    // missing starts a capture anyway.
    if (!settings->auto_ && !self->explicit_save_pending(ctx, thread_id)) return;
    if (auto r = self->start(ctx, thread_id, "auto"); !r) {
      log::warn("auto memory suggest", {{"thread", thread_id}, {"err", r.error()}});
    }
  });
}

void Suggester::Impl::settle(const Context& ctx, const std::string& thread_id) {
  SettleFn wait;
  {
    std::lock_guard lock(warn_mu);
    // Copied out so that the wait, which may take seconds, runs without warn_mu and SetSettle and
    // SetWarn are not blocked.
    wait = settle_fn;
  }
  if (!wait) return;
  if (auto r = wait(ctx.with_timeout(kSettleTimeout), thread_id); !r) {
    log::warn("memory suggest: run texts not saved yet", {{"thread", thread_id}, {"err", r.error()}});
  }
}

bool Suggester::Impl::explicit_save_pending(const Context& ctx, const std::string& thread_id) {
  auto src = opts.store->SuggestSource(ctx, thread_id);
  if (!src) return false;
  for (const auto& run : src->runs) {
    // The text check comes first, so the store is asked only about runs that contain a save
    // request.
    if (!saveintent::Requested(run.user)) continue;
    auto missing = opts.store->MissingMemorySave(ctx, run.run_id);
    if (!missing) {
      // A store without this lookup cannot answer for any run, so the search ends; another error
      // skips just the one run.
      if (missing.error().is(ErrNotOffered)) return false;
      continue;
    }
    if (*missing) return true;
  }
  return false;
}

// Narrows the capture to the first run whose memory save is missing. When there is none, or the
// store cannot tell, all runs come back unchanged.
std::vector<store::RunText> Suggester::Impl::priority_runs(const Context& ctx, std::vector<store::RunText> runs) {
  for (const auto& run : runs) {
    auto missing = opts.store->MissingMemorySave(ctx, run.run_id);
    if (!missing) {
      if (missing.error().is(ErrNotOffered)) return runs;
      continue;
    }
    if (*missing) {
      // The task carries only the user's save request.
      store::RunText only = run;
      only.assistant.clear();
      return {only};
    }
  }
  return runs;
}

// Reads the thread's source and builds the entry that launch sends. The status decides two things
// here: only "auto" can end without a task, and only "auto" sets rerun.
Result<std::string> Suggester::Impl::start(const Context& ctx, const std::string& thread_id,
                                           const std::string& status) {
  auto src = opts.store->SuggestSource(ctx, thread_id);
  if (!src) return fail(src.error());
  if (status == "auto" && !src->team &&
      std::none_of(src->runs.begin(), src->runs.end(), [](const store::RunText& r) { return !blank(r.user); })) {
    // An empty id with no error means that no task was made: no run holds any user text and the
    // thread is not a team one.
    return std::string();
  }
  const std::size_t n = src->runs.size();
  auto runs = priority_runs(ctx, src->runs);
  const std::string earlier = suggesttext::Earlier(src->context);
  // Earlier context and new runs share one budget: 2000 characters of earlier context leave 10000
  // of the 12000 for the runs.
  auto fitted = suggesttext::Fit(runs, kTranscriptBudget - suggesttext::chars(earlier));

  auto t = std::make_shared<Entry>();
  t->pub.state = "pending";
  t->thread_id = thread_id;
  t->project_id = src->project_id;
  t->draft = src->kind == "drafts";
  t->status = status;
  t->sources = std::move(fitted);
  t->context = src->context;
  for (const auto& [run, external] : src->external_runs) {
    if (external) t->external_runs.insert(run);
  }
  if (!t->sources.empty()) {
    t->run_id = t->sources.back().run_id;
    // Taken from the last run that fitted, not the last one in the thread, so runs left out are
    // not counted as covered.
    t->through = t->sources.back().created_at;
  }
  // Set when some runs were left out. If five runs wait and priority_runs picks one, 1 < 5 marks
  // the task for another round.
  t->rerun = status == "auto" && t->sources.size() < n;
  t->policy = capturepolicy::Load(src->project_path, src->project_name);
  return launch(ctx, t, *src);
}

// Shared by thread and window captures. The entry's sources, context and policy must be set before
// the call; the transcript, frame, fallbacks and quotes are filled in here before put makes the
// entry visible to other threads.
Result<std::string> Suggester::Impl::launch(const Context& ctx, std::shared_ptr<Entry> t,
                                            const store::SuggestSource& src) {
  t->staff_agent = src.staff_agent_id;
  const auto messages = suggesttext::Messages(t->sources);
  const std::string id = opts.new_id();
  if (messages.empty()) {
    // The state is set before put, which gives a finished task the short life of 60 seconds
    // instead of 360.
    t->pub = Task{"done", 0, 0, ""};
    put(id, t);
    return id;
  }
  const std::string earlier = suggesttext::Earlier(t->context);
  t->transcript = suggesttext::Tail(messages, kTranscriptBudget - suggesttext::chars(earlier));
  auto cmd = frame(ctx, *t, src, earlier + t->transcript);
  if (!cmd) return fail(cmd.error());
  cmd->task_id = id;
  cmd->transcript = earlier + t->transcript;
  t->frame = *cmd;
  t->fallback = cmd->fallback_model;
  t->fallback_provider = cmd->fallback_provider;
  for (const auto& e : cmd->existing) t->existing.insert(e.id);
  // Drawn from the sources together with the shortened transcript, so this must follow the Tail
  // call.
  t->user_quotes = suggesttext::UserLines(t->sources, t->transcript);
  // Entered before the dispatch, because an answer may arrive before Dispatch returns and would
  // find no task.
  put(id, t);
  if (auto r = opts.runner->Dispatch(ctx, *cmd); !r) {
    drop(id);
    return fail(unavailable(r.error()));
  }
  return id;
}

// Settles the engine in steps: the source's provider and model, then those of the last captured
// run if recorded, then capturepolicy::Select with the settings and the runner's providers.
// Missing optional store features are skipped, while other store errors end the capture.
Result<contract::MemorySuggest> Suggester::Impl::frame(const Context& ctx, Entry& t, const store::SuggestSource& src,
                                                       const std::string& text) {
  contract::MemorySuggest cmd;
  cmd.provider = src.provider;
  if (!src.model.empty()) cmd.model = src.model;
  cmd.repo_rules = t.policy.rules;
  auto settings = opts.store->MemorySettings(ctx);
  if (!settings) return fail(settings.error().wrap("memory settings"));
  if (!t.run_id.empty()) {
    auto engine = opts.store->MemoryRunEngine(ctx, t.run_id);
    if (engine) {
      // A run without a recorded provider keeps the thread's engine.
      if (!engine->provider.empty()) {
        cmd.provider = engine->provider;
        cmd.model = engine->model;
        // An empty model name becomes an absent one, so the command does not carry an empty string
        // as its model.
        if (cmd.model && cmd.model->empty()) cmd.model.reset();
      }
    } else if (!engine.error().is(ErrNotOffered)) {
      return fail(engine.error().wrap("run engine"));
    }
  }
  cmd = capturepolicy::Select(*settings, opts.runner->Providers(), std::move(cmd));
  auto existing = opts.store->SuggestionMemories(store::WithStaffAgent(ctx, t.staff_agent), t.project_id, text);
  if (!existing) return fail(existing.error().wrap("suggestion memories"));
  cmd.existing = std::move(*existing);
  auto keys = opts.store->MemoryKeyRecords(ctx, t.project_id);
  if (keys) {
    // Both get the records: the command for the runner, the entry for later use with the answer.
    cmd.key_records = *keys;
    t.key_records = std::move(*keys);
  } else if (!keys.error().is(ErrNotOffered)) {
    return fail(keys.error().wrap("memory key records"));
  }
  return cmd;
}

void Suggester::Impl::put(const std::string& id, const std::shared_ptr<Entry>& t) {
  std::lock_guard lock(mu);
  t->id = id;
  // The context starts from Background rather than the caller's, since the task outlives the
  // request or worker job that created it.
  auto [ctx, cancel] = Context::Background().with_cancel();
  t->ctx = ctx;
  t->cancel = cancel;
  // After the close the entry stays out of the table and gets no timer; its context is already
  // cancelled.
  if (closed) {
    cancel();
    return;
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  t->timer = opts.clock->AfterFunc(t->pub.state == "pending" ? kPendingLife : kFinishedLife, [weak, id] {
    if (auto self = weak.lock()) self->drop(id);
  });
  tasks[id] = t;
}

// Ends a task early or at its eviction. An unknown id is normal, as the task may have been dropped
// already.
void Suggester::Impl::drop(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = tasks.find(id);
  if (it == tasks.end()) return;
  auto& t = it->second;
  if (t->cancel) t->cancel();
  if (t->timer) t->timer->Stop();
  if (t->retry_timer) t->retry_timer->Stop();
  // The erase comes last because t refers to the pointer stored in the map and dangles afterwards.
  tasks.erase(it);
}

void Suggester::Impl::finish_timer(const std::shared_ptr<Entry>& t) {
  if (t->timer) t->timer->Stop();
  std::weak_ptr<Impl> weak = weak_from_this();
  t->timer = opts.clock->AfterFunc(kFinishedLife, [weak, id = t->id] {
    if (auto self = weak.lock()) self->drop(id);
  });
}

// Also clears out tasks whose context has ended, so they cannot block a new start. A hit sets
// rerun on the pending task, which records that the thread gained new runs while it was at work.
bool Suggester::Impl::pending(const std::string& thread_id) {
  std::lock_guard lock(mu);
  for (auto it = tasks.begin(); it != tasks.end();) {
    auto& t = it->second;
    if (t->ctx.done()) {
      if (t->cancel) t->cancel();
      if (t->timer) t->timer->Stop();
      it = tasks.erase(it);
      continue;
    }
    if (t->thread_id == thread_id && t->pub.state == "pending") {
      t->rerun = true;
      return true;
    }
    ++it;
  }
  return false;
}

// Schedules another dispatch of the task's frame and returns whether it did. Delays grow with the
// attempt: the first retry waits 1 second, the second 2 seconds, and a third call returns false.
// The quota read runs before the table mutex is taken.
bool Suggester::Impl::retry(const std::shared_ptr<Entry>& t, const std::string& code) {
  // A backfill task spends only idle capacity: it moves to its fallback
  // only while that provider's quota shows some.
  if (code == "model_invalid" && !t->backfill_project.empty()) {
    const std::string provider = t->fallback_provider.empty() ? t->frame.provider : t->fallback_provider;
    auto quotas = opts.store->Quotas(t->ctx);
    if (!quotas) return false;
    const auto now = timefmt::now();
    if (std::none_of(quotas->begin(), quotas->end(), [&](const store::ProviderQuota& q) {
          return q.provider == provider && backfill::Eligible(q, now);
        })) {
      return false;
    }
  }
  contract::MemorySuggest copy;
  int attempt = 0;
  {
    std::lock_guard lock(mu);
    if (t->attempts >= kMaxRetries || t->ctx.done() || closed) return false;
    attempt = ++t->attempts;
    // Only this code changes the engine; for others the same frame goes out again. Without a
    // fallback model the field is cleared, so the rejected model is not sent twice.
    if (code == "model_invalid") {
      if (t->fallback.empty()) {
        t->frame.model.reset();
      } else {
        t->frame.model = t->fallback;
      }
      if (!t->fallback_provider.empty()) t->frame.provider = t->fallback_provider;
    }
    // Built from the entry's own id, not the frame's previous one, so suffixes do not pile up:
    // "a-retry-1" is followed by "a-retry-2".
    t->frame.task_id = t->id + "-retry-" + std::to_string(attempt);
    // Copied under the lock, so the delayed step can dispatch this attempt without reading the
    // shared frame unlocked.
    copy = t->frame;
    std::weak_ptr<Impl> weak = weak_from_this();
    // The clock's thread only hands the step over: dispatching and a failed
    // dispatch's store write must not hold it up.
    t->retry_timer = opts.clock->AfterFunc(std::chrono::seconds(attempt), [weak, t, copy] {
      auto self = weak.lock();
      if (!self) return;
      self->workers.go([weak, t, copy] {
        auto s = weak.lock();
        if (!s) return;
        {
          std::lock_guard lock(s->mu);
          auto it = s->tasks.find(t->id);
          // Checked again because the task may have ended, been dropped or been replaced during
          // the delay and the wait for a worker.
          if (it == s->tasks.end() || it->second != t || t->pub.state != "pending" || t->ctx.done()) return;
          t->receiving = false;
        }
        // A failed dispatch is turned into a failed answer for this attempt and passed to apply,
        // so it is handled on the same path as an error from the runner.
        if (auto r = s->opts.runner->Dispatch(t->ctx, copy); !r) {
          contract::ServerMemorySuggestions failed;
          failed.kind = "memory.suggestions";
          failed.task_id = copy.task_id;
          failed.error = "provider_error";
          (void)s->apply(failed);
        }
      });
    });
  }
  log::warn("memory suggestion retry", {{"task", t->id}, {"code", code}, {"attempt", attempt}});
  return true;
}

Result<std::optional<Task>> SendAndWait(const Context& ctx, Window w,
                                        const std::function<Result<void>(const Context&, Window)>& send,
                                        std::chrono::steady_clock::duration wait) {
  // The task may end on the capture service's thread after this returns.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Task> task;
  };
  constexpr auto kPoll = std::chrono::milliseconds(50);
  // Shared with the callback, so a task that ends after the wait ran out still writes to live
  // memory.
  auto slot = std::make_shared<Slot>();
  w.done = [slot](const Task& t) {
    std::lock_guard lock(slot->mu);
    // The first result stays; a later call does not overwrite it.
    if (!slot->task) slot->task = t;
    slot->cv.notify_all();
  };
  if (auto r = send(ctx, std::move(w)); !r) return fail(r.error());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Locked only after send returns, since send may call done on this same thread, which would
  // deadlock. In that case the result is already there and the loop is skipped.
  std::unique_lock lock(slot->mu);
  // Polled as well, so an ended ctx is seen without a wake-up of its own.
  while (!slot->task && !ctx.done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The last wait is cut to the time left: with 20 ms to the deadline it sleeps at most 20 ms,
    // not 50.
    slot->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kPoll, deadline - now));
  }
  return slot->task;
}

}  // namespace morvalix::memory::suggest
