// Helpers shared by the files of the git layer; not for other packages.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "common/context/context.h"
#include "common/error/error.h"

namespace morvalix::work::gitops {

// A stop token that fires once ctx is cancelled. The context has no signal
// to wait on, so a watcher looks at it every kPoll while the owner lives;
// the owner's destruction ends the watcher at once.
class ContextStop {
 public:
  explicit ContextStop(const Context& ctx);
  ~ContextStop();
  ContextStop(const ContextStop&) = delete;
  ContextStop& operator=(const ContextStop&) = delete;
  std::stop_token token() const { return source_.get_token(); }

 private:
  static constexpr auto kPoll = std::chrono::milliseconds(50);
  std::stop_source source_;
  std::jthread watcher_;
};

// The identity of commits and merges made on the system's behalf.
inline constexpr std::string_view kAgentName = "morvalix";
inline constexpr std::string_view kAgentEmail = "agent@morvalix.invalid";

// Reads a small regular file without following a link at its end and
// without blocking on a FIFO.
Result<std::string> read_plain_file(const std::string& path);

// Whether the path exists, examined without following a link; errors other
// than "does not exist" are returned.
Result<bool> lexists(const std::string& path);

// The parent folder and last element of a cleaned path.
std::string dir_of(const std::string& cleaned);
std::string base_of(const std::string& cleaned);
std::string join_path(const std::string& a, const std::string& b);

// A folder made with a random suffix, removed with everything in it when
// the owner goes.
class TempFolder {
 public:
  static Result<TempFolder> make(const std::string& parent, const std::string& prefix);
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();
  const std::string& path() const { return path_; }

 private:
  explicit TempFolder(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// A revision that git cannot take for an option.
inline bool plain_revision(std::string_view rev) { return !rev.empty() && rev.front() != '-'; }

// A path without "..", not absolute and not empty.
bool local_path(std::string_view p);

}  // namespace morvalix::work::gitops
