// What a device's framebuffer tells the one consumer registered with it.
// Both calls arrive on the main loop, in the order the screen changed.
#pragma once

#include <memory>

namespace morvalix::simframe {
class Surface;
}

namespace morvalix::tessdrive::device {

class FramebufferConsumer {
 public:
  virtual ~FramebufferConsumer() = default;
  // The screen now lives in `surface`; none when the framebuffer lost it.
  virtual void did_change_surface(std::shared_ptr<simframe::Surface> surface) = 0;
  // The current surface was drawn into.
  virtual void did_receive_damage() = 0;
};

}  // namespace morvalix::tessdrive::device
