/*
 * Plays the desktop with one follower thread that reads the event stream, records the payload of
 * "ui." events, wakes event() and then acts on them. A claimed terminal run gets a worker thread,
 * so a slow command does not hold up the stream. mu_ guards events_, terminals_ and workers_, and
 * is released before a report is posted. The server object is held by reference and must outlive
 * this one.
 */
#include "tests/support/scripted_desktop.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>

#include "tests/support/http_client.h"
#include "tests/support/patience.h"

namespace morvalix::testing {

using nlohmann::json;
using namespace std::chrono_literals;

ScriptedDesktop::ScriptedDesktop(const StartedServer& s, Script script) : s_(s), script_(script) {
  follower_ = std::jthread([this] { follow(); });
}

ScriptedDesktop::~ScriptedDesktop() {
  stop_ = true;
  // Assigning an empty jthread joins the follower. It has to end first, since it is what adds
  // workers.
  follower_ = {};
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    // Workers take mu_ themselves, so they are moved out under the lock and joined after it, when
    // the local vector goes away; a command still running delays that.
    workers.swap(workers_);
  }
}

std::vector<json> ScriptedDesktop::events() {
  std::lock_guard lock(mu_);
  return events_;
}

json ScriptedDesktop::event(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  seen_.wait_for(lock, patient(limit), [&] { return events_.size() >= n; });
  return events_.size() >= n ? events_[n - 1] : json();
}

Response ScriptedDesktop::report(const std::string& request_id, const json& body) {
  return s_.call("POST", "/v1/ui/terminal-runs/" + request_id, body.dump());
}

void ScriptedDesktop::follow() {
  Conn conn(s_.addr);
  conn.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s_.token + "\r\n\r\n");
  std::size_t offset = 0;
  while (!stop_) {
    // Everything read so far; frames are parsed once each, from the offset on.
    const std::string all = conn.read_until("\x01never", 200ms);
    for (;;) {
      const auto data = all.find("data: ", offset);
      if (data == std::string::npos) break;
      const auto end = all.find('\n', data);
      // A line without its newline yet leaves offset alone, so the next pass finds it again in
      // full.
      if (end == std::string::npos) break;
      offset = end + 1;
      auto env = json::parse(all.substr(data + 6, end - data - 6), nullptr, false);
      if (env.is_discarded() || !env.is_object()) continue;
      const std::string type = env.value("type", "");
      if (!type.starts_with("ui.")) continue;
      json payload = env.contains("payload") ? env["payload"] : json::object();
      // The payload may arrive as an object or as a string holding JSON; both end up as parsed
      // JSON.
      if (payload.is_string()) payload = json::parse(payload.get<std::string>(), nullptr, false);
      payload["type"] = type;
      {
        std::lock_guard lock(mu_);
        events_.push_back(payload);
      }
      seen_.notify_all();
      act(payload);
    }
  }
}

void ScriptedDesktop::act(const json& e) {
  const std::string type = e.value("type", "");
  const std::string id = e.value("request_id", "");
  const std::string project = e.value("project_id", "");
  if (type == "ui.terminal_read") {
    json last;
    {
      std::lock_guard lock(mu_);
      if (auto it = terminals_.find(id); it != terminals_.end()) last = it->second;
    }
    // A read for a terminal with no stored report gets no answer.
    if (!last.is_null()) report(id, last);
    return;
  }
  if (type != "ui.terminal_run" || !script_.claim) return;
  std::lock_guard lock(mu_);
  // Captured by value, because the event outlives this call only as a copy.
  workers_.emplace_back([this, e, id, project] {
    // Any answer but 204 to the claim ends the worker before the command runs.
    if (report(id, {{"project_id", project}, {"status", "starting"}, {"tail", ""}}).status != 204) return;
    json running = {{"project_id", project}, {"status", "running"}, {"tail", ""}};
    {
      std::lock_guard lock(mu_);
      terminals_[id] = running;
    }
    report(id, running);
    if (!script_.run) return;
    const std::string cmd = "cd '" + e.value("cwd", "") + "' && /bin/sh -c '" + e.value("command", "") + "' 2>&1";
    std::string out;
    // Stays -1 when popen fails, which does not count as a normal exit and so reports exit_code
    // -1. A command ending in exit 3 gives 768 from pclose on Linux, reported as 3.
    int status = -1;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      status = ::pclose(p);
    }
    json exited = {{"project_id", project}, {"status", "exited"},
                   {"exit_code", WIFEXITED(status) ? WEXITSTATUS(status) : -1}, {"tail", out}};
    {
      std::lock_guard lock(mu_);
      terminals_[id] = exited;
    }
    report(id, exited);
  });
}

}  // namespace morvalix::testing
