// One reference to a simulator screen the helper shared: a read-only
// mapping of its surface file. Copies are further references to the same
// mapping, which goes when the last one does; taking and dropping
// references is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "apps/desktop/src/sim_view/transport/abi.h"
#include "common/simframe/surface.h"

namespace morvalix::desktop::sim_view::transport {

class Surface {
 public:
  // The surface in a received file when it is one and matches the frame's
  // width, height and surface id; none otherwise. The file is closed in
  // every case: the mapping keeps its own.
  static std::optional<Surface> import(int file, const abi::Info& info);

  std::uint32_t id() const { return mapping_->id(); }
  std::uint32_t width() const { return mapping_->width(); }
  std::uint32_t height() const { return mapping_->height(); }
  std::uint32_t stride() const { return mapping_->stride(); }
  // XRGB8888 rows of `stride` bytes; the helper may be drawing into them.
  std::span<const std::uint8_t> pixels() const { return mapping_->pixels(); }

 private:
  explicit Surface(std::shared_ptr<const simframe::Surface> mapping) : mapping_(std::move(mapping)) {}
  std::shared_ptr<const simframe::Surface> mapping_;
};

}  // namespace morvalix::desktop::sim_view::transport
