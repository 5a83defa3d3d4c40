// An in-memory event log for bus tests: contiguous cursors, duplicate ids
// ignored, optional batch and paging capabilities, and a gate that holds a
// store step so that calls pile up behind it.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/internal/replay/buffer.h"
#include "server/internal/replay/log.h"

namespace morvalix::replay::testing {

class MemLog : public Log {
 public:
  Result<Appended> AppendEvent(const Context& ctx, const contract::Envelope& env) override {
    return append(ctx, env);
  }
  Result<Appended> AppendRunnerEvent(const Context& ctx, const contract::Envelope& env) override {
    return append(ctx, env);
  }
  Result<Envelopes> EventsAfterAll(const Context&, std::int64_t after) override {
    std::lock_guard lock(mu);
    Envelopes out;
    for (const auto& e : events) {
      if (e.server_cursor > after) out.push_back(e);
    }
    return out;
  }

  // Holds every store step until release() once hold() was called.
  void hold() {
    std::lock_guard lock(mu);
    held = true;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
  }
  // Waits until a store step is being held.
  void wait_held() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  void gate() {
    std::unique_lock lock(mu);
    if (!held) return;
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
    holding = false;
  }

  std::int64_t cursor() {
    std::lock_guard lock(mu);
    return events.empty() ? 0 : events.back().server_cursor;
  }

  Result<Appended> append(const Context&, const contract::Envelope& env) {
    std::lock_guard lock(mu);
    if (ids.contains(env.event_id)) {
      contract::Envelope e = env;
      e.server_cursor = 0;
      return Appended{e, false};
    }
    ids.insert(env.event_id);
    contract::Envelope e = env;
    e.server_cursor = ++next;
    events.push_back(e);
    return Appended{e, true};
  }

  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool holding = false;
  std::int64_t next = 0;
  std::vector<contract::Envelope> events;
  std::set<std::string> ids;
};

// With the batch and paging capabilities: records batch sizes and can fail one batch.
class BatchLog : public MemLog, public BatchAppendLog, public PagedLog {
 public:
  Result<std::vector<store::eventbatch::Result>> AppendEvents(
      const Context& ctx, const std::vector<store::eventbatch::Request>& reqs) override {
    gate();
    {
      std::lock_guard lock(mu);
      batches.push_back(static_cast<int>(reqs.size()));
      if (fail_at == static_cast<int>(batches.size())) {
        return fail(Error("append batch: disk full"));
      }
    }
    std::vector<store::eventbatch::Result> out;
    for (const auto& r : reqs) {
      auto a = append(ctx, r.Envelope);
      out.push_back({a->Envelope, a->Stored, std::nullopt});
    }
    return out;
  }
  Result<std::int64_t> EventCursor(const Context&) override { return cursor(); }
  Result<Envelopes> EventsPage(const Context&, std::int64_t after, std::int64_t through,
                               std::int64_t limit) override {
    std::lock_guard lock(mu);
    pages++;
    if (bad_page) {
      // A page that does not move past its lower bound.
      return Envelopes{events.front()};
    }
    Envelopes out;
    for (const auto& e : events) {
      if (e.server_cursor > after && e.server_cursor <= through && static_cast<std::int64_t>(out.size()) < limit) {
        out.push_back(e);
      }
    }
    return out;
  }

  std::vector<int> batches;
  int fail_at = 0;  // the 1-based number of the batch that fails
  bool bad_page = false;
  int pages = 0;
};

inline contract::Envelope ev(const std::string& id, const std::string& type = "thread.note",
                             const std::string& thread = "") {
  contract::Envelope e;
  e.event_id = id;
  e.type = type;
  e.thread_id = thread;
  e.occurred_at = "2026-12-17T06:00:00Z";
  return e;
}

// The whole compacted backlog of a subscription; a failed read fails the test.
inline std::vector<contract::Envelope> backlog(Subscription& s) {
  auto all = s.Backlog.All(Context());
  if (!all) {
    ADD_FAILURE() << "backlog: " << all.error().message();
    return {};
  }
  return std::move(*all);
}

}  // namespace morvalix::replay::testing
