// One attached simulator's screen: keeps the framebuffer's current surface,
// numbers its frame events, forwards each to the desktop view as a frame
// message while a share is on, announces surface changes
// ("surfaceChanged") and writes PNG screenshots of it.
//
// Main loop only: the framebuffer calls back there and the methods that use
// the consumer run there, so it has no lock. A delivery carrying a new
// surface may hold the loop for up to 100 ms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/error/error.h"
#include "common/simframe/port.h"
#include "tessdrive/src/app/output.h"
#include "tessdrive/src/core/geometry.h"
#include "tessdrive/src/device/framebuffer.h"

namespace morvalix::tessdrive::app {

class SurfaceConsumer final : public device::FramebufferConsumer {
 public:
  SurfaceConsumer(std::string udid, core::Orientation orientation, Output& output);
  SurfaceConsumer(const SurfaceConsumer&) = delete;
  SurfaceConsumer& operator=(const SurfaceConsumer&) = delete;
  ~SurfaceConsumer() override { end_share(); }

  // Stores the surface, delivers it as a replacement, then announces it.
  void did_change_surface(std::shared_ptr<simframe::Surface> surface) override;
  // Delivers a frame of the current surface.
  void did_receive_damage() override;

  // Shares with the view checked in under `service_name`, switching from
  // any current share once the name is found; the first message carries
  // the surface. device::ErrSurfaceUnavailable without a surface, for a name
  // nobody holds (the current share goes on) or when that message fails
  // (no share is left).
  Result<void> start_share(const std::string& service_name);
  // Releases the view's port; never fails, also when not sharing.
  void end_share();
  // The current surface as a PNG at `path`, written beside it under a
  // temporary name and renamed over it; no temporary stays on any path.
  Result<void> png(const std::filesystem::path& path) const { return png(surface_, path); }
  // The same for a surface taken from a consumer, on any thread.
  static Result<void> png(const std::shared_ptr<simframe::Surface>& surface, const std::filesystem::path& path);

  // One frame event: counts it and, while sharing, sends it. A damage frame
  // the view's full queue cannot take is dropped; any other failure, or a
  // replacement the view could not take in time, ends the share with
  // "helperError" {udid, "surface_unavailable"}.
  void deliver(bool replacement);
  // "surfaceChanged" with the current values, or "helperError" without a surface.
  void announce();

  // Set by a rotation, which then delivers and announces.
  void set_orientation(core::Orientation o) { orientation_ = o; }
  core::Orientation orientation() const { return orientation_; }
  const std::shared_ptr<simframe::Surface>& surface() const { return surface_; }
  std::uint64_t sequence() const { return sequence_; }
  bool sharing() const { return destination_ != 0; }

 private:
  // One message for the current state: the surface rides along unless the
  // view already has it.
  simframe::kern_return_t send();
  void surface_unavailable();

  std::string udid_;
  Output& output_;
  std::shared_ptr<simframe::Surface> surface_;
  core::Orientation orientation_;
  std::uint64_t sequence_ = 0;
  std::uint32_t destination_ = 0;
  std::optional<std::uint32_t> sent_surface_id_;
};

}  // namespace morvalix::tessdrive::app
