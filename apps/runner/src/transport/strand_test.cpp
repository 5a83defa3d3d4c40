#include "apps/runner/src/transport/strand.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace morvalix::runner::transport {
namespace {

namespace asio = boost::asio;

TEST(OwnStrand, OnTheRuntimeItIsANewStrandOverTheContextsOwnExecutor) {
  asio::io_context io;
  const asio::any_io_executor runtime = io.get_executor();
  const auto a = own_strand(runtime);
  const auto b = own_strand(runtime);
  // Held as the plain strand type, not as a strand over the type-erased
  // executor (which any_io_executor keeps in a shared, counted copy).
  const auto* strand = a.target<asio::strand<asio::io_context::executor_type>>();
  ASSERT_NE(strand, nullptr);
  EXPECT_EQ(strand->get_inner_executor(), io.get_executor());
  // One for each task: two tasks never share one.
  EXPECT_NE(a, b);
}

TEST(OwnStrand, WorkOnOneMadeFromAStrandStaysInsideIt) {
  asio::io_context io;
  const auto outer = asio::make_strand(io);
  const auto inner = own_strand(outer);
  EXPECT_NE(inner, asio::any_io_executor(outer));
  std::atomic<int> inside{0};
  for (int i = 0; i < 4; ++i) {
    asio::post(inner, [&] { inside += outer.running_in_this_thread() ? 1 : 0; });
  }
  io.run();
  EXPECT_EQ(inside, 4);
}

}  // namespace
}  // namespace morvalix::runner::transport
