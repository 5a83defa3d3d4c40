// Threads and runs, projects and their repositories, and the plan pages.
#include "server/cmd/server/routes.h"

#include "common/ids/ids.h"
#include "server/cmd/server/config.h"
#include "server/cmd/server/plan_adapters.h"
#include "server/cmd/server/runs_adapters.h"
#include "server/internal/httpapi/projectapi/projectapi.h"
#include "server/internal/httpapi/repoapi/repoapi.h"
#include "server/internal/httpapi/threadapi/threadapi.h"
#include "server/internal/attachments/attachments.h"
#include "server/internal/projects/facts/facts.h"
#include "server/internal/providerstatus/providerstatus.h"
#include "server/internal/relay/hub.h"
#include "server/internal/runs/service.h"
#include "server/internal/store/eventstore/store.h"
#include "server/internal/store/projectstore/store.h"
#include "server/internal/store/stores/stores.h"
#include "server/internal/store/threadstore/store.h"
#include "server/internal/work/service.h"

namespace morvalix::server {

// Fills the thread API's dependencies with lambdas over the run registry and adapters over the
// stores, then hands them to the router. The lambdas keep a raw registry pointer, so runs_ must be
// set before this call and the registry must outlive the routes.
void Wiring::threadRoutes() {
  namespace ta = httpapi::threadapi;
  runs::Service* reg = runs_.get();
  ta::Deps d;
  d.Runs.Start = [reg](const Context& c, const runs::StartRequest& req) {
    auto out = reg->Start(c, req);
    // The run id and the error travel side by side, so the API sees both instead of one or the
    // other.
    return ta::Started{std::move(out.RunID), std::move(out.Err)};
  };
  d.Runs.Cancel = [reg](const Context& c, const std::string& run) { return reg->Cancel(c, run); };
  d.Runs.Respond = [reg](const Context& c, const std::string& run, const std::string& request,
                         const std::string& decision) { return reg->Respond(c, run, request, decision); };
  d.Runs.RespondWithValues = [reg](const Context& c, const std::string& run, const std::string& request,
                                   const ta::PermissionAnswer& answer) -> Result<void> {
    runs::Response resp;
    resp.Decision = answer.Decision;
    // An answer without values goes on with resp.Values empty, which is not an error.
    if (answer.Values) {
      // Parsing with exceptions off turns broken text into a discarded value, which is not an
      // object. So "{" and "[1]" both end in ErrValuesInvalid, before the registry is called,
      // while {"a":1} sets Values["a"] to 1.
      auto v = json::Ordered::parse(*answer.Values, nullptr, false);
      if (!v.is_object()) return fail(Error(runs::approval::ErrValuesInvalid));
      for (auto& [k, val] : v.items()) resp.Values[k] = val;
    }
    return reg->RespondWithValues(c, run, request, resp);
  };
  d.Runs.Move = [reg](const Context& c, const std::string& thread, const std::string& project) {
    return reg->Move(c, thread, project);
  };
  d.Runs.ThreadBusy = [reg](const std::string& thread) { return reg->ThreadBusy(thread); };
  d.Threads = std::make_shared<ta::ThreadsOf<store::threadstore::Store>>(threads_);
  d.Providers = std::make_shared<ta::ProvidersOf<providerstatus::Catalog>>(providers_->catalog());
  d.Files = std::make_shared<ta::FilesOf<attachments::Service>>(*attachments_);
  d.Texts = std::make_shared<ta::RunTextsOf<store::eventstore::Store>>(stores_.EventStore());
  // Moves the filled record away, so each dependency has to be set above this line.
  ta::Routes(api_, std::move(d));
}

// Wires two APIs, projects and repositories, over the same project store. The cache lambda copies
// cfg because it runs long after this reference has ended, and it captures this, so the Wiring
// must outlive the routes.
void Wiring::projectRoutes(const config& cfg) {
  namespace pa = httpapi::projectapi;
  auto stores = std::make_shared<pa::StoreOf<store::projectstore::Store>>(stores_.ProjectStore());
  pa::Deps d;
  d.Facts = facts_;
  // The project's trees of finished plans go with it, then its cached tool data.
  d.RemoveCache = [this, cfg](const std::string& id) {
    // Without a work engine there are no plan trees to forget, and the cache is still removed;
    // only the cache removal's result reaches the caller.
    if (work_) work_->ForgetProject(id);
    return removeProjectCache(cfg, id);
  };
  d.Dev = cfg.Instance.Name == "dev";
  // One adapter object answers for projects, templates and teams alike.
  d.Projects = stores;
  d.Templates = stores;
  d.Teams = stores;
  d.ProjectBusy = [reg = runs_.get()](const std::string& id) { return reg->ProjectBusy(id); };
  // The hub is asked on each call, so a provider reported after start-up is recognised without
  // wiring the routes again.
  d.KnownProvider = [hub = hub_.get()](std::string_view id) { return knownProvider(hub->Providers(), id); };
  pa::Routes(api_, std::move(d));

  namespace ra = httpapi::repoapi;
  ra::Deps rd;
  // Holds its own copy of the facts_ handle, so this callback does not depend on the Wiring object
  // itself.
  rd.InvalidateFacts = [facts = facts_](const std::string& folder) { facts->Invalidate(folder); };
  rd.Projects = std::make_shared<ra::ProjectStoreOf<store::projectstore::Store>>(stores_.ProjectStore());
  // Asks the same registry as the project API above, so both APIs agree on whether a project is
  // busy.
  rd.ProjectBusy = [reg = runs_.get()](const std::string& id) { return reg->ProjectBusy(id); };
  ra::Routes(api_, std::move(rd));
}

// Needs engine_, hub_, bus_ and work_ in place first: work_ is dereferenced here without the null
// test that the project cache lambda makes.
void Wiring::planRoutes() {
  namespace pl = httpapi::planapi;
  // Usage, plan pages and the office adapter are all built on this one plan store.
  store::planstore::Store& plans = stores_.PlanStore();
  pl::Deps d;
  // The engine fills two roles, agent settings and capacity.
  d.AgentSettings = engine_;
  d.Capacity = engine_;
  d.Usage = std::make_shared<UsageReports>(stores_.EventStore(), plans);
  d.Plans = std::make_shared<PlanPages>(plans);
  d.Service = std::make_shared<pl::PlanServiceOf<work::Service>>(*work_);
  d.KnownProvider = [hub = hub_.get()](std::string_view id) { return knownProvider(hub->Providers(), id); };
  d.Office.Store = std::make_shared<OfficeStore>(plans);
  d.Office.Events = std::make_shared<OfficeEvents>(bus_);
  d.Office.NewID = ids::newID;
  // A callable rather than a value, so the time is read at each use and not fixed at start-up.
  d.Office.Now = [] { return contract::server_time(timefmt::now()); };
  pl::Routes(api_, std::move(d));
}

}  // namespace morvalix::server
