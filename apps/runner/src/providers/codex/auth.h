// What detection learns from the installed `codex` tool: its sign-in state
// ("login status"), its model catalogue (a short-lived app server's paged
// "model/list"), and, for signed-in ChatGPT accounts, its rate limits (the
// usage read that the quota watch repeats every 15 minutes). None fails
// outward: a failure is the signed-out state, no models or no quota event.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/runs/emitter.h"
#include "common/contract/provider.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::codex {

inline constexpr auto kCatalogLimit = std::chrono::seconds(20);
inline constexpr std::size_t kCatalogPages = 10;
inline constexpr auto kUsageEvery = std::chrono::seconds(900);
inline constexpr auto kUsageLimit = std::chrono::seconds(20);
inline constexpr std::size_t kAnswerLineBytes = 1 << 20;

// The first line "Logged in using <method>" of out and err.
contract::AuthInfo parse_auth(std::string_view text);
boost::asio::awaitable<contract::AuthInfo> auth(std::string program);

// The models of the joined "model/list" pages; hidden entries dropped.
std::vector<contract::ModelInfo> parse_models(const json::Value& list);
boost::asio::awaitable<std::optional<json::Value>> fetch_models(std::string program);
boost::asio::awaitable<std::vector<contract::ModelInfo>> catalog(std::string program);

// The params of "account/read": the stored sign-in as it is, no token refresh.
json::Value account_read_params();
// Whether an "account/read" result says the tool cannot work until the user
// signs in: no account, and an OpenAI account required (an API key or
// another model provider needs none).
bool signed_out(const json::Value& account_read);

// One rate-limit read; a "quota.updated" with at least one window, or none.
boost::asio::awaitable<std::optional<contract::Event>> fetch_usage(std::string program);
// Reads at once and then every `every` (900 s) until the emitter refuses an
// event; ticks missed while the machine slept are skipped, not caught up.
boost::asio::awaitable<void> watch(std::string program, runs::Emitter emitter,
                                   std::chrono::milliseconds every = kUsageEvery);

}  // namespace morvalix::runner::providers::codex
