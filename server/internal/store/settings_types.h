// Provider quota snapshots and the settings records kept in app_settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/time/time.h"

namespace morvalix::store {

struct QuotaWindow {
  std::string id;
  double used_ratio = 0;
  std::optional<timefmt::Time> resets_at;
  std::optional<std::int64_t> window_minutes;
};

// The last quota snapshot observed for one provider.
struct ProviderQuota {
  std::string provider;
  std::optional<std::string> status;
  std::optional<std::string> plan_type;
  std::vector<QuotaWindow> windows;
  std::optional<timefmt::Time> observed_at;

  // The reset time of the fullest window: the first window whose used_ratio
  // is strictly above every earlier one (ties keep the earlier). Absent
  // without windows, or when that window has no reset time.
  std::optional<timefmt::Time> ResetAt() const;
};

struct AgentSettings {
  std::int64_t verifier_slots = 0;
  std::int64_t max_developers = 0;
  std::int64_t max_agent_runs = 0;
};

struct ClipSettings {
  bool clipboard = false;
  bool screenshots = false;
  bool dock = false;
  std::int64_t retention_days = 0;
};

struct MemorySettings {
  bool auto_ = false;  // JSON key "auto"
  std::int64_t budget_chars = 0;
  std::string suggest_provider;
  std::string suggest_model;
};

struct MobileSettings {
  bool terminals_view = false;
  bool terminals_type = false;
};

// The office layout as the interface sent it: the stored JSON text, kept
// byte for byte so numbers and member order survive; empty when never saved.
struct OfficeSettings {
  std::string config;
  std::optional<timefmt::Time> updated_at;
};

struct RecentFolder {
  std::string path;
  std::string name;
  timefmt::Time used_at;
  std::optional<std::string> project_id;
};

void write_json(json::Writer& w, const ProviderQuota& q);
void write_json(json::Writer& w, const AgentSettings& s);
void write_json(json::Writer& w, const MobileSettings& s);
void write_json(json::Writer& w, const OfficeSettings& s);
void write_json(json::Writer& w, const RecentFolder& f);

}  // namespace morvalix::store
