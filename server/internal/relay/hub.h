// The server end of the runner link (GET /v1/runner). Hub keeps at most one
// runner connection (a new one closes the old), applies the runner's frames
// exactly once by transport sequence, acknowledges them in batches, and
// writes the commands other services queue with Dispatch; everything a frame
// means to the rest of the server goes through the hooks of Handlers.
//
// Locks: the life mutex (runner instance, closing, recovery; held for the
// whole delivery of one frame, hooks included) before the connection mutex
// (published connection, hello data, refresh waiters) before a command
// queue's own mutex. Hooks run on the hub's frame-processing thread, never on
// a network thread, and may call Dispatch, Providers, Version and Available
// but not Close or WaitForResume.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/buildinfo/buildinfo.h"
#include "common/context/context.h"
#include "common/contract/commands.h"
#include "common/contract/frames.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/relay/delivery/clock.h"
#include "server/internal/relay/delivery/delivery.h"

namespace morvalix::relay {

inline constexpr Sentinel ErrNoRunner{"no runner connected"};
inline constexpr Sentinel ErrClosed{"relay closed"};
// A runner speaks only after its hello; anything earlier is refused.
inline constexpr Sentinel ErrHelloFirst{"frame before hello"};
// A frame whose own content can never be applied: an envelope that does not
// encode, a time that does not read, a record its hook refuses for its shape.
// Only such a frame is ever given up on (a dead letter); a hook fails without
// this mark when storage or the bus is in trouble (disk full, I/O error,
// writer busy), and the frame then stays with the runner until it is stored.
inline constexpr Sentinel ErrFrameRefused{"runner frame refused"};

// A "team.suggestion.result" while no hook takes it: the frame stays
// unacknowledged.
inline constexpr Sentinel ErrNoSuggestionHandler{"no team suggestion handler"};

using delivery::Command;

// The hooks the composition root binds. Unset hooks are skipped. A hook with
// an error result that fails leaves its frame unapplied and unacknowledged;
// the runner offers it again after it reconnects, for as long as it fails,
// unless the error is marked ErrFrameRefused.
//
// A one-off task command ("verify.run", "memory.suggest", "team.suggest",
// "agent.brief") that the runner receipts with any status but "ok", or that
// expires without a receipt, will never send its result: the hub hands its
// task's result hook a failed result at once (error or outcome "error" with
// the reason), so no task waits for an answer that cannot come.
struct Handlers {
  std::function<Result<void>(const contract::ServerTeamSuggestionResult&)> OnTeamSuggestion;
  std::function<void(const contract::Envelope&)> OnEvent;
  std::function<Result<void>(const contract::Envelope&)> OnApply;
  std::function<void()> OnDisconnected;
  // Recovery after a restart: the hello's resume record, or none when the
  // recovery window ran out. Answers whether any run was resumed.
  std::function<Result<bool>(const std::optional<contract::Resume>&)> OnResume;
  // Runs the runner that just said hello must stop (the resume ended them
  // while the runner kept them going): cancelled ahead of every command.
  std::function<std::vector<std::string>()> RunsToCancel;
  std::function<void(const Command&, std::string_view status)> OnReceipt;
  // A "run.start" without receipt after 15 s, while its runner is current.
  std::function<void(const Command&)> OnCommandFailed;
  std::function<void()> OnLost;
  std::function<void()> OnReady;
  std::function<void(const contract::ServerMemorySuggestions&)> OnSuggestions;
  std::function<void(const contract::ServerAgentBriefResult&)> OnBrief;
  std::function<void(const contract::ServerVerifyResult&)> OnVerify;
  std::function<Result<void>(const contract::ServerVerifyResult&)> OnApplyVerify;
  std::function<Result<void>(const contract::ServerAgentBriefResult&)> OnApplyBrief;
  std::function<Result<void>(const contract::ServerMemorySuggestions&)> OnApplySuggestions;
  // Any other command that got no receipt within its lifetime (10 min) and
  // was dropped from the queue.
  std::function<void(const Command&)> OnCommandExpired;
};

// Zero or unset fields take their defaults.
struct Options {
  std::shared_ptr<delivery::Clock> Clock;       // WallClock(): ack, receipt, grace, recovery timers
  delivery::Duration GracePeriod{};             // 90 s
  std::size_t QueueCapacity = 0;                // 4096 received frames per connection
  delivery::Duration SlowHandler{};             // 5 s
  delivery::Duration StuckHandler{};            // 10 s
  delivery::Duration StuckEvery{};              // 30 s
  delivery::Duration PingEvery{};               // 10 s
  delivery::Duration PingTimeout{};             // 5 s
  int MaxFrameAttempts = 0;                     // 5 refused deliveries of one tseq, then dead letter
  delivery::Duration CommandLifetime{};         // 10 min for commands other than "run.start"
};

class Hub {
 public:
  explicit Hub(Handlers h, Options o = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The handler of GET /v1/runner. Takes the connection over (WebSocket) and
  // returns; the link then runs on the network threads and the hub's own.
  // Requests from a browser (with an Origin header) are refused.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  http::Handler Handler();

  // Queues a command frame (a JSON object with "kind") for the connected
  // runner with a fresh cid. ErrNoRunner when no runner completed its hello.
  Result<void> Dispatch(const Context& ctx, std::string_view frame_json);
  Result<void> Dispatch(const Context& ctx, const contract::Command& command);

  std::vector<contract::Provider> Providers() const;
  // Sends "providers.refresh" and waits for the runner's next hello.
  Result<std::vector<contract::Provider>> Refresh(const Context& ctx);
  // The runner's version record from its last hello (the health answer's runner member).
  std::optional<contract::Version> Version() const;
  // The same record in the health answer's form ("runner" of GET /v1/health).
  std::optional<buildinfo::Info> RunnerInfo() const;
  bool Available() const;

  // Shutdown: drops pending commands, stops timers, closes the connection;
  // later frames fail with "relay closed". Waits (up to 10 s) for frame
  // handling under way to end, so call it before the network stops and
  // never from a hook.
  void Close();
  // Start-up with restored runs: the runner has GracePeriod to resume them.
  void WaitForResume();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvalix::relay
