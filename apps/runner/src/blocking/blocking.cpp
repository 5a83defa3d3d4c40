#include "apps/runner/src/blocking/blocking.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "common/threads/threads.h"

namespace morvalix::runner::blocking {

namespace asio = boost::asio;

namespace {

thread_local std::stop_token current;

// The blocking threads of one execution context. The context shuts its
// services down before it frees anything, and this one is added after the
// context's own scheduler, so a result posted while the threads are joined
// still lands in a live queue (and is dropped with it).
class Threads : public asio::execution_context::service {
 public:
  using key_type = Threads;
  static inline asio::execution_context::id id;

  explicit Threads(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void start(Work work) {
    // Work started from another blocking thread (a detection running its
    // probes on a context of its own) stops with that thread too.
    set_.start([work = std::move(work), parent = current](std::stop_token owner) mutable {
      std::stop_source own;
      std::stop_callback by_owner(owner, [&own] { own.request_stop(); });
      std::stop_callback by_parent(parent, [&own] { own.request_stop(); });
      Adopt adopted(own.get_token());
      work();
    });
  }

 private:
  void shutdown() override {
    set_.request_stop();
    set_.join();
  }

  morvalix::threads::ThreadSet set_;
};

}  // namespace

void start(const asio::any_io_executor& ex, Work work) {
  auto& ctx = asio::query(ex, asio::execution::context);
  asio::use_service<Threads>(ctx).start(std::move(work));
}

std::stop_token current_stop() { return current; }

Adopt::Adopt(std::stop_token stop) : previous_(std::exchange(current, std::move(stop))) {}

Adopt::~Adopt() { current = std::move(previous_); }

}  // namespace morvalix::runner::blocking
