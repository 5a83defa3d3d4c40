// Folding of streaming deltas: runs of adjacent "message.delta" or
// "tool.updated" envelopes that are proven redundant (the message completed
// and a snapshot covers the deltas; the tool call completed) become one
// envelope carrying their concatenated text, the identity and cursor of the
// last one. Then only the latest state snapshot per key is kept
// (compact/latest). Pure functions; the store is never touched; any thread.
#pragma once

#include <vector>

#include "common/contract/envelope.h"

namespace morvalix::replay::compact {

// The most envelopes one fold joins, and the most text bytes it may carry
// (0 or less: no text limit).
struct FoldLimit {
  int Events = 0;
  int TextBytes = 0;
};

// Everything the bus hands out: fold without limits, keep the latest
// snapshots, trim oversized texts.
std::vector<contract::Envelope> Backlog(const std::vector<contract::Envelope>& envelopes);

// The event store's compactor: folds the envelopes of one run with the owner
// envelopes of other runs as evidence, and returns only the resulting
// envelopes whose event_id is among `envelopes`. No trimming.
std::vector<contract::Envelope> WithOwnershipBounded(const std::vector<contract::Envelope>& envelopes,
                                                     const std::vector<contract::Envelope>& owners, FoldLimit limit);

// The size of a text written as a JSON string without its quotes, counting
// the escapes the server's encoder writes.
std::size_t json_text_size(std::string_view s);

}  // namespace morvalix::replay::compact
