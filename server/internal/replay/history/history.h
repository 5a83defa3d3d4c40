// The history records of the event bus: the page bounds it reads with, the
// run window and recent scope the event store computes, and the result of a
// thread history read, with their JSON forms for the HTTP layer. The store's
// records are the same types, so the bus hands them through unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "common/contract/envelope.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/store/eventstore/store.h"

namespace morvalix::replay::history {

using Page = store::eventstore::Page;
using RunWindow = store::eventstore::RunWindow;
using Summary = store::eventstore::Summary;
using Scope = store::eventstore::Scope;

struct Result {
  std::int64_t Cursor = 0;  // the store's highest cursor when the history was read
  std::vector<contract::Envelope> Events;
  bool Older = false;           // older runs exist (run-window history only)
  std::int64_t FromCursor = 0;  // the history is complete from this cursor
};

// {"cursor","threads","summaries":[{"thread_id","cursor","events"}]}
morvalix::Result<void> write_json(json::Writer& w, const Scope& s);
// {"cursor","events","older","from_cursor"}
morvalix::Result<void> write_json(json::Writer& w, const Result& r);
morvalix::Result<std::string> encode(const Scope& s);
morvalix::Result<std::string> encode(const Result& r);

}  // namespace morvalix::replay::history
