/*
 * Turns each receipt into a coroutine handed to the spawn function, so the caller never waits for
 * the outbox, and leaves the check of a command's fields to the contract code.
 */
#include "apps/runner/src/transport/cmd_ack.h"

#include "apps/runner/src/transport/outbox.h"

namespace morvalix::runner::transport {

void Receipts::reply(const std::optional<std::string>& cid, contract::Status status) {
  if (!cid) return;
  auto outbox = outbox_;
  // The lambda captures nothing: arguments are copied into the coroutine's frame, while captures
  // would be gone with the lambda after this statement.
  spawn_([](std::shared_ptr<Outbox> outbox, CmdAck ack) -> boost::asio::awaitable<void> {
    // Converted outside the co_await expression (GCC 12 destroys such
    // temporaries twice).
    Outbound record = std::move(ack);
    co_await outbox->send(std::move(record));
  }(std::move(outbox), CmdAck{*cid, status}));
}

bool valid(const contract::Command& command) { return contract::receipt_valid(command); }

}  // namespace morvalix::runner::transport
