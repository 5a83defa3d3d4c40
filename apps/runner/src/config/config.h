// Start-up configuration of the runner: the connection file the server
// writes ({addr, token}), read afresh before every connection attempt, and
// the link's fixed limits and timings. No state; any thread may call load.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/contract/delivery.h"
#include "common/error/error.h"
#include "common/runtime/connection.h"

namespace morvalix::runner::config {

using Connection = runtime::Connection;
using ConfigError = runtime::ConnectionError;

template <class T>
using ConfigResult = runtime::ConnectionResult<T>;

// Reads the current instance's connection file.
ConfigResult<Connection> load();
// The steps of load after the instance: the file at path.
ConfigResult<Connection> load_file(const std::filesystem::path& path);
// Parses and checks the file's bytes.
ConfigResult<Connection> parse(std::string_view bytes);

struct LinkSettings {
  std::uint64_t max_frames = contract::kOutboxMaxFrames;
  std::uint64_t max_bytes = contract::kOutboxMaxBytes;
  std::chrono::milliseconds io_timeout{5000};
  std::chrono::milliseconds ping_every{10000};
  std::chrono::milliseconds idle_limit{30000};
  std::chrono::milliseconds backoff_first{500};
  std::chrono::milliseconds backoff_max{5000};
  std::chrono::milliseconds resume_window{90000};
  std::chrono::milliseconds welcome_wait{5000};
};

}  // namespace morvalix::runner::config
