/*
 * Turns a received file into a surface reference if its size and id match the frame's.
 */
#include "apps/desktop/src/sim_view/transport/surface.h"

#include <unistd.h>

namespace morvalix::desktop::sim_view::transport {

std::optional<Surface> Surface::import(int file, const abi::Info& info) {
  // The close comes before both checks, so neither refusal leaves it open.
  auto mapping = simframe::Surface::lookup(file);
  ::close(file);
  if (!mapping) return std::nullopt;
  const auto& s = **mapping;
  if (s.width() != info.width || s.height() != info.height || s.id() != info.surface_id) return std::nullopt;
  return Surface(std::move(*mapping));
}

}  // namespace morvalix::desktop::sim_view::transport
