/*
 * Connects the browser tab service and its proxy sessions to the rest of the server: events,
 * attachments, runs, terminals, MCP and HTTP. Most functions translate one side's record into the
 * other's, so a run scope becomes a browser actor and a session grant becomes the environment of a
 * run or terminal. The session adapters start a session directly on the sessions service, but end
 * it through browser::EndSession, which gets the service's own call as a callback. The control
 * route checks the body first, then asks the tab service and maps its errors to HTTP codes.
 */
#include "server/cmd/server/browser_adapters.h"

#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "common/jsonread/reader.h"
#include "server/internal/httpapi/reply/reply.h"

#include <algorithm>
#include <filesystem>

namespace morvalix::server {

contract::Envelope browserEnvelope(std::string_view type, const browser::Payload& p, const std::string& id,
                                   timefmt::Time now) {
  contract::Envelope e;
  e.schema_version = 1;
  e.event_id = "browser:" + id;
  e.occurred_at = contract::server_time(now);
  e.type = std::string(type);
  // An empty string is not valid JSON, so an event without a payload carries an empty object
  // instead.
  e.payload = p.json.empty() ? "{}" : p.json;
  // Without an action, as for a tab list, project, run and thread all stay empty. An ephemeral
  // action names its project only.
  if (p.action) {
    e.project_id = p.action->project_id;
    if (!p.action->ephemeral) {
      e.run_id = p.action->run_id;
      e.thread_id = p.action->thread_id;
    }
  }
  return e;
}

browser::Saved BrowserSaver::operator()(const Context& ctx, const browser::model::Actor& actor,
                                        const std::string& jpeg) const {
  browser::Saved out;
  auto ref = upload(ctx, attachments::Upload{.thread_id = actor.Owner.thread_id,
                                             .name = std::string(kBrowserShotName),
                                             .mime = std::string(kBrowserShotMime),
                                             .data = jpeg});
  if (!ref) {
    out.err = ref.error().wrap("save browser screenshot");
    return out;
  }
  // Set before marking, because the picture is already uploaded by then: a failed mark returns
  // both ref and err, while a failed upload returns err alone.
  out.ref = *ref;
  if (auto marked = mark_sent(ctx, {ref->id}, actor.RunID); !marked) {
    out.err = marked.error().wrap("save browser screenshot: mark sent");
  }
  return out;
}

browser::model::Actor browserActor(const runs::Scope& scope) {
  const runs::BrowserActor a = scope.BrowserActor();
  const auto& o = a.Owner;
  // Owner is filled by position, so this order must match its declaration; two swapped strings
  // would still compile and put the tab under the wrong owner.
  return browser::model::Actor{
      .Ephemeral = a.Ephemeral,
      .ProjectID = a.ProjectID,
      .RunID = a.RunID,
      .Owner = browser::model::Owner{o.Kind, o.ThreadID, o.PlanID, o.TaskID, o.WorkerID, o.RunID, o.Label}};
}

std::vector<std::string> browserFileRoots(const std::string& temp, const std::string& worktrees,
                                          const std::string& data_dir, const std::vector<std::string>& private_files) {
  // Resolves links in the part of the path that exists and normalises the rest, so folders not yet
  // created can be compared too. If the file system reports an error, the purely textual normal
  // form is used.
  auto real = [](const std::string& p) {
    std::error_code ec;
    auto r = std::filesystem::weakly_canonical(p, ec);
    return ec ? std::filesystem::path(p).lexically_normal() : r;
  };
  std::vector<std::filesystem::path> kept_out{real(data_dir)};
  for (const auto& f : private_files) {
    if (!f.empty()) kept_out.push_back(real(f));
  }
  std::vector<std::string> out;
  for (const std::string& root : {temp, worktrees, (std::filesystem::path(data_dir) / "tool-cache").string()}) {
    if (root.empty()) continue;
    const auto r = real(root);
    // A root that is or holds the data folder would open the server's own
    // files (its connection file and app token among them) to a page.
    const bool holds = std::any_of(kept_out.begin(), kept_out.end(), [&](const std::filesystem::path& p) {
      // The path from the root to p starts with ".." when p lies outside the root. For p "/data",
      // root "/data" gives "." and is dropped, while root "/data/tmp" gives ".." and stays: a root
      // inside the data folder is allowed, one around it is not.
      const auto rel = p.lexically_relative(r);
      return !rel.empty() && *rel.begin() != "..";
    });
    // The resolved form serves the comparison only; the caller gets the root back as it was passed
    // in.
    if (!holds) out.push_back(root);
  }
  return out;
}

namespace {

// The callback holds its own shared pointer, so the sessions service lives at least as long as the
// callback does.
browser::SessionEnd ender(const std::shared_ptr<browser::sessions::Service>& s) {
  return [s](const std::string& id, bool failed) { return s->EndSession(id, failed); };
}

}  // namespace

std::optional<contract::BrowserEnv> RunBrowserSessions::StartSession(const std::string& run_id,
                                                                     const std::string& project_id,
                                                                     const std::string& thread_id,
                                                                     const std::string& label) {
  auto g = s_->StartSession(run_id, project_id, thread_id, label);
  if (!g) return std::nullopt;
  return contract::BrowserEnv{.cdp = g->CDP, .token = g->Token};
}

std::vector<contract::AttachmentRef> RunBrowserSessions::EndSession(const std::string& run_id, bool failed) {
  std::vector<contract::AttachmentRef> out;
  for (auto& r : browser::EndSession(ender(s_), run_id, failed)) {
    out.push_back(contract::AttachmentRef{.id = r.id, .name = r.name, .mime = r.mime, .size = r.size, .kind = r.kind});
  }
  return out;
}

std::optional<terminals::BrowserGrant> TerminalBrowser::StartSession(const std::string& session_id,
                                                                    const std::string& project_id,
                                                                    const std::string& thread_id,
                                                                    const std::string& label) {
  auto g = s_->StartSession(session_id, project_id, thread_id, label, "terminal");
  if (!g) return std::nullopt;
  return terminals::BrowserGrant{.cdp = g->CDP, .token = g->Token};
}

void TerminalBrowser::EndSession(const std::string& session_id, bool failed) {
  (void)browser::EndSession(ender(s_), session_id, failed);
  // Nothing above returns early and the references from the session's end are dropped, so the
  // terminal's tabs are closed whether or not the session failed.
  tabs_->CloseTerminalRun(session_id);
}

mcp::BrowserFactory flowBrowser(std::shared_ptr<browser::Service> tabs) {
  // The factory shares ownership of the tab service, and the actor is worked out from the scope on
  // each call, not once at setup.
  return [tabs = std::move(tabs)](const Context&, const mcp::Scope& scope)
             -> Result<std::shared_ptr<mcp::tool::Browser>> {
    return std::make_shared<MCPBrowser>(tabs->ForAgent(browserActor(scope)));
  };
}

http::Handler browserControl(std::shared_ptr<browser::Service> tabs) {
  return [tabs = std::move(tabs)](http::ResponseWriter& w, http::Request& r) {
    auto body = jsonread::parse(r.body, {.max_depth = httpapi::reply::kMaxBodyDepth});
    if (!body || !body->is_object()) return httpapi::reply::Code(w, 400, "invalid_request");
    jsonread::ObjectReader rd(*body, "control");
    const auto action = rd.req<std::string>("action");
    // The reader reports a missing or mistyped member here, not at req, so action must not be used
    // before this check. Unknown members are refused as well: {"action":"take","tab":"x"} gets
    // 400.
    if (!rd.finish()) return httpapi::reply::Code(w, 400, "invalid_request");
    auto tab = tabs->Control(Context().with_stop(r.stop), r.path_value("id"), action);
    if (tab) return httpapi::reply::JSONText(w, 200, browser::model::encode(*tab));
    const Error& e = tab.error();
    // Known errors get a fixed status and code, with a lost host and a crashed page sharing 503.
    // Anything else is logged with its message, and the client sees only a general 502.
    if (e.is(browser::model::ErrNotFound)) return httpapi::reply::Code(w, 404, "browser_not_found");
    if (e.is(browser::model::ErrInvalidRequest)) return httpapi::reply::Code(w, 400, "invalid_request");
    if (e.is(browser::nativehost::ErrControlStale)) return httpapi::reply::Code(w, 409, "browser_native_control_stale");
    if (e.is(browser::nativehost::ErrHostDisconnected) || e.is(browser::model::ErrCrashed)) {
      return httpapi::reply::Code(w, 503, "browser_native_host_disconnected");
    }
    log::warn("browser control", {{"tab", r.path_value("id")}, {"err", e.message()}});
    httpapi::reply::Code(w, 502, "browser_native_failed");
  };
}

}  // namespace morvalix::server
