/*
 * Turns the runner's provider reports into the list of CLIs that can start and checks a chosen
 * target against it. Validate builds that list through Available and, on refusal, attaches it to
 * the error as a ValidationError, which encode writes as JSON. Override only applies card values
 * to a target; checking the result is left to its caller.
 */
#include "server/internal/uicmd/agent/agent.h"

#include <algorithm>
#include <memory>

#include "server/internal/runs/approval/approval.h"

namespace morvalix::uicmd::agent {

std::string encode(const ValidationError& v) {
  json::Writer w;
  w.begin_object().member("code", v.code).key("available").begin_array();
  for (const auto& o : v.available) {
    w.begin_object().member("id", o.id).key("models").raw(o.models).end_object();
  }
  w.end_array().end_object();
  return w.take();
}

std::vector<Option> Available(const std::vector<contract::Provider>& providers) {
  std::vector<Option> out;
  for (const auto& p : providers) {
    if (std::ranges::find(Providers, p.id) == std::end(Providers) || p.binary_path.empty() || !p.logged_in()) continue;
    // Parsing without exceptions turns an empty or unreadable catalogue into a discarded value. It
    // becomes "[]", so encode can splice the text in raw and still write valid JSON.
    auto models = json::Ordered::parse(p.models, nullptr, false);
    out.push_back({p.id, models.is_discarded() || models.is_null() ? "[]" : json::encode(models)});
  }
  return out;
}

Result<void> Validate(const std::vector<contract::Provider>& providers, const Target& t) {
  auto available = Available(providers);
  auto refuse = [&](std::string_view code) {
    auto d = std::make_shared<ValidationError>();
    d->code = std::string(code);
    d->available = available;
    return fail(Error(std::string(code)).with_detail(std::move(d)));
  };
  const bool offered = std::ranges::any_of(available, [&](const Option& o) { return o.id == t.provider; });
  if (!offered) return refuse(runs::approval::kProviderUnavailable);
  // With neither model nor effort chosen, being offered is enough.
  if (t.model.empty() && t.effort.empty()) return {};
  // The catalogue check is the one the card's values pass too.
  const auto code = runs::approval::CheckAgent(providers, {t.provider, t.model, t.effort});
  if (!code.empty()) return refuse(code);
  return {};
}

std::pair<Target, bool> Override(Target t, const std::map<std::string, json::Ordered>& values) {
  for (const auto& [name, v] : values) {
    // Values applied before a refusal stay in the returned target, so it is usable only with true.
    if (!v.is_string()) return {t, false};
    if (name == "provider") {
      t.provider = v.get<std::string>();
    } else if (name == "model") {
      t.model = v.get<std::string>();
    } else if (name == "effort") {
      t.effort = v.get<std::string>();
    } else {
      return {t, false};
    }
  }
  return {t, true};
}

}  // namespace morvalix::uicmd::agent
