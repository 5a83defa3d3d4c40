// Transcripts of coding-agent tools run in the desktop's terminals: the files
// followed and how far each has been read, the exchanges captured from them,
// and one capture step. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/time/time.h"
#include "server/internal/store/memory_capture.h"

namespace morvalix::store {

struct TerminalTranscript {
  std::string session_id;
  std::string project_id;
  std::string cli;  // the tool: "claude", "codex", ...
  std::string path;
  std::int64_t cursor = 0;  // byte offset of the last line a settled extraction covered
  timefmt::Time seen_at;
  bool ended = false;
  std::string project_name;  // read only
  std::string project_path;  // read only; empty when the project has none
  bool operator==(const TerminalTranscript&) const = default;
};

// One user and assistant exchange; start and end are byte offsets in the
// transcript file.
struct TerminalHistory {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string user;
  std::string assistant;
  std::optional<timefmt::Time> at;  // absent when the transcript did not say
};

struct TerminalCapture {
  TerminalTranscript transcript;
  MemoryCapture job;  // an empty id queues nothing
  std::vector<TerminalHistory> history;
  std::int64_t end = 0;  // the cursor this step reached
};

}  // namespace morvalix::store
