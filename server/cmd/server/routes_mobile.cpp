// The phone's side of the server: the device store and pairing over the
// database, the desktop's pairing routes on the API table, and the mobile
// gate that the mobile listener serves. The gate forwards to the API table
// behind the update guard only: a phone proves itself with its device token
// and Tailscale login, never with the desktop's bearer token.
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
#include "server/internal/mobile/gate/gate.h"
#include "server/internal/mobile/pairing/pairing.h"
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

void Wiring::wireMobile() {
  mobileDevices_ = std::make_unique<mobile::devices::Store>(db_, timefmt::now);
  mobileCreator_ = std::make_unique<mobile::pairing::CreatorOf<mobile::devices::Store>>(*mobileDevices_);
  pairing_ = std::make_unique<mobile::pairing::Service>(*mobileCreator_, timefmt::now);
  mobileDeviceList_ = std::make_unique<httpapi::mobileapi::DevicesOf<mobile::devices::Store>>(*mobileDevices_);
  httpapi::mobileapi::Routes(api_, {mobileDeviceList_.get(), pairing_.get()});

  auto& plans = stores_.PlanStore();
  auto stored = plans.MobileSettings(Context());
  if (!stored) log::error("mobile settings unavailable", {{"err", stored.error()}});
  termRelay_ = mobile::termrelay::Relay::New(
      stored ? *stored : store::MobileSettings{.terminals_view = true, .terminals_type = false});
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
  o.Name = computerName("/etc/machine-info");
  o.Version = buildinfo::Version();
  mobile_ = mobile::gate::New(std::move(o));
}

}  // namespace morvalix::server
