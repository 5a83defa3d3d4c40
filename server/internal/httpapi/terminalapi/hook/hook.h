// The two routes the coding CLIs' integration scripts call from a desktop
// terminal, beside the guarded API (no app token, no origin allow-list):
//   POST /v1/terminal-hook   a lifecycle event {"session_id","transcript_path",
//                            "hook_event_name","prompt"}; a prompt gets project
//                            memory (200 {"hookSpecificOutput": {...}}, or 204)
//   POST /v1/terminal-quota  a Claude Code status line {"rate_limits": {...}};
//                            a change becomes a "quota.updated" event (204)
// Each checks its own credential: the bearer token of a live terminal session.
// Refusals are {"code"}: 403 "origin_forbidden" (any Origin header), 401
// "auth_invalid", 400 "invalid_request", 400 "terminal_transcript_invalid",
// 500 "store_unavailable".
//
// The hook handler holds no state. The quota handler keeps, in memory, the id
// of the last event it stored per provider; its lock serialises that check
// with the observer call. Both run on the HTTP core's handler threads.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/terminalmemory/service.h"

namespace morvalix::httpapi::terminalapi::hook {

// Who holds a live terminal session's token.
struct Terminal {
  std::string project_id;
  std::string session_id;
  std::string cli;
};

// The terminal sessions as the routes check them.
class Sessions {
 public:
  virtual ~Sessions() = default;
  virtual std::optional<Terminal> AgentTerminal(std::string_view token) const = 0;
  virtual bool ClaudeSession(std::string_view token) const = 0;
};

template <class S>
class SessionsOf final : public Sessions {
 public:
  explicit SessionsOf(S& s) : s_(s) {}
  std::optional<Terminal> AgentTerminal(std::string_view token) const override {
    auto t = s_.AgentTerminal(token);
    if (!t) return std::nullopt;
    return Terminal{t->project_id, t->session_id, t->cli};
  }
  bool ClaudeSession(std::string_view token) const override { return s_.ClaudeSession(token); }

 private:
  S& s_;
};

// The terminal memory service as the hook tells it of transcripts.
class Transcripts {
 public:
  virtual ~Transcripts() = default;
  virtual Result<void> Notify(const Context& ctx, const terminalmemory::Note& n) = 0;
};

// Terminal prompt recall.
class Recall {
 public:
  virtual ~Recall() = default;
  virtual Result<std::string> Prompt(const Context& ctx, const std::string& project_id,
                                     const std::string& session_id, const std::string& prompt) = 0;
  virtual Result<void> Compacted(const Context& ctx, const std::string& session_id) = 0;
};

// The hook route's handler; the three must outlive it.
http::Handler Hook(const Sessions& sessions, Transcripts& transcripts, Recall& recall);

// Where a quota event goes: stored and fanned out like a runner's report.
using Observe = std::function<Result<void>(const contract::Envelope&)>;

class Quota {
 public:
  Quota(const Sessions& sessions, Observe observe, std::function<timefmt::Time()> now = timefmt::now)
      : sessions_(sessions), observe_(std::move(observe)), now_(std::move(now)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

 private:
  const Sessions& sessions_;
  Observe observe_;
  std::function<timefmt::Time()> now_;
  std::mutex mu_;
  std::map<std::string, std::string> lastStored_;  // provider -> event id
};

// The routes' head checks: any Origin header is 403 "origin_forbidden", a
// token that names no live session of the route's kind 401 "auth_invalid",
// before a byte of the body is read (on a network thread: the session
// lookups are in memory). A caller that passes is marked authorised and may
// send one byte over the decoder's limit, so a longer body is the decoder's
// 400 rather than the HTTP core's 413. The handlers check again: a session
// may end while its body arrives. `sessions` must outlive them.
http::HeadCheck HookHead(const Sessions& sessions);
http::HeadCheck QuotaHead(const Sessions& sessions);

}  // namespace morvalix::httpapi::terminalapi::hook
