// The event bus (replay::Buffer) as the activity feed's publisher and event
// source. Both hold a reference to the bus, which must outlive them.
#pragma once

#include <memory>

#include "server/internal/activity/activity.h"
#include "server/internal/replay/buffer.h"

namespace morvalix::activity::bus {

std::shared_ptr<activity::Publisher> NewPublisher(replay::Buffer& bus);
std::shared_ptr<activity::EventSource> NewEventSource(replay::Buffer& bus);

}  // namespace morvalix::activity::bus
