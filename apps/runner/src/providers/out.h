// One output of a provider's event mapper: an event ready to emit, or the
// complete text of a message that the run's task turns into a
// "message.snapshot" by numbering it against its emitter. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/contract/payloads.h"

namespace morvalix::runner::providers {

// A complete message text; the run's task adds covers_seq.
struct Snapshot {
  std::string message_id;
  std::string part_id;
  std::string text;
  std::uint64_t content_revision = 0;
  bool operator==(const Snapshot&) const = default;
};
using Out = std::variant<contract::Event, Snapshot>;

namespace out {
// A "diagnostic" event without message.
inline contract::Event diagnostic(contract::Level level, std::string code) {
  return contract::make_event(contract::Diagnostic{level, std::move(code), std::nullopt});
}
}  // namespace out

}  // namespace morvalix::runner::providers
