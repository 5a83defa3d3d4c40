// A runner stand-in for end-to-end tests: it speaks the runner link's
// WebSocket protocol to a real server, sends what the test scripts (hello,
// events, command receipts) and collects what the server writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvalix::testing {

class ScriptedRunner {
 public:
  // Connects to ws://addr/v1/runner with the app token; ok() tells whether
  // the upgrade succeeded.
  ScriptedRunner(const std::string& addr, const std::string& token);
  ~ScriptedRunner();
  ScriptedRunner(const ScriptedRunner&) = delete;
  ScriptedRunner& operator=(const ScriptedRunner&) = delete;

  bool ok() const;
  void send(const std::string& text);
  // The hello frame: providers as the runner describes them, the runs it
  // still holds, and the instance id.
  void hello(const std::string& instance, const nlohmann::json& providers = nlohmann::json::array(),
             const std::vector<std::pair<std::string, std::uint64_t>>& active_runs = {});
  // An event frame with the next transport sequence number.
  void event(const nlohmann::json& envelope);
  void receipt(const std::string& cid, const std::string& status);
  // Any other frame ("memory.suggestions", ...) with the next transport
  // sequence number.
  void frame(nlohmann::json f);
  // The transport sequence number of the last frame sent.
  std::uint64_t last_tseq() const { return tseq_; }

  // The next frame of `kind` ("welcome", "run.start", ...), skipping others;
  // none when it did not come in time or the link ended.
  std::optional<nlohmann::json> next(const std::string& kind, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Every frame received so far, in order.
  std::vector<nlohmann::json> received() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t tseq_ = 0;
};

// A runner event envelope in the wire form.
nlohmann::json runnerEvent(const std::string& run_id, const std::string& thread_id, const std::string& project_id,
                           std::uint64_t seq, const std::string& type, const nlohmann::json& payload);

}  // namespace morvalix::testing
