// What the composition root gives the tab service: the event envelope of a
// browser change and the saver of an agent's screenshots. Plain functions and
// a stateless saver; called from the tab service's callers, concurrently.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/time/time.h"
#include "server/internal/attachments/attachments.h"
#include "server/internal/browser/browser.h"
#include "server/internal/browser/sessions/sessions.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/mcp/mcp.h"
#include "server/internal/runs/options.h"
#include "server/internal/runs/service.h"
#include "server/internal/terminals/terminals.h"

namespace morvalix::server {

inline constexpr std::string_view kBrowserShotName = "browser-screenshot.jpg";
inline constexpr std::string_view kBrowserShotMime = "image/jpeg";

// "POST /v1/browser/tabs/{id}/control" {"action": "take" | "hand_back" |
// "stop"}: hands a desktop tab between its agent and the user; the tab
// record after.
http::Handler browserControl(std::shared_ptr<browser::Service> tabs);

// The envelope of a browser event: ids only for an action, and its run and
// thread only when the action is not ephemeral.
contract::Envelope browserEnvelope(std::string_view type, const browser::Payload& p, const std::string& id,
                                   timefmt::Time now);

// Uploads the picture to the actor's owner thread and marks it sent with the
// actor's run; the reference comes back even when only the marking failed.
struct BrowserSaver {
  std::function<Result<attachments::AttachmentRef>(const Context&, const attachments::Upload&)> upload;
  std::function<Result<void>(const Context&, const std::vector<std::string>&, const std::string&)> mark_sent;

  browser::Saved operator()(const Context& ctx, const browser::model::Actor& actor, const std::string& jpeg) const;
};

// The browser actor of a run scope: its owner thread, a plan run's lane or
// a terminal; ephemeral for terminals and the flow user.
browser::model::Actor browserActor(const runs::Scope& scope);

// The tab service's agent for one caller, as the browser tools call it.
class MCPBrowser final : public mcp::tool::Browser {
 public:
  explicit MCPBrowser(browser::Agent agent) : a_(std::move(agent)) {}
  Result<void> Click(const Context& ctx, const std::string& tab, const browser::page::Click& c) override {
    return a_.Click(ctx, tab, c);
  }
  Result<std::vector<browser::page::ConsoleEntry>> Console(const Context& ctx, const std::string& tab,
                                                           const std::string& level,
                                                           const std::string& grep) override {
    return a_.Console(ctx, tab, level, grep);
  }
  Result<browser::model::Intent> Detect(const Context& ctx, const std::string& tab, const std::string& ref) override {
    return a_.Detect(ctx, tab, ref);
  }
  Result<browser::model::Intent> DetectClick(const Context& ctx, const std::string& tab, double x,
                                             double y) override {
    return a_.DetectClick(ctx, tab, x, y);
  }
  Result<std::vector<browser::model::Intent>> Effects(const std::string& tab) override { return a_.Effects(tab); }
  Result<void> Navigate(const Context& ctx, const std::string& tab, const browser::Navigation& n) override {
    return a_.Navigate(ctx, tab, n);
  }
  Result<browser::model::Tab> Open(const Context& ctx, const std::string& url) override { return a_.Open(ctx, url); }
  bool PageChanged() override { return a_.PageChanged(); }
  Result<void> Press(const Context& ctx, const std::string& tab, const std::string& key) override {
    return a_.Press(ctx, tab, key);
  }
  Result<browser::Shot> Screenshot(const Context& ctx, const std::string& tab,
                                   const browser::page::ShotOptions& o) override {
    return a_.Screenshot(ctx, tab, o);
  }
  Result<void> Select(const Context& ctx, const std::string& tab, const browser::page::Selection& s) override {
    return a_.Select(ctx, tab, s);
  }
  Result<std::string> Snapshot(const Context& ctx, const std::string& tab,
                               const browser::page::SnapshotOptions& o) override {
    return a_.Snapshot(ctx, tab, o);
  }
  std::vector<browser::model::Tab> Tabs() override { return a_.Tabs(); }
  Result<void> Type(const Context& ctx, const std::string& tab, const browser::page::Typing& t) override {
    return a_.Type(ctx, tab, t);
  }
  Result<void> Viewport(const Context& ctx, const std::string& tab, const browser::Viewport& v) override {
    return a_.Viewport(ctx, tab, v);
  }
  Result<void> Wait(const Context& ctx, const std::string& tab, const browser::WaitFor& w) override {
    return a_.Wait(ctx, tab, w);
  }

 private:
  browser::Agent a_;
};

// The DevTools proxy's file roots: the instance's private temporary folder
// (never the shared /tmp, where any local user may plant a file), the
// worktrees and the data folder's tool cache; never one that is or holds the
// data folder or one of `private_files`.
std::vector<std::string> browserFileRoots(const std::string& temp, const std::string& worktrees,
                                          const std::string& data_dir,
                                          const std::vector<std::string>& private_files = {});

// The proxy sessions as the run registry and the work engine see them: a
// session per run or verification job; its end is waited for at most
// browser::kSessionEndLimit.
class RunBrowserSessions final : public runs::BrowserSessions {
 public:
  explicit RunBrowserSessions(std::shared_ptr<browser::sessions::Service> s) : s_(std::move(s)) {}
  std::optional<contract::BrowserEnv> StartSession(const std::string& run_id, const std::string& project_id,
                                                   const std::string& thread_id, const std::string& label) override;
  std::vector<contract::AttachmentRef> EndSession(const std::string& run_id, bool failed) override;

 private:
  std::shared_ptr<browser::sessions::Service> s_;
};

// The proxy sessions of the terminals' agent CLIs: their tabs are the
// terminal run's, closed with the session after its bounded end.
class TerminalBrowser final : public terminals::Browser {
 public:
  TerminalBrowser(std::shared_ptr<browser::sessions::Service> s, std::shared_ptr<browser::Service> tabs)
      : s_(std::move(s)), tabs_(std::move(tabs)) {}
  std::optional<terminals::BrowserGrant> StartSession(const std::string& session_id, const std::string& project_id,
                                                      const std::string& thread_id, const std::string& label) override;
  void EndSession(const std::string& session_id, bool failed) override;

 private:
  std::shared_ptr<browser::sessions::Service> s_;
  std::shared_ptr<browser::Service> tabs_;
};

// The browser factory of the MCP endpoint: a new agent of the tab service
// for every call, bound to the caller's scope; it never fails.
mcp::BrowserFactory flowBrowser(std::shared_ptr<browser::Service> tabs);

}  // namespace morvalix::server
