// The clipboard as the clip collection sees it, and the desktop's own
// images the page may put there. SystemClipboard is GTK's CLIPBOARD
// selection: GTK may be touched on the main thread alone, so every look at
// the selection is handed to the main loop while the asking thread waits.
// Its change count is a counter the selection's "owner-change" raises.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::desktop::clips {

inline constexpr Sentinel ErrClipboardReadFailed{"clipboard_read_failed"};
inline constexpr Sentinel ErrClipboardFailed{"clipboard_failed"};
// The page holds as many images as the table takes.
inline constexpr Sentinel ErrImageTableFull{"image_table_full"};

// Another image format's data decoded for the PNG step, at most.
inline constexpr std::size_t kMaxConvertBytes = 160'000'000;
// Pixels of an image decoded or written, at most.
inline constexpr std::uint64_t kMaxPixels = 40'000'000;

class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;
  // The image's bytes (PNG or JPEG), nothing when the clipboard holds no
  // image, or the failure's code.
  virtual Result<std::optional<std::string>> read_image() = 0;
  virtual std::int64_t change_count() = 0;
};

// An image of a format GdkPixbuf reads, as PNG: its size is checked when the
// decoder knows it and before any pixel memory is taken; data or a PNG
// above the limits give "clip_too_large", anything undecodable or
// unencodable "clipboard_read_failed". Any thread.
Result<std::string> to_png(std::string_view data);

// The pixels of an image the page made, four bytes a pixel as it sent them.
struct Rgba {
  std::string pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The page's live images by identifier, a bounded table. Any thread.
class Images {
 public:
  static constexpr std::size_t kMaxLive = 16;
  // The new image's identifier (never 0, never reused); "image_table_full"
  // while kMaxLive are live.
  Result<std::uint32_t> add(Rgba image);
  // False when the identifier names no live image.
  bool close(std::uint32_t id);
  std::shared_ptr<const Rgba> find(std::uint32_t id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<const Rgba>> live_;
  std::uint32_t next_ = 1;
};

class SystemClipboard : public ClipboardReader {
 public:
  // On the main thread, GTK initialised.
  static std::shared_ptr<SystemClipboard> open();
  ~SystemClipboard() override;
  SystemClipboard(const SystemClipboard&) = delete;
  SystemClipboard& operator=(const SystemClipboard&) = delete;

  // Never on the main thread: they wait for it. "image/png", then
  // "image/jpeg", as they are (above the clip limit: "clip_too_large");
  // then any other image GdkPixbuf reads, as PNG; nothing while the desktop
  // itself owns the clipboard.
  Result<std::optional<std::string>> read_image() override;
  std::int64_t change_count() override { return count_->load(); }
  // Puts the pixels on the clipboard, offered in every format GTK writes.
  Result<void> write(const Rgba& image);
  // The main loop has ended: waits give up and later calls fail at once.
  void close();

 private:
  SystemClipboard() = default;
  struct Fetched;
  std::shared_ptr<std::atomic<std::int64_t>> count_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  unsigned long handler_ = 0;
};

}  // namespace morvalix::desktop::clips
