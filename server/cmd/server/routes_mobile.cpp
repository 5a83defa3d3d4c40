// The phone's side of the server: the device store and pairing over the
// database, the desktop's pairing routes on the API table, push notices to
// the paired phones, the phone access switch over the tailscale program, the
// phone's inbox and post previews, and the mobile gate that the mobile
// listener serves. The gate forwards to the API table behind the update
// guard only: a phone proves itself with its device token and Tailscale
// login, never with the desktop's bearer token.
#include <unistd.h>

#include <climits>
#include <fstream>

#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "server/cmd/server/routes_members.h"
#include "server/internal/httpapi/mobileapi/mobileapi.h"
#include "server/internal/mobile/devices/devices.h"
#include "server/internal/mobile/feed/feed.h"
#include "server/internal/mobile/gate/gate.h"
#include "server/internal/mobile/postmedia/postmedia.h"
#include "server/internal/mobile/pairing/pairing.h"
#include "server/internal/httpapi/mobileapi/access.h"
#include "server/internal/mobile/push/bus.h"
#include "server/internal/mobile/push/push.h"
#include "server/internal/mobile/tailscale/tailscale.h"
#include "server/internal/mobile/termrelay/termrelay.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/store/planstore/store.h"

namespace morvalix::server {

namespace {

// PRETTY_HOSTNAME of machine-info(5): the name the user gave this computer.
Result<std::string> prettyHostname(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail(Error("machine-info unreadable"));
  std::string line, name;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    std::string v = line.substr(16);
    // The file is shell-quoted; a plain value has no quotes.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      const char q = v.front();
      v = v.substr(1, v.size() - 2);
      if (q == '"') {
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          out += v[i];
        }
        v = std::move(out);
      }
    }
    name = std::move(v);
  }
  return name;
}

Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return fail(Error("gethostname failed"));
  return std::string(buf);
}

// The relay as the gate's terminal route and attention list.
class GateTerminals final : public mobile::gate::TerminalRelay {
 public:
  explicit GateTerminals(mobile::termrelay::Relay& r) : r_(r) {}
  void ServePhone(http::ResponseWriter& w, http::Request& r, const std::string& device_id) override {
    r_.ServePhone(w, r, device_id);
  }

 private:
  mobile::termrelay::Relay& r_;
};

class GateAttention final : public mobile::gate::AttentionReader {
 public:
  explicit GateAttention(mobile::termrelay::Relay& r) : r_(r) {}
  std::vector<json::Ordered> Attention() override {
    std::vector<json::Ordered> out;
    for (const auto& item : r_.Attention()) out.push_back(mobile::termattention::to_json(item));
    return out;
  }

 private:
  mobile::termrelay::Relay& r_;
};

std::string mobileSettingsJSON(const store::MobileSettings& s) {
  json::Writer w;
  w.begin_object().member("terminals_view", s.terminals_view).member("terminals_type", s.terminals_type).end_object();
  return w.take();
}

// Both switches, as booleans, and nothing else: a missing one is not taken
// to mean off.
std::optional<store::MobileSettings> decodeMobileSettings(std::string_view body) {
  auto v = jsonread::parse(body, {.max_depth = httpapi::reply::kMaxBodyDepth});
  if (!v || !v->is_object() || v->size() != 2) return std::nullopt;
  const auto view = v->find("terminals_view");
  const auto type = v->find("terminals_type");
  if (view == v->end() || type == v->end() || !view->is_boolean() || !type->is_boolean()) return std::nullopt;
  return store::MobileSettings{.terminals_view = view->get<bool>(), .terminals_type = type->get<bool>()};
}

}  // namespace

std::string resolveComputerName(const std::function<Result<std::string>()>& preferred,
                                const std::function<Result<std::string>()>& fallback) {
  if (auto name = preferred()) {
    const auto trimmed = text::trim_space(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto host = fallback();
  return host ? *host : std::string();
}

std::string computerName(const std::string& machine_info) {
  return resolveComputerName([&] { return prettyHostname(machine_info); }, hostName);
}

void Wiring::wireMobile(const config& cfg) {
  mobileDevices_ = std::make_unique<mobile::devices::Store>(db_, timefmt::now);

  // The terminal bridge, with the stored mobile settings (viewing on and
  // typing off when none are stored).
  auto& plans = stores_.PlanStore();
  auto stored = plans.MobileSettings(Context());
  if (!stored) log::error("mobile settings unavailable", {{"err", stored.error()}});
  termRelay_ = mobile::termrelay::Relay::New(
      stored ? *stored : store::MobileSettings{.terminals_view = true, .terminals_type = false});

  // Push notices: classified from the bus, sent through the Expo service.
  namespace push = mobile::push;
  pushTargets_ = std::make_unique<push::TargetsOf<store::threadstore::Store>>(threads_);
  pushPlans_ = std::make_unique<push::PlansOf<store::planstore::Store>>(stores_.PlanStore());
  pushPending_ = std::make_unique<push::PendingOf<store::eventstore::Store>>(stores_.EventStore());
  pushReader_ = std::make_unique<push::Reader>(*pushTargets_, *pushPlans_, *pushPending_);
  pushDevices_ = std::make_unique<push::PushStoreOf<mobile::devices::Store>>(*mobileDevices_);
  pushProjects_ = std::make_unique<push::ProjectsOf<store::projectstore::Store>>(stores_.ProjectStore());
  expo_ = std::make_unique<push::Expo>(*pushDevices_, cfg.ExpoURL);
  expo_->Projects = pushProjects_.get();
  pushCursors_ = std::make_unique<push::CursorsOf<store::eventstore::Store>>(stores_.EventStore());
  pushEvents_ = push::BusEvents(*bus_);
  push::Options po;
  po.Cursors = pushCursors_.get();
  po.Events = pushEvents_.get();
  po.Classify = [r = pushReader_.get()](const Context& ctx, const contract::Envelope& e) {
    return r->Classify(ctx, e);
  };
  po.Sender = expo_.get();
  notifier_ = std::make_unique<push::Notifier>(std::move(po));
  terminalNotice_ = [n = notifier_.get()](const mobile::termattention::Item& item) { n->Notify(push::Terminal(item)); };
  // A posts store's waiting callback becomes Notify(push::Post(project, post))
  // the same way once the server keeps posts. Terminals waiting for the user
  // are told while a bridge is up and phones may view terminals; both are
  // bound before the notifier's loop starts.
  termRelay_->SetAttentionNotifier(terminalNotice_);
  expo_->TerminalView = [relay = termRelay_.get()] { return relay->AttentionEnabled(); };
  loops_.emplace_back([this] {
    threads::name_this_thread("push-events");
    if (auto r = notifier_->Run(loopCtx_); !r && !loopCtx_.done()) {
      log::error("mobile push stopped", {{"err", r.error().message()}});
    }
  });

  // Phone access: the mobile listener published on the tailnet.
  tailscaleRunner_ = std::make_unique<mobile::tailscale::ExecRunner>(cfg.TailscaleAdminHost);
  tailscale_ = std::make_unique<mobile::tailscale::Service>(*tailscaleRunner_, cfg.Instance, cfg.TailscaleAdminHost);
  mobileAccess_ = std::make_unique<httpapi::mobileapi::AccessOf<mobile::tailscale::Service>>(*tailscale_);
  httpapi::mobileapi::AccessRoutes(api_, mobileAccess_.get());

  mobileCreator_ = std::make_unique<mobile::pairing::CreatorOf<mobile::devices::Store>>(*mobileDevices_);
  pairing_ = std::make_unique<mobile::pairing::Service>(*mobileCreator_, timefmt::now);
  mobileDeviceList_ = std::make_unique<httpapi::mobileapi::DevicesOf<mobile::devices::Store>>(*mobileDevices_);
  httpapi::mobileapi::Routes(api_, {mobileDeviceList_.get(), pairing_.get()});

  termRelay_->Routes(api_);
  api_.handle("GET /v1/settings/mobile", [&plans](http::ResponseWriter& w, http::Request& r) {
    auto s = plans.MobileSettings(Context().with_stop(r.stop));
    if (!s) return httpapi::reply::StoreError(w, s.error());
    httpapi::reply::JSONText(w, 200, mobileSettingsJSON(*s));
  });
  api_.handle("PUT /v1/settings/mobile", [&plans, relay = termRelay_.get()](http::ResponseWriter& w, http::Request& r) {
    auto s = decodeMobileSettings(r.body);
    if (!s) return httpapi::reply::Code(w, 400, "invalid_request");
    if (auto put = plans.PutMobileSettings(Context().with_stop(r.stop), *s); !put) {
      return httpapi::reply::StoreError(w, put.error());
    }
    relay->SetSettings(*s);
    httpapi::reply::JSONText(w, 200, mobileSettingsJSON(*s));
  });
  gateTerminals_ = std::make_unique<GateTerminals>(*termRelay_);
  gateAttention_ = std::make_unique<GateAttention>(*termRelay_);

  gateDevices_ = std::make_unique<mobile::gate::DeviceStoreOf<mobile::devices::Store>>(*mobileDevices_);
  gateThreads_ = std::make_unique<mobile::gate::ThreadStoreOf<store::threadstore::Store>>(threads_);
  mobile::gate::Options o;
  o.API = gate_->Guard(api_.handler());
  o.Terminals = gateTerminals_.get();
  o.Attention = gateAttention_.get();
  o.Devices = gateDevices_.get();
  o.Threads = gateThreads_.get();
  o.Pairing = pairing_.get();
  // The phone's home screen and post pictures. The media files of a
  // project live in <data>/media/<project id>.
  feedStore_ = std::make_unique<mobile::feed::StoresOf>(stores_);
  o.Feed = mobile::feed::New(*feedStore_, o.Attention);
  postStore_ = std::make_unique<mobile::postmedia::PostStore>(db_);
  mediaFiles_ = std::make_unique<mobile::postmedia::MediaFiles>(std::filesystem::path(cfg.Instance.DataDir));
  o.Media = mobile::postmedia::New(
      {postStore_.get(), [files = mediaFiles_.get()](const Context& ctx, const std::string& project,
                                                     const mobile::postmedia::Media& m) {
         return files->Read(ctx, project, m);
       }});
  o.Name = computerName("/etc/machine-info");
  o.Version = buildinfo::Version();
  mobile_ = mobile::gate::New(std::move(o));
}

}  // namespace morvalix::server
