// The command table of the window's page: the names the page may call, how
// each one's arguments are read from the call's argument object, and how it
// runs. Blocking commands run on the calling thread (the window's); async
// commands get a worker thread and answer when their work completes; pool
// commands run their blocking work on a worker thread, and a failure of that
// work itself (it threw) answers the command's own code. Every call is
// answered exactly once. Owners of further commands add their rows here; a
// name without a row is refused like an unknown one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error/error.h"
#include "common/threads/threads.h"

namespace morvalix::desktop::commands {

enum class Mode { blocking, async, pool };

// An error whose answer is a JSON value of its own (the terminal commands'
// {code, detail}) rather than its text.
struct ErrorValue : ErrorDetail {
  explicit ErrorValue(std::string e) : encoded(std::move(e)) {}
  std::string encoded;
};

// The one answer of a call: encoded JSON on success, the error's text
// otherwise, or an error value already encoded. Callable from any thread;
// only the first call counts.
class Resolver {
 public:
  using Deliver = std::function<void(bool ok, std::string encoded)>;
  // Rejects with an encoded JSON value; without one such errors go to
  // deliver as (false, encoded).
  using Reject = std::function<void(std::string encoded)>;
  explicit Resolver(Deliver deliver, Reject reject = {});
  void ok(std::string encoded) const;
  void error(const std::string& text) const;
  void reject(std::string encoded) const;
  // An error carrying an ErrorValue is rejected with that value.
  void answer(const Result<std::string>& r) const;

 private:
  struct State {
    std::mutex mu;
    std::optional<Deliver> deliver;
    Reject reject;
  };
  std::shared_ptr<State> state_;
};

// A channel the page made for one call ("onEvent"): the command keeps it
// and sends events through it later, from any thread. send never blocks:
// false once the page is gone or has fallen too far behind, and from then on.
// A producer that can wait (a terminal's reader) asks has_room before it
// makes more and, when there is none, waits for the wake it gave on_room.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(std::string encoded) = 0;
  // The event that is the JSON object `head` with one more member, "data",
  // holding `data`. A channel that can hand the text over as it is does, so
  // the page need not parse a terminal's output out of JSON; this one sends
  // the whole object. known_utf8: the producer has found `data` UTF-8
  // without NUL already, so the channel need not read it again to know.
  virtual bool send_with_data(std::string head, std::string_view data, bool known_utf8);
  // False while the page has too much of what was sent still to take; true
  // again once it caught up, or once the channel has closed (send then says so).
  virtual bool has_room() { return true; }
  // wake runs, on any thread, whenever room comes back after has_room said
  // there was none; it must not block.
  virtual void on_room(std::function<void()> wake) { (void)wake; }
};
// The JSON object `head` with the member "data" holding `data` added last.
std::string with_data(std::string head, std::string_view data);
// The channel of an identifier the page sent, or null when it names none.
using OpenChannel = std::function<std::shared_ptr<Channel>(const nlohmann::json& id)>;

// The argument object of one call, read member by member. A member that is
// missing or of the wrong kind gives the argument error naming the command
// and the member.
class Args {
 public:
  Args(std::string_view command, const nlohmann::json& object, OpenChannel open = {})
      : command_(command), object_(object), open_(std::move(open)) {}

  Result<std::string> text(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  Result<std::int64_t> integer(std::string_view name) const;
  Result<std::vector<std::uint8_t>> bytes(std::string_view name) const;
  Result<std::vector<std::string>> texts(std::string_view name) const;
  Result<nlohmann::json> value(std::string_view name) const;
  Result<std::shared_ptr<Channel>> channel(std::string_view name) const;
  // The whole object (record arguments whose fields are its members).
  const nlohmann::json& object() const { return object_; }

 private:
  Result<const nlohmann::json*> member(std::string_view name, std::string_view kind) const;
  std::string command_;
  nlohmann::json object_;
  OpenChannel open_;
};

std::string argument_error(std::string_view command, std::string_view name, std::string_view want);
std::string not_found_error(std::string_view command);

struct Row {
  std::string name;
  Mode mode = Mode::blocking;
  // Blocking and pool rows: the command's answer, encoded.
  std::function<Result<std::string>(const Args&)> run;
  // Async rows: start the work and answer through the resolver when it completes.
  std::function<void(const Args&, Resolver)> start;
  // Pool rows: the answer when the blocking work itself fails.
  std::string failure_code;
};

class Table {
 public:
  explicit Table(std::vector<Row> rows) : rows_(std::move(rows)) {}
  // Waits for the calls still running on worker threads.
  ~Table() = default;

  // False when no row has this exact name; the caller answers not found.
  // open makes the channels the call's arguments name.
  bool dispatch(std::string_view name, const nlohmann::json& args, Resolver resolver, OpenChannel open = {});

 private:
  std::vector<Row> rows_;
  threads::ThreadSet workers_;
};

}  // namespace morvalix::desktop::commands
