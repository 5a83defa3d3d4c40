// The bookkeeping of DevTools requests into a webview: process-wide message
// ids, the table of requests waiting for their answers (at most 128 per
// webview, closed for good when the page goes away), the caller's ticket that
// withdraws its request when dropped, and the reading of a Runtime.evaluate
// result. Every part may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/error/error.h"

namespace morvalix::desktop::webview_devtools {

inline constexpr Sentinel ErrIdExhausted{"cef_id_exhausted"};
inline constexpr Sentinel ErrTimeout{"cef_timeout"};
inline constexpr Sentinel ErrClosed{"cef_closed"};
inline constexpr Sentinel ErrBusy{"cef_busy"};
inline constexpr Sentinel ErrProtocol{"cef_protocol_error"};
inline constexpr Sentinel ErrInvalidResult{"cef_invalid_result"};
inline constexpr Sentinel ErrJavascriptFailed{"cef_javascript_failed"};
// The caller gave the request up before its answer came.
inline constexpr Sentinel ErrGivenUp{"cef_given_up"};

inline constexpr std::size_t kPendingLimit = 128;
inline constexpr std::int32_t kLastId = 999'999'999;

using Reply = Result<nlohmann::json>;

// The next message id: 1, 2, ... up to kLastId, never reused.
Result<std::int32_t> next_id();

class Pending {
 public:
  // Registers the sender of id's reply; "cef_closed" once closed,
  // "cef_busy" when full or when the id is there already. A refused sender
  // is given the code as its reply.
  Result<void> insert(std::int32_t id, std::promise<Reply> sender);
  // Hands the reply to id's waiter, if it still waits.
  void finish(std::int32_t id, Reply reply);
  // Withdraws id's entry, dropping its sender.
  void withdraw(std::int32_t id);
  // Every waiter gets "cef_closed", and so does every later insert.
  void close();
  std::size_t size();

 private:
  std::mutex mu_;
  std::map<std::int32_t, std::promise<Reply>> entries_;
  bool closed_ = false;
};

// What the request's main-thread job shares with the caller's ticket.
struct TicketState {
  std::mutex mu;
  bool cancelled = false;
  // Set once the request is registered.
  std::shared_ptr<Pending> table;
};

// The caller's hold on one request. Dropped, it withdraws the request: an
// answer that comes later finds no waiter, and a job that has not yet sent
// it sees `cancelled` and sends nothing.
class Ticket {
 public:
  explicit Ticket(std::int32_t id) : id_(id), state_(std::make_shared<TicketState>()) {}
  ~Ticket();
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  std::int32_t id() const { return id_; }
  const std::shared_ptr<TicketState>& state() const { return state_; }

 private:
  std::int32_t id_;
  std::shared_ptr<TicketState> state_;
};

// The job's step under the ticket's lock: unless the ticket was dropped,
// runs the caller's guard (its code is the reply), registers the request's
// sender in the table and runs send; a send that fails finishes the request
// with its code. False when nothing was sent.
bool submit(TicketState& ticket, std::int32_t id, const std::shared_ptr<Pending>& table, std::promise<Reply> sender,
            const std::function<Result<void>()>& send, const std::function<Result<void>()>& guard = nullptr);

// Waits for the reply at most `limit`: the reply, "cef_closed" when its
// sender went without one, "cef_timeout". The ticket is dropped either way.
Reply receive(std::unique_ptr<Ticket> ticket, std::future<Reply> reply, std::chrono::milliseconds limit);
// As above, and "cef_given_up" as soon as `given_up` holds (it is asked
// every kGiveUpCheck): a cancelled caller is not held for the whole limit.
inline constexpr std::chrono::milliseconds kGiveUpCheck{5};
Reply receive(std::unique_ptr<Ticket> ticket, std::future<Reply> reply, std::chrono::milliseconds limit,
              const std::function<bool()>& given_up);

// The value of a Runtime.evaluate result: "cef_javascript_failed" when the
// script threw, "cef_invalid_result" when there is no value (undefined).
Reply value(const nlohmann::json& result);

}  // namespace morvalix::desktop::webview_devtools
