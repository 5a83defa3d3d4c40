// A service's standard output and error, stored raw and interleaved in one
// log file that is rotated once ("<name>.log.1") when it would pass the
// limit. Reading never drops output: a slow writer blocks the readers, and
// with them the service's own writes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::desktop::lifecycle::process::logs {

inline constexpr std::size_t kLimit = 5 * 1024 * 1024;
inline constexpr std::size_t kChunk = 8192;
inline constexpr std::size_t kQueue = 32;

// Appends bytes to path (created 0600), first moving the file to the rotated
// copy when size + bytes would pass limit.
Result<void> append(const std::filesystem::path& path, std::string_view bytes, std::size_t limit);

// Takes both descriptors and starts two detached readers and one writer that
// end by themselves when the service closes its output.
void capture(int out, int err, const std::filesystem::path& path);

}  // namespace morvalix::desktop::lifecycle::process::logs
