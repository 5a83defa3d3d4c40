/*
 * Reads the facts of a project folder and shares them between callers for a short time. A caller
 * that finds no live value puts an unready entry in the map and starts load on a cache thread;
 * later callers find that entry and wait on the same condition variable. load stores its result
 * only if its entry is still the one in the map, then wakes the waiters, who look the path up
 * again.
 */
#include "server/internal/projects/facts/facts.h"

#include <thread>

// g++ 12 warns about std::stop_source's own constructor (it passes *this).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace morvalix::projects::facts {

Facts Read(std::stop_token stop, const std::string& path) {
  if (Missing(path)) return Facts{.Missing = true, .Git = std::nullopt, .Commands = {}};
  Facts f;
  f.Git = GitInfo(stop, path);
  f.Commands = commands::Detect(path);
  return f;
}

Options DefaultOptions() {
  Options o;
  o.TTL = kTTL;
  o.Now = [] { return Clock::now(); };
  o.Load = Read;
  o.ReadLimit = kReadLimit;
  return o;
}

Cache::Cache(Options options) : state_(std::make_shared<State>()) {
  if (!options.Now) options.Now = [] { return Clock::now(); };
  if (!options.Load) options.Load = Read;
  state_->options = std::move(options);
}

Facts Cache::Get(std::stop_token stop, const std::string& path) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  // Each round looks the path up again: a read that was dropped or ran out of time leaves no
  // entry, so a waiter starts a new one.
  while (!stop.stop_requested()) {
    auto it = s.entries.find(path);
    const auto now = s.options.Now();
    // A zero expiry means the entry is still being read, so it must not count as expired.
    if (it != s.entries.end() && it->second->expires != Clock::time_point{} && now < it->second->expires) {
      return it->second->value;
    }
    std::shared_ptr<entry> e;
    if (it == s.entries.end() || it->second->expires != Clock::time_point{}) {
      // No entry, or an expired one: this caller starts the read.
      e = std::make_shared<entry>();
      s.entries[path] = e;
      reads_.start([state = state_, path, e](std::stop_token owner) { load(owner, state, path, e); });
    } else {
      e = it->second;  // a read in flight: join it
    }
    s.ready_cv.wait(lock, stop, [&] { return e->ready; });
  }
  return Facts{};
}

void Cache::Invalidate(const std::string& path) {
  std::lock_guard lock(state_->mu);
  state_->entries.erase(path);
}

Cache::~Cache() {
  reads_.request_stop();
  reads_.join();
}

void Cache::load(std::stop_token owner, std::shared_ptr<State> state, std::string path, std::shared_ptr<entry> e) {
  // The read is bounded by its own limit and by the cache's life, never by
  // the caller that started it.
  std::stop_source bound;
  std::stop_callback on_close(owner, [&bound] { bound.request_stop(); });
  std::jthread watchdog([&bound, limit = state->options.ReadLimit](std::stop_token done) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_for(l, done, limit, [] { return false; });
    if (!done.stop_requested()) bound.request_stop();
  });
  Facts value = state->options.Load(bound.get_token(), path);
  watchdog.request_stop();
  watchdog.join();
  // Checked after the join, when the watchdog can no longer ask for a stop; a closing cache sets
  // it as well.
  const bool timed_out = bound.stop_requested();

  std::lock_guard lock(state->mu);
  auto it = state->entries.find(path);
  if (it != state->entries.end() && it->second == e) {
    if (timed_out) {
      state->entries.erase(it);
    } else {
      e->value = std::move(value);
      e->expires = state->options.Now() + state->options.TTL;
    }
  }
  // Set even when nothing was stored, or the waiters on a dropped entry would sleep on.
  e->ready = true;
  state->ready_cv.notify_all();
}

}  // namespace morvalix::projects::facts
