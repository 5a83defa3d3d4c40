// The runner's session identity, one per process and kept across
// reconnects: the run table, the instance id the server knows this process
// by, the command receipts, the resume deadline and the resumable flag. It
// builds the hello, applies the server's welcome and acks, switches to
// legacy delivery, and (duties) serves the resume deadline, outbox overflow
// and provider refreshes whether or not a session is connected.
//
// Owned by the link task and touched only from the link's strand; the
// outbox it shares with the run tasks guards itself.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/config/config.h"
#include "apps/runner/src/runs/table/table.h"
#include "apps/runner/src/transport/cmd_ack.h"
#include "apps/runner/src/transport/notify.h"
#include "apps/runner/src/transport/outbox.h"
#include "common/contract/frames.h"

namespace morvalix::runner::transport::session {

// How the writer delivers the outbox in one session, decided once.
struct SessionState {
  enum class Mode { undecided, resume, legacy };
  Mode mode = Mode::undecided;
  std::uint64_t start = 0;  // the acknowledged mark when the mode was set
  Notify changed;
};

class Instance {
 public:
  using Clock = std::chrono::steady_clock;

  // run_ex: where runs, detections and receipt replies run.
  Instance(providers::Registry registry, const config::LinkSettings& settings, boost::asio::any_io_executor run_ex,
           runs::table::RunTable::Detect detect = providers::detect);

  const std::string& instance_id() const { return instance_id_; }
  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }
  runs::table::RunTable& table() { return table_; }
  bool resumable() const { return resumable_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  // The serialised hello of the current state.
  std::string hello() const;
  // Bumped whenever a new registry is installed; the writer re-sends the hello.
  std::uint64_t hello_version() const { return hello_version_; }
  Notify& hello_changed() { return hello_changed_; }

  // Completes when the deadline set at the time has passed (re-armed when it
  // changes); never while none is set.
  boost::asio::awaitable<void> expired();
  // Serves expiry, overflow and refreshes until cancelled.
  boost::asio::awaitable<void> duties();

  // A session ended: open the resume window, or interrupt the runs at once.
  void session_ended();
  void on_welcome(const contract::Welcome& w, SessionState& s);
  void on_ack(const contract::Ack& a, const SessionState& s);
  void on_welcome_timeout(SessionState& s);
  // The delivery path of one server message that is not a control frame.
  void on_delivery(const contract::ServerMessage& m);

 private:
  void set_deadline(std::optional<Clock::time_point> d);
  void interrupt_and_clear();

  config::LinkSettings settings_;
  std::shared_ptr<Outbox> outbox_;
  runs::table::RunTable table_;
  std::string instance_id_;
  Receipts receipts_;
  std::optional<Clock::time_point> deadline_;
  Notify deadline_changed_;
  bool resumable_ = false;
  std::uint64_t hello_version_ = 0;
  Notify hello_changed_;
};

}  // namespace morvalix::runner::transport::session
