// Command receipts: every command the server delivers carries a cid and is
// answered with a cmd.ack {cid, status}. The statuses of the last 4096 cids
// are remembered, so a command the server sends again after a reconnect is
// answered from memory instead of being carried out twice. Only the link task
// calls Receipts; each reply is queued by a task of its own so that a full
// outbox never blocks the link's reader.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/contract/commands.h"
#include "common/contract/delivery.h"

namespace morvalix::runner::transport {

class Outbox;

// Starts a detached task on the runner's runtime.
using Spawn = std::function<void(boost::asio::awaitable<void>)>;

class Receipts {
 public:
  Receipts(std::shared_ptr<Outbox> outbox, Spawn spawn) : outbox_(std::move(outbox)), spawn_(std::move(spawn)) {}

  std::optional<contract::Status> find(const std::string& cid) const { return memory_.find(cid); }
  // The oldest cid is forgotten once 4096 are remembered.
  void remember(const std::string& cid, contract::Status status) { memory_.remember(cid, status); }
  // Queues cmd.ack for cid (nothing without one); does not wait for it. A
  // receipt refused by a closed outbox is dropped (the runner is stopping).
  void reply(const std::optional<std::string>& cid, contract::Status status);

  std::size_t remembered() const { return memory_.size(); }

 private:
  std::shared_ptr<Outbox> outbox_;
  Spawn spawn_;
  contract::ReceiptMemory memory_;
};

// Whether a decoded command has the fields its kind requires.
bool valid(const contract::Command& command);

}  // namespace morvalix::runner::transport
