#include "server/cmd/server/browser_adapters.h"

namespace morvalix::server {

contract::Envelope browserEnvelope(std::string_view type, const browser::Payload& p, const std::string& id,
                                   timefmt::Time now) {
  contract::Envelope e;
  e.schema_version = 1;
  e.event_id = "browser:" + id;
  e.occurred_at = contract::server_time(now);
  e.type = std::string(type);
  e.payload = p.json.empty() ? "{}" : p.json;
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
  out.ref = *ref;
  if (auto marked = mark_sent(ctx, {ref->id}, actor.RunID); !marked) {
    out.err = marked.error().wrap("save browser screenshot: mark sent");
  }
  return out;
}

browser::model::Actor browserActor(const runs::Scope& scope) {
  const runs::BrowserActor a = scope.BrowserActor();
  const auto& o = a.Owner;
  return browser::model::Actor{
      .Ephemeral = a.Ephemeral,
      .ProjectID = a.ProjectID,
      .RunID = a.RunID,
      .Owner = browser::model::Owner{o.Kind, o.ThreadID, o.PlanID, o.TaskID, o.WorkerID, o.RunID, o.Label}};
}

mcp::BrowserFactory flowBrowser(std::shared_ptr<browser::Service> tabs) {
  return [tabs = std::move(tabs)](const Context&, const mcp::Scope& scope)
             -> Result<std::shared_ptr<mcp::tool::Browser>> {
    return std::make_shared<MCPBrowser>(tabs->ForAgent(browserActor(scope)));
  };
}

}  // namespace morvalix::server
