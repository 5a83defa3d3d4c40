#include "apps/runner/src/runs/emitter.h"

#include "apps/runner/src/transport/notify.h"
#include "apps/runner/src/transport/outbox.h"
#include "common/contract/frames.h"

namespace morvalix::runner::runs {

Emitter::Emitter(contract::RunScope scope, transport::Sender sender, contract::Emitter::Clock clock,
                 contract::Emitter::IdSource ids)
    : numbering_(std::move(scope), std::move(clock), std::move(ids)), sender_(std::move(sender)) {}

boost::asio::awaitable<bool> Emitter::emit(contract::Event event) const {
  contract::Envelope env = numbering_.envelope(std::move(event));
  if (const auto& outbox = sender_.outbox()) {
    // Serialised once; an event too large for the link arrives cut (or as a
    // note of the cut) instead of being refused.
    std::string text = contract::encode_event_frame(env);
    co_return co_await outbox->send_text(std::move(text));
  }
  transport::Outbound record = std::move(env);
  co_return co_await sender_.send(std::move(record));
}

boost::asio::awaitable<void> Emitter::backpressure() const {
  if (const auto& outbox = sender_.outbox()) {
    co_await outbox->wait_overflowed();
    co_return;
  }
  // A local queue never overflows the link: nothing ever notifies this wait,
  // so it ends only when a caller racing it against its work cancels it.
  transport::Notify never;
  co_await never.wait(never.ticket());
}

}  // namespace morvalix::runner::runs
