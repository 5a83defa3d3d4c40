// A service's standard output and error, stored raw and interleaved in one
// log file that is rotated once ("<name>.log.1") when it would pass the
// limit. Reading never drops output: a slow writer blocks the readers, and
// with them the service's own writes. A Capture owns its two readers and its
// writer and joins them when it finishes; they touch only what the capture
// shares with them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/error/error.h"
#include "common/threads/threads.h"

namespace morvalix::desktop::lifecycle::process::logs {

inline constexpr std::size_t kLimit = 5 * 1024 * 1024;
inline constexpr std::size_t kChunk = 8192;
inline constexpr std::size_t kQueue = 32;

// Appends bytes to path (created 0600), first moving the file to the rotated
// copy when size + bytes would pass limit.
Result<void> append(const std::filesystem::path& path, std::string_view bytes, std::size_t limit);

class Queue;

// The capture of one service's output.
class Capture {
 public:
  // Takes both descriptors (either may be -1; both are closed on failure)
  // and starts a reader for each and one writer; they end by themselves when
  // the service closes its output.
  static Result<std::unique_ptr<Capture>> start(int out, int err, const std::filesystem::path& path);
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // finish().
  ~Capture();

  // Once the service has ended: the readers take what the pipes still hold
  // and end, even while a process that outlived the service (one that left
  // its group) keeps a pipe open; the writer stores the rest and ends. All
  // three are joined. Idempotent.
  void finish();

 private:
  Capture() = default;
  std::shared_ptr<Queue> q_;
  int wake_ = -1;
  // The readers and the writer.
  threads::ThreadSet threads_;
};

}  // namespace morvalix::desktop::lifecycle::process::logs
