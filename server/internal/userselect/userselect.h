// The user's switched-off MCP servers or skills, per provider: one selection
// service, generic over the catalog item, that keeps the choice in one stored
// row and checks it against what the runner last reported.
//
// The service keeps nothing but its options: every call reads the stored row
// and the runner's current catalog afresh. Its one mutex only serialises the
// writers (Put, Toggle) so that two overlapping toggles cannot drop one
// another's change; readers take no lock. Request threads, run starts and MCP
// tool calls use it at the same time.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/contract/provider.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::userselect {

inline constexpr Sentinel ErrInvalid{"invalid selection"};

// The only providers ever shown, stored or accepted, in this order.
inline constexpr std::array<std::string_view, 2> kProviders{"claude", "codex"};
// The error shown for a provider the runner has not reported.
inline constexpr std::string_view kProviderUnavailable = "provider_unavailable";

// Provider id to the item names switched off for it.
using Selection = std::map<std::string, std::vector<std::string>>;

// The runner's current provider list (relay::Hub::Providers in the server).
using ProviderSource = std::function<std::vector<contract::Provider>()>;

// What the runner reported for one provider.
template <class Item>
struct ProviderCatalog {
  std::vector<Item> Items;
  std::string Error;
};
template <class Item>
using Catalogs = std::map<std::string, ProviderCatalog<Item>>;

// The answer for one provider. Available and Disabled encode as lists, never
// null; Error is left out when empty.
template <class Item>
struct ProviderSettings {
  std::vector<Item> Available;
  std::vector<std::string> Disabled;
  std::string Error;
};

// Always exactly the providers of kProviders.
template <class Item>
struct Settings {
  std::map<std::string, ProviderSettings<Item>> Providers;
};

struct ToggleInput {
  std::string Provider;
  std::string Name;
  bool Enabled = false;
};

template <class Item>
struct Options {
  // The stored selection; a missing row reads as an empty one.
  std::function<Result<Selection>(const Context&)> Read;
  // Replaces the stored selection in one statement.
  std::function<Result<void>(const Context&, const Selection&)> Write;
  // The runner's catalog of this item kind, per provider, as of now.
  std::function<Catalogs<Item>()> Catalog;
  // A name that can never be switched off (empty: none, so the empty name is
  // refused).
  std::string Reserved;
};

// The selection key of each item kind, and its JSON form in the settings.
const std::string& SelectionName(const contract::UserMcpServer& s);
const std::string& SelectionName(const contract::UserSkill& s);
void write_item(json::Writer& w, const contract::UserMcpServer& s);
void write_item(json::Writer& w, const contract::UserSkill& s);

// What the checks need of one provider's settings: names only.
struct ProviderNames {
  std::vector<std::string> Available;
  std::vector<std::string> Disabled;
  std::string Error;
};
using Names = std::map<std::string, ProviderNames>;

// One provider's disabled list passes when the provider has no error and
// every name is available, not reserved and not repeated. An empty list
// always passes.
bool Valid(const ProviderNames& provider, const std::vector<std::string>& list, std::string_view reserved);

// The selection to store for `sel`: every key a known provider with a valid
// list, and both known providers present afterwards. ErrInvalid otherwise.
Result<Selection> Checked(const Names& settings, const Selection& sel, std::string_view reserved);

// The selection after switching one item on or off, from the current lists:
// every occurrence of the name is removed and, when switching off, the name
// is appended once. ErrInvalid for an unknown provider, a provider with an
// error, the reserved name or a name the provider does not offer.
Result<Selection> ToggleSelection(const Names& settings, const ToggleInput& in, std::string_view reserved);

template <class Item>
Names NamesOf(const Settings<Item>& s) {
  Names out;
  for (const auto& [id, p] : s.Providers) {
    ProviderNames n{{}, p.Disabled, p.Error};
    n.Available.reserve(p.Available.size());
    for (const auto& item : p.Available) n.Available.push_back(SelectionName(item));
    out.emplace(id, std::move(n));
  }
  return out;
}

template <class Item>
void write_json(json::Writer& w, const Settings<Item>& s) {
  w.begin_object().key("providers").begin_object();
  for (const auto& [id, p] : s.Providers) {
    w.key(id).begin_object().key("available").begin_array();
    for (const auto& item : p.Available) write_item(w, item);
    w.end_array().key("disabled").begin_array();
    for (const auto& name : p.Disabled) w.string(name);
    w.end_array();
    if (!p.Error.empty()) w.member("error", p.Error);
    w.end_object();
  }
  w.end_object().end_object();
}

template <class Item>
class Service {
 public:
  explicit Service(Options<Item> o) : o_(std::move(o)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Result<Settings<Item>> Get(const Context& ctx) const {
    auto stored = o_.Read(ctx);
    if (!stored) return fail(stored.error());
    const Catalogs<Item> catalog = o_.Catalog ? o_.Catalog() : Catalogs<Item>{};
    Settings<Item> out;
    for (std::string_view id : kProviders) {
      const std::string key(id);
      ProviderSettings<Item> p;
      if (auto c = catalog.find(key); c != catalog.end()) {
        p.Available = c->second.Items;
        p.Error = c->second.Error;
      } else {
        p.Error = kProviderUnavailable;
      }
      if (auto d = stored->find(key); d != stored->end()) p.Disabled = d->second;
      out.Providers.emplace(key, std::move(p));
    }
    return out;
  }

  // Replaces the whole selection; an absent one (JSON null) is refused. A
  // refused selection writes nothing.
  Result<void> Put(const Context& ctx, const std::optional<Selection>& sel) {
    std::lock_guard lock(write_mu_);
    return put(ctx, sel);
  }

  // Writes the whole selection again through the checks of Put, so a stored
  // name that no longer passes makes every toggle fail until a Put drops it.
  Result<void> Toggle(const Context& ctx, const ToggleInput& in) {
    std::lock_guard lock(write_mu_);
    auto next = toggled(ctx, in);
    if (!next) return fail(next.error());
    return put(ctx, *next);
  }

  // Whether Toggle would get past its own checks; writes nothing.
  Result<void> CheckToggle(const Context& ctx, const ToggleInput& in) const {
    auto next = toggled(ctx, in);
    if (!next) return fail(next.error());
    return {};
  }

  // The stored names of one provider, whether or not the runner still offers
  // them: run starts pass them on as they are.
  Result<std::vector<std::string>> Disabled(const Context& ctx, const std::string& provider) const {
    auto stored = o_.Read(ctx);
    if (!stored) return fail(stored.error());
    if (auto d = stored->find(provider); d != stored->end()) return d->second;
    return std::vector<std::string>{};
  }

 private:
  Result<void> put(const Context& ctx, const std::optional<Selection>& sel) {
    if (!sel) return fail(ErrInvalid);
    auto settings = Get(ctx);
    if (!settings) return fail(settings.error());
    auto next = Checked(NamesOf(*settings), *sel, o_.Reserved);
    if (!next) return fail(next.error());
    return o_.Write(ctx, *next);
  }

  Result<Selection> toggled(const Context& ctx, const ToggleInput& in) const {
    auto settings = Get(ctx);
    if (!settings) return fail(settings.error());
    return ToggleSelection(NamesOf(*settings), in, o_.Reserved);
  }

  Options<Item> o_;
  std::mutex write_mu_;
};

}  // namespace morvalix::userselect
