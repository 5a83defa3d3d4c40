// The UI command relay's wiring: the service over the project store, its
// events appended once to the event bus, and the desktop's report route
// "POST /v1/ui/terminal-runs/{id}" on the API table (behind its guard).
#pragma once

#include <memory>

#include "server/internal/httpapi/http/http.h"
#include "server/internal/replay/buffer.h"
#include "server/internal/store/projectstore/store.h"
#include "server/internal/uicmd/uicmd.h"

namespace morvalix::server::ui {

// The report body's limit.
inline constexpr std::size_t kMaxReport = 64 * 1024;

// The envelope of one UI event: "ui:" and a fresh id, the event's project
// and type, its JSON as the payload.
contract::Envelope envelope(const uicmd::Event& e);

std::shared_ptr<uicmd::Service> Wire(http::Mux& api, store::projectstore::Store& projects, replay::Buffer& bus);

// The report route alone, over any updater.
void Routes(http::Mux& api, std::shared_ptr<uicmd::Updater> updater);

}  // namespace morvalix::server::ui
