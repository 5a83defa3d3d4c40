// The event bus (replay::Buffer) as the notifier's event source. It holds a
// reference to the bus, which must outlive it.
#pragma once

#include <memory>

#include "server/internal/mobile/push/push.h"
#include "server/internal/replay/buffer.h"

namespace morvalix::mobile::push {

std::unique_ptr<Subscriber> BusEvents(replay::Buffer& bus);

}  // namespace morvalix::mobile::push
