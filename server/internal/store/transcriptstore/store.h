// The terminal transcript store: the bookkeeping of the terminal-memory
// service. Which transcript files are followed and how far each was read,
// the exchanges captured from them (redacted, once per exchange), and the
// capture jobs made from them. No state in memory; any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/memory_capture.h"
#include "server/internal/store/terminal_types.h"

namespace morvalix::store::transcriptstore {

class Store {
 public:
  // `recovery` is the capture-recovery queue over the same database handle;
  // Capture queues its job there inside its own write.
  Store(db::DB& db, CaptureQueue& recovery) : db_(db), recovery_(recovery) {}

  // Inserts the transcript or takes the new project, path, seen time and end
  // flag; the first tool stays, and a new path starts the cursor over at 0.
  // An unset seen time stores the current time.
  Result<void> Track(const Context& ctx, const TerminalTranscript& t);
  // Transcripts of projects that exist and are not removed, newest seen first.
  Result<std::vector<TerminalTranscript>> Transcripts(const Context& ctx);
  // Raises the cursor; a lower value changes nothing.
  Result<void> Advance(const Context& ctx, const std::string& session_id, std::int64_t cursor);
  Result<void> Reset(const Context& ctx, const std::string& session_id);
  // Stores the step's exchanges (redacted; one already stored is skipped),
  // queues its job and raises the cursor to c.end, all in one write: a
  // failure keeps nothing. Fails with db::ErrNestedWrite inside a write.
  Result<void> Capture(const Context& ctx, const TerminalCapture& c);
  CaptureQueue& Recovery() { return recovery_; }

 private:
  db::DB& db_;
  CaptureQueue& recovery_;
};

// SHA-256 of the user text, one zero byte and the assistant text, as 64
// lowercase hexadecimal digits: the identity of an exchange's content.
std::string ContentHash(std::string_view user, std::string_view assistant);

}  // namespace morvalix::store::transcriptstore
