// The UI command relay: an agent's requests to the desktop's user interface
// (show a screen, start a shell command or an agent CLI in a terminal, look
// at such a terminal again) go out as "ui.*" events through Emit; the
// desktop reports a terminal's progress back through Update. Terminal
// requests live in memory only (at most kMaxRequests, each for TTL) and a
// restart forgets them.
//
// One mutex guards the request table and every request in it. Waiters copy
// what they need under it and wait on the service's condition variable,
// which every accepted report and every removal notifies, so none misses a
// change. Called from the MCP tool calls of many runs and from the report
// route at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/store/team_types.h"

namespace morvalix::uicmd {

inline constexpr Sentinel ErrInvalid{"ui_invalid"};
inline constexpr Sentinel ErrUnavailable{"terminal_unavailable"};
inline constexpr Sentinel ErrNotFound{"terminal_request_not_found"};
inline constexpr Sentinel ErrBusy{"ui_busy"};
inline constexpr Sentinel ErrStart{"terminal_start_failed"};
inline constexpr Sentinel ErrConflict{"ui_conflict"};

inline constexpr std::size_t kMaxRequests = 32;
inline constexpr std::size_t kMaxCommand = 16384;
inline constexpr std::size_t kMaxName = 256;
inline constexpr std::size_t kMaxTarget = 256;
inline constexpr std::int64_t kMaxWaitSeconds = 120;
inline constexpr std::size_t kTailLines = 200;
inline constexpr std::size_t kTailBytes = 16384;
// How long a screen or read event stays worth acting on.
inline constexpr std::chrono::seconds kEventLife{10};
inline constexpr std::chrono::seconds kDefaultStartTimeout{10};
inline constexpr std::chrono::minutes kDefaultTTL{30};

// The screens the desktop can show, in this order.
inline constexpr std::string_view Screens[] = {"chat",      "terminal", "team", "tests", "design", "staff",
                                                "marketing", "db",       "api",  "store", "vault",  "settings"};

struct Owner {
  std::string ProjectID;
  std::string ThreadID;
  std::string RunID;
};

struct OpenInput {
  std::string screen;
  std::string target;
};

struct RunInput {
  std::string command;
  std::string name;
  std::string cwd;
  std::string provider;
  std::string model;
  std::string effort;
  std::string prompt;
};

struct ReadInput {
  std::string request_id;
  std::int64_t wait_seconds = 0;
};

// What Emit publishes; Type is the event type, the rest its payload.
struct Event {
  std::string Type;
  std::string project_id;
  std::string request_id;
  timefmt::Time expires_at{};
  RunInput run;
  OpenInput open;
};
// {"project_id","request_id","expires_at", the run members (all but command
// left out when empty), "screen", "target" (left out when empty)}.
void write_json(json::Writer& w, const Event& e);

// The desktop's report on a terminal request.
struct Update {
  std::string project_id;
  std::string status;
  std::optional<std::int64_t> exit_code;
  std::string tail;
};

struct Snapshot {
  std::string status;
  std::optional<std::int64_t> exit_code;
  std::string tail;
};
void write_json(json::Writer& w, const Snapshot& s);

struct Started {
  std::string request_id;
  std::string status;
};
void write_json(json::Writer& w, const Started& s);

class ProjectList {
 public:
  virtual ~ProjectList() = default;
  virtual Result<std::vector<store::Project>> Projects(const Context& ctx) = 0;
};

struct Options {
  std::shared_ptr<ProjectList> Projects;
  std::function<Result<void>(const Event&)> Emit;
  std::chrono::milliseconds StartTimeout{0};  // zero or less: kDefaultStartTimeout
  std::chrono::milliseconds TTL{0};           // zero or less: kDefaultTTL
  std::function<timefmt::Time()> Now;         // absent: the system clock
};

// The report route's view of the service.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual Result<void> Update(const std::string& request_id, const uicmd::Update& report) = 0;
};

class Service final : public Updater {
 public:
  explicit Service(Options o);

  Result<void> Open(const Context& ctx, const Owner& owner, const OpenInput& in);
  // Returns once the desktop reported the terminal started.
  Result<Started> Run(const Context& ctx, const Owner& owner, const RunInput& in);
  Result<Snapshot> Read(const Context& ctx, const Owner& owner, const ReadInput& in);
  Result<void> Update(const std::string& request_id, const uicmd::Update& report) override;

 private:
  struct Request {
    Owner owner;
    Snapshot snapshot{"starting", std::nullopt, ""};
    bool claimed = false;
    std::uint64_t version = 0;
    timefmt::Time expires{};
    timefmt::Time claimUntil{};
  };
  struct State {
    Snapshot snapshot;
    std::uint64_t version = 0;
  };
  using Deadline = std::chrono::steady_clock::time_point;

  Result<std::string> workingDir(const Context& ctx, const Owner& owner, const RunInput& in);
  Result<std::string> reserve(const Owner& owner);
  void remove(const std::string& id);
  void prune();  // caller holds mu_
  bool evictFinished();  // caller holds mu_
  Result<State> state(const std::string& id, const Owner& owner);  // caller holds mu_
  Result<void> emit(Event e);
  Result<void> awaitStart(const Context& ctx, const std::string& id, const Owner& owner);
  Result<Snapshot> awaitRead(const Context& ctx, const std::string& id, const Owner& owner, std::uint64_t base,
                             std::chrono::seconds wait, bool fresh_allowed);
  // Waits for a change, the caller's end or `until`; false at `until`.
  bool wait(std::unique_lock<std::mutex>& lock, const Context& ctx, Deadline until);

  Options opts_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Request> requests_;
};

// The shape check of a terminal request.
bool ValidRunInput(const RunInput& in);

// A reported tail cleaned of terminal escapes and control characters, cut to
// the last kTailLines lines and kTailBytes bytes on a character boundary.
std::string Tail(std::string_view text);

}  // namespace morvalix::uicmd
