// The hand-over of a child's output to the task that drives a run: a
// forwarder task moves one item at a time into a Mailbox that the run task
// empties only when it is ready for the next item, so a wait on several
// sources (output, permission answers, cancel) never loses one, and the
// child's pipe keeps its back-pressure. The mailbox's fields are guarded by
// its mutex; the forwarder and the run task may run on different threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/process/process.h"
#include "apps/runner/src/transport/notify.h"

namespace morvalix::runner::providers::drive {

struct Mailbox {
  std::mutex mu;
  std::optional<process::Output> item;
  bool closed = false;  // nothing more will come
  bool gone = false;    // the run task no longer reads
  transport::Notify filled;
  transport::Notify emptied;

  bool ready() {
    std::lock_guard lock(mu);
    return item.has_value() || closed;
  }
  // The waiting item (none once the output ended) and whether it was the last.
  std::pair<std::optional<process::Output>, bool> take() {
    std::pair<std::optional<process::Output>, bool> r;
    {
      std::lock_guard lock(mu);
      r.first = std::exchange(item, std::nullopt);
      r.second = closed;
    }
    emptied.notify_all();
    return r;
  }
};

// Moves the child's items into box until the exit item or the end of output.
boost::asio::awaitable<void> forward(std::shared_ptr<process::Process> proc, std::shared_ptr<Mailbox> box);

// Tells the forwarder the run task is gone when it leaves its scope.
struct Leave {
  std::shared_ptr<Mailbox> box;
  ~Leave() {
    {
      std::lock_guard lock(box->mu);
      box->gone = true;
    }
    box->emptied.notify_all();
  }
};

// Completes never; the losing branch of a race that must not end it.
boost::asio::awaitable<void> never();

}  // namespace morvalix::runner::providers::drive
