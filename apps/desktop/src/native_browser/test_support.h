// What the native browser's tests and benchmarks share: the window's layer
// with a thread of its own standing in for the main one, and the engine,
// registry and peer a guest is opened with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/native_browser/native_browser.h"
#include "apps/desktop/src/native_browser/policy/policy.h"
#include "common/chromium/chrome.h"
#include "tests/support/process.h"

namespace morvalix::desktop::native_browser::test {

using namespace std::chrono_literals;

inline Context within(std::chrono::milliseconds d) { return Context::Background().with_timeout(d); }

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 6s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// Held, the main thread runs nothing queued until it is let go.
class LoopViews : public Views {
 public:
  explicit LoopViews(std::filesystem::path cache) : cache_(std::move(cache)) {
    loop_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(mu_);
      for (;;) {
        // The stop token's own wait: a stop asked between the check and the
        // wait still wakes it, which a stop flag read in the predicate cannot
        // promise when the stop is asked without the mutex.
        if (!cv_.wait(lock, stop, [&] { return !queue_.empty() && running_; })) return;
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        lock.lock();
      }
    });
  }
  ~LoopViews() override { loop_.request_stop(); }

  std::optional<std::filesystem::path> cache() override { return cache_; }
  bool window_exists() override { return window_; }
  Result<void> add_hidden(const std::string& label, int, int, int, int) override {
    std::lock_guard lock(mu_);
    if (!labels_.insert(label).second) return fail(Error("exists"));
    return {};
  }
  std::uint64_t handle(const std::string& label) override {
    std::lock_guard lock(mu_);
    return labels_.contains(label) ? std::hash<std::string>{}(label) | 1 : 0;
  }
  void close(const std::string& label) override {
    std::lock_guard lock(mu_);
    labels_.erase(label);
  }
  bool attached(const std::string& label) override {
    std::lock_guard lock(mu_);
    return labels_.contains(label);
  }
  bool post(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    cv_.notify_all();
    return true;
  }
  void hold(bool held) {
    std::lock_guard lock(mu_);
    running_ = !held;
    cv_.notify_all();
  }
  std::size_t views() {
    std::lock_guard lock(mu_);
    return labels_.size();
  }

  bool window_ = true;

 private:
  std::filesystem::path cache_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = true;
  std::set<std::string> labels_;
  std::jthread loop_;
};

// An engine whose profile lives in cache and whose pages the desktop's
// policy allows.
inline std::shared_ptr<engine::Engine> make_engine(const std::filesystem::path& cache) {
  engine::Options o;
  o.cache = cache;
  o.page_allowed = policy::page_url;
  return std::make_shared<engine::Engine>(std::move(o));
}

// A real engine on Debian's chromium, its cache and the views' in the
// test's temporary folder.
class GuestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(chromium::chrome::Installation("unused").Find().empty()) << "no chromium on PATH";
    engine = make_engine(cache_dir());
    views = std::make_shared<LoopViews>(cache_dir());
  }
  void TearDown() override {
    views->hold(false);
    registry.close_all();
    engine->close();
  }
  std::filesystem::path cache_dir() const { return std::filesystem::path(tmp.path) / "cache"; }
  Result<json::Value> open(const std::string& id, const std::string& project) {
    return native_browser::open(within(30s), *engine, views, registry, peer, id, project);
  }

  morvalix::testing::TempDir tmp;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<LoopViews> views;
  Registry registry;
  Peer peer;
};

}  // namespace morvalix::desktop::native_browser::test
