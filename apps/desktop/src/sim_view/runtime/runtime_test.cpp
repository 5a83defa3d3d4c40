/*
 * Tests the runtime with real ports and threads but a fake main loop, layer and frame source. A
 * test pushes outcomes into FedSource, the receive thread takes them and posts tasks to FakeApp,
 * and the tasks run only when the test calls run_all. That lets a test hold the main thread "busy"
 * for as long as it likes. drained tells when the thread has dealt with what was pushed, and the
 * results are read from drawn_ and the emitted events.
 */
#include "apps/desktop/src/sim_view/runtime/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "apps/desktop/src/sim_view/transport/test_child.h"
#include "common/simframe/surface.h"

namespace morvalix::desktop::sim_view::runtime {
namespace {

using namespace std::chrono_literals;


using transport::test::threads_named;

// The main loop, blocked until the test runs what was posted.
class FakeApp : public App {
 public:
  // Called from receive threads as well as the test, hence the lock. It accepts every task, as if
  // the loop never ended.
  bool post(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    return true;
  }
  void emit(std::string_view payload) override { events.emplace_back(payload); }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  bool ended() const override { return false; }

  std::size_t queued() {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }
  // The queue is swapped out first, so tasks run without the lock and may post again. What they
  // post waits for the next run_all.
  void run_all() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mu_);
      now.swap(tasks_);
    }
    for (auto& t : now) t();
  }

  std::vector<std::string> events;

 private:
  // The thread that builds the fixture counts as the main thread, so calls made from the test body
  // pass mount's check.
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
};

// Holds the surface's id rather than the surface, so the record keeps no mapping open and does not
// disturb the count of open files.
struct Drawn {
  std::uint32_t orientation;
  std::uint32_t surface_id;
};

class FakeLayer : public Layer {
 public:
  explicit FakeLayer(std::vector<Drawn>* drawn) : drawn_(drawn) {}
  std::expected<void, Error> place(const Bounds&, double) override { return {}; }
  std::expected<void, Error> draw(std::uint32_t orientation, transport::Surface surface) override {
    drawn_->push_back({orientation, surface.id()});
    // Keeps the latest surface, as Layer asks, and releases the one before it.
    shown_ = std::move(surface);
    return {};
  }
  void set_visible(bool) override {}

 private:
  std::vector<Drawn>* drawn_;
  std::optional<transport::Surface> shown_;
};

// The receive side as the test feeds it: outcomes in order, Idle after each
// 100 ms without one.
class FedSource {
 public:
  // notify_all, because both the receive thread in next and the test in drained wait on cv_.
  void push(transport::Outcome o) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(o));
    cv_.notify_all();
  }
  // This source does not notice the port closing. The Idle after 100 ms is what brings the loop
  // back to check stopped, so joining the thread can take about that long.
  transport::Outcome next() {
    std::unique_lock lock(mu_);
    ++waits_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, 100ms, [&] { return !queue_.empty(); })) return transport::Idle{};
    auto o = std::move(queue_.front());
    queue_.pop_front();
    // Marks how many calls had begun when the outcome was taken. With one reader, three outcomes
    // taken by calls 1, 2 and 3 leave 3 here, and drained answers true once call 4 begins, when
    // the third has been fully handled.
    last_pop_ = waits_;
    return o;
  }
  // Until every outcome was taken and the loop waits again.
  bool drained() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return queue_.empty() && waits_ > last_pop_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<transport::Outcome> queue_;
  std::size_t waits_ = 0;
  std::size_t last_pop_ = 0;
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be an array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/morvalix-simview-rt-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    // Joins the threads while source_ and drawn_ still exist. Both are declared after views_ and
    // would otherwise be destroyed before it, under a thread still reading the source.
    views_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string opened() {
    auto o = open(*views_, app_);
    EXPECT_TRUE(o.has_value());
    return o ? o->service_name : std::string();
  }
  // The given port is ignored: every view mounted here reads the same source_.
  std::expected<void, Error> mounted(const std::string& name) {
    Mount m{name, ::getpid(), {-20, 40, 393, 852}, 40, true};
    return mount(
        views_, app_, m,
        [&](const Mount&) -> std::expected<std::unique_ptr<Layer>, Error> {
          return std::make_unique<FakeLayer>(&drawn_);
        },
        [&](std::shared_ptr<transport::ReceivePort>, pid_t) -> Source { return [this] { return source_.next(); }; });
  }
  // A frame bringing a new surface of that size.
  transport::Frame frame(std::uint64_t seq, std::uint32_t w, std::uint32_t h, std::uint32_t orientation) {
    auto made = simframe::Surface::create(w, h);
    EXPECT_TRUE(made.has_value());
    // Keeps the test's own surface open, one for each call. The import below gets a duplicate
    // descriptor.
    made_.push_back(*made);
    transport::abi::Info info{seq, 0, w, h, orientation, (*made)->id(), 1};
    auto s = transport::Surface::import(::dup((*made)->fd()), info);
    EXPECT_TRUE(s.has_value());
    return {info, std::move(s)};
  }

  std::filesystem::path root_;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  std::shared_ptr<SimViews> views_ = std::make_shared<SimViews>();
  std::vector<Drawn> drawn_;
  FedSource source_;
  std::vector<std::shared_ptr<simframe::Surface>> made_;
};

TEST_F(RuntimeTest, NamesCountUpAndMountErrors) {
  std::string a = opened(), b = opened();
  ASSERT_EQ(a.substr(0, a.rfind('.')), b.substr(0, b.rfind('.')));
  // The part after the last dot is a counter: if a ends in ".7", b ends in ".8".
  EXPECT_EQ(std::stoi(b.substr(b.rfind('.') + 1)), std::stoi(a.substr(a.rfind('.') + 1)) + 1);
  // rfind from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(a.rfind(identifier() + ".simview." + std::to_string(::getpid()) + ".", 0), 0u) << a;

  EXPECT_EQ(mounted("nobody"), std::unexpected(Error::not_found()));
  ASSERT_TRUE(mounted(a).has_value());
  EXPECT_EQ(mounted(a), std::unexpected(Error::invalid()));
  // Three mount calls but one event: the two refused ones emit nothing.
  ASSERT_EQ(app_->events.size(), 1u);
  EXPECT_EQ(app_->events[0], R"({"service_name":")" + a + R"(","state":"waiting"})");
}

TEST_F(RuntimeTest, TenFramesWhileTheLoopIsBusyDrawOnceTheNewest) {
  std::string name = opened();
  ASSERT_TRUE(mounted(name).has_value());
  // Counted after the mount, so only what the frames open shows in the difference.
  int before = transport::test::open_files();
  for (std::uint64_t i = 1; i <= 10; ++i) source_.push(frame(i, 4, 8, 1));
  ASSERT_TRUE(source_.drained());
  // Ten mappings were made; only the pending one is still held.
  EXPECT_EQ(transport::test::open_files() - before, 10 /* the test's own surfaces */ + 1);
  // No task has run, so scheduled stayed set after the first frame and the other nine posted
  // nothing.
  EXPECT_EQ(app_->queued(), 1u);
  app_->run_all();
  ASSERT_EQ(drawn_.size(), 1u);
  EXPECT_EQ(drawn_[0].surface_id, made_.back()->id());
  ASSERT_EQ(app_->events.size(), 2u);
  EXPECT_EQ(app_->events[1],
            R"({"service_name":")" + name + R"(","state":"live","width":4,"height":8,"orientation":"portrait"})");
}

TEST_F(RuntimeTest, LiveOnlyOnAChangeOfPicture) {
  std::string name = opened();
  ASSERT_TRUE(mounted(name).has_value());
  // Draws after each frame, so none is replaced in the Stream before it is drawn.
  auto step = [&](transport::Frame f) {
    source_.push(std::move(f));
    ASSERT_TRUE(source_.drained());
    app_->run_all();
  };
  step(frame(1, 4, 8, 1));
  step(frame(2, 4, 8, 1));  // same picture: nothing
  // A plain frame reuses the surface the thread holds.
  step(transport::Frame{{3, 0, 4, 8, 4, made_.back()->id(), 0}, std::nullopt});
  step(frame(4, 8, 4, 4));  // same orientation, other size
  // Every frame is drawn, even the second. The four events are "waiting" and "live" for frames 1,
  // 3 and 4.
  ASSERT_EQ(drawn_.size(), 4u);
  EXPECT_EQ(drawn_[2].orientation, 4u);
  EXPECT_EQ(drawn_[2].surface_id, made_[1]->id());
  ASSERT_EQ(app_->events.size(), 4u);
  EXPECT_NE(app_->events[2].find(R"("width":4,"height":8,"orientation":"landscape_left")"), std::string::npos);
  EXPECT_NE(app_->events[3].find(R"("width":8,"height":4,"orientation":"landscape_left")"), std::string::npos);
}

TEST_F(RuntimeTest, ALostSourceRemovesTheLayerAndSaysLostOnce) {
  std::string name = opened();
  ASSERT_TRUE(mounted(name).has_value());
  source_.push(frame(1, 4, 8, 1));
  source_.push(transport::Lost{});
  // drained would not do here: after Lost the loop never calls next again. This polls for up to
  // two seconds until both the draw and the lost task are queued.
  for (int i = 0; i < 100 && app_->queued() < 2; ++i) std::this_thread::sleep_for(20ms);
  app_->run_all();
  ASSERT_EQ(app_->events.size(), 3u);
  EXPECT_NE(app_->events[2].find(R"("state":"lost"})"), std::string::npos);
  // Starts as true so that the check below also fails when the lambda returns early.
  bool layer = true;
  views_->with([&](Sessions& all) {
    ASSERT_NE(all.find(name), nullptr);
    layer = all.find(name)->layer != nullptr;
  });
  EXPECT_FALSE(layer);
  // Still in the store, still mounted.
  EXPECT_EQ(mounted(name), std::unexpected(Error::invalid()));
}

TEST_F(RuntimeTest, CloseAndClearJoinTheThreadsSilently) {
  std::string a = opened(), b = opened(), c = opened();
  ASSERT_TRUE(mounted(a).has_value());
  ASSERT_TRUE(mounted(b).has_value());
  // The third view is opened but not mounted, so it has no thread.
  EXPECT_EQ(threads_named(kThreadName), 2);
  // Either thread may take this frame. It makes no difference, as both views are closed before the
  // posted task runs.
  source_.push(frame(1, 4, 8, 1));
  ASSERT_TRUE(source_.drained());
  std::expected<void, Error> closed, again;
  views_->with([&](Sessions& all) {
    closed = all.close(a);
    again = all.close(a);
  });
  EXPECT_TRUE(closed.has_value());
  EXPECT_EQ(again, std::unexpected(Error::not_found()));
  views_->with([&](Sessions& all) { all.clear(); });
  EXPECT_EQ(threads_named(kThreadName), 0);
  app_->run_all();  // a draw posted before the close does nothing
  EXPECT_TRUE(drawn_.empty());
  EXPECT_EQ(app_->events.size(), 2u);  // the two "waiting"
  views_->with([&](Sessions& all) { EXPECT_EQ(all.size(), 0u); });
  (void)c;
}

TEST_F(RuntimeTest, AFailedStoreRefusesEverything) {
  std::string name = opened();
  EXPECT_FALSE(views_->with([](Sessions&) { throw std::runtime_error("half done"); }));
  EXPECT_TRUE(views_->failed());
  EXPECT_EQ(open(*views_, app_), std::unexpected(Error::unavailable()));
  // The session was stored before the failure, yet the answer is unavailable and not not_found:
  // with refuses before it looks anything up.
  EXPECT_EQ(mounted(name), std::unexpected(Error::unavailable()));
}

}  // namespace
}  // namespace morvalix::desktop::sim_view::runtime
