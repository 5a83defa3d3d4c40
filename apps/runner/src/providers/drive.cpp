#include "apps/runner/src/providers/drive.h"

namespace morvalix::runner::providers::drive {

boost::asio::awaitable<void> never() {
  transport::Notify n;
  co_await n.wait(n.ticket());
}

boost::asio::awaitable<void> forward(std::shared_ptr<process::Process> proc, std::shared_ptr<Mailbox> box) {
  while (true) {
    auto next = proc->next();
    std::optional<process::Output> item = co_await std::move(next);
    const bool last = !item || std::holds_alternative<process::Exited>(*item);
    while (true) {
      const auto t = box->emptied.ticket();
      {
        std::lock_guard lock(box->mu);
        if (box->gone) co_return;
        if (!box->item) {
          box->item = std::move(item);
          box->closed = last;
          break;
        }
      }
      co_await box->emptied.wait(t);
    }
    box->filled.notify_all();
    if (last) co_return;
  }
}

}  // namespace morvalix::runner::providers::drive
