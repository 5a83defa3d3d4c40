// Building the clips service once per server process over the stores and
// the event buffer, registering its routes and running its retention loop
// until the server's context ends (or the Wired record goes away).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "common/context/context.h"
#include "common/threads/workers.h"
#include "server/internal/attachments/attachments.h"
#include "server/internal/clips/clips.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/replay/buffer.h"
#include "server/internal/store/stores/stores.h"
#include "server/internal/store/threadstore/attachment_adapter.h"

namespace morvalix::clips::wiring {

// The change hook: one "clips.changed" envelope with an empty payload per
// call; a failure to store it is logged and the change stands.
std::function<void()> Changed(replay::Buffer& events);

class Wired {
 public:
  Wired(const std::filesystem::path& attachments_dir, store::stores::Stores& stores, replay::Buffer& events);
  ~Wired();
  Wired(const Wired&) = delete;
  Wired& operator=(const Wired&) = delete;
  Service& service() { return *service_; }

 private:
  friend std::unique_ptr<Wired> Routes(const Context& ctx, http::Mux& mux,
                                       const std::filesystem::path& attachments_dir, store::stores::Stores& stores,
                                       replay::Buffer& events, threads::Workers& ticks);
  store::threadstore::AttachmentAdapter attachment_store_;
  attachments::Service attachments_;
  std::shared_ptr<Service> service_;
  std::function<void()> stop_loop_;
};

// The clips folder sits beside the attachments folder; the export folder is
// DefaultExportDir().
// The daily cleanup ticks on `ticks`.
std::unique_ptr<Wired> Routes(const Context& ctx, http::Mux& mux, const std::filesystem::path& attachments_dir,
                              store::stores::Stores& stores, replay::Buffer& events, threads::Workers& ticks);

}  // namespace morvalix::clips::wiring
