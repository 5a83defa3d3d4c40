// Small blocking requests from the desktop to its own server over loopback:
// the health probe, the count of work that keeps a pair from being replaced,
// and a generic GET. Every call reads the connection file afresh, proves the
// listener (the file outlives a crashed server, and any program may then hold
// its port) and only then sends the token, on that same connection. No proxy,
// no redirects, 2 s per request. Any thread except the window's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error/error.h"
#include "common/runtime/version.h"

namespace morvalix::desktop::lifecycle::health {

inline constexpr Sentinel ErrHealthFailed{"health_failed"};
inline constexpr Sentinel ErrCapacityInvalid{"capacity_invalid"};

struct Health {
  std::string instance;
  runtime::Version server;
  std::optional<runtime::Version> runner;
};

// The answer to GET path as JSON, or the connection's code, or "health_failed".
Result<nlohmann::json> get(std::string_view path);
// The same for method with a JSON body (body null: none); an answer without
// a body (204) is null.
Result<nlohmann::json> send(std::string_view method, std::string_view path, const nlohmann::json& body);

// One request over the proven connection, whatever its answer's status.
struct Exchange {
  std::string method = "GET";
  // Path and query.
  std::string target;
  // Further header lines ("Name: value") after the token's.
  std::vector<std::string> headers;
  // Sent as the whole body when not null; not copied, so it must outlive the call.
  const std::string* body = nullptr;
  // For the proof and the request together, from the first connect to the
  // answer's last byte.
  std::chrono::milliseconds limit{2000};
};
struct Answer {
  long status = 0;
  std::string body;
};
// The connection's code, "health_failed" when the listener fails the proof
// (the token is then never sent) or the transport fails, else the answer.
Result<Answer> exchange(const Exchange& request);

// exchange() over a connection kept from call to call: the listener is
// proven before the token first goes out on it and again whenever a new
// connection has to be made (another address or token, a failure, the server
// closing it). One caller at a time.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Answer> exchange(const std::string& addr, const std::string& token, const Exchange& request);
  // Connections opened so far (tests: a kept one is opened once).
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Result<Health> health();
Result<Health> decode_health(const nlohmann::json& answer);

// Runs, work and terminals in flight by GET /v1/update/state; it is positive
// exactly when the server says busy.
Result<std::uint64_t> active();
Result<std::uint64_t> decode_active(const nlohmann::json& answer);

}  // namespace morvalix::desktop::lifecycle::health
