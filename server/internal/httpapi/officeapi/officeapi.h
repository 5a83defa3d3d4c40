// The office layout routes: one opaque document the interface designs and
// reads back, stored as the application setting "office_layout".
//   GET /v1/settings/office   200 {"config": <layout or null>, "updated_at"}
//   PUT /v1/settings/office   body {"config": <layout>}; 200 the settings as
//                             stored, then "settings.updated" on the stream so
//                             other open windows reload it
// A layout is a JSON object of at most 64 KiB with an integer "version"; the
// server checks nothing else and keeps its bytes as sent. Handlers run on the
// HTTP core's handler threads and block there on the store; no state here.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/store/settings_types.h"

namespace morvalix::httpapi::officeapi {

// The largest layout document accepted, in bytes as sent.
inline constexpr std::size_t kMaxConfig = 65536;

inline constexpr Sentinel ErrExtraValue{"expected one office settings object"};
inline constexpr Sentinel ErrInvalidConfig{"invalid office config"};

// The plan store's office setting.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual Result<store::OfficeSettings> OfficeSettings(const Context& ctx) = 0;
  virtual Result<store::OfficeSettings> PutOfficeSettings(const Context& ctx, const std::string& config) = 0;
};

// The event bus: stores the envelope and fans it out.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual Result<contract::Envelope> Append(const contract::Envelope& env) = 0;
};

// The raw "config" text of a PUT body: exactly one JSON object (unknown
// members ignored, a repeated "config" takes the last), nothing but white
// space after it, and a config that passes the layout check.
Result<std::string> decodeConfig(std::string_view body);

// The "settings.updated" envelope announcing a saved layout.
contract::Envelope settingsEvent(std::string event_suffix, std::string occurred_at);

struct Deps {
  std::shared_ptr<SettingsStore> Store;
  std::shared_ptr<Publisher> Events;
  // A fresh random id for the event ("settings:" + it); ids::newID in the server.
  std::function<std::string()> NewID;
  // The current time as event text; the wall clock in the server.
  std::function<std::string()> Now;
};

void Routes(http::Mux& mux, Deps deps);

}  // namespace morvalix::httpapi::officeapi
