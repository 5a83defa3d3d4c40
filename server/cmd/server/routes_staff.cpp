// The services agents drive beside their runs: the desktop's terminals with
// the coding CLIs' hook routes, the staff service with the Agent builder,
// and the browser runtime.
#include "server/cmd/server/routes.h"

#include <cstdlib>
#include <filesystem>

#include "common/ids/ids.h"
#include "common/log/log.h"
#include "server/cmd/server/browser_adapters.h"
#include "server/cmd/server/capture_adapters.h"
#include "server/cmd/server/config.h"
#include "server/cmd/server/memory_adapters.h"
#include "server/cmd/server/plugin_adapters.h"
#include "server/cmd/server/runner_services.h"
#include "server/cmd/server/staff_adapters.h"
#include "server/cmd/server/terminal_adapters.h"
#include "server/internal/httpapi/terminalapi/terminalapi.h"
#include "server/internal/attachments/attachments.h"
#include "server/internal/browser/browser.h"
#include "common/chromium/chrome.h"
#include "server/internal/browser/nativehost/nativehost.h"
#include "server/internal/browser/sessions/sessions.h"
#include "server/internal/httpapi/terminalapi/hook/hook.h"
#include "server/internal/replay/buffer.h"
#include "server/internal/runs/service.h"
#include "server/internal/staff/agentbuilder/agentbuilder.h"
#include "server/internal/staff/service.h"
#include "server/internal/staff/integration/app/app.h"
#include "server/internal/staff/integration/telegram/telegram.h"
#include "server/internal/staff/integration/xlsx/xlsx.h"
#include "server/internal/store/stores/stores.h"
#include "server/internal/store/threadstore/attachment_adapter.h"
#include "server/internal/store/threadstore/store.h"
#include "server/internal/terminalmemory/service.h"
#include "server/internal/terminals/terminals.h"
#include "server/internal/usermcp/usermcp.h"
#include "server/internal/userskills/userskills.h"

namespace morvalix::server {

void Wiring::wireTerminals(const std::string& bound) {
  terminalStores_ = std::make_unique<TerminalStores>(stores_.ProjectStore(), stores_.MemoryStore());
  terminals::Options o;
  o.store = terminalStores_.get();
  o.browser = terminalBrowser_.get();
  o.mcp_url = "http://" + bound + "/mcp";
  terminals_ = std::make_unique<terminals::Service>(std::move(o));
  httpapi::terminalapi::Routes(api_, *terminals_);
}

void Wiring::terminalRoutes() {
  namespace hook = httpapi::terminalapi::hook;
  terminalTranscripts_ = std::make_unique<TerminalTranscripts>(stores_);
  terminalMemory_ = terminalmemory::New(*terminalTranscripts_, *captureService_,
                                        {periods_.terminal_memory, periods_.terminal_discovery,
                                         periods_.terminal_settle});
  loops_.emplace_back([this] {
    threads::name_this_thread("terminal-memory");
    terminalMemory_->Run(loopCtx_);
  });
  hookSessions_ = std::make_unique<hook::SessionsOf<terminals::Service>>(*terminals_);
  terminalQuota_ = std::make_shared<hook::Quota>(*hookSessions_, [this](const contract::Envelope& e) {
    return observeRunEvent(*bus_, workCell_.load(), runs_.get(), e);
  });
  root_.handle("POST /v1/terminal-quota",
               [q = terminalQuota_](http::ResponseWriter& w, http::Request& r) { q->ServeHTTP(w, r); },
               hook::QuotaHead(*hookSessions_));
  hookRecall_ = std::make_unique<HookRecall>(*memoryStores_);
  hookTranscripts_ = std::make_unique<HookTranscripts>(*terminalMemory_);
  root_.handle("POST /v1/terminal-hook", hook::Hook(*hookSessions_, *hookTranscripts_, *hookRecall_),
               hook::HookHead(*hookSessions_));
}

void Wiring::startStaff(const config& cfg) {
  if (staff_) return;
  staffEvents_ = std::make_unique<StaffEvents>(bus_);
  stores_.StaffStore().Changed = [events = staffEvents_.get()](const std::string& run_id) { events->Changed(run_id); };
  staffRuns_ = std::make_unique<StaffRuns>(*runs_);
  staffQuotas_ = std::make_unique<StaffQuotas>(stores_.EventStore());
  staffMemory_ = std::make_unique<StaffMemory>(*memoryBuilder_);
  staff::Options o;
  o.Store = &stores_.StaffStore();
  o.Runs = staffRuns_.get();
  o.Quotas = staffQuotas_.get();
  o.Memory = staffMemory_.get();
  o.Clock = staff::wallClock();
  o.NewID = ids::newID;
  o.Dir = cfg.Instance.DataDir + "/staff";
  // Registration order is the order the user sees; the in-app channel first.
  auto telegram = std::make_shared<staff::integration::telegram::Telegram>(
      std::make_shared<staff::integration::telegram::Client>(cfg.TelegramURL),
      std::make_shared<StaffSecrets>(keychains_.staff), std::make_shared<StaffState>(stores_.StaffStore()),
      cfg.TelegramLinkHost);
  o.Integrations = std::make_shared<const staff::integration::Registry>(
      std::vector<std::shared_ptr<staff::integration::Integration>>{
          std::make_shared<staff::integration::app::Channel>(
              std::make_shared<staff::integration::app::StoreNotices>(stores_.StaffStore()), ids::newID),
          std::move(telegram),
          std::make_shared<staff::integration::xlsx::Dataset>()});
  o.Message.Files = attachmentStore_.get();
  o.Message.Providers = [reg = runs_.get()] { return reg->Providers(); };
  // API template secrets beside the bot token; writes wait for the run's card.
  o.Keychain = std::make_shared<StaffSecrets>(keychains_.staff);
  staffActions_ = std::make_unique<StaffActions>(*runs_);
  o.Actions = staffActions_.get();
  staff_ = std::make_unique<staff::Service>(std::move(o));
  startBuilder(cfg);
  staffCell_.store(staff_.get());
  // Its own thread until Close(), which ends it before the stores go.
  loops_.emplace_back([this] {
    threads::name_this_thread("staff");
    staff_->Run(loopCtx_);
  });
}

void Wiring::startBuilder(const config& cfg) {
  builderStaff_ = std::make_unique<staff::agentbuilder::StaffOf>(*staff_);
  builderPlugins_ = std::make_unique<BuilderPlugins>(plugins_);
  builderMCP_ = std::make_unique<staff::agentbuilder::CatalogOf<usermcp::Service>>(userMCP_);
  builderSkills_ = std::make_unique<staff::agentbuilder::CatalogOf<userskills::Service>>(userSkills_);
  staff::agentbuilder::Options b;
  b.Messages = staff_->options().Message;
  b.Staff = builderStaff_.get();
  b.Store = &stores_.StaffStore();
  b.Runs = staffRuns_.get();
  b.Plugins = plugins_ ? builderPlugins_.get() : nullptr;
  b.MCP = builderMCP_.get();
  b.Skills = builderSkills_.get();
  b.NewID = ids::newID;
  b.Dir = cfg.Instance.DataDir + "/staff/_builder";
  b.Memory = staffMemory_.get();
  builder_ = std::make_unique<staff::agentbuilder::Service>(std::move(b));
}

void Wiring::wireBrowser(const Context& ctx, const config& cfg, const std::string& bound, const std::string& temp) {
  // Beside the other per-instance files (with the defaults, the data folder).
  browserInstall_ = std::make_unique<chromium::chrome::Installation>(
      chromium::chrome::NewInstallation(std::filesystem::path(cfg.STTFile).parent_path() / "browser"));
  // The desktop's host of guest pages; it serves once the desktop dials in.
  browserNative_ = browser::nativehost::Service::New();
  browserPool_ = chromium::chrome::NewPool(ctx, *browserInstall_, browser::ProjectProfiles(browserInstall_->Root()));

  browser::Options o;
  o.NewID = ids::newID;
  // Agents' tabs open in the desktop while one is linked, else in the
  // project's pooled Chrome.
  o.Guest = browser::NativeOpener(browserNative_);
  o.Open = browser::PoolOpener(*browserPool_);
  o.Emit = [bus = bus_](std::string_view type, const browser::Payload& p) {
    auto r = bus->Append(browserEnvelope(type, p, ids::newID(), timefmt::now()));
    if (!r) log::warn("browser event not stored", {{"type", type}, {"err", r.error().message()}});
  };
  o.Save = BrowserSaver{
      [a = attachments_.get()](const Context& c, const attachments::Upload& u) { return a->Upload(c, u); },
      [t = &threads_](const Context& c, const std::vector<std::string>& ids, const std::string& run) {
        return t->MarkSent(c, ids, run);
      }};
  browserTabs_ = browser::Service::New(std::move(o));

  browser::sessions::Options so;
  so.Addr = bound;
  so.FileRoots = browserFileRoots(temp, cfg.WorktreesDir, cfg.Instance.DataDir, {cfg.ConnectionFile, cfg.DatabasePath});
  // The roots bind the browser itself too, so a page's own script or a
  // redirect reaches no other file.
  so.Launch = [install = browserInstall_.get(), temp, roots = so.FileRoots](const Context& c) {
    return chromium::chrome::Temp(c, install->Find(), {.temp_root = temp, .file_roots = roots});
  };
  so.Tabs = browserTabs_;
  // A failure picture belongs to the thread; no run has been shown it.
  so.Save = [a = attachments_.get()](const Context& c, const std::string& thread, const std::string& jpeg) {
    return a->Upload(c, attachments::Upload{.thread_id = thread,
                                            .name = std::string(browser::sessions::kFailureShotName),
                                            .mime = std::string(browser::sessions::kFailureShotMime),
                                            .data = jpeg});
  };
  browserSessions_ = browser::sessions::Service::New(ctx, std::move(so));
  runBrowser_ = std::make_unique<RunBrowserSessions>(browserSessions_);
  terminalBrowser_ = std::make_unique<TerminalBrowser>(browserSessions_, browserTabs_);
  api_.handle("POST /v1/browser/tabs/{id}/control", browserControl(browserTabs_));
  // A stopping server lets the desktop go at once, before the drain of the
  // listener and the rest of the shutdown.
  loops_.emplace_back([this, ctx] {
    threads::name_this_thread("browser-closer");
    while (SleepFor(loopCtx_, {}, std::chrono::hours(1))) {
    }
    // A Close of the wiring without a stop closes it in its own order.
    if (ctx.done()) {
      // Guests end with their tabs, before the desktop's link goes.
      browserTabs_->Close();
      browserNative_->Close();
    }
  });
}

}  // namespace morvalix::server
