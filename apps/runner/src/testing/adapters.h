// Test helpers of the runner around provider adapters: a fake adapter whose
// runs play fixed events, and one run of a real adapter driven to its end
// with every event it emits collected. Compiled once in adapters.cpp, like
// io.h's helpers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/providers/adapter.h"
#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/sender.h"
#include "common/contract/payloads.h"

namespace morvalix::runner::testing {

// A run that plays fixed events and ends, or with hold then waits for its
// cancel; it remembers the last command it was started with.
class Answering final : public providers::ProviderAdapter {
 public:
  explicit Answering(std::vector<contract::Event> events, bool hold = false);
  std::string_view id() const override;
  contract::Capabilities capabilities() const override;
  std::vector<contract::ModelInfo> models() const override;
  contract::AuthInfo auth() const override;
  std::optional<runs::RunHandle> watch_quota(const boost::asio::any_io_executor&, runs::Emitter) const override;
  runs::RunHandle start(const boost::asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart> command,
                        runs::Emitter emitter) const override;
  std::optional<contract::RunStart> seen() const;

 private:
  std::vector<contract::Event> events_;
  bool hold_;
  mutable std::mutex mu_;
  mutable std::optional<contract::RunStart> seen_;
};

// The events of a run that answers `text` in one delta and completes.
std::vector<contract::Event> answer(const std::string& text);

// One event a run emitted: its type and encoded payload.
struct Seen {
  std::string type;
  std::string payload;
};

// What a test does while the run goes: sees each event and may act on it.
using OnEvent = std::function<void(const Seen&, runs::RunHandle&)>;

// Starts `cmd` on `adapter` (as run r1 of thread t1 in project p1) and
// collects its events up to the terminal one; each must come within
// `event_wait`, and the run's task must end within `end_wait` after it.
std::vector<Seen> collect_run(const providers::ProviderAdapter& adapter, std::shared_ptr<const contract::RunStart> cmd,
                              const OnEvent& on_event, std::chrono::seconds event_wait,
                              std::chrono::seconds end_wait);

// A one-shot task (a brief, a team suggestion): handed the task's sender, it
// returns the task's coroutine.
using OneShotTask = std::function<boost::asio::awaitable<void>(transport::Sender&)>;

// Runs a one-shot task to its end and returns the frames it sent, in order.
std::vector<std::string> task_frames(const OneShotTask& task);

// The types of the events, in order.
std::vector<std::string> types(const std::vector<Seen>& seen);

}  // namespace morvalix::runner::testing
