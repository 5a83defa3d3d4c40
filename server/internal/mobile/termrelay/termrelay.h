// The terminal relay: paired phones view and drive the terminal sessions
// that live in the desktop application. The server owns no terminal. The
// desktop holds one bridge open (an event stream that carries the phones'
// operations to it, and a message endpoint on which it posts answers,
// output, change notices and the list of terminals waiting for the user);
// the relay matches answers to operations in flight, times them out after
// 10 s, and fans the desktop's events out to the phones' WebSocket links.
//
// Every outgoing path is bounded: 1 MiB per queue, counting the message
// being written; a consumer that falls behind is dropped, never buffered
// further. One mutex guards the relay's state; a queue's own mutex is always
// taken after it, and the writers take only the queue's. Safe from any
// thread; the destructor closes every phone link and joins its tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/internal/httpapi/http/http.h"
#include "server/internal/mobile/termattention/termattention.h"
#include "server/internal/store/settings_types.h"

namespace morvalix::mobile::termrelay {

struct Core;

class Relay {
 public:
  // The switches for phones: viewing and typing (input, spawn, kill).
  static std::unique_ptr<Relay> New(store::MobileSettings settings);
  // Closes every phone link and returns once each link's tasks have ended;
  // links handed over later are closed unserved. The network must still
  // run. The destructor does the same.
  ~Relay();
  void Close();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // "GET /v1/terminal-bridge" and "POST /v1/terminal-bridge/messages", for
  // the API table behind its guard: only the desktop may be the bridge.
  void Routes(http::Mux& api);

  // The switches after the settings route stored them: a change of typing
  // tells every phone; viewing switched off closes every link with 4403.
  void SetSettings(store::MobileSettings settings);
  store::MobileSettings Settings();

  // One phone link, for the mobile gate's terminal route once it has checked
  // the phone: refuses with 403 while viewing is off, else takes over the
  // connection as a WebSocket when the handler returns.
  void ServePhone(http::ResponseWriter& w, http::Request& r, const std::string& device_id);

  // The terminals waiting for the user, newest since first; empty while
  // viewing is off (the list is kept meanwhile).
  std::vector<termattention::Item> Attention();
  // Viewing is on and a bridge is connected.
  bool AttentionEnabled();
  // Called, with the relay's lock held, for each item that is new in a list
  // or whose since changed; it must return quickly and not call the relay.
  void SetAttentionNotifier(std::function<void(const termattention::Item&)> notify);

 private:
  explicit Relay(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace morvalix::mobile::termrelay
