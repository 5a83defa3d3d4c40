#include "server/internal/apitool/run/service.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <stop_token>
#include <thread>

#include "common/context/wait.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "server/internal/apitool/curl/curl.h"
#include "server/internal/apitool/httpfile/httpfile.h"
#include "server/internal/apitool/run/execute.h"

namespace morvalix::apitool::run {
namespace {

std::string now_to_second() { return timefmt::utc_fixed(timefmt::now(), 0); }

void count(Batch& b, const std::string& state) {
  if (state == "pass" || state == "none") {
    ++b.passed;
  } else if (state == "fail") {
    ++b.failed;
  } else if (state == "skip") {
    ++b.skipped;
  } else {
    ++b.errors;
  }
}

bool selected(const Summary& s, const std::string& want) {
  return want.empty() || s.name == want || s.title == want || std::to_string(s.index) == want;
}

// A batch's finished runs on their way to the history: a thread writes them
// in groups while the batch goes on, so a request that hangs does not hold
// back the records of those that finished before it; the rest is written when
// the batch ends, however it ends. Groups are written one at a time, in order,
// so their announcements keep the batch's order.
class Pending {
 public:
  using Save = std::function<void(const std::vector<history::Run>&)>;
  explicit Pending(Save save) : save_(std::move(save)) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    flush();
  }

  void add(history::Run run) {
    std::size_t waiting = 0;
    {
      std::lock_guard lock(mu_);
      if (runs_.empty()) oldest_ = std::chrono::steady_clock::now();
      runs_.push_back(std::move(run));
      waiting = runs_.size();
    }
    // The writer starts with the first run, so a batch without history runs
    // costs no thread.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    // The writer waits either for a first run or for a full group; any other
    // run changes nothing it waits for, and waking it for each would cost
    // the batch a wake-up and the writer a switch per request. A writer busy
    // writing checks both conditions again before it sleeps.
    if (waiting == 1 || waiting == kRecordGroup) cv_.notify_one();
  }

  // Writes what waits now, after any group already on its way, in groups of
  // at most kRecordGroupMost: runs keep arriving while the writer writes.
  void flush() {
    std::lock_guard writing(write_mu_);
    for (;;) {
      std::vector<history::Run> group;
      {
        std::lock_guard lock(mu_);
        const auto n = static_cast<std::ptrdiff_t>(std::min(runs_.size(), kRecordGroupMost));
        group.assign(std::make_move_iterator(runs_.begin()), std::make_move_iterator(runs_.begin() + n));
        runs_.erase(runs_.begin(), runs_.begin() + n);
      }
      if (group.empty()) return;
      save_(group);
    }
  }

 private:
  void loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (!cv_.wait(lock, stop, [&] { return !runs_.empty(); })) return;
      if (runs_.size() < kRecordGroup &&
          !cv_.wait_until(lock, stop, oldest_ + kRecordDelay, [&] { return runs_.size() >= kRecordGroup; }) &&
          stop.stop_requested()) {
        return;
      }
      lock.unlock();
      flush();
      lock.lock();
    }
  }

  Save save_;
  std::mutex write_mu_;  // taken before mu_, held for a group's write
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<history::Run> runs_;
  std::chrono::steady_clock::time_point oldest_;
  std::jthread thread_;
};

}  // namespace

morvalix::Result<env::Set> Service::load(const Context& ctx, const Project& p) {
  auto set = env::Load(ctx, p.root);
  if (!set) return fail(set.error());
  if (!set->found && !p.env_root.empty()) {
    set = env::Load(ctx, p.env_root);
    if (!set) return fail(set.error());
  }
  std::lock_guard lock(mu_);
  std::vector<std::string>& kept = secrets_[p.key()];
  for (const std::string& s : set->secrets) {
    if (std::find(kept.begin(), kept.end(), s) == kept.end()) kept.push_back(s);
  }
  set->secrets = kept;
  return set;
}

class Service::Turn {
 public:
  // Waits for the session's turn; the context's error when it ends first.
  static morvalix::Result<Turn> Take(const Context& ctx, std::shared_ptr<Session> s) {
    {
      ContextWait wait(ctx, s->mu, s->freed);
      std::unique_lock lock(s->mu);
      if (!wait.until(lock, [&] { return !s->busy; })) return fail(ctx.err().value_or(morvalix::Error(ErrCanceled)));
      s->busy = true;
    }
    return Turn(std::move(s));
  }
  Turn(Turn&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Turn& operator=(Turn&&) = delete;
  ~Turn() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->busy = false;
    s_->freed.notify_one();
  }
  Session& session() const { return *s_; }

 private:
  explicit Turn(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  std::shared_ptr<Session> s_;
};

std::shared_ptr<Service::Session> Service::session(const std::string& key, const std::string& env) {
  std::lock_guard lock(mu_);
  auto& s = sessions_[{key, env}];
  if (!s) s = std::make_shared<Session>();
  return s;
}

std::optional<Last> Service::previous(const std::string& key, const std::string& id) {
  std::lock_guard lock(mu_);
  auto p = last_.find(key);
  if (p == last_.end()) return std::nullopt;
  auto it = p->second.find(id);
  if (it == p->second.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Service::secrets(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = secrets_.find(key);
  return it == secrets_.end() ? std::vector<std::string>{} : it->second;
}

void Service::wrap(RunInput& in, const std::string& key) {
  if (!in.before_write) return;
  in.before_write = [this, key, approve = std::move(in.before_write)](const Context& ctx,
                                                                     const Summary& s) -> morvalix::Result<void> {
    // Masking each text of the summary is the same as masking its JSON.
    const std::vector<std::string> hidden = secrets(key);
    Summary masked = s;
    for (std::string* f : {&masked.id, &masked.file, &masked.title, &masked.name, &masked.method, &masked.url}) {
      *f = env::Text(*f, hidden);
    }
    if (masked.last) {
      for (std::string* f : {&masked.last->state, &masked.last->env, &masked.last->at}) *f = env::Text(*f, hidden);
    }
    return approve(ctx, masked);
  };
}

apitool::Result Service::record(const Project& p, const apitool::Request& req, Session& s, apitool::Result result,
                                timefmt::Time started, const Initiator& initiator,
                                std::optional<history::Run>& run) {
  if (!req.name.empty()) s.named[req.name] = result;
  Last last{.state = result.state, .status = result.status, .ms = result.ms, .env = result.env, .at = now_to_second()};
  // Every secret remembered now: at least those the run was loaded with.
  std::vector<std::string> hidden;
  {
    std::lock_guard lock(mu_);
    last_[p.key()][req.id] = std::move(last);
    if (auto it = secrets_.find(p.key()); it != secrets_.end()) hidden = it->second;
  }
  apitool::Result shaped = output(std::move(result), hidden);
  if (!recorder_ || req.expects < 1 || shaped.state == "none") return shaped;
  auto made = history::NewRun(shaped, history::Meta{.project_id = p.id,
                                                    .request = req,
                                                    .initiator = initiator,
                                                    .started_at = started,
                                                    .secrets = hidden});
  if (!made) {
    log::warn("api_run_record_failed", {{"project_id", p.id}, {"err", made.error()}});
    return shaped;
  }
  run = std::move(*made);
  return shaped;
}

void Service::save(const Project& p, const std::vector<history::Run>& runs) {
  if (runs.empty()) return;
  // The caller going away must not lose a finished run's record.
  const Context ctx = Context::Background().with_timeout(kRecordLimit);
  auto saved = recorder_->SaveAll(ctx, runs);
  if (saved) return;
  if (runs.size() == 1) {
    log::warn("api_run_record_failed", {{"project_id", p.id}, {"run_id", runs.front().id}, {"err", saved.error()}});
    return;
  }
  // A group is stored whole or not at all; one run the database refuses must
  // not cost the others of its group their record, so each is tried alone.
  for (const history::Run& run : runs) {
    if (auto one = recorder_->SaveAll(ctx, {run}); !one) {
      log::warn("api_run_record_failed", {{"project_id", p.id}, {"run_id", run.id}, {"err", one.error()}});
    }
  }
}

morvalix::Result<std::string> Service::List(const Context& ctx, const Project& p) {
  auto set = load(ctx, p);
  if (!set) return fail(set.error());
  auto files = httpfile::Scan(ctx, p.root);
  if (!files) return fail(files.error());
  history::LatestRuns latest;
  if (recorder_) {
    auto l = recorder_->Latest(ctx, p.id);
    if (!l) return fail(l.error());
    latest = std::move(*l);
  }
  apitool::List list;
  list.envs = set->Views();
  for (const std::string& name : *files) {
    auto data = httpfile::Read(ctx, p.root, name);
    // A file over the size limit or that does not read is one failure of
    // the listing, not the end of it.
    if (!data && data.error().is(ErrFileNotFound)) {
      list.failures.push_back(Failure{.file = name, .line = 0, .code = std::string(ErrFileNotFound.text)});
      continue;
    }
    if (!data) return fail(data.error());
    httpfile::Parsed parsed = httpfile::Parse(name, *data);
    list.failures.insert(list.failures.end(), parsed.failures.begin(), parsed.failures.end());
    File f{name, {}};
    for (httpfile::Block& b : parsed.blocks) {
      Summary s = static_cast<Summary&>(b.request);
      s.last = previous(p.key(), s.id);
      if (!s.last) {
        // After a restart the history still knows how each test last went.
        auto it = latest.find(env::Text(history::Key(s), set->secrets));
        if (it != latest.end() && !it->second.empty()) s.last = it->second.front().Last();
      }
      f.requests.push_back(std::move(s));
    }
    list.files.push_back(std::move(f));
  }
  return env::Mask(list, set->secrets);
}

morvalix::Result<std::string> Service::Request(const Context& ctx, const Project& p, std::string_view id) {
  auto set = load(ctx, p);
  if (!set) return fail(set.error());
  auto found = httpfile::Find(ctx, p.root, id);
  if (!found) return fail(found.error());
  apitool::Request& r = found->block.request;
  r.last = previous(p.key(), r.id);
  return env::Mask(r, set->secrets);
}

morvalix::Result<std::string> Service::Update(const Context& ctx, const Project& p, const apitool::Update& u) {
  std::lock_guard files(files_mu_);
  auto set = load(ctx, p);
  if (!set) return fail(set.error());
  auto r = httpfile::Rewrite(ctx, p.root, u.id, u.input);
  if (!r) return fail(r.error());
  r->last = previous(p.key(), r->id);
  return env::Mask(*r, set->secrets);
}

morvalix::Result<std::string> Service::Create(const Context& ctx, const Project& p, const apitool::Create& c) {
  std::lock_guard files(files_mu_);
  auto set = load(ctx, p);
  if (!set) return fail(set.error());
  std::optional<Input> input = c.request;
  if (!c.curl.empty()) {
    auto parsed = curl::Parse(c.curl);
    if (!parsed) return fail(parsed.error());
    input = std::move(*parsed);
  }
  if (!input) return fail(make_error(ErrInvalidRequest));
  auto r = httpfile::Append(ctx, p.root, c.file, *input);
  if (!r) return fail(r.error());
  return env::Mask(*r, set->secrets);
}

morvalix::Result<std::string> Service::One(const Context& ctx, const Project& p, RunInput in) {
  auto set = load(ctx, p);
  if (!set) return fail(set.error());
  auto environment = set->Select(in.env);
  if (!environment) return fail(environment.error());
  auto found = httpfile::Find(ctx, p.root, in.id);
  if (!found) return fail(found.error());
  in.env = environment->name;
  wrap(in, p.key());
  auto turn = Turn::Take(ctx, session(p.key(), environment->name));
  if (!turn) return fail(turn.error());
  Session* s = &turn->session();
  const timefmt::Time started = timefmt::now();
  Expansion x{*environment, s->named, set->secrets};
  apitool::Result result = execute(ctx, *client_, found->block.request, in, x);
  if (result.code == ErrActionDenied.text) return fail(make_error(ErrActionDenied));
  std::optional<history::Run> run;
  apitool::Result shaped = record(p, found->block.request, *s, std::move(result), started, in.initiator, run);
  if (run) save(p, {std::move(*run)});
  return env::Mask(shaped, set->secrets);
}

morvalix::Result<std::string> Service::All(const Context& ctx, const Project& p, RunInput in) {
  auto set = load(ctx, p);
  if (!set) return fail(set.error());
  auto environment = set->Select(in.env);
  if (!environment) return fail(environment.error());
  std::vector<std::string> files;
  auto scanned = httpfile::Scan(ctx, p.root);
  if (!scanned) return fail(scanned.error());
  files = in.file.empty() ? std::move(*scanned) : std::vector<std::string>{in.file};
  std::vector<apitool::Request> chosen;
  for (const std::string& name : files) {
    auto data = httpfile::Read(ctx, p.root, name);
    // Unread, a file the run did not name leaves the others to run.
    if (!data && in.file.empty() && data.error().is(ErrFileNotFound)) continue;
    if (!data) return fail(data.error());
    httpfile::Parsed parsed = httpfile::Parse(name, *data);
    if (!parsed.failures.empty()) return fail(make_error(ErrParseFailed));
    for (httpfile::Block& b : parsed.blocks) {
      if (selected(b.request, in.request)) chosen.push_back(std::move(b.request));
    }
  }
  if (!in.request.empty() && chosen.empty()) return fail(make_error(ErrRequestNotFound));

  in.env = environment->name;
  wrap(in, p.key());
  auto turn = Turn::Take(ctx, session(p.key(), environment->name));
  if (!turn) return fail(turn.error());
  Session* s = &turn->session();
  // A full batch starts afresh; one narrowed to a request keeps what earlier
  // runs named, so a dependent request can run alone.
  if (in.request.empty()) s->named.clear();
  Batch batch;
  batch.env = environment->name;
  batch.results.reserve(chosen.size());
  Pending pending([this, &p](const std::vector<history::Run>& runs) { save(p, runs); });
  const auto begin = std::chrono::steady_clock::now();
  for (const apitool::Request& req : chosen) {
    const timefmt::Time started = timefmt::now();
    Expansion x{*environment, s->named, set->secrets};
    apitool::Result result = execute(ctx, *client_, req, in, x);
    if (result.code == ErrActionDenied.text) return fail(make_error(ErrActionDenied));
    std::optional<history::Run> run;
    batch.results.push_back(record(p, req, *s, std::move(result), started, in.initiator, run));
    if (run) pending.add(std::move(*run));
    // A cancelled request (the caller gone, the server stopping) writes what
    // finished at once rather than after the requests that remain.
    if (ctx.done()) pending.flush();
    count(batch, batch.results.back().state);
  }
  batch.ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  return env::Mask(batch, set->secrets);
}

}  // namespace morvalix::apitool::run
