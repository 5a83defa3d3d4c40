// The capture service's inside: the task record, the task table and the
// background workers, shared by the start (suggester.cpp) and the intake
// (intake.cpp) of the service.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "common/threads/workers.h"
#include "server/internal/memory/capturepolicy/capturepolicy.h"
#include "server/internal/memory/suggest/suggester.h"

namespace morvalix::memory::suggest {

// One capture task. Fields set before dispatch (sources, transcript, quotes,
// existing ids, key records, policy, ids) never change afterwards and are
// read without the table mutex; the rest is guarded by it.
struct Entry {
  std::string id;
  contract::MemorySuggest frame;
  std::string fallback;
  std::string fallback_provider;
  int attempts = 0;
  capturepolicy::Policy policy;
  std::vector<contract::MemoryKeyRecord> key_records;
  std::string backfill_project;
  std::vector<store::RunText> sources;
  std::vector<store::RunText> context;
  std::set<std::string> external_runs;
  std::string transcript;
  std::set<std::string> existing;
  std::vector<std::string> user_quotes;
  std::string source_kind;
  std::function<void(const Task&)> done;
  bool receiving = false;
  bool rerun = false;
  Context ctx;
  std::function<void()> cancel;
  std::shared_ptr<relay::delivery::Timer> timer;
  std::shared_ptr<relay::delivery::Timer> retry_timer;
  timefmt::Time through{};
  Task pub;
  std::string thread_id;
  std::string project_id;
  std::string run_id;
  std::string staff_agent;
  bool draft = false;
  std::string status;
};

// A few threads of the service's own for work that may block (automatic
// starts, timer steps), however many runs end at once: the work waits its
// turn in the order it came. Close runs what is queued, waits for what is
// under way and refuses new work.
class Workers {
 public:
  static constexpr std::size_t kThreads = 2;

  bool go(std::function<void()> fn);
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  threads::Workers pool_{"memory-capture", kThreads, false};
};

struct Suggester::Impl : std::enable_shared_from_this<Suggester::Impl> {
  explicit Impl(Options o);

  Options opts;
  mutable std::mutex warn_mu;
  WarnFn warn;
  SettleFn settle_fn;  // under warn_mu
  std::mutex start_mu;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Entry>> tasks;
  bool closed = false;
  Workers workers;

  void after_run(const std::string& thread_id);
  // Waits (bounded) for the texts of the thread's ended runs; a capture that
  // gives up reads what is saved, and the next capture takes the rest.
  void settle(const Context& ctx, const std::string& thread_id);
  Result<std::string> start(const Context& ctx, const std::string& thread_id, const std::string& status);
  bool explicit_save_pending(const Context& ctx, const std::string& thread_id);
  std::vector<store::RunText> priority_runs(const Context& ctx, std::vector<store::RunText> runs);
  Result<std::string> launch(const Context& ctx, std::shared_ptr<Entry> t, const store::SuggestSource& src);
  Result<contract::MemorySuggest> frame(const Context& ctx, Entry& t, const store::SuggestSource& src,
                                        const std::string& text);
  void put(const std::string& id, const std::shared_ptr<Entry>& t);
  void drop(const std::string& id);
  bool pending(const std::string& thread_id);
  bool retry(const std::shared_ptr<Entry>& t, const std::string& code);
  // Starts the finished-task eviction in place of the pending one; under mu.
  void finish_timer(const std::shared_ptr<Entry>& t);

  Result<void> apply(const contract::ServerMemorySuggestions& f);
  // `refused` tells a store error that will never pass.
  Task store_suggestions(Entry& t, const contract::ServerMemorySuggestions& f, bool& refused);
};

// Intake helpers, exposed for the service's tests.
struct Checked {
  std::vector<store::MemoryOp> ops;
  std::int64_t dropped = 0;
};
Checked valid_records(const Entry& t, const std::vector<contract::ServerMemoryItem>& items);
std::string item_error(const Entry& t, const contract::ServerMemoryItem& item);
std::vector<store::MemoryKeyUpdate> key_updates(const Entry& t, const contract::ServerMemorySuggestions& f);

}  // namespace morvalix::memory::suggest
