// One question to an agent tool outside any run: the provider's own adapter
// runs a private, one-shot run in a fresh empty directory, and its events are
// collected here into one answer text (plus the usage) instead of reaching the
// server. The question is bounded in time and in answer size and always tears
// its run and directory down before it returns.
//
// Each question lives inside its calling task; the answer is written only by
// that task, the run talks to it through a private bounded queue, so nothing
// here needs a lock. Several questions may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/providers/adapter.h"
#include "apps/runner/src/runs/handle.h"
#include "common/contract/run_start.h"
#include "common/error/error.h"

namespace morvalix::runner::oneshot {

inline constexpr auto kTimeLimit = std::chrono::seconds(300);
// Bytes of answer text; equal is allowed.
inline constexpr std::size_t kOutputLimit = 1024 * 1024;
// Events waiting for the collector; a faster run waits for room.
inline constexpr std::size_t kQueueRoom = 256;
inline constexpr std::string_view kDirPrefix = "morvalix-oneshot-";

// The question's error codes, as the tasks pass them on to the server.
inline constexpr Sentinel ErrProviderError{"provider_error"};
inline constexpr Sentinel ErrModelInvalid{"model_invalid"};
inline constexpr Sentinel ErrOutputLimit{"output_limit"};

struct AnswerUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<double> cost_usd;
  bool operator==(const AnswerUsage&) const = default;
};

struct TrackedAnswer {
  AnswerUsage usage;
  std::string text;  // empty when the question failed before the run ended
  // One of the three sentinels above, or none.
  std::optional<Error> error;
};

// A directory that is removed, with everything in it, when the value goes
// away (also when a question is abandoned halfway). Move-only.
class TempDir {
 public:
  // "<prefix><uuid>" under $TMPDIR (or /tmp), made new (never an existing
  // one) with mode 0777 before the umask.
  static Result<TempDir> create(std::string_view prefix = kDirPrefix);
  static Result<TempDir> create_in(const std::filesystem::path& parent, std::string_view prefix = kDirPrefix);

  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  void remove();
  std::filesystem::path path_;
};

// Bounds of one question; tests shorten the time.
struct Limits {
  std::chrono::steady_clock::duration time = kTimeLimit;
};

// Asks the question `run` holds (its text is the whole prompt) through
// adapter. Sets the record's cwd to the question's directory and marks it
// one-shot. Ends early with "provider_error" when `cancel` fires or the time
// runs out. Never fails otherwise: every problem is in the answer's error.
boost::asio::awaitable<TrackedAnswer> ask_tracked(std::shared_ptr<const providers::ProviderAdapter> adapter,
                                                  contract::RunStart run, runs::Control cancel, Limits limits = {});

// The same without the usage: the answer text, or the error code.
boost::asio::awaitable<Result<std::string>> ask(std::shared_ptr<const providers::ProviderAdapter> adapter,
                                                contract::RunStart run, runs::Control cancel, Limits limits = {});

}  // namespace morvalix::runner::oneshot
