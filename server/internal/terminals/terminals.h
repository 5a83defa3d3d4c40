// Terminal sessions: what a coding-agent CLI started in one of the desktop's
// terminals uses to reach the MCP endpoint. The desktop opens a session and
// hands the CLI its URL and bearer token; the endpoint resolves that token to
// a run scope of the terminal kind, and the terminal form of save_memory
// proposes project memories through SaveMemory. Sessions live in memory only.
//
// The service mutex guards the session table and the closed flag; each
// session's own mutex serialises its saves (and guards its write times) and is
// never taken while the service mutex is held. Called from HTTP request
// threads (routes, the MCP endpoint, tool calls), from the network threads
// (the MCP endpoint's head check) and from the reaper thread.
//
// A removed session's browser is ended with the service mutex let go: the
// end waits for a launching browser, its tabs and its processes, and a token
// look-up on a network thread must never wait behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/runs/service.h"
#include "server/internal/store/memory_capture.h"
#include "server/internal/store/settings_types.h"
#include "server/internal/store/team_types.h"

namespace morvalix::terminals {

inline constexpr Sentinel ErrInvalid{"terminal_session_invalid"};
inline constexpr Sentinel ErrLimit{"terminal_session_limit"};
inline constexpr Sentinel ErrMissing{"terminal_session_missing"};
inline constexpr Sentinel ErrRate{"memory_rate_limit"};

// At most this many live sessions; nothing is evicted to make room.
inline constexpr std::size_t kMaxSessions = 64;
// A session unused this long is gone.
inline constexpr auto kIdleLimit = std::chrono::hours(24);
// How often the reaper looks for idle sessions.
inline constexpr auto kReapEvery = std::chrono::seconds(60);
// Longest terminal id the desktop may send, in bytes.
inline constexpr std::size_t kMaxTerminalID = 128;
// Saves accepted per session in any rolling hour.
inline constexpr std::size_t kSavesPerHour = 20;
inline constexpr auto kSaveWindow = std::chrono::hours(1);
// Note limits, in characters (code points).
inline constexpr std::size_t kMaxTitleChars = 200;
inline constexpr std::size_t kMaxNoteChars = 4000;

// The record stores as the sessions use them.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::vector<store::Project>> Projects(const Context& ctx) = 0;
  virtual Result<store::MemorySettings> MemorySettings(const Context& ctx) = 0;
  virtual Result<std::int64_t> ApplyMemorySuggestion(const Context& ctx, store::MemorySuggestion s) = 0;
};

// The store interface over the project store (P) and the memory store (M).
template <class P, class M>
class StoresOf : public Store {
 public:
  StoresOf(P& projects, M& memories) : projects_(projects), memories_(memories) {}
  Result<std::vector<store::Project>> Projects(const Context& ctx) override { return projects_.Projects(ctx); }
  Result<store::MemorySettings> MemorySettings(const Context& ctx) override {
    return memories_.GetMemorySettings(ctx);
  }
  Result<std::int64_t> ApplyMemorySuggestion(const Context& ctx, store::MemorySuggestion s) override {
    return memories_.ApplyMemorySuggestion(ctx, std::move(s));
  }

 private:
  P& projects_;
  M& memories_;
};

// What the browser-session service hands a session: the DevTools address and
// its token.
struct BrowserGrant {
  std::string cdp;
  std::string token;
};
void write_json(json::Writer& w, const BrowserGrant& g);

// The browser-session service as the sessions use it.
class Browser {
 public:
  virtual ~Browser() = default;
  // Nothing when the browser service is closed.
  virtual std::optional<BrowserGrant> StartSession(const std::string& session_id, const std::string& project_id,
                                                   const std::string& thread_id, const std::string& label) = 0;
  // Waits for the browser's clean-up, boundedly.
  virtual void EndSession(const std::string& session_id, bool failed) = 0;
};

struct Options {
  Store* store = nullptr;
  Browser* browser = nullptr;  // none: sessions get no browser grant
  std::string mcp_url;
  std::function<timefmt::Time()> now;  // none: the wall clock
};

// The desktop's request to open a session.
struct Request {
  std::string project_id;
  std::string cli;
  std::string terminal_id;
};
// Reads the open request's members (unknown ones ignored); a member of the
// wrong type is ErrInvalid.
Result<Request> ReadRequest(const json::Value& body);

// What Open hands the desktop.
struct Access {
  std::string mcp_url;
  std::string token;
  std::string session_id;
  std::optional<BrowserGrant> browser;
};
void write_json(json::Writer& w, const Access& a);

// The terminal form of a memory to save.
struct Note {
  std::string title;
  std::string content;
  std::string kind;
};

// The answer to a save.
struct Saved {
  std::int64_t count = 0;
  std::string status;  // "proposed", "auto" or "duplicate"
};
void write_json(json::Writer& w, const Saved& s);

// The display name of a CLI key, or nothing for a CLI that cannot open a session.
std::optional<std::string_view> CLIName(std::string_view cli);

// Whether two secrets are equal; the time taken does not depend on where
// they differ.
bool SameSecret(std::string_view a, std::string_view b);

class Service {
 public:
  // Starts the reaper.
  explicit Service(Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens a session, replacing the one the same terminal of the same
  // project had. ErrInvalid, store::ErrProjectNotFound, ErrMissing (closed)
  // or ErrLimit; a project listing error as it is.
  Result<Access> Open(const Context& ctx, const Request& req);
  // The terminal run scope behind a bearer token; each hit starts a new
  // idle period.
  std::pair<runs::Scope, bool> RunScope(std::string_view token);
  // Whether the token is a live Claude Code session's.
  bool ClaudeSession(std::string_view token) const;
  struct Terminal {
    std::string project_id;
    std::string session_id;
    std::string cli;
  };
  // Who holds a live session's token.
  std::optional<Terminal> AgentTerminal(std::string_view token) const;
  // Removes the session at once (its browser ends in the background); an
  // unknown id does nothing.
  void Delete(const std::string& session_id);
  // Proposes one project memory from the session's terminal.
  Result<Saved> SaveMemory(const Context& ctx, const std::string& session_id, const Note& note);
  // Removes idle sessions (the reaper's pass, also run before each Open).
  void Expire();
  // Ends the service: the reaper stops and every session is removed. Later
  // opens answer ErrMissing and no token resolves. Idempotent.
  void Close();

 private:
  struct Session {
    Request request;
    Access access;
    timefmt::Time last{};  // service mutex
    std::shared_ptr<runs::DoneSignal> done;
    std::mutex mu;  // serialises saves
    std::vector<timefmt::Time> writes;  // session mutex
  };
  using Table = std::map<std::string, std::shared_ptr<Session>, std::less<>>;

  timefmt::Time now() const;
  bool idle(const Session& s, timefmt::Time now) const;
  // The session whose token matches; every session is compared.
  Table::const_iterator find_token(std::string_view token) const;
  // Open's part under the service mutex; the sessions it replaced go in
  // `ending`.
  Result<Access> open_locked(const Request& req, std::string_view name, std::vector<std::string>& ending);
  // Service mutex held: takes the session out and counts its browser's end
  // as under way; the caller ends it with end() once the mutex is let go.
  void remove(Table::const_iterator it, std::vector<std::string>& ending);
  // Ends the removed sessions' browsers (service mutex not held).
  void end(const std::vector<std::string>& ending);
  // Hands removed sessions' ends to the reaper (service mutex held), for
  // callers that must answer at once.
  void end_later(std::vector<std::string> ending);
  void reap(std::stop_token stop);

  Options opts_;
  mutable std::mutex mu_;
  Table sessions_;
  bool closed_ = false;
  std::size_t ends_under_way_ = 0;  // service mutex
  std::condition_variable ended_;
  std::mutex reap_mu_;  // taken after the service mutex, never before
  std::condition_variable_any reap_cv_;
  std::vector<std::string> reaper_ends_;  // reap_mu_
  std::jthread reaper_;
};

}  // namespace morvalix::terminals
