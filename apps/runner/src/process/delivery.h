// The stop condition of a delivery to a child (a write, a wait for output, a
// permission answer): it ends only when the link has overflowed and the run
// has then been cancelled. A plain cancel without an overflow lets a delivery
// in progress finish. The run's cancel signal is a one-shot channel; its
// receiver is used up once it has fired.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/runs/emitter.h"

namespace morvalix::runner::process {

struct CancelState;

// The sending side; dropping it without fire() tells the receiver that no
// cancel will ever come.
class CancelSender {
 public:
  explicit CancelSender(std::shared_ptr<CancelState> s) : state_(std::move(s)) {}
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&&) noexcept = default;
  ~CancelSender();
  void fire();

 private:
  std::shared_ptr<CancelState> state_;
};

class CancelReceiver {
 public:
  explicit CancelReceiver(std::shared_ptr<CancelState> s) : state_(std::move(s)) {}
  bool used_up() const { return state_ == nullptr; }

 private:
  friend boost::asio::awaitable<void> cancelled(CancelReceiver& rx, const runs::Emitter& emitter);
  std::shared_ptr<CancelState> state_;
};

struct CancelChannel {
  CancelSender sender;
  CancelReceiver receiver;
};
CancelChannel cancel_channel();

// Back-pressure first, then the cancel signal (taken when it fires). Never
// completes for a used-up receiver or a sender dropped without firing; a
// caller races it against its work (deliver), which cancels it.
boost::asio::awaitable<void> cancelled(CancelReceiver& rx, const runs::Emitter& emitter);

}  // namespace morvalix::runner::process
