// A stand-in for the desktop's side of the UI command relay: it follows the
// server's event stream with the app token and acts on the "ui.*" events as
// its script says, posting its terminal reports to the server as the real
// desktop does. A terminal runs its command with /bin/sh -c in the event's
// folder; its output becomes the reported tail.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/server_process.h"

namespace morvalix::testing {

class ScriptedDesktop {
 public:
  struct Script {
    bool claim = true;  // false: terminal requests are never taken up
    bool run = true;    // false: claimed and reported running, the command never runs
  };
  ScriptedDesktop(const StartedServer& s, Script script);
  ~ScriptedDesktop();
  ScriptedDesktop(const ScriptedDesktop&) = delete;
  ScriptedDesktop& operator=(const ScriptedDesktop&) = delete;

  // Every "ui.*" event's payload seen so far, with its "type" added.
  std::vector<nlohmann::json> events();
  // Waits for the n-th "ui.*" event (1-based); null when none came.
  nlohmann::json event(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // POST /v1/ui/terminal-runs/{id} with the body; the answer.
  Response report(const std::string& request_id, const nlohmann::json& body);

 private:
  void follow();
  void act(const nlohmann::json& e);

  const StartedServer& s_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable seen_;
  std::vector<nlohmann::json> events_;
  // The last report of each terminal the script ran, for reads.
  std::map<std::string, nlohmann::json> terminals_;
  std::vector<std::jthread> workers_;
  std::jthread follower_;
};

}  // namespace morvalix::testing
