// The raw baselines' one row: an event inserted with a prepared statement
// exactly as the event store writes it (event id, seq, type, the server form
// of the envelope, time), so the bus and the store are measured against the
// same rows.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "common/contract/envelope.h"

namespace morvalix::bench {

// Binds and runs `st` for `e`; on a failure the benchmark is skipped with
// SQLite's message and false comes back.
inline bool insert_row(sqlite3* db, sqlite3_stmt* st, const contract::Envelope& e, benchmark::State& state) {
  auto text = contract::encode_envelope(e, contract::Side::server);
  sqlite3_bind_text(st, 1, e.event_id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, static_cast<std::int64_t>(e.seq));
  sqlite3_bind_text(st, 3, e.type.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 4, text->c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 5, e.occurred_at.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  while (rc == SQLITE_ROW) rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) {
    state.SkipWithError(sqlite3_errmsg(db));
    return false;
  }
  return true;
}

// Commits the open transaction; on a failure the benchmark is skipped.
inline bool commit(sqlite3* db, benchmark::State& state) {
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  state.SkipWithError(sqlite3_errmsg(db));
  return false;
}

}  // namespace morvalix::bench
