#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/lanes/lanes.h"

namespace morvalix::work {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::kCtx;

TEST_F(Engine, PreparationsOfOneFolderRunInTurn) {
  std::atomic<int> inside{0}, most{0}, calls{0};
  // The first preparation of "/g" says it is inside Prepare and stays there
  // until the test lets it go.
  std::promise<void> holding, letGo;
  std::shared_future<void> released = letGo.get_future().share();
  std::atomic<bool> held{false};
  auto o = options();
  o.Prepare = [&](const Context&, const std::string& dir, const std::string&) -> Result<gitops::Prepared> {
    ++calls;
    most = std::max(most.load(), ++inside);
    if (dir == "/g" && !held.exchange(true)) {
      holding.set_value();
      released.wait();
    } else {
      std::this_thread::sleep_for(100ms);
    }
    --inside;
    return gitops::Prepared{"abc", false};
  };
  auto& s = svc(o);
  std::thread a([&] { EXPECT_TRUE(Service::ForTest::lanes(s).prepareSource(kCtx, "/f", "m")); });
  std::thread b([&] { EXPECT_TRUE(Service::ForTest::lanes(s).prepareSource(kCtx, "/f", "m")); });
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(calls.load(), 2);

  // A preparation whose context ends while it waits never calls Prepare.
  std::thread holder([&] { (void)Service::ForTest::lanes(s).prepareSource(kCtx, "/g", "m"); });
  holding.get_future().wait();
  auto r = Service::ForTest::lanes(s).prepareSource(kCtx.with_timeout(10ms), "/g", "m");
  letGo.set_value();
  holder.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
  EXPECT_EQ(calls.load(), 3);
}

}  // namespace
}  // namespace morvalix::work
