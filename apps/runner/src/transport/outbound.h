// The records the runner sends to the server through its outbox: an event
// envelope, a command receipt, or a frame another module already encoded with
// the contract's writers (task results). Encoded once, compactly.
#pragma once

#include <string>
#include <variant>

#include "common/contract/commands.h"
#include "common/contract/envelope.h"
#include "common/error/error.h"

namespace morvalix::runner::transport {

struct CmdAck {
  std::string cid;
  contract::Status status = contract::Status::ok;
};
struct EncodedFrame {
  std::string text;  // one JSON object, without tseq
};
using Outbound = std::variant<contract::Envelope, CmdAck, EncodedFrame>;

// The frame text of a record. An event never exceeds the link's frame limit:
// an oversized one is cut (or replaced by a note) by the contract's writer.
Result<std::string> encode(const Outbound& record);

}  // namespace morvalix::runner::transport
