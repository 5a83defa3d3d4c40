// Where the update service is and how it is asked: the feed's base address
// from the plugin settings ("halvorekUpdater": {"baseUrl"}, or an array of
// one text) with its acceptance rule, the endpoint addresses under it, the
// one-request client for the policy and history endpoints, and the two
// decisions on a policy's floor. Pure functions but get(), which blocks its
// caller for up to 15 s; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/src/updater/model.h"
#include "apps/desktop/src/updater/settings.h"
#include "common/error/error.h"

namespace morvalix::desktop::updater::config {

inline constexpr Sentinel ErrNetwork{"network"};
inline constexpr Sentinel ErrPolicyInvalid{"update_policy_invalid"};

inline constexpr auto kRequestTimeout = std::chrono::seconds(15);
// An answer larger than this is a broken feed, not one to hold in memory.
inline constexpr std::size_t kAnswerLimit = 4u << 20;

struct Config {
  // As written in the configuration; trailing "/" are dropped where an
  // address is formed.
  std::string base_url;

  // The feed of the settings, or nothing when they name none or its address
  // is not an absolute https URL with a host and without a query.
  static std::optional<Config> named(const Settings& s);
};

// base + "/policy?channel=" + channel, base without its trailing "/".
std::string policy_url(std::string_view base, model::Channel c);
// base + "/history?channel=" + channel.
std::string history_url(std::string_view base, model::Channel c);
// base + "/{{target}}/{{arch}}/{{current_version}}?channel=" + channel: the
// template the updater plugin fills.
std::string release_url(std::string_view base, model::Channel c);

struct Response {
  long status = 0;
  std::string body;
};

// One GET on a new client: no redirects followed (a 3xx comes back as it
// is), no proxy, 15 s for the whole request, https only, the answer read up
// to kAnswerLimit. ErrNetwork for a transport failure, a timeout, a longer
// answer or a status from 400 to 599.
Result<Response> get(const Settings& s, const std::string& url);

// Whether `version` is below the policy's floor by semantic-version
// precedence; no floor: no. ErrPolicyInvalid when either text is not a
// semantic version (the version is checked even without a floor).
Result<bool> requires_update(const model::Policy& p, std::string_view version);

// Keeps the higher of the two floors in p; an absent floor is the lowest.
// ErrPolicyInvalid (p unchanged) when p's floor, or o's when p has one, is
// not a semantic version.
Result<void> retain_floor(model::Policy& p, const model::Policy& o);

}  // namespace morvalix::desktop::updater::config
