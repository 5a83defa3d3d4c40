// Clips: images the user collects (screenshots, copied images, browser
// captures), each kept as a file in the clips folder plus a row of the clip
// store. The service checks every image before a file is written, keeps a
// clip's files exactly as long as the store references them, and calls the
// change hook after each successful change. One mutex serialises the
// operations that write, remove or read clip files, so a file is never
// removed while another operation is about to use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/attachments/attachments.h"
#include "server/internal/store/clip_types.h"
#include "server/internal/store/clipstore/store.h"

namespace morvalix::clips {

inline constexpr Sentinel ErrImage{"clip image invalid"};
inline constexpr Sentinel ErrLarge{"clip too large"};
inline constexpr Sentinel ErrRequest{"clip request invalid"};

inline constexpr std::size_t kMaxBytes = 10u << 20;
// How often clips past their retention are removed.
inline constexpr auto kCleanupEvery = std::chrono::hours(24);
inline constexpr std::int64_t kMaxSide = 16384;
inline constexpr std::int64_t kMaxPixels = 40'000'000;

// What the limits found: the format ("png" or "jpeg") and the size.
struct Inspected {
  std::string format;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const Inspected&) const = default;
};

// Checks data against the limits and decodes it whole. ErrLarge for the
// size limits (read from the header before any pixel memory is taken),
// ErrImage for another format or a body that does not decode.
Result<Inspected> inspect(std::string_view data, bool png_only);

// The folder the export goes to: "halvorek-pano" under $XDG_RUNTIME_DIR,
// else $TMPDIR, else "/tmp".
std::filesystem::path DefaultExportDir();

struct Options {
  std::filesystem::path Dir;
  std::filesystem::path ExportDir;
  store::clipstore::Store* Store = nullptr;
  attachments::Service* Attachments = nullptr;
  std::function<std::string()> NewID;
  // Called after every successful change; never fails one.
  std::function<void()> Changed;
};

struct Edit {
  std::string Data;
  bool KeepOriginal = false;
};

class Service {
 public:
  explicit Service(Options o) : opts_(std::move(o)) {}

  Result<std::vector<store::Clip>> List(const Context& ctx);
  Result<store::ClipSettings> Settings(const Context& ctx);
  Result<void> SetSettings(const Context& ctx, const store::ClipSettings& s);
  Result<store::Clip> Upload(const Context& ctx, std::string_view kind, std::string_view data);
  Result<store::Clip> Edit(const Context& ctx, const std::string& id, const clips::Edit& e);
  Result<store::Clip> Pin(const Context& ctx, const std::string& id, bool pinned);
  Result<void> Delete(const Context& ctx, const std::string& id);
  // The original when asked for or when there is no edit, else the edit.
  Result<std::string> Image(const Context& ctx, const std::string& id, bool original);
  // The absolute path of the written file.
  Result<std::string> Export(const Context& ctx, const std::string& id);
  Result<attachments::AttachmentRef> Attach(const Context& ctx, const std::string& id, const std::string& thread_id);
  Result<void> Cleanup(const Context& ctx, timefmt::Time now);
  // Cleans up at once and then every kCleanupEvery until ctx ends or stop is
  // asked.
  void Run(const Context& ctx, std::stop_token stop);
  // One of Run's cleanups, for a caller that keeps the period itself: false
  // once ctx has ended.
  bool Step(const Context& ctx);

 private:
  Result<std::string> write(std::string_view data);
  void remove(std::initializer_list<std::string_view> names);
  Result<std::string> image_locked(const Context& ctx, const std::string& id, bool original);
  void changed();

  Options opts_;
  std::mutex mu_;
};

// ".jpg" for bytes that sniff as JPEG, else ".png".
std::string extension(std::string_view data);

}  // namespace morvalix::clips
